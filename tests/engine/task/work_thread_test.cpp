// SPDX-License-Identifier: MIT
// A task's own thread under a hand-moved clock: the ways out of its loop and what each leaves, and
// the schedule of its timers.
#include "engine/task/work_thread.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/task_steps.hpp"
#include "platform/file_system.hpp"
#include "platform/thread.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using test_support::WaitFor;

// Records when the loop calls out to the network parts (engine seconds, or ticks for the routing
// pass), and gives a task a candidate source when asked to, so that it does not stall.
class RecordingSteps final : public TaskSteps {
 public:
  bool add_candidate = false;

  void RouteIncomingConnections(TWorkThread&) override { Note(routing, engine::base::EngineTickCount()); }
  // The loop's timers compare the task's own notion of now.
  void RefreshSources(TWorkThread& task) override {
    Note(refresh, task.GetNow());
    if (add_candidate) task.FindOrAddPeer(0x0200007Fu, 6881, engine::peers::kPeerBitTorrent, false, 1);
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

  std::vector<std::int64_t> routing, refresh, upkeep, stale, lan;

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

  EngineTaskHandle Create(std::uint32_t flags, const std::string& key = "") {
    auto p = std::make_unique<EngineTaskParams>();
    std::memset(p.get(), 0, sizeof *p);
    std::strncpy(p->targetPath, target_.c_str(), kEngineTextSize - 1);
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

}  // namespace
}  // namespace engine::task
