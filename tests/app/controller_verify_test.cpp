// SPDX-License-Identifier: MIT
// Verification of the finished parts, their repair, the installer start and the shutdown, on the
// recording rig with real part files in the save folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/status_text.hpp"
#include "engine/base/md5.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/app/controller_state_access.hpp"
#include "tests/support/child_process.hpp"

namespace {

using app::EngineTaskHandle;
using app_test::ControllerRig;
using test_support::WriteFile;

// Two lower-case hex digits per digest byte, high half first, so a byte 0xd4 becomes "d4". The
// tests compare this text directly with what ComputeFileMd5 returns and with the digests quoted in
// reports, so letter case and length both matter.
std::string Md5Text(const std::string& bytes) {
  std::uint8_t digest[engine::base::kMd5HashSize];
  engine::base::MD5Digest(digest, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// Deterministic bytes of one part.
std::string PartBytes(int part, std::size_t size) {
  // The part number goes into the starting value, so parts get different sequences. The arithmetic
  // is unsigned and wraps, which makes the bytes the same on every run.
  std::string out(size, '\0');
  std::uint32_t x = 2166136261u ^ static_cast<std::uint32_t>(part);
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat quickly: with an odd
    // multiplier and an odd increment the lowest bit just alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Polls a condition that another thread makes true; bounded in time.
template <typename F>
bool WaitUntil(F done) {
  // A steady clock keeps the 20 seconds right when the system time is changed during the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, so one that is already true returns without
  // sleeping, and one that turns true during the last sleep still counts as met.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The Windows message box result for the No button. A test puts it in the box recorder's answer to
// decline the verification prompt.
constexpr int kIdNo = 7;
// Indexed by part number. The same names locate the files on disk and the tasks in the fake
// engine, so they have to agree with the names the job gives its parts.
const char* const kPartNames[app::kPartCount] = {"Demo_Setup.sh",   "Demo_Data.zip",   "Demo_Data01.cab",
                                                 "Demo_Data02.cab", "Demo_Data03.cab", "Demo_Data04.cab",
                                                 "Demo_Data05.cab"};
const char kRepairFailed[] =
    "修复失败：\r\n\r\n多次修复安装文件仍然出错，请尝试其他方式下载客户端\r\n或重启下载器进行再次修复";

// The rig with the seven part files written into the save folder, their digests in the job table
// and the job brought to state 8 the way a download finishes.
class VerifyRig : public ControllerRig {
 public:
  // Fills the folder and the job table before a controller exists; Make or MakeFinished builds
  // that later. The save path can use dir because the base class is constructed before the members
  // of this class.
  VerifyRig() : save(dir.path() + "/save") {
    std::filesystem::create_directories(save);
    for (int i = 0; i < app::kPartCount; ++i) {
      // Part 1 ends in a short last block; the others are a few blocks or less.
      const std::size_t size = i == 0 ? 40 : i == 1 ? 3 * 4096 + 100 : 4096 * i + 7;
      // Part 0 is a runnable script of exactly 40 bytes. The formula gives part 2 8199 bytes and
      // part 6 24583, so parts 2 to 6 have 7 bytes beyond their whole 4096-byte blocks.
      good[i] = i == 0 ? "#!/bin/sh\necho ran >> installer_ran.txt\n" : PartBytes(i, size);
      WriteFile(PathOf(i), good[i]);
      // Digest and size come from the bytes just written, so an untouched folder passes
      // verification and a test has to spoil something to see a mismatch.
      job.parts[i].md5 = Md5Text(good[i]);
      job.parts[i].size = static_cast<std::uint32_t>(good[i].size());
    }
  }

  std::string PathOf(int part) const { return save + "/" + kPartNames[part]; }
  // One added byte changes the digest while the job table keeps the good one. The copy in `good`
  // stays as it was, so a test can write it back as the repaired file.
  void Damage(int part) { WriteFile(PathOf(part), good[part] + "x"); }

  // With `through`, the controller reaches the engine through it.
  app::CDownloadController& MakeFinished(app::EngineCalls* through = nullptr) {
    // Works on a copy of the services, so replacing the engine affects this controller and leaves
    // the rig's own setup alone. The returned reference dies with `controller`.
    app::ControllerServices services = Services();
    if (through) services.engine = through;
    controller = std::make_unique<app::CDownloadController>(services);
    app::CDownloadController& c = *controller;
    c.LoadBuiltInJob();
    c.SetSavePath(save);
    c.PerformMainAction();  // start
    {
      // The block ends the lock before the tick below, because the controller goes back to the
      // engine there to see that its tasks are done.
      std::lock_guard<std::mutex> guard(engine.mutex);
      for (auto& [handle, task] : engine.tasks) {
        task.complete = true;
        task.running = false;
        // Progress is counted in hundredths of a percent: 10000 is complete and 4200 is 42
        // percent.
        task.status.progress = 10000;
      }
    }
    // Completion is noticed on the tick, not when the tasks change. The check after it makes a
    // test that starts from any other state fail here, near the cause.
    c.OnSecondTick();
    EXPECT_EQ(c.GetJobState(), app::kStateFinished);
    return c;
  }

  // On every repair wait the part's newest task reports `progress`; the file gets its right
  // bytes in round `fixed_in_round` (0: never).
  void ScriptRepair(int part, int fixed_in_round) {
    // Installed as the clock's sleep callback, so it runs on whichever thread is verifying.
    // Reporting 10000 at once ends a round after one wait, which makes the wait count equal to the
    // round number: with 5, waits 1 to 4 leave the file bad and wait 5 mends it.
    clock.on_sleep = [this, part, fixed_in_round](std::uint32_t) {
      ++repair_waits;
      // Looked up again on each wait, because a repair round replaces the task and the part gets a
      // new handle.
      const EngineTaskHandle h = engine.HandleFor(kPartNames[part]);
      {
        std::lock_guard<std::mutex> guard(engine.mutex);
        if (app_test::FakeTask* t = engine.TaskOf(h)) t->status.progress = 10000;
      }
      // The counter is already 1 on the first wait, so a `fixed_in_round` of 0 matches no wait and
      // the file stays bad.
      if (repair_waits == fixed_in_round) WriteFile(PathOf(part), good[part]);
    };
  }

  // Joins file name and message as "name|message" in the order of the reports. Comparing the whole
  // vector therefore checks the number of events as well as their text.
  std::vector<std::string> FileEventTexts(const std::string& code) const {
    std::vector<std::string> out;
    for (const auto& r : reports.WithCode(code)) out.push_back(r.filename + "|" + r.errormsg);
    return out;
  }

  // Waits instead of looking once, since the box may come from another thread; it returns false
  // when 20 seconds pass without it.
  bool SawBox(const std::string& text) const {
    return WaitUntil([&] { return boxes->Saw(text); });
  }

  std::string save;
  std::string good[app::kPartCount];
  // Atomic because the sleep callback that counts may run on the verification thread.
  std::atomic<int> repair_waits{0};
};

TEST(ControllerVerify, all_parts_match_verify_then_the_window_starts_the_installer_once) {
  VerifyRig rig;
  app::CDownloadController& c = rig.MakeFinished();
  c.PerformMainAction();  // install button: the prompt is answered yes
  // Verification runs on a thread of its own here. The posted message marks its end, so the
  // reports and the view are read after this point.
  ASSERT_TRUE(WaitUntil([&] { return rig.window.verify_finished_posts.load() == 1; }));
  EXPECT_EQ(c.GetJobState(), app::kStateCheckFinished);
  // 11100001 records that verification was accepted, 11100004 that all parts passed; 11500201,
  // expected to be absent, is the report of a mismatched part.
  EXPECT_EQ(rig.reports.WithCode("11100001").size(), 1u);
  EXPECT_EQ(rig.reports.WithCode("11100004").size(), 1u);
  EXPECT_TRUE(rig.reports.WithCode("11500201").empty());
  const app::ControllerView v = c.View();
  EXPECT_TRUE(v.install_after_verify);
  EXPECT_FALSE(v.repaired);
  EXPECT_EQ(c.GetVerifyProgress(), 10000);
  ASSERT_FALSE(rig.boxes->Boxes().empty());
  EXPECT_EQ(rig.boxes->Boxes().front().text, "是否验证安装文件的正确性？");
  EXPECT_EQ(rig.boxes->Boxes().front().type, telemetry::kMbYesNo);

  // The verification thread posts a message and leaves the launch to the window. In the checked
  // state the same main action opens the installer, with the save folder as the second argument,
  // and closes the window.
  c.PerformMainAction();  // the window's answer to the posted message
  ASSERT_EQ(rig.launcher.opened.size(), 1u);
  EXPECT_EQ(rig.launcher.opened[0].first, rig.PathOf(0));
  EXPECT_EQ(rig.launcher.opened[0].second, rig.save);
  EXPECT_EQ(rig.window.destroyed.load(), 1);
  EXPECT_TRUE(c.View().installer_started);
  EXPECT_EQ(c.GetJobState(), app::kStateCheckFinished);
}

TEST(ControllerVerify, a_declined_verification_still_checks_the_installer_before_it_runs) {
  struct Case {
    const char* name;
    bool damage_installer;
    int launcher_result;
    std::size_t opened;
    // Compared as the beginning of the report, because a mismatch message goes on with the digest
    // after its opening bracket.
    const char* event_text;  // of 11600101, "" for none
  };
  const Case cases[] = {
      {"good installer opens", false, 42, 1, ""},
      {"open failure names the skipped check", false, 2, 1,
       "安装程序无法正常打开，原因：本次安装前没有校验The specified file was not found."},
      {"damaged installer never runs", true, 42, 0, "安装程序无法正常打开，原因：本次安装前没有校验MD5 unmatched ("},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VerifyRig rig;
    app::CDownloadController& c = rig.MakeFinished();
    if (k.damage_installer) rig.Damage(0);
    rig.launcher.result = k.launcher_result;
    // With the prompt declined, the installer check and the launch both happen inside
    // PerformMainAction, so the results can be read right after it without waiting.
    rig.boxes->answer = kIdNo;
    c.PerformMainAction();
    EXPECT_EQ(rig.reports.WithCode("11100002").size(), 1u);
    EXPECT_TRUE(rig.reports.WithCode("11100001").empty());
    // A damaged installer gives 0 here: its digest is compared before the launcher is called. A
    // failed open still counts as 1, because the launcher was asked.
    EXPECT_EQ(rig.launcher.opened.size(), k.opened);
    const auto failures = rig.reports.WithCode("11600101");
    if (*k.event_text == '\0') {
      EXPECT_TRUE(failures.empty());
      EXPECT_EQ(rig.window.destroyed.load(), 1);
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0].filename, kPartNames[0]);
      // rfind with position 0 tests whether the text starts with the expected words.
      EXPECT_EQ(failures[0].errormsg.rfind(k.event_text, 0), 0u) << failures[0].errormsg;
      EXPECT_EQ(c.GetJobState(), app::kStateFinished);  // the button works again
      EXPECT_EQ(rig.window.destroyed.load(), 0);
      EXPECT_FALSE(c.View().installer_started);
    }
  }
}

TEST(ControllerVerify, a_damaged_part_is_repaired_within_five_rounds) {
  // The first and the last round in which a repair can still succeed; the failure after a fifth
  // bad round has its own test.
  for (int fixed_in : {1, 5}) {
    SCOPED_TRACE(fixed_in);
    VerifyRig rig;
    app::CDownloadController& c = rig.MakeFinished();
    const EngineTaskHandle old_handle = c.View().handles[3];
    rig.Damage(3);
    // Has to describe the same bytes that Damage writes, since the report quotes the digest found
    // on disk.
    const std::string bad_md5 = Md5Text(rig.good[3] + "x");
    rig.ScriptRepair(3, fixed_in);
    // Called directly, so verification and repair run on this thread and are over when it returns.
    // The result is 0 when all parts end up good, -1 when a part cannot be reloaded and -2 when
    // the rounds run out.
    EXPECT_EQ(c.VerifyThread(), 0);

    // One mismatch event even when five rounds are needed: the failed checks between rounds add
    // none.
    EXPECT_EQ(rig.FileEventTexts("11500201"),
              std::vector<std::string>{std::string(kPartNames[3]) + "|MD5 unmatched (" + bad_md5 + ")"});
    EXPECT_EQ(rig.FileEventTexts("11100003"),
              std::vector<std::string>{std::string(kPartNames[3]) + "|修复次数：" + std::to_string(fixed_in)});
    EXPECT_TRUE(rig.reports.WithCode("11990501").empty());
    EXPECT_EQ(rig.reports.WithCode("11100004").size(), 1u);
    const app::ControllerView v = c.View();
    EXPECT_EQ(v.state, app::kStateCheckFinished);
    EXPECT_TRUE(v.repaired);
    EXPECT_EQ(rig.window.verify_finished_posts.load(), 0);  // not started by the install button

    // Each round stops the part's task and recovers it, skipping the duplicate test.
    const auto stops = rig.engine.CallsNamed("EngineStopTask");
    ASSERT_EQ(stops.size(), static_cast<std::size_t>(fixed_in));
    // Checked for the first stop alone, because later rounds stop the task made by the round
    // before.
    EXPECT_EQ(stops[0].handle, old_handle);
    const auto recovers = rig.engine.CallsNamed("EngineRecoverAndContinueTask");
    ASSERT_EQ(recovers.size(), static_cast<std::size_t>(fixed_in));
    EXPECT_EQ(recovers[0].b, 1);
    EXPECT_EQ(recovers[0].text, rig.PathOf(3));
    EXPECT_NE(v.handles[3], old_handle);
  }
}

TEST(ControllerVerify, the_repair_wait_shows_the_new_tasks_progress_and_speed) {
  VerifyRig rig;
  app::CDownloadController& c = rig.MakeFinished();
  rig.Damage(2);
  std::vector<std::int32_t> seen_progress;
  std::vector<std::string> seen_speed;
  rig.clock.on_sleep = [&](std::uint32_t ms) {
    EXPECT_EQ(ms, 1000u);
    const int wait = ++rig.repair_waits;
    // Sampled before this wait changes the task, so a value set in one wait shows up in the next:
    // 0 at first, then the 4200 of wait 1, then 0 after the failed read of wait 2.
    seen_progress.push_back(c.GetRepairProgress());
    char text[64];
    const std::int32_t capacity = sizeof text;
    if (c.GetRepairSpeedText(text, &capacity) > 0) seen_speed.push_back(text);
    const EngineTaskHandle h = rig.engine.HandleFor(kPartNames[2]);
    std::lock_guard<std::mutex> guard(rig.engine.mutex);
    app_test::FakeTask* t = rig.engine.TaskOf(h);
    // A fatal assertion in a lambda leaves the lambda only, which here keeps the null pointer from
    // being used below.
    ASSERT_NE(t, nullptr);
    if (wait == 1) {
      t->status.progress = 4200;
      t->status.currentSpeed = 2048;
    } else if (wait == 2) {
      t->status_result = -106;  // a failed read counts as nothing
    } else {
      // The failing result has to be cleared, or this read would count as nothing too and the wait
      // would not end.
      t->status_result = 0;
      t->status.progress = 10000;
      WriteFile(rig.PathOf(2), rig.good[2]);
    }
  };
  EXPECT_EQ(c.VerifyThread(), 0);
  EXPECT_EQ(seen_progress, (std::vector<std::int32_t>{0, 4200, 0}));
  ASSERT_EQ(seen_speed.size(), 3u);
  EXPECT_EQ(seen_speed[1], app::FormatSpeed(2048));
  EXPECT_EQ(seen_speed[2], app::FormatSpeed(0));
}

// Runs `before_reload` each time a part's task is about to be made again.
class ReloadHookEngine final : public app_test::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  // The hook runs before the call is forwarded, so whatever it polls still sees the stopped task
  // and not its replacement.
  std::int32_t EngineRecoverAndContinueTask(app::EngineTaskParams* p, std::int32_t skip) override {
    if (before_reload) before_reload();
    return ForwardingEngine::EngineRecoverAndContinueTask(p, skip);
  }
  std::function<void()> before_reload;
};

TEST(ControllerVerify, a_poll_inside_a_repair_round_tells_the_reloaded_tasks_progress_with_the_bytes_of_its_read) {
  VerifyRig rig;
  ReloadHookEngine engine(rig.engine);
  app::CDownloadController& c = rig.MakeFinished(&engine);
  std::uint64_t total = 0;
  for (int i = 0; i < app::kPartCount; ++i) {
    total += rig.good[i].size();
    app_test::Script(rig.engine, rig.engine.HandleFor(kPartNames[i]), [&](app_test::FakeTask& t) {
      t.status.doneBytes = static_cast<std::int64_t>(rig.good[i].size());
    });
  }
  rig.Damage(2);
  const std::int64_t size = static_cast<std::int64_t>(rig.good[2].size());
  // Ticks of the 100 ms poll, between the thread's once-a-second reads.
  std::vector<app::PollFigures> polls;
  std::vector<std::int32_t> repair_progress;
  // Takes the poll's own figures and the thread's repair progress at the same moment, so the two
  // can be compared pair by pair.
  auto poll = [&] {
    c.PollStatus();
    polls.push_back(c.LastPollFigures());
    repair_progress.push_back(c.GetRepairProgress());
  };
  engine.before_reload = poll;
  rig.clock.on_sleep = [&](std::uint32_t) {
    const int wait = ++rig.repair_waits;
    app_test::Script(rig.engine, rig.engine.HandleFor(kPartNames[2]), [&](app_test::FakeTask& t) {
      t.status.progress = wait == 1 ? 4200 : 10000;
      t.status.doneBytes = wait == 1 ? size * 42 / 100 : size;
    });
    // Placed after the new task reports 42 percent and before the thread reads it again; this gap
    // is what lets the poll be ahead of GetRepairProgress.
    if (wait == 1) poll();
    if (wait == 2) WriteFile(rig.PathOf(2), rig.good[2]);
  };
  EXPECT_EQ(c.VerifyThread(), 0);
  ASSERT_EQ(polls.size(), 2u);
  // Before the reload the stopped task still tells of the whole part: that is no repair's progress.
  EXPECT_EQ(polls[0].state, app::kStateCheckRecover);
  EXPECT_EQ(polls[0].repair_progress, 0);
  // After it, the new task's progress, newer than the thread's, with the bytes of the same read.
  EXPECT_EQ(polls[1].repair_progress, 4200);
  EXPECT_EQ(repair_progress[1], 0);
  // The seven parts total 94383 bytes. Part 2 has 8199, of which 8199 * 42 / 100 = 3443 are loaded
  // again, so 4756 are still to come and the poll must say 89627.
  EXPECT_EQ(polls[1].downloaded_bytes, total - static_cast<std::uint64_t>(size - size * 42 / 100));
}

TEST(ControllerVerify, five_failed_rounds_fail_the_job_and_leave_later_parts_unverified) {
  VerifyRig rig;
  app::CDownloadController& c = rig.MakeFinished();
  rig.Damage(3);
  rig.Damage(5);
  rig.ScriptRepair(3, 0);
  // Part 3 uses up its rounds and ends the whole run, which is why the damage to part 5 produces
  // no report.
  EXPECT_EQ(c.VerifyThread(), -2);
  EXPECT_EQ(rig.FileEventTexts("11990501"), std::vector<std::string>{std::string(kPartNames[3]) + "|修复次数：5"});
  EXPECT_TRUE(rig.reports.WithCode("11100003").empty());
  EXPECT_TRUE(rig.reports.WithCode("11100004").empty());
  EXPECT_EQ(rig.reports.WithCode("11500201").size(), 1u);  // part 5 was never looked at
  EXPECT_EQ(rig.repair_waits.load(), 5);
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.state, app::kStateFailed);
  EXPECT_EQ(v.verify_part, 3);
  EXPECT_TRUE(rig.SawBox(kRepairFailed));
}

TEST(ControllerVerify, a_part_that_cannot_be_recovered_leaves_the_job_repairing) {
  VerifyRig rig;
  app::CDownloadController& c = rig.MakeFinished();
  std::filesystem::remove(rig.PathOf(4));  // no file: the empty digest, repaired like a damaged one
  // Makes the reload of the task fail. The four recorded calls are tries to reload it, and as none
  // succeeds, the repair wait is not reached.
  rig.engine.create_result = -105;
  EXPECT_EQ(c.VerifyThread(), -1);
  EXPECT_EQ(rig.engine.CallsNamed("EngineRecoverAndContinueTask").size(), 4u);
  EXPECT_EQ(rig.FileEventTexts("11500201"), std::vector<std::string>{std::string(kPartNames[4]) + "|MD5 unmatched ()"});
  EXPECT_EQ(rig.repair_waits.load(), 0);
  const app::ControllerView v = c.View();
  // The state stays at repairing and reload_failed tells why it stands still, unlike the failed
  // state after five bad rounds.
  EXPECT_EQ(v.state, app::kStateCheckRecover);
  EXPECT_TRUE(v.reload_failed);
  EXPECT_TRUE(rig.SawBox("修复出错，请尝试重新启动下载器"));
  EXPECT_TRUE(rig.SawBox("ErrorCode : -105"));
}

TEST(ControllerVerify, file_digests_and_their_read_progress) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* md5;
    std::int32_t last_progress;
  };
  // The last progress fits whole 4 KiB blocks read against the size in whole KiB. 12388 bytes are
  // 12 KiB in 4 blocks: 16 * 10000 / 12 = 13333. A million bytes are 976 KiB in 245 blocks: 980 *
  // 10000 / 976 = 10040. So the figure can pass 10000.
  const Case cases[] = {
      {"empty file", "", "d41d8cd98f00b204e9800998ecf8427e", 10000},
      {"shorter than a block", "abc", "900150983cd24fb0d6963f7d28e17f72", 10000},
      {"a million bytes", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21", 10040},
      {"three blocks and a bit", std::string(3 * 4096 + 100, 'a'), nullptr, 13333},
      {"whole blocks", std::string(2 * 4096, 'b'), nullptr, 10000},
  };
  VerifyRig rig;
  app::CDownloadController& c = rig.Make();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string path = rig.dir.path() + "/digest.bin";
    WriteFile(path, k.bytes);
    // Where the table has a literal digest, the result is checked independently of Md5Text; the
    // block-boundary cases fall back on that helper.
    EXPECT_EQ(c.ComputeFileMd5(2, path), k.md5 ? std::string(k.md5) : Md5Text(k.bytes));
    const app::ControllerView v = c.View();
    EXPECT_EQ(v.verify_part, 2);
    EXPECT_EQ(v.verify_progress, k.last_progress);
  }
  // A FIFO with no writer would block an open for good.
  const std::string fifo = rig.dir.path() + "/fifo.bin";
  test_support::ChildProcess mkfifo({"/usr/bin/mkfifo", fifo});
  ASSERT_EQ(mkfifo.Wait(), 0);
  for (const std::string& unreadable : {rig.dir.path() + "/missing.bin", rig.dir.path(), fifo}) {
    SCOPED_TRACE(unreadable);
    EXPECT_EQ(c.ComputeFileMd5(1, unreadable), "");
    // The last good file left 10000 behind, so 0 shows that a failed open resets the progress.
    EXPECT_EQ(c.View().verify_progress, 0);
  }
}

TEST(ControllerVerify, verify_progress_weighs_parts_by_size_and_never_by_zero) {
  struct Case {
    const char* name;
    std::uint32_t sizes[app::kPartCount];
    int part;
    std::int32_t progress;
    std::int32_t expected;
  };
  constexpr std::uint32_t MiB = 1u << 20;
  // Weights are whole KiB, at least 1. The third part half done gives 15475000 / 9841 = 1572; a
  // read figure of 13333 is capped at 10000 and gives 24690000 / 9841 = 2508. Parts of 4 and six
  // times 8 KiB weigh 52 together, so a finished first part gives 40000 / 52 = 769.
  const Case cases[] = {
      // The real job's weights: 161, 465 and five times 1843 MiB.
      {"real job, third part half done",
       {161 * MiB, 465 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB},
       2,
       5000,
       ((161 + 465) * 10000 + 1843 * 5000) / 9841},
      {"real job, a finished last read counts fully",
       {161 * MiB, 465 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB},
       2,
       13333,
       (161 + 465 + 1843) * 10000 / 9841},
      {"real job, the last part done",
       {161 * MiB, 465 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB, 1843 * MiB},
       6,
       10000,
       10000},
      {"parts below a KiB weigh 1 each", {10, 20, 30, 40, 50, 60, 70}, 3, 5000, (3 * 10000 + 5000) / 7},
      {"parts below a MiB still count", {4096, 8192, 8192, 8192, 8192, 8192, 8192}, 1, 0, 4 * 10000 / 52},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    VerifyRig rig;
    // The sizes are replaced before Make builds the controller. The files on disk no longer match
    // them, which does not matter here because SetVerifyProgress feeds the figures in directly.
    for (int i = 0; i < app::kPartCount; ++i) rig.job.parts[i].size = k.sizes[i];
    app::CDownloadController& c = rig.Make();
    c.SetVerifyProgress(k.part, k.progress);
    EXPECT_EQ(c.GetVerifyProgress(), k.expected);
  }
}

TEST(ControllerVerify, the_shell_open_result_decides_between_start_and_reason) {
  struct Case {
    int result;
    const char* reason;  // nullptr: started
  };
  // The result follows the Windows ShellExecute convention, where values above 32 mean success. 32
  // and 33 test both sides of that border, and 0 gets the general text.
  const Case cases[] = {
      {0, "Unknown open failed"},
      {2, "The specified file was not found."},
      {5, "The operating system denied access to the specified file."},
      {31,
       "There is no application associated with the given file name extension. This error will also be returned if "
       "you attempt to print a file that is not printable."},
      {32, "The specified DLL was not found."},
      {33, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.result);
    VerifyRig rig;
    app::CDownloadController& c = rig.MakeFinished();
    ASSERT_EQ(c.VerifyThread(), 0);
    rig.launcher.result = k.result;
    c.PerformMainAction();  // state 12: the verified installer
    ASSERT_EQ(rig.launcher.opened.size(), 1u);
    EXPECT_EQ(c.GetJobState(), app::kStateCheckFinished);
    const auto failures = rig.reports.WithCode("11600101");
    if (k.reason == nullptr) {
      EXPECT_TRUE(failures.empty());
      EXPECT_TRUE(c.View().installer_started);
      EXPECT_EQ(rig.window.destroyed.load(), 1);
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    // The opening words say that verification was passed before this installation; the declined
    // path uses others, so a report tells the two apart.
    EXPECT_EQ(failures[0].errormsg, std::string("安装程序无法正常打开，原因：本次安装前通过了校验") + k.reason);
    EXPECT_FALSE(c.View().installer_started);
    EXPECT_EQ(rig.window.destroyed.load(), 0);
    EXPECT_TRUE(rig.SawBox("安装程序无法正常打开"));
  }
}

TEST(ControllerVerify, a_missing_installer_is_reported_and_the_state_comes_back) {
  for (bool verified_first : {false, true}) {
    SCOPED_TRACE(verified_first);
    VerifyRig rig;
    app::CDownloadController& c = rig.MakeFinished();
    if (verified_first) {
      ASSERT_EQ(c.VerifyThread(), 0);
    }
    // Finished or checked, depending on the loop value. The launch must put this state back so
    // that the button can be used again.
    const std::int32_t before = c.GetJobState();
    std::filesystem::remove(rig.PathOf(0));
    c.LaunchInstaller(verified_first);
    EXPECT_EQ(c.GetJobState(), before);
    EXPECT_EQ(rig.FileEventTexts("11600102"),
              std::vector<std::string>{std::string(kPartNames[0]) + "|用户点击安装按钮，但是找不到安装程序，安装失败"});
    EXPECT_TRUE(rig.launcher.opened.empty());
    ASSERT_TRUE(rig.SawBox("安装程序丢失"));
    for (const auto& box : rig.boxes->Boxes()) {
      if (box.text == "安装程序丢失") {
        EXPECT_EQ(box.caption, "安装失败");
      }
    }
  }
}

TEST(ControllerVerify, start_verify_answers_by_the_job_state) {
  VerifyRig rig;
  app::CDownloadController& c = rig.Make();
  c.LoadBuiltInJob();
  c.SetSavePath(rig.save);
  c.StartVerify(true);  // state 1
  EXPECT_TRUE(rig.SawBox("请先将客户端下载完成，再点击检查按钮"));
  c.PerformMainAction();  // start
  c.PauseDownload();
  ASSERT_EQ(c.GetJobState(), app::kStatePause);
  {
    // Clearing the recorded boxes keeps the next SawBox from being satisfied by the box of the
    // first refusal, which has the same text.
    std::lock_guard<std::mutex> guard(rig.boxes->mutex);
    rig.boxes->boxes.clear();
  }
  c.StartVerify(true);
  EXPECT_TRUE(rig.SawBox("请先将客户端下载完成，再点击检查按钮"));
  EXPECT_EQ(c.GetJobState(), app::kStatePause);
  EXPECT_EQ(rig.window.verify_finished_posts.load(), 0);
  EXPECT_TRUE(rig.reports.WithCode("11100004").empty());
}

TEST(ControllerVerify, a_second_start_while_checking_waits_and_a_finished_check_starts_the_installer) {
  VerifyRig rig;
  app::CDownloadController& c = rig.MakeFinished();
  rig.Damage(1);
  // Set by the test and read on the verification thread, which sits in the sleep callback until it
  // turns true.
  std::atomic<bool> release{false};
  rig.clock.on_sleep = [&](std::uint32_t) {
    // Hold the repair until the test has pressed the button again.
    WaitUntil([&] { return release.load(); });
    const EngineTaskHandle h = rig.engine.HandleFor(kPartNames[1]);
    std::lock_guard<std::mutex> guard(rig.engine.mutex);
    if (app_test::FakeTask* t = rig.engine.TaskOf(h)) t->status.progress = 10000;
    WriteFile(rig.PathOf(1), rig.good[1]);
  };
  c.StartVerify(false);
  ASSERT_TRUE(WaitUntil([&] { return c.GetJobState() == app::kStateCheckRecover; }));
  // Pressed while the repair is held, so the state cannot move on in between. The call answers
  // with a box and returns.
  c.StartVerify(false);
  EXPECT_TRUE(rig.SawBox("部分文件错误，正在修复中..."));
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return c.GetJobState() == app::kStateCheckFinished; }));
  // StartVerify(false) asks for a check without an installation, so no message is posted at its
  // end.
  EXPECT_EQ(rig.window.verify_finished_posts.load(), 0);
  c.StartVerify(false);  // state 12: straight to the installer
  EXPECT_EQ(rig.launcher.opened.size(), 1u);
}

TEST(ControllerVerify, ending_the_controller_ends_a_repair_wait_that_never_completes) {
  VerifyRig rig;
  app::CDownloadController& c = rig.MakeFinished();
  rig.Damage(6);
  c.StartVerify(true);  // the new task never reaches 10000
  // Three sleeps show that the wait is really looping and not just entered. No script completes
  // the task, so nothing but the shutdown can end it.
  ASSERT_TRUE(WaitUntil([&] { return rig.clock.sleeps.load() >= 3; }));
  EXPECT_EQ(c.GetJobState(), app::kStateCheckRecover);
  // `c` is dangling from here on, so the checks below go through the rig. With the thread joined,
  // the reports cannot change while they are read.
  rig.controller.reset();  // joins the verification thread
  EXPECT_TRUE(rig.reports.WithCode("11990501").empty());
  EXPECT_TRUE(rig.reports.WithCode("11100004").empty());
  EXPECT_EQ(rig.window.verify_finished_posts.load(), 0);
}

TEST(ControllerVerify, shutdown_is_a_warned_power_off_in_a_minute) {
  for (bool accepted : {true, false}) {
    SCOPED_TRACE(accepted);
    ControllerRig rig;
    // Decides whether the system takes the request. A refusal has to reach the user as a box,
    // while an accepted one shows none from here.
    rig.shutdown.result = accepted;
    rig.Make().ShutdownComputer();
    ASSERT_EQ(rig.shutdown.requests.size(), 1u);
    EXPECT_EQ(rig.shutdown.requests[0].first, 60u);
    EXPECT_EQ(rig.shutdown.requests[0].second, "一分钟后将自动关机");
    if (accepted) {
      EXPECT_TRUE(rig.boxes->Boxes().empty());
    } else {
      EXPECT_TRUE(WaitUntil([&] { return rig.boxes->Saw("自动关机失败，请手动关机"); }));
    }
  }
}

}  // namespace
