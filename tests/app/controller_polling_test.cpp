// SPDX-License-Identifier: MIT
// The controller's polls: progress and completion, reactions to task status codes, the low-disk
// watchdog, download time, the finished state, and the split of the limits over the tasks.
#include <algorithm>
#include <chrono>
#include <future>

#include "platform/profile_file.hpp"
#include "tests/app/controller_state_access.hpp"

namespace app_test {
namespace {

using app::CDownloadController;

constexpr std::uint64_t kMiB = 1048576;

// A started job: seven tasks in state 3.
CDownloadController& Begun(ControllerRig& rig) {
  // The setup goes through StartedController first, since BeginDownload needs an initialized job.
  // The state check is an EXPECT because gtest's ASSERT macros return without a value and so
  // cannot stand in a function that returns a reference.
  CDownloadController& c = StartedController(rig);
  c.BeginDownload();
  EXPECT_EQ(c.GetJobState(), app::kStatePreparing);
  return c;
}

// Cast to int, so that callers can compare with plain literals and with sums such as 1 + 0 without
// mixing signed and unsigned.
int ReportsWithCode(const ControllerRig& rig, const std::string& code) {
  return static_cast<int>(rig.reports.WithCode(code).size());
}

std::string TaskIni(const CDownloadController& c, const std::string& key) {
  return platform::GetProfileString(c.View().task_ini_path, "TolvaneTask", key, "<none>");
}

// One row scripts all seven parts. Progress is in ten-thousandths, so 10000 is a whole part and
// 2500 a quarter.
struct ProgressCase {
  const char* what;
  std::array<int, app::kPartCount> progress;  // -1: the part's status cannot be read
  // The engine's size for the part. It is scripted even for a part whose status fails, so a row
  // can show that such a size is ignored.
  std::array<int, app::kPartCount> kib;
  std::int32_t expected;
};

// The result is the sum of progress times weight over the sum of weights, taken over the readable
// parts and rounded down. With 4 KiB done and 2048 KiB untouched that is 40000 / 2052 = 19.
// Progress is capped before weighing: 12000 on one of two equal parts gives 5000, not 6000.
TEST(ControllerPolling, progress_weighs_the_parts_that_report_in_kib) {
  constexpr int n = -1;
  // In the second row a silent part that kept its 7168 KiB would pull 2500 down to 1851. In the
  // row of unknown size a weight of 0 would leave nothing to divide by, yet the answer must be
  // 8000.
  const ProgressCase cases[] = {
      {"a 4 KiB part weighs", {5000, n, n, n, n, n, n}, {4, 0, 0, 0, 0, 0, 0}, 5000},
      {"a part without status adds no weight",
       {2500, 2500, 2500, 2500, 2500, 2500, n},
       {4, 2048, 3072, 4096, 5120, 6144, 7168},
       2500},
      {"weights by size", {10000, 0, n, n, n, n, n}, {4, 2048, 0, 0, 0, 0, 0}, 4 * 10000 / 2052},
      {"progress past the end counts as done", {12000, 0, n, n, n, n, n}, {1024, 1024, 0, 0, 0, 0, 0}, 5000},
      {"a part of unknown size still weighs", {8000, n, n, n, n, n, n}, {0, 0, 0, 0, 0, 0, 0}, 8000},
      {"no status at all", {n, n, n, n, n, n, n}, {}, 0},
  };
  // Each row gets its own rig and controller, because a controller remembers completed parts and
  // would carry them into the next row.
  for (const ProgressCase& k : cases) {
    SCOPED_TRACE(k.what);
    ControllerRig rig;
    CDownloadController& c = Begun(rig);
    const app::ControllerView v = c.View();
    for (int i = 0; i < app::kPartCount; ++i)
      Script(rig.engine, v.handles[i], [&](FakeTask& t) {
        // The -1 marker becomes a failing status call; the line below clamps it to 0, so it never
        // reaches the engine as a progress value.
        t.status_result = k.progress[i] < 0 ? -106 : 0;
        t.status.progress = std::max(k.progress[i], 0);
        t.status.totalKiB = k.kib[i];
      });
    EXPECT_EQ(c.GetDownloadProgress(), k.expected);
  }
}

// Once a part is noted complete it counts as 10000 with its built-in size, even if its status can
// no longer be read. Part 0 has 4096 bytes, so 4 KiB, and part 1 has 2048 KiB without progress: 4
// * 10000 / 2052 = 19. If the note were lost, part 0 would drop out and the result would be 0.
TEST(ControllerPolling, a_complete_small_part_weighs_by_its_built_in_size) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  // Parts 2 to 6 are silenced so that only the two parts of the calculation carry weight.
  for (int i = 2; i < app::kPartCount; ++i)
    Script(rig.engine, v.handles[i], [](FakeTask& t) { t.status_result = -106; });
  Script(rig.engine, v.handles[0], [](FakeTask& t) { t.complete = true; });  // 4096 bytes
  Script(rig.engine, v.handles[1], [](FakeTask& t) { t.status.totalKiB = 2048; });
  c.GetDownloadProgress();  // notes part 0 complete
  // From here on only the controller's own note can tell that part 0 is complete.
  Script(rig.engine, v.handles[0], [](FakeTask& t) { t.status_result = -106; });
  EXPECT_EQ(c.GetDownloadProgress(), 4 * 10000 / 2052);
}

// Two polls run over the same seven completed tasks. The total must hit 10000 without a rounding
// loss, and the second poll must not send the seven completion reports again.
TEST(ControllerPolling, every_part_complete_is_exactly_10000_and_each_completion_is_reported_once) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  for (int i = 0; i < app::kPartCount; ++i)
    Script(rig.engine, v.handles[i], [](FakeTask& t) {
      t.complete = true;
      t.status.totalKiB = 3;  // the engine's size is not what a complete part weighs
    });
  EXPECT_EQ(c.GetDownloadProgress(), 10000);
  EXPECT_EQ(c.GetDownloadProgress(), 10000);
  const auto done = rig.reports.WithCode("11080000");
  // A fatal check, because the loop below indexes the reports by part number. They are expected in
  // part order.
  ASSERT_EQ(done.size(), 7u);
  for (int i = 0; i < app::kPartCount; ++i) EXPECT_EQ(done[i].filename, v.names[i]);
  EXPECT_EQ(c.CountActiveParts(), 0);
}

// Without any progress a poll leaves the state at preparing. One part out of seven with a progress
// of 100, a hundredth of that part, is enough to move it on.
TEST(ControllerPolling, the_first_progress_turns_preparing_into_reload) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  EXPECT_EQ(c.PollStatus(), app::kStatePreparing);
  Script(rig.engine, c.View().handles[3], [](FakeTask& t) {
    t.status.totalKiB = 1024;
    t.status.progress = 100;
  });
  EXPECT_EQ(c.PollStatus(), app::kStateReload);
}

// One call of OnEngineError and everything it may touch. An empty box or report text means that
// none may appear.
struct ErrorCase {
  std::int32_t code;
  std::int32_t state;
  // What OnEngineError returns: true for the codes that call for no reaction, here 0 and 20205.
  bool result;
  std::string box;
  std::string report;
  std::int32_t state_after;
  bool low_disk;
  // Whether the tasks are stopped through the engine. A full disk stops them only out of the
  // downloading state; in an already paused job it just sets the flag and reports.
  bool stops;
};

// The codes differ in how far they go: 20207 and 20214 only show a box, 20209 also reports, 20210
// pauses and sets the low-disk flag, and 20215 fails the job. 20210 appears twice because its
// effect depends on the state.
TEST(ControllerPolling, each_engine_status_code_has_its_reaction) {
  const ErrorCase cases[] = {
      {20207, app::kStateDownloading, false, "网络错误", "", app::kStateDownloading, false, false},
      {20209, app::kStateDownloading, false, "网络连接超时，下载失败", "11990202", app::kStateDownloading, false,
       false},
      {20210, app::kStateDownloading, false, "磁盘空间不足，请检查并重新启动下载器！", "11990301", app::kStatePause,
       true, true},
      {20210, app::kStatePause, false, "磁盘空间不足，请检查并重新启动下载器！", "11990301", app::kStatePause, true,
       false},
      {20214, app::kStateDownloading, false, "下载出错，请重试", "", app::kStateDownloading, false, false},
      {20215, app::kStateDownloading, false, "由于磁盘损坏无法写入，下载失败", "", app::kStateFailed, false, false},
      {20205, app::kStateDownloading, true, "", "", app::kStateDownloading, false, false},
      {0, app::kStateDownloading, true, "", "", app::kStateDownloading, false, false},
  };
  for (const ErrorCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.code) + " in state " + std::to_string(k.state));
    ControllerRig rig;
    CDownloadController& c = Begun(rig);
    // The state is set directly, after the normal start, so each row begins from exactly the state
    // it names.
    SetState(c, k.state);
    rig.engine.ClearCalls();
    // Rows without a report compare the total count, so a report under any code at all makes them
    // fail.
    const std::size_t reports_before = rig.reports.reports.size();

    EXPECT_EQ(c.OnEngineError(k.code), k.result);

    EXPECT_EQ(c.GetJobState(), k.state_after);
    EXPECT_EQ(c.IsLowDiskSpace(), k.low_disk);
    EXPECT_EQ(rig.engine.CallsNamed("EngineStopTasks").size(), k.stops ? 1u : 0u);
    if (k.report.empty()) {
      EXPECT_EQ(rig.reports.reports.size(), reports_before);
    } else {
      EXPECT_EQ(ReportsWithCode(rig, k.report), 1);
    }
    if (k.box.empty()) {
      EXPECT_TRUE(rig.boxes->Boxes().empty());
    } else {
      EXPECT_EQ(WaitForBoxes(*rig.boxes, k.box), 1);
    }
  }
}

// Parts 2 and 5 hold different codes, so every poll meets 20209 and 20205 in turn. Reacting
// whenever a code differs from the one seen just before would raise a box on each of the 20 polls;
// exactly one is allowed. Only after part 2 has moved to 20214 and come back does 20209 count as
// new.
TEST(ControllerPolling, a_status_code_that_stays_reacts_once_and_one_that_returns_reacts_again) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  Script(rig.engine, v.handles[2], [](FakeTask& t) { t.status.statusCode = 20209; });
  Script(rig.engine, v.handles[5], [](FakeTask& t) { t.status.statusCode = 20205; });
  for (int i = 0; i < 20; ++i) c.PollStatus();
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "网络连接超时，下载失败"), 1);
  EXPECT_EQ(ReportsWithCode(rig, "11990202"), 1);
  EXPECT_TRUE(c.OnEngineError(20205));  // the code last reacted to

  Script(rig.engine, v.handles[2], [](FakeTask& t) { t.status.statusCode = 20214; });
  c.PollStatus();
  Script(rig.engine, v.handles[2], [](FakeTask& t) { t.status.statusCode = 20209; });
  c.PollStatus();
  // A second poll with the returned code must add nothing, which keeps the totals below at 2.
  c.PollStatus();
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "下载出错，请重试"), 1);
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "网络连接超时，下载失败", 2), 2);
  EXPECT_EQ(ReportsWithCode(rig, "11990202"), 2);
}

// Stops the tasks through the rig's engine, asking meanwhile from another thread for a controller
// field: a stop that waits for task threads must leave the controller's lock free for the window.
class LockProbingEngine final : public ForwardingEngine {
 public:
  explicit LockProbingEngine(RecordingEngine& inner) : ForwardingEngine(inner) {}
  // Starts a second thread that asks for the job state, waits for its answer, and only then passes
  // the stop on to the recording engine.
  std::int32_t EngineStopTasks(const EngineTaskHandle* hs, std::int32_t n, std::int32_t r, std::int32_t* out) override {
    // Waited for by the test, after the controller call: the stopping thread may hold the lock.
    answer = std::async(std::launch::async, [this] { return controller->GetJobState(); });
    // The wait is bounded. If the controller held its lock here, the asking thread could not
    // finish, and after 5 seconds the stop goes on so that the test fails instead of hanging.
    answered_during_stop = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    return ForwardingEngine::EngineStopTasks(hs, n, r, out);
  }
  // Set by the test after construction, because the controller itself is built from services that
  // already point to this engine.
  CDownloadController* controller = nullptr;
  // Kept as a member because the destructor of a future from std::async waits for its thread. A
  // local one would block inside the stop, and with the lock held that wait would never end.
  std::future<std::int32_t> answer;
  bool answered_during_stop = false;
};

// Both the status poll and the remaining-time text read the task statuses, so either may be the
// first to meet 20210. Each must give up the controller's lock before it stops the tasks.
TEST(ControllerPolling, a_disk_full_status_stops_the_tasks_without_the_lock_whichever_poll_sees_it) {
  const std::pair<const char*, std::function<void(CDownloadController&)>> polls[] = {
      {"the 100 ms poll", [](CDownloadController& c) { c.PollStatus(); }},
      {"the remaining-time text",
       [](CDownloadController& c) {
         char buffer[64];
         const std::int32_t capacity = sizeof buffer;
         (void)c.GetRemainingTimeText(buffer, &capacity);
       }},
  };
  for (const auto& [what, poll] : polls) {
    SCOPED_TRACE(what);
    ControllerRig rig;
    LockProbingEngine probe(rig.engine);
    // The controller is built by hand here, because its services must name the probe as engine.
    // That is why loading, initializing and starting the job are spelled out.
    app::ControllerServices services = rig.Services();
    services.engine = &probe;
    rig.controller = std::make_unique<CDownloadController>(services);
    CDownloadController& c = *rig.controller;
    probe.controller = &c;
    c.LoadBuiltInJob();
    ASSERT_EQ(c.Initialize(), 0);
    c.BeginDownload();
    // From the downloading state 20210 both stops the tasks and pauses the job; while paused it
    // would not stop anything.
    SetState(c, app::kStateDownloading);
    Script(rig.engine, c.View().handles[2], [](FakeTask& t) { t.status.statusCode = 20210; });

    poll(c);

    // Must be fatal: without a stop the future was never filled, and calling get on it below would
    // be invalid.
    ASSERT_EQ(rig.engine.CallsNamed("EngineStopTasks").size(), 1u);
    EXPECT_TRUE(probe.answered_during_stop) << "the stop held the controller lock";
    // The other thread still saw the downloading state, so the change to pause comes after the
    // stop has begun, not before.
    EXPECT_EQ(probe.answer.get(), app::kStateDownloading);
    EXPECT_EQ(c.GetJobState(), app::kStatePause);
  }
}

// The requested limit, the number of created tasks, the share each task should get, and the value
// the controller keeps.
struct SpeedCase {
  std::int32_t limit;
  int active;
  std::int32_t per_task;
  std::int32_t stored;
};

// A limit of 0 is stored as 32767 and split like any other: 32767 / 3 = 10922. Shares below 10 are
// raised to 10, so 30 over 7 parts gives 10 rather than 4, while the stored limit stays 30. With
// no active part the limit goes out undivided.
TEST(ControllerPolling, the_speed_limit_is_split_over_the_active_parts_with_a_floor) {
  const SpeedCase cases[] = {
      {0, 3, 10922, 32767}, {0, 1, 32767, 32767}, {0, 0, 32767, 32767}, {30, 7, 10, 30},
      {300, 0, 300, 300},   {300, 2, 150, 300},   {5, 1, 10, 5},
  };
  for (const SpeedCase& k : cases) {
    SCOPED_TRACE(std::to_string(k.limit) + " KB/s over " + std::to_string(k.active));
    ControllerRig rig;
    CDownloadController& c = StartedController(rig);
    // Tasks are created one at a time instead of through BeginDownload, so that exactly the wanted
    // number of parts is active.
    for (int i = 0; i < k.active; ++i) ASSERT_EQ(c.CreatePartTask(i), 0);
    rig.engine.ClearCalls();

    c.SetSpeedLimit(k.limit);

    const auto calls = rig.engine.CallsNamed("EngineSetTaskSpeedLimit");
    ASSERT_EQ(calls.size(), 7u);  // finished and missing parts too
    for (int i = 0; i < app::kPartCount; ++i) {
      EXPECT_EQ(calls[i].handle, c.View().handles[i]);
      EXPECT_EQ(calls[i].a, 1);
      EXPECT_EQ(calls[i].b, k.per_task);
    }
    EXPECT_EQ(c.View().speed_limit, k.stored);
  }
}

// With three active parts, 49 splits into 17, 16 and 16, the odd one going to the first unfinished
// part, and 147 into 49 each. Unlike the speed limit, these limits are sent to unfinished parts
// only.
TEST(ControllerPolling, connection_limits_split_with_the_remainders_to_the_first_unfinished_parts) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  EXPECT_EQ(c.GetLinkLimit(), 49);
  EXPECT_EQ(c.GetSecondLinkLimit(), 147);
  for (int i : {0, 2, 4, 6}) Script(rig.engine, v.handles[i], [](FakeTask& t) { t.complete = true; });
  // The poll is called for its side effect: it notes the four completions, which CountActiveParts
  // and the split then go by.
  c.GetDownloadProgress();
  ASSERT_EQ(c.CountActiveParts(), 3);
  rig.engine.ClearCalls();

  c.SplitLinkLimits(49, 147);
  const auto calls = rig.engine.CallsNamed("EngineSetTaskConnectionLimits");
  ASSERT_EQ(calls.size(), 3u);
  const std::array<EngineTaskHandle, 3> parts{v.handles[1], v.handles[3], v.handles[5]};
  const std::array<std::pair<int, int>, 3> limits{{{17, 49}, {16, 49}, {16, 49}}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].handle, parts[i]);
    EXPECT_EQ(std::make_pair(static_cast<int>(calls[i].a), static_cast<int>(calls[i].b)), limits[i]);
  }

  rig.engine.ClearCalls();
  c.SplitLinkLimits(49, 147);  // nothing changed
  EXPECT_TRUE(rig.engine.CallsNamed("EngineSetTaskConnectionLimits").empty());
  // 2 / 3 would leave the third part with 0, so it is raised to 1. The tasks together then get 3,
  // but the controller still keeps 2 as the limit.
  c.SplitLinkLimits(2, 2);  // fewer than the parts: each still gets one
  const auto small = rig.engine.CallsNamed("EngineSetTaskConnectionLimits");
  ASSERT_EQ(small.size(), 3u);
  for (const EngineCall& call : small) EXPECT_EQ(std::make_pair(call.a, call.b), std::make_pair(1l, 1l));
  EXPECT_EQ(c.GetLinkLimit(), 2);
}

// No part is active before the start, so there is nothing to divide by. The value must survive all
// the same, for a later split.
TEST(ControllerPolling, connection_limits_without_active_parts_are_kept_but_not_sent) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  c.SplitLinkLimits(60, 147);
  EXPECT_TRUE(rig.engine.CallsNamed("EngineSetTaskConnectionLimits").empty());
  EXPECT_EQ(c.GetLinkLimit(), 60);
}

// One poll of the watchdog. Its shortage is the deficit minus the bytes already downloaded.
struct WatchdogCase {
  const char* what;
  std::int32_t state;
  bool low_disk_before;
  std::uint64_t deficit;  // required bytes minus free space
  std::int64_t done;      // downloaded bytes
  std::int32_t state_after;
  bool low_disk_after;
  std::string box;
  bool pauses;
};

// There are three zones. With no shortage the flag is cleared, and state Back returns to Ready.
// With 50 MiB short the flag stays as it was, set or clear, so it cannot flicker around the limit.
// With 150 MiB short the state decides: a download pauses, a ready job goes back to choosing a
// folder, a paused one only gets the flag, and the reload state is left alone.
TEST(ControllerPolling, the_low_disk_watchdog_acts_below_the_reserve_and_clears_with_enough_space) {
  const WatchdogCase cases[] = {
      {"50 MiB short keeps the flag clear", app::kStateDownloading, false, 50 * kMiB, 0, app::kStateDownloading, false,
       "", false},
      {"50 MiB short keeps the flag set", app::kStatePause, true, 50 * kMiB, 0, app::kStatePause, true, "", false},
      {"150 MiB short pauses a download", app::kStateDownloading, false, 150 * kMiB, 0, app::kStatePause, true,
       "预留磁盘空间不足，下载暂停。", true},
      {"150 MiB short before the start", app::kStateReady, false, 150 * kMiB, 0, app::kStateBack, true,
       "当前磁盘空间不足，请选择其他位置存放。", false},
      {"150 MiB short while paused", app::kStatePause, false, 150 * kMiB, 0, app::kStatePause, true, "", false},
      {"150 MiB short while preparing", app::kStateReload, false, 150 * kMiB, 0, app::kStateReload, false, "", false},
      {"the downloaded bytes count as space", app::kStateDownloading, true, 150 * kMiB, 150 * kMiB,
       app::kStateDownloading, false, "", false},
      {"enough space again", app::kStateBack, true, 0, 0, app::kStateReady, false, "", false},
  };
  for (const WatchdogCase& k : cases) {
    SCOPED_TRACE(k.what);
    ControllerRig rig;
    rig.job.parts[6].size = 1u << 30;  // a job bigger than the reserve
    CDownloadController& c = Begun(rig);
    const app::ControllerView v = c.View();
    c.ChoosePreallocationMode("no-such-volume/x");  // nothing can be allocated ahead: the watchdog runs
    if (k.low_disk_before) c.OnEngineError(20210);  // while preparing: sets the flag, stops nothing
    // Set after the error call, so that the row's state holds whatever that call did.
    SetState(c, k.state);
    Script(rig.engine, v.handles[0], [&](FakeTask& t) { t.status.doneBytes = k.done; });
    // The subtraction is unsigned. The 1 GiB given to part 6 keeps the required bytes above 150
    // MiB; with a smaller job the result would wrap round to an enormous free space.
    rig.engine.free_space = c.GetRequiredBytes() - k.deficit;
    rig.engine.ClearCalls();
    const int sleeps = rig.clock.sleeps;

    c.PollStatus();

    EXPECT_EQ(c.GetJobState(), k.state_after);
    EXPECT_EQ(c.IsLowDiskSpace(), k.low_disk_after);
    EXPECT_EQ(rig.engine.CallsNamed("EngineStopTasks").size(), k.pauses ? 1u : 0u);
    // The error call that preset the flag has already sent one report of this code, so rows that
    // start with the flag set expect that one as well.
    EXPECT_EQ(ReportsWithCode(rig, "11990301"), (k.pauses ? 1 : 0) + (k.low_disk_before ? 1 : 0));
    // The second look, 50 ms later, happens only when the first found too little.
    EXPECT_EQ(rig.clock.sleeps - sleeps, k.deficit > static_cast<std::uint64_t>(k.done) ? 1 : 0);
    if (!k.box.empty()) {
      EXPECT_EQ(WaitForBoxes(*rig.boxes, k.box), 1);
    }
  }
}

TEST(ControllerPolling, the_watchdog_is_off_where_the_engine_allocates_the_files_ahead) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);  // chooses for the save folder, on a volume of this machine
  // No free space at all would be certain to trigger the watchdog if it ran. The test also checks
  // that the engine is not even asked for the free space.
  rig.engine.free_space = 0;
  rig.engine.ClearCalls();
  c.PollStatus();
  EXPECT_TRUE(rig.engine.CallsNamed("EngineGetDiskFreeSpace").empty());
  EXPECT_FALSE(c.IsLowDiskSpace());
}

// Ticks count while preparing as well as while downloading, but not while paused: 3, then two
// ignored ticks, then 1 more makes 4.
TEST(ControllerPolling, download_time_counts_in_the_downloading_states_only) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  for (int i = 0; i < 3; ++i) c.OnSecondTick();
  EXPECT_EQ(TaskIni(c, "TolvaneTaskDownloadTime"), "3");
  c.PauseDownload();
  for (int i = 0; i < 2; ++i) c.OnSecondTick();
  EXPECT_EQ(TaskIni(c, "TolvaneTaskDownloadTime"), "3");
  c.ResumeDownload();
  c.OnSecondTick();
  EXPECT_EQ(TaskIni(c, "TolvaneTaskDownloadTime"), "4");
  app::ControllerView v = c.View();
  EXPECT_EQ(v.run_download_time, 4u);
  EXPECT_EQ(v.stored_download_time, 4u);

  // A stored total from an earlier run goes on from where it was.
  ASSERT_TRUE(platform::WriteProfileString(v.task_ini_path, "TolvaneTask", "TolvaneTaskDownloadTime", "100"));
  // The tick adds one to the total read from the ini, giving 101, rather than writing back its own
  // count. The time of this run is kept separately and goes from 4 to 5.
  c.OnSecondTick();
  EXPECT_EQ(TaskIni(c, "TolvaneTaskDownloadTime"), "101");
  EXPECT_EQ(c.View().run_download_time, 5u);
}

// The 300th counted tick sends the report. The tick during the pause must not count: if it did,
// the second report would already go out after 299 more ticks.
TEST(ControllerPolling, job_statistics_go_out_every_300_seconds_of_download_time) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  for (int i = 0; i < 299; ++i) c.OnSecondTick();
  EXPECT_EQ(ReportsWithCode(rig, "11050000"), 0);
  c.OnSecondTick();
  EXPECT_EQ(ReportsWithCode(rig, "11050000"), 1);
  // A pause starts the count again.
  c.PauseDownload();
  c.OnSecondTick();
  c.ResumeDownload();
  for (int i = 0; i < 299; ++i) c.OnSecondTick();
  EXPECT_EQ(ReportsWithCode(rig, "11050000"), 1);
  c.OnSecondTick();
  EXPECT_EQ(ReportsWithCode(rig, "11050000"), 2);
}

// The sums are 1000 + 500 = 1500 over HTTP and 3000 over BT, 4500 in all. Two ticks make two
// seconds, hence averages of 750, 1500 and 2250. The second report must carry the same numbers
// although part 0 no longer answers.
TEST(ControllerPolling, job_statistics_sum_the_transfers_and_keep_the_last_counts_of_a_silent_part) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  Script(rig.engine, v.handles[0], [](FakeTask& t) {
    t.status.httpBytes = 1000;
    t.status.btBytes = 3000;
  });
  Script(rig.engine, v.handles[1], [](FakeTask& t) { t.status.httpBytes = 500; });
  c.OnSecondTick();
  c.OnSecondTick();
  c.ReportJobStatistics("11040000", "why");
  Script(rig.engine, v.handles[0], [](FakeTask& t) { t.status_result = -106; });
  // A null message is allowed and arrives as an empty text.
  c.ReportJobStatistics("11040000", nullptr);
  const auto sent = rig.reports.WithCode("11040000");
  ASSERT_EQ(sent.size(), 2u);
  for (const telemetry::StatisticsReport& r : sent) {
    EXPECT_EQ(r.totaltime, 2u);
    EXPECT_EQ(r.totalbytes, 4500u);
    EXPECT_EQ(r.averagespeed, 2250u);
    EXPECT_EQ(r.httptotalbytes, 1500u);
    EXPECT_EQ(r.httpaveragespeed, 750u);
    EXPECT_EQ(r.p2ptotalbytes, 3000u);
    EXPECT_EQ(r.p2paveragespeed, 1500u);
    EXPECT_EQ(r.progress, "0%");
    EXPECT_EQ(r.value, 0);
  }
  EXPECT_EQ(sent[0].errormsg, "why");
  EXPECT_EQ(sent[1].errormsg, "");
}

// The ini holds the total as two numbers, the low one with 31 bits: 2147483648 + 5 is stored as
// high 1 and low 5. The returned total is current on each call; only the writing is held back.
TEST(ControllerPolling, downloaded_bytes_reach_the_task_ini_split_at_2_pow_31_and_at_most_once_a_second) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  Script(rig.engine, v.handles[0], [](FakeTask& t) { t.status.doneBytes = 2147483648ll; });
  Script(rig.engine, v.handles[6], [](FakeTask& t) { t.status_result = -106; });
  {
    // The inner block gives the engine's mutex back before the next controller call, which goes
    // into the engine again.
    std::lock_guard<std::mutex> guard(rig.engine.mutex);
    rig.engine.allocated[v.save_folder + "/" + v.names[6]] = 5;  // a part without status counts its file
  }
  EXPECT_EQ(c.UpdateDownloadedBytes(), 2147483653u);
  EXPECT_EQ(TaskIni(c, "TolvaneTaskLastSizeHigh"), "1");
  EXPECT_EQ(TaskIni(c, "TolvaneTaskLastSizeLow"), "5");

  Script(rig.engine, v.handles[1], [](FakeTask& t) { t.status.doneBytes = 1; });
  EXPECT_EQ(c.UpdateDownloadedBytes(), 2147483654u);
  EXPECT_EQ(TaskIni(c, "TolvaneTaskLastSizeLow"), "5");  // within the second
  // The rig's clock stands still until it is moved, so both calls above fell into the same second.
  rig.clock.ms += 1000;
  c.UpdateDownloadedBytes();
  EXPECT_EQ(TaskIni(c, "TolvaneTaskLastSizeLow"), "6");

  c.PauseDownload();
  Script(rig.engine, v.handles[1], [](FakeTask& t) { t.status.doneBytes = 2; });
  rig.clock.ms += 1000;
  // The total still follows the parts during a pause, 2147483648 + 2 + 5, although nothing is
  // written.
  EXPECT_EQ(c.UpdateDownloadedBytes(), 2147483655u);
  EXPECT_EQ(TaskIni(c, "TolvaneTaskLastSizeLow"), "6");  // not while paused
  EXPECT_EQ(c.View().downloaded_bytes, 2147483655u);
}

// Finishing happens in one tick, but the controller is then polled again, gets a late disk-full
// code and enters state 8 a second time. The shutdown request and the 11060000 report must stay at
// one through all of it.
TEST(ControllerPolling, the_finished_state_runs_its_steps_and_the_shutdown_once) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  c.SetAutoShutdown(true);
  const app::ControllerView v = c.View();
  for (int i = 0; i < app::kPartCount; ++i) Script(rig.engine, v.handles[i], [](FakeTask& t) { t.complete = true; });
  c.OnSecondTick();
  EXPECT_EQ(c.GetJobState(), app::kStateFinished);
  EXPECT_EQ(TaskIni(c, "TolvaneTaskIsComplete"), "COMPLETE");
  EXPECT_EQ(c.PollStatus(), app::kStateFinished);
  ASSERT_EQ(rig.shutdown.requests.size(), 1u);
  EXPECT_EQ(rig.shutdown.requests[0].first, 60u);
  EXPECT_EQ(ReportsWithCode(rig, "11060000"), 1);

  // The low-disk flag changes in state 8: a new state line, but nothing runs again.
  EXPECT_FALSE(c.OnEngineError(20210));
  EXPECT_EQ(c.GetJobState(), app::kStateFinished);
  EXPECT_EQ(c.PollStatus(), app::kStateFinished);
  EXPECT_EQ(c.PollStatus(), app::kStateFinished);
  EXPECT_EQ(rig.shutdown.requests.size(), 1u);
  EXPECT_EQ(ReportsWithCode(rig, "11060000"), 1);

  // An installer start that fails returns through 13 to 8; a tick meanwhile leaves 13 alone.
  SetState(c, app::kStateInstalling);
  EXPECT_EQ(c.PollStatus(), app::kStateInstalling);
  // All parts are still complete at this point, so a tick that looked only at the parts would move
  // the job back to finished.
  c.OnSecondTick();
  EXPECT_EQ(c.GetJobState(), app::kStateInstalling);
  SetState(c, app::kStateFinished);
  EXPECT_EQ(c.PollStatus(), app::kStateFinished);
  EXPECT_EQ(rig.shutdown.requests.size(), 1u);
  EXPECT_EQ(ReportsWithCode(rig, "11060000"), 1);
}

// All parts are scripted complete, so a tick that did look at them would find a finished job.
// Neither the state nor the count of status reads may move, which shows that the tick returns
// before it asks the engine.
TEST(ControllerPolling, the_second_tick_does_nothing_before_the_start_or_after_a_failure) {
  for (const std::int32_t state : {app::kStateBack, app::kStateReady, app::kStateFailed, app::kStateAbnormalExit}) {
    SCOPED_TRACE(state);
    ControllerRig rig;
    CDownloadController& c = Begun(rig);
    const app::ControllerView v = c.View();
    for (int i = 0; i < app::kPartCount; ++i) Script(rig.engine, v.handles[i], [](FakeTask& t) { t.complete = true; });
    SetState(c, state);
    const std::int64_t reads = rig.engine.status_reads;
    c.OnSecondTick();
    EXPECT_EQ(c.GetJobState(), state);
    EXPECT_EQ(rig.engine.status_reads, reads);
    EXPECT_EQ(c.View().run_download_time, 0u);
  }
}

// A tick in the recover check still reads the parts and notes them as complete, but leaves the
// state to the verification. This differs from the idle states above, where no status is read at
// all.
TEST(ControllerPolling, verification_states_are_not_turned_into_finished) {
  ControllerRig rig;
  CDownloadController& c = Begun(rig);
  const app::ControllerView v = c.View();
  for (int i = 0; i < app::kPartCount; ++i) Script(rig.engine, v.handles[i], [](FakeTask& t) { t.complete = true; });
  SetState(c, app::kStateCheckRecover);
  c.OnSecondTick();
  EXPECT_EQ(c.GetJobState(), app::kStateCheckRecover);
  EXPECT_EQ(c.CountActiveParts(), 0);  // the tick still noted the completions
}

TEST(ControllerPolling, the_p2p_switch_goes_to_the_engine) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  EXPECT_EQ(c.SetP2PEnabled(0), 0);
  const auto calls = rig.engine.CallsNamed("EngineSetP2PEnabled");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].a, 0);
}

}  // namespace
}  // namespace app_test
