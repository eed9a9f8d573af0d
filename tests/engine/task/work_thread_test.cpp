// SPDX-License-Identifier: MIT
// A task's own thread under a hand-moved clock: the ways out of its loop and what each leaves, and
// the schedule of its timers.
#include "engine/task/work_thread.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/task_steps.hpp"
#include "platform/file_system.hpp"
#include "platform/net_errors.hpp"
#include "platform/thread.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using test_support::WaitFor;

// Records when the loop calls out to the network parts (engine seconds, or ticks for the routing
// pass), and gives a task a candidate source when asked to, so that it does not stall. With a
// host name, each source refresh looks it up as the task's sources do and records the address.
class RecordingSteps final : public TaskSteps {
 public:
  bool add_candidate = false;
  const char* host = nullptr;

  void RouteIncomingConnections(TWorkThread&) override { Note(routing, engine::base::EngineTickCount()); }
  // The loop's timers compare the task's own notion of now.
  void RefreshSources(TWorkThread& task) override {
    Note(refresh, task.GetNow());
    if (add_candidate) task.FindOrAddPeer(0x0200007Fu, 6881, engine::peers::kPeerBitTorrent, false, 1);
    if (host != nullptr) Note(lookups, engine::base::ResolveIPv4(host));
  }
  void ConnectSources(TWorkThread&) override {}
  void ScoreSource(TWorkThread&, engine::peers::TPeerId&, std::int32_t) override {}
  void SortCandidates(TWorkThread&) override {}
  void PeerUpkeep(TWorkThread&) override { Note(upkeep, engine::base::EngineNowSeconds()); }
  void DropStaleRequests(TWorkThread& task) override { Note(stale, task.GetNow()); }
  void LanExchange(TWorkThread& task) override { Note(lan, task.GetNow()); }

  std::vector<std::int64_t> Get(const std::vector<std::int64_t>& v) {
    std::lock_guard<std::mutex> l(mutex_);
    return v;
  }
  std::size_t RoutingCount() {
    std::lock_guard<std::mutex> l(mutex_);
    return routing.size();
  }

  std::vector<std::int64_t> routing, refresh, upkeep, stale, lan, lookups;

 private:
  void Note(std::vector<std::int64_t>& v, std::int64_t at) {
    std::lock_guard<std::mutex> l(mutex_);
    v.push_back(at);
  }
  std::mutex mutex_;
};

class WorkThreadTest : public test_support::SandboxedTest {
 protected:
  WorkThreadTest() : scoped_clock_(&clock_) {
    clock_.StartClockThread();
    SetTaskSteps(&steps_);
    EXPECT_EQ(EngineInit(""), kEngineOk);
  }
  ~WorkThreadTest() override {
    EXPECT_EQ(EngineShutdown(), kEngineOk);
    SetTaskSteps(nullptr);
  }

  EngineTaskHandle Create(std::uint32_t flags, const std::string& key = "", const std::string& target = "") {
    auto p = std::make_unique<EngineTaskParams>();
    std::memset(p.get(), 0, sizeof *p);
    std::strncpy(p->targetPath, (target.empty() ? target_ : target).c_str(), kEngineTextSize - 1);
    std::strncpy(p->sideInfoPath, side_info_.c_str(), kEngineTextSize - 1);
    std::strncpy(p->sourceKey, key.c_str(), kEngineTextSize - 1);
    p->flags = flags;
    EXPECT_EQ(EngineCreateTask(p.get()), kEngineOk);
    return p->handle;
  }
  TWorkThread& Task(EngineTaskHandle h) { return *static_cast<TWorkThread*>(FindTaskByHandle(h)); }

  // Moves the clock a second at a time and lets the task run a round after each, until `ms` have
  // passed or the task's thread has ended. Returns the milliseconds moved.
  // Whole seconds move the engine's second clocks by exactly one each.
  std::uint32_t Run(TWorkThread& task, std::uint32_t ms) {
    std::uint32_t moved = 0;
    while (moved < ms && task.IsRunning()) {
      const std::size_t before = steps_.RoutingCount();
      const std::int64_t seconds = engine::base::EngineNowSeconds();
      clock_.AdvanceMs(1000);
      moved += 1000;
      WaitFor([&] { return engine::base::EngineNowSeconds() > seconds; });
      // A routing pass runs in the first round after more than 399 ms.
      WaitFor([&] { return steps_.RoutingCount() > before || !task.IsRunning(); });
    }
    return moved;
  }

  // The same in `count` steps of `step_seconds`.
  void RunSteps(TWorkThread& task, int count, std::int64_t step_seconds) {
    for (int i = 0; i < count && task.IsRunning(); ++i) {
      const std::size_t before = steps_.RoutingCount();
      const std::int64_t seconds = engine::base::EngineNowSeconds();
      clock_.AdvanceMs(static_cast<std::uint32_t>(step_seconds * 1000));
      WaitFor([&] { return engine::base::EngineNowSeconds() >= seconds + step_seconds; });
      WaitFor([&] { return steps_.RoutingCount() > before || !task.IsRunning(); });
    }
  }
  void RunHours(TWorkThread& task, int hours) { RunSteps(task, hours, 3600); }

  std::int32_t StatusCode(EngineTaskHandle h) {
    EngineTaskStatus status;
    EXPECT_EQ(EngineGetTaskStatus(h, &status), kEngineOk);
    return status.statusCode;
  }

  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_clock_;
  RecordingSteps steps_;
  const std::string target_ = sandbox_ / "download.bin";
  const std::string side_info_ = sandbox_ / "download.bin.tvinfo";
};

TEST_F(WorkThreadTest, a_file_source_that_is_not_a_torrent_stops_the_task_with_20211) {
  const std::string not_torrent = sandbox_ / "readme.txt";
  test_support::WriteFile(not_torrent, "this is not bencoded");
  const EngineTaskHandle h = Create(kTaskP2SP | kTaskTargetIsFile, "file://" + not_torrent);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  ASSERT_TRUE(WaitFor([&] { return !Task(h).IsRunning(); }));
  EXPECT_EQ(StatusCode(h), kStatusBadMetainfo);
  // Upper-case schemes are files too.
  const EngineTaskHandle upper = Create(kTaskP2SP, "FILE://" + not_torrent);
  ASSERT_EQ(EngineStartTask(upper), kEngineOk);
  ASSERT_TRUE(WaitFor([&] { return !Task(upper).IsRunning(); }));
  EXPECT_EQ(Task(upper).LiveStatus().status_code, kStatusBadMetainfo);
}

TEST_F(WorkThreadTest, a_web_task_without_sources_stalls_after_15_seconds) {
  const EngineTaskHandle h = Create(kTaskTargetIsFile);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  EXPECT_EQ(EngineStartTask(h), kEngineException) << "it runs already";
  Run(Task(h), 14000);
  ASSERT_TRUE(Task(h).IsRunning());
  Run(Task(h), 4000);
  ASSERT_TRUE(WaitFor([&] { return !Task(h).IsRunning(); }));
  EXPECT_EQ(StatusCode(h), kStatusStalled);
}

TEST_F(WorkThreadTest, a_web_task_whose_size_stays_unknown_stops_after_the_size_timeout_and_keeps_its_side_info) {
  steps_.add_candidate = true;
  test_support::WriteFile(side_info_, "left from an earlier run");
  const EngineTaskHandle h = Create(kTaskTargetIsFile);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(Task(h), 44000);
  ASSERT_TRUE(Task(h).IsRunning());
  Run(Task(h), 4000);
  ASSERT_TRUE(WaitFor([&] { return !Task(h).IsRunning(); }));
  EXPECT_EQ(StatusCode(h), kStatusSizeUnknown);
  EXPECT_EQ(platform::GetPathKind(side_info_), platform::PathKind::kFile);
}

TEST_F(WorkThreadTest, a_stop_by_the_application_leaves_no_status_code_and_the_task_can_run_again) {
  steps_.add_candidate = true;
  const EngineTaskHandle h = Create(kTaskTargetIsFile);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(Task(h), 3000);
  ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);
  EXPECT_FALSE(Task(h).IsRunning());
  EXPECT_EQ(StatusCode(h), kStatusNone);
  EXPECT_EQ(Task(h).LiveStatus().state, kStateIdle);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(Task(h), 2000);
  EXPECT_TRUE(Task(h).IsRunning());
  ASSERT_EQ(EngineStopTask(h, 1), kEngineOk);
}

TEST_F(WorkThreadTest, a_host_name_that_did_not_exist_in_one_run_is_looked_up_again_in_the_next) {
  engine::base::ClearFailedHosts();
  engine::base::testing::ScriptedResolver resolver;
  resolver.error = platform::kWsaHostNotFound;
  engine::base::testing::ScopedResolver installed(&resolver);
  steps_.add_candidate = true;
  steps_.host = "mirror.test";
  const EngineTaskHandle h = Create(kTaskTargetIsFile);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(Task(h), 2000);
  ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);
  ASSERT_FALSE(steps_.Get(steps_.lookups).empty());
  EXPECT_EQ(steps_.Get(steps_.lookups).back(), engine::base::kInaddrNone);

  // The name server knows the name now; the next run asks it again.
  resolver.error = 0;
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(Task(h), 2000);
  ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);
  EXPECT_EQ(steps_.Get(steps_.lookups).back(), engine::base::MakeIPv4(10, 0, 0, 1));
}

TEST_F(WorkThreadTest, the_loop_keeps_its_timers) {
  steps_.add_candidate = true;
  const EngineTaskHandle h = Create(kTaskTargetIsFile);
  Task(h).Settings().size_timeout = 100000;
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(Task(h), 66000);
  ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);

  // Each timer runs in the first round, then once its period has passed; the task's notion of now
  // may lag the clock by a second for a round, so a period may end a second late.
  struct Timer {
    const char* name;
    std::vector<std::int64_t> at;
    std::int64_t period, slack;
  };
  const Timer timers[] = {
      {"sources", steps_.Get(steps_.refresh), 15, 1},
      {"lan exchange", steps_.Get(steps_.lan), 10, 1},
      {"peer upkeep", steps_.Get(steps_.upkeep), 4, 1},
      {"stale requests (every fourth 8 s step)", steps_.Get(steps_.stale), 32, 4},
  };
  for (const Timer& t : timers) {
    SCOPED_TRACE(t.name);
    ASSERT_GE(t.at.size(), 2u);
    for (std::size_t i = 1; i < t.at.size(); ++i) {
      EXPECT_GE(t.at[i] - t.at[i - 1], t.period);
      EXPECT_LE(t.at[i] - t.at[i - 1], t.period + t.slack);
    }
    EXPECT_GE(static_cast<std::int64_t>(t.at.size()), 66 / (t.period + 1)) << "a timer fell behind";
  }
  // Between two moves of the clock the task runs many rounds; the routing pass runs in only one of
  // them, the first that sees more than 399 ms.
  EXPECT_LE(steps_.RoutingCount(), 66u + 1u);
}

// A torrent whose files are already in the save folder: the task finds them complete.
class CompleteTaskTest : public WorkThreadTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_ / "save/pack/sub");
    a_ = std::string(70000, 'a');
    for (std::size_t i = 0; i < a_.size(); ++i) a_[i] = static_cast<char>(i * 7 + i / 300);
    test_support::WriteFile(sandbox_ / "save/pack/a.bin", a_);
    test_support::WriteFile(sandbox_ / "save/pack/sub/b.bin", std::string(40000, 'b'));
    const std::string mktorrent = test_support::RequireProgram("mktorrent", "mktorrent");
    ASSERT_FALSE(mktorrent.empty());
    test_support::RunChecked({mktorrent, "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o",
                              sandbox_ / "pack.torrent", sandbox_ / "save/pack"});
  }

  EngineTaskHandle CreateComplete() {
    return Create(kTaskP2SP, "file://" + (sandbox_ / "pack.torrent"), sandbox_ / "save");
  }

  std::string a_;
};

TEST_F(CompleteTaskTest, lists_its_files_and_serves_blocking_reads_from_its_pieces) {
  const EngineTaskHandle h = CreateComplete();
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  TWorkThread& task = Task(h);
  // The file list is published with the status, once a second.
  Run(task, 2000);
  ASSERT_TRUE(task.IsRunning());
  std::int32_t complete = 0;
  ASSERT_EQ(EngineIsTaskComplete(h, &complete), kEngineOk);
  EXPECT_EQ(complete, 1);
  EXPECT_EQ(StatusCode(h), kStatusComplete);

  ASSERT_EQ(task.GetFileCount(), 2);
  EXPECT_EQ(task.GetFileSize(0), 70000);
  EXPECT_EQ(task.GetFileSize(1), 40000);
  EXPECT_EQ(task.GetFileSize(2), -1);
  EXPECT_EQ(task.GetFileSize(-1), -1);
  char text[kEngineTextSize];
  ASSERT_EQ(task.GetFileText(1, 2, text), 0);
  EXPECT_EQ(std::string(text), "pack/sub/b.bin");
  ASSERT_EQ(task.GetFileText(1, 1, text), 0);
  EXPECT_EQ(std::string(text), sandbox_ / "save/pack/sub/b.bin");
  EXPECT_EQ(task.GetFileText(5, 1, text), -1);

  // A read across a piece boundary (32 KiB pieces) inside the first file.
  std::string got(5000, '\0');
  ASSERT_EQ(task.ReadFileData(0, got.data(), 30000, 5000, 5000), 5000);
  EXPECT_EQ(got, a_.substr(30000, 5000));
  struct Bad {
    std::int32_t file;
    std::int64_t offset;
    std::int32_t length;
  };
  for (const Bad& b : {Bad{7, 0, 10}, Bad{0, 69990, 20}, Bad{0, -1, 10}, Bad{1, 0, 0}}) {
    EXPECT_EQ(task.ReadFileData(b.file, got.data(), b.offset, b.length, b.length), -3)
        << b.file << " " << b.offset << " " << b.length;
  }
  ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);
}

TEST_F(CompleteTaskTest, a_complete_task_seeds_for_its_hours_then_ends_and_deletes_its_side_info) {
  struct Case {
    std::int32_t seeding_hours;
    int hours_running;  // still running after these
    bool ends_next_hour;
  };
  for (const Case c : {Case{12, 11, true}, Case{0, 30, false}}) {
    SCOPED_TRACE(c.seeding_hours);
    test_support::WriteFile(side_info_, "d4:bits4:xxxxe");
    const EngineTaskHandle h = CreateComplete();
    TWorkThread& task = Task(h);
    task.Settings().seeding_hours = c.seeding_hours;
    ASSERT_EQ(EngineStartTask(h), kEngineOk);
    Run(task, 2000);
    RunHours(task, c.hours_running);
    EXPECT_TRUE(task.IsRunning());
    RunHours(task, 2);
    if (c.ends_next_hour) {
      ASSERT_TRUE(WaitFor([&] { return !task.IsRunning(); }));
      EXPECT_EQ(platform::GetPathKind(side_info_), platform::PathKind::kMissing)
          << "a finished task keeps no side-info";
      EXPECT_EQ(StatusCode(h), kStatusComplete);
    } else {
      EXPECT_TRUE(task.IsRunning());
      ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);
    }
    ASSERT_EQ(EngineShutdown(), kEngineOk);
    ASSERT_EQ(EngineInit(""), kEngineOk);
  }
}

TEST_F(CompleteTaskTest, a_running_download_saves_its_side_info_every_20_seconds) {
  // The same torrent with its files elsewhere: the task starts from nothing and waits for peers.
  std::filesystem::rename(sandbox_ / "save/pack", sandbox_ / "elsewhere");
  const EngineTaskHandle h = CreateComplete();
  TWorkThread& task = Task(h);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  auto saved = [&] { return platform::GetPathKind(side_info_) == platform::PathKind::kFile; };
  int waited = 0;
  while (!saved() && waited < 25) {
    Run(task, 1000);
    ++waited;
  }
  ASSERT_TRUE(saved()) << "no save within 25 s";
  EXPECT_NE(test_support::ReadFile(side_info_).find("7:torrent"), std::string::npos);
  ASSERT_TRUE(platform::RemoveFile(side_info_));
  Run(task, 19000);
  EXPECT_FALSE(saved()) << "saved again within 20 s";
  Run(task, 3000);
  EXPECT_TRUE(saved()) << "not saved again after 22 s";
  EXPECT_TRUE(task.IsRunning()) << "a task with its metainfo and no peers neither stalls nor finishes";
  ASSERT_EQ(EngineStopTask(h, 0), kEngineOk);
}

TEST_F(CompleteTaskTest, a_download_without_progress_for_900_seconds_stops_itself_without_a_code) {
  std::filesystem::rename(sandbox_ / "save/pack", sandbox_ / "elsewhere");
  const EngineTaskHandle h = CreateComplete();
  TWorkThread& task = Task(h);
  ASSERT_EQ(EngineStartTask(h), kEngineOk);
  Run(task, 2000);
  RunSteps(task, 29, 30);  // 872 s
  EXPECT_TRUE(task.IsRunning());
  RunSteps(task, 3, 30);
  ASSERT_TRUE(WaitFor([&] { return !task.IsRunning(); }));
  EXPECT_EQ(StatusCode(h), kStatusNone) << "the application cannot tell it from a stop of its own";
  EXPECT_EQ(platform::GetPathKind(side_info_), platform::PathKind::kFile) << "an unfinished task keeps its side-info";
}

}  // namespace
}  // namespace engine::task
