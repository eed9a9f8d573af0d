// SPDX-License-Identifier: MIT
// The controller's status texts on the recording engine: the speed text and what it drives (the
// move to state 4, the displayed-speed smoothing, the resource-list refreshes), the size and
// remaining-time texts, each part's status column and the path and version getters.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/status_text.hpp"
#include "platform/net.hpp"
#include "tests/app/controller_fixture.hpp"

namespace app {

// Puts the controller into the situations the texts depend on, which other concepts reach
// through long command sequences.
struct StatusTextsTestAccess {
  // Writes the state directly under the controller's own lock, so none of a command's other
  // effects happen: counters, handles and speeds stay as the test left them.
  static void SetState(CDownloadController& c, std::int32_t state) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.state_ = state;
  }
  // Sets handle and completion together, because the texts depend on both. The index is not
  // checked here, so callers must pass 0 to kPartCount - 1.
  static void SetPart(CDownloadController& c, int part, EngineTaskHandle handle, bool complete) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.handles_[part] = handle;
    c.complete_[part] = complete;
  }
  // The limit is in KiB per second and the displayed speed in bytes per second. The displayed
  // value is the starting point of the next smoothing step, and the remaining-time text divides by
  // it.
  static void SetSpeeds(CDownloadController& c, std::int32_t limit_kib, std::uint32_t displayed) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.speed_limit_ = limit_kib;
    c.displayed_speed_ = displayed;
  }
  // Both progress values are in hundredths of a percent: 4567 is shown as 45.67% and 10000 means
  // fully verified.
  static void SetVerify(CDownloadController& c, int part, std::int32_t verify, std::int32_t repair) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.verify_part_ = part;
    c.verify_progress_ = verify;
    c.repair_progress_ = repair;
  }
  static void SetDownloaded(CDownloadController& c, std::uint64_t bytes) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.downloaded_bytes_ = bytes;
  }
  // Slot 0 of the names holds the file name that GetInstallerPath appends to the save folder.
  static void SetInstallerName(CDownloadController& c, const std::string& name) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.names_[0] = name;
  }
  static void SetResourceListUrl(CDownloadController& c, const std::string& url) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.resource_list_url_ = url;
  }
  static std::uint32_t SpeedTextCalls(CDownloadController& c) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    return c.speed_text_calls_;
  }
  // Presets the counter that decides when a refresh starts. From 0 the next counted call is number
  // 1, which starts one; from 7 it is number 8, which does not.
  static void SetSpeedTextCalls(CDownloadController& c, std::uint32_t n) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.speed_text_calls_ = n;
  }
  // Reads the flag with load() and without taking lock_, so a test can poll it in a tight loop
  // without holding up threads that need the lock.
  static bool RefreshRunning(CDownloadController& c) { return c.resource_list_running_.load() != 0; }
};

}  // namespace app

namespace app_test {
namespace {

using Access = app::StatusTextsTestAccess;

// Turns a getter's result into a string that can be compared. A length of 0 or below gives ""
// without reading the buffer, so the buffer may be uninitialised when the getter refuses. It does
// not suit GetSavePath, which returns -1 after a successful copy.
std::string Text(std::int32_t length, const char* buffer) { return length > 0 ? std::string(buffer) : ""; }

// A rig whose seven parts have tasks in the recording engine, handles 1..7.
struct TextsRig {
  // Part p gets handle p + 1, so part 3 is task 4. All parts start incomplete with a default task,
  // and a test changes just the ones it is about.
  TextsRig() {
    app::CDownloadController& c = rig.Make();
    for (int part = 0; part < app::kPartCount; ++part) {
      const EngineTaskHandle h = static_cast<EngineTaskHandle>(part + 1);
      rig.engine.tasks[h] = FakeTask{};
      Access::SetPart(c, part, h, false);
    }
  }
  app::CDownloadController& c() { return *rig.controller; }
  // Takes the part index, not the handle, and returns a reference into the engine's task, so an
  // assignment to a field is what the controller reads at its next status query.
  EngineTaskStatus& Status(int part) { return rig.engine.tasks[static_cast<EngineTaskHandle>(part + 1)].status; }
  // Makes one real GetSpeedText call with all its side effects: state change, counter, smoothing
  // and possibly a refresh. Calling it twice is therefore not the same as calling it once.
  std::string Speed() {
    char buffer[64];
    const std::int32_t capacity = sizeof buffer;
    return Text(c().GetSpeedText(buffer, &capacity), buffer);
  }
  ControllerRig rig;
};

TEST(GetSpeedText, each_state_gives_its_text_its_next_state_and_its_counter) {
  struct Case {
    std::int32_t state;
    std::int32_t speed1, speed2;
    const char* text;
    std::int32_t next_state;
    std::uint32_t counter;  // after the call, from 7 before it
  };
  const std::vector<Case> cases = {
      {app::kStateReady, 1000, 2000, "0 B/s", app::kStateReady, 0},
      {app::kStatePreparing, 1000, 2000, "2.9 KB/s", app::kStateDownloading, 8},
      {app::kStatePreparing, 500, 524, "1.0 KB/s", app::kStatePreparing, 0},  // 1024 is not above 1024
      {app::kStateDownloading, 1000, 2000, "2.9 KB/s", app::kStateDownloading, 8},
      {app::kStateDownloading, 0, 0, "0 B/s", app::kStateDownloading, 8},  // a stall stays in 4
      {app::kStatePause, 1000, 2000, "0 B/s", app::kStatePause, 0},
      {app::kStateResume, 1000, 2000, "2.9 KB/s", app::kStateDownloading, 8},
      {app::kStateResume, 100, 0, "100 B/s", app::kStateResume, 0},
      {app::kStateRecover, 1000, 2000, "2.9 KB/s", app::kStateDownloading, 8},
      {app::kStateReload, 1000, 2000, "2.9 KB/s", app::kStateDownloading, 8},
      {app::kStateFailed, 1000, 2000, "0 B/s", app::kStateFailed, 0},
      {app::kStateFinished, 1000, 2000, "0 B/s", app::kStateFinished, 0},
      {app::kStateMd5Checking, 1000, 2000, "0 B/s", app::kStateMd5Checking, 0},
      {app::kStateCheckRecover, 1000, 2000, "", app::kStateCheckRecover, 8},
      {app::kStateCheckFinished, 1000, 2000, "0 B/s", app::kStateCheckFinished, 0},
      {app::kStateInstalling, 1000, 2000, "0 B/s", app::kStateInstalling, 0},
  };
  // A fresh rig per row keeps state, counter and recorded engine calls from leaking into the next.
  // Parts 1 and 2 alone make up the total: 1000 + 2000 = 3000 bytes, and 3000 / 1024 gives "2.9
  // KB/s". Had part 3 or 4 been counted, the text would be far larger.
  for (const Case& k : cases) {
    TextsRig t;
    t.Status(1).currentSpeed = k.speed1;
    t.Status(2).currentSpeed = k.speed2;
    t.Status(3).currentSpeed = 50000;  // complete: not counted
    Access::SetPart(t.c(), 3, 4, true);
    t.Status(4).currentSpeed = 70000;  // its status read fails: not counted
    // Handle 5 is part 4, the one given 70000 just above.
    t.rig.engine.tasks[5].status_result = -101;
    Access::SetState(t.c(), k.state);
    // Starting from 7 tells the outcomes apart: 8 means the call was counted, 0 that it reset the
    // counter. The state after the call decides, which is why state kStatePreparing gives 8 when
    // it moves on and 0 when it stays.
    Access::SetSpeedTextCalls(t.c(), 7);
    EXPECT_EQ(t.Speed(), k.text) << "state " << k.state;
    const app::ControllerView v = t.c().View();
    EXPECT_EQ(v.state, k.next_state) << "state " << k.state;
    EXPECT_EQ(Access::SpeedTextCalls(t.c()), k.counter) << "state " << k.state;
    // Every call re-applies the P2P switch (on unless a resource list said otherwise).
    const auto p2p = t.rig.engine.CallsNamed("EngineSetP2PEnabled");
    // The rig is new and Speed() ran once, so exactly one call is expected. The assertion must be
    // fatal, since the next line reads element 0.
    ASSERT_EQ(p2p.size(), 1u) << "state " << k.state;
    EXPECT_EQ(p2p[0].a, 1);
  }
}

TEST(GetSpeedText, moving_to_state_4_splits_the_connection_limits) {
  TextsRig t;
  t.Status(0).currentSpeed = 4096;
  Access::SetState(t.c(), app::kStatePreparing);
  // Null arguments ask for no text, yet the move to the next state and the new connection limits
  // must still happen. 4096 bytes per second is above the 1024 that triggers the move.
  t.c().GetSpeedText(nullptr, nullptr);
  EXPECT_EQ(t.c().View().state, app::kStateDownloading);
  EXPECT_FALSE(t.rig.engine.CallsNamed("EngineSetTaskConnectionLimits").empty());
}

TEST(GetSpeedText, the_displayed_speed_moves_halfway_towards_a_limit) {
  struct Case {
    std::int32_t limit_kib;
    std::int32_t total;
    std::uint32_t displayed_before;
    std::uint32_t displayed_after;
  };
  const std::vector<Case> cases = {
      {0, 5000, 100, 5000},                     // no limit set: the total as it is
      {10, 20000, 0, 10000},                    // below the cap: halfway to the total
      {10, 20000, 10000, 15000},                //
      {10, 20000, 15000, 12620},                // at or above the cap 10240: halfway to the cap
      {10, 20000, 10240, 10240},                //
      {10, 10240, 3000, 10240},                 // the cap covers the total: the total
      {10, 9000, 12000, 9000},                  //
      {32767, 5000, 0, 5000},                   // the "no limit" value caps nothing real
      {1, 200000, 150000, 75512},               // a cap of 1 KiB/s
      {1048576, 2000000000, 0, 1000000000},     // a cap of 1 GiB/s
      {4194304, 2000000000, 1000, 2000000000},  // 4 GiB/s: the cap does not wrap to 0 in 32 bits
  };
  // The limit times 1024 is the cap. With limit 10 and total 20000, a display of 10000 is below
  // 10240 and becomes (10000 + 20000) / 2 = 15000; the next call finds 15000 above the cap and
  // gives (15000 + 10240) / 2 = 12620. Further calls halve the distance to the cap. In the last
  // row 4194304 * 1024 is 2^32, which needs more than 32 bits.
  for (const Case& k : cases) {
    TextsRig t;
    t.Status(0).currentSpeed = k.total;
    Access::SetState(t.c(), app::kStateDownloading);
    Access::SetSpeeds(t.c(), k.limit_kib, k.displayed_before);
    const std::string text = t.Speed();
    const app::ControllerView v = t.c().View();
    // Smoothing must leave the measured total alone; the displayed speed and the text made from it
    // are what move.
    EXPECT_EQ(v.total_speed, static_cast<std::uint32_t>(k.total));
    EXPECT_EQ(v.displayed_speed, k.displayed_after) << k.limit_kib << " " << k.total << " " << k.displayed_before;
    EXPECT_EQ(text, app::FormatSpeed(k.displayed_after));
  }
}

TEST(GetSpeedText, follows_the_getter_convention) {
  TextsRig t;
  t.Status(0).currentSpeed = 1000;  // "1000 B/s": 8 bytes
  Access::SetState(t.c(), app::kStateDownloading);
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  // The capacity counts the terminating NUL, so 8 bytes of text need 9. A buffer that is too small
  // gives 0 and stays untouched, while a null buffer returns the length needed.
  const std::int32_t small = 8;
  EXPECT_EQ(t.c().GetSpeedText(buffer, &small), 0);
  EXPECT_EQ(buffer[0], 'x');
  const std::int32_t fits = 32;
  EXPECT_EQ(t.c().GetSpeedText(buffer, &fits), 8);
  EXPECT_STREQ(buffer, "1000 B/s");
  EXPECT_EQ(t.c().GetSpeedText(nullptr, &fits), 8);
}

// Counts the connections a loopback listener is offered and closes each at once, so that every
// resource-list fetch fails quickly and counts once.
class CountingListener {
 public:
  // Binds, listens and reads the port back before the thread starts, so Url() is valid as soon as
  // the constructor returns and connections queue in the backlog until the thread accepts them.
  CountingListener() {
    int error = 0;
    socket_ = platform::OpenSocket(platform::SocketKind::kStream, &error);
    const unsigned char loopback[4] = {127, 0, 0, 1};
    platform::Ipv4Endpoint local;
    std::memcpy(&local.ip, loopback, 4);
    EXPECT_TRUE(platform::BindSocket(socket_, local, &error));
    EXPECT_TRUE(platform::ListenSocket(socket_, 16, &error));
    EXPECT_TRUE(platform::GetLocalEndpoint(socket_, &local, &error));
    port_ = local.port;
    thread_ = std::thread([this] {
      for (int rounds = 0; !stop_ && rounds < 6000; ++rounds) {  // at most about two minutes
        int e = 0;
        // The 20 ms timeout lets the loop look at stop_ regularly, so the destructor's join does
        // not wait long.
        if (platform::WaitSocket(socket_, platform::kReadable, 20, &e) <= 0) continue;
        platform::Ipv4Endpoint peer;
        const platform::SocketHandle s = platform::AcceptSocket(socket_, &peer, &e);
        if (s == platform::kInvalidSocket) continue;
        platform::CloseSocket(s);
        ++accepted_;
      }
    });
  }
  // The order matters: the thread uses socket_ until it has been joined, so the socket may be
  // closed only afterwards.
  ~CountingListener() {
    stop_ = true;
    thread_.join();
    platform::CloseSocket(socket_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/resourcelist.xml"; }
  int Accepted() const { return accepted_.load(); }

 private:
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  std::uint16_t port_ = 0;
  // The two atomics are shared between the listener's thread and the test's thread without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Waits (bounded) until `n` fetches arrived and the refresh that made the last one has ended.
bool RefreshesEnded(CountingListener& listener, app::CDownloadController& c, int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A connection is counted while the fetch that made it may still be ending, so both conditions
    // are needed. The result compares with == rather than >=, so that one refresh too many fails
    // the test at once instead of passing as progress.
    if (listener.Accepted() >= n && !Access::RefreshRunning(c)) return listener.Accepted() == n;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

TEST(GetSpeedText, starts_a_refresh_at_the_first_call_and_every_600th_in_states_4_and_11) {
  CountingListener listener;  // outlives the controller, whose destructor joins the refreshes
  TextsRig t;
  app::CDownloadController& c = t.c();
  Access::SetResourceListUrl(c, listener.Url());
  t.Status(0).currentSpeed = 5000;
  Access::SetState(c, app::kStateDownloading);

  t.Speed();
  ASSERT_TRUE(RefreshesEnded(listener, c, 1)) << "the first call in state 4 starts one refresh";
  // Calls 2 to 600 must start nothing. The counter then stands at 600, and the 601st call makes
  // the second fetch.
  for (int i = 2; i <= 600; ++i) t.Speed();
  EXPECT_EQ(Access::SpeedTextCalls(c), 600u);
  t.Speed();  // the 601st
  ASSERT_TRUE(RefreshesEnded(listener, c, 2));

  // A call in state kStatePause resets the counter, so the next call after continuing counts as
  // the first again and refreshes without waiting for the rest of the 600.
  Access::SetState(c, app::kStatePause);
  EXPECT_EQ(t.Speed(), "0 B/s");
  EXPECT_EQ(Access::SpeedTextCalls(c), 0u);
  Access::SetState(c, app::kStateDownloading);  // continued: a refresh at once
  t.Speed();
  ASSERT_TRUE(RefreshesEnded(listener, c, 3));

  // The call in state kStateReady is there to bring the counter back to 0, so that the repair
  // starts counting from its own first call.
  Access::SetState(c, app::kStateReady);
  t.Speed();
  Access::SetState(c, app::kStateCheckRecover);  // a repair refreshes the list too
  EXPECT_EQ(t.Speed(), "");
  ASSERT_TRUE(RefreshesEnded(listener, c, 4));
  for (int i = 2; i <= 600; ++i) t.Speed();
  EXPECT_EQ(Access::SpeedTextCalls(c), 600u);
  t.Speed();
  ASSERT_TRUE(RefreshesEnded(listener, c, 5));
  EXPECT_EQ(t.c().View().state, app::kStateCheckRecover);

  // Expected fetches: two while downloading, one after the pause and two during the repair.
  // Destroying the controller before the last count catches a refresh that started late and that
  // the earlier waits could have missed.
  t.rig.controller.reset();  // joins every refresh: no start went unseen
  EXPECT_EQ(listener.Accepted(), 5);
}

TEST(GetSizeText, downloaded_over_total_and_the_total_twice_when_finished) {
  // The test job's parts: 4096 bytes and 2..7 MiB, 27.0 MB in all.
  struct Case {
    std::int32_t state;
    std::uint64_t downloaded;
    const char* text;
  };
  const std::vector<Case> cases = {
      {app::kStateReady, 0, "0 B/27.0 MB"},
      {app::kStateDownloading, 0, "0 B/27.0 MB"},
      {app::kStateDownloading, 1572864, "1.5 MB/27.0 MB"},
      {app::kStateDownloading, 1000, "1000 B/27.0 MB"},
      {app::kStateFinished, 0, "27.0 MB/27.0 MB"},
      {app::kStateFinished, 1572864, "27.0 MB/27.0 MB"},
  };
  // The parts add up to 4096 bytes plus 27 MiB, and the extra 4 KiB disappears in rounding to
  // "27.0 MB". In the finished state the downloaded counter is ignored, so even 0 shows the full
  // size.
  for (const Case& k : cases) {
    TextsRig t;
    Access::SetState(t.c(), k.state);
    Access::SetDownloaded(t.c(), k.downloaded);
    char buffer[64];
    const std::int32_t capacity = sizeof buffer;
    EXPECT_EQ(Text(t.c().GetSizeText(buffer, &capacity), buffer), k.text) << k.state << " " << k.downloaded;
  }
}

TEST(GetRemainingTimeText, only_in_states_4_and_6_and_a_stall_keeps_the_last_estimate) {
  // One rig serves the whole test, because the remembered estimate is part of what is checked. The
  // order of the steps therefore matters.
  TextsRig t;
  app::CDownloadController& c = t.c();
  char buffer[64];
  const std::int32_t capacity = sizeof buffer;
  auto remaining = [&]() { return Text(c.GetRemainingTimeText(buffer, &capacity), buffer); };

  for (std::int32_t state :
       {app::kStateReady, app::kStatePreparing, app::kStatePause, app::kStateFinished, app::kStateCheckRecover}) {
    Access::SetState(c, state);
    Access::SetSpeeds(c, 0, 1048576);
    // The marker shows that a refused call leaves the buffer as it was. The speed is nonzero here,
    // so the state alone causes the refusal.
    std::strcpy(buffer, "kept");
    EXPECT_EQ(c.GetRemainingTimeText(buffer, &capacity), 0) << state;
    EXPECT_STREQ(buffer, "kept") << state;
  }

  Access::SetState(c, app::kStateDownloading);
  // Must come before the first real estimate, since later a speed of 0 repeats the last one. The
  // unknown text also shows that the refused calls above stored no estimate.
  Access::SetSpeeds(c, 0, 0);
  EXPECT_EQ(remaining(), "未知");  // no estimate yet
  // Nothing done: the 27 MiB of parts and the 100 MiB reserve, 133173248 bytes, at 1 MiB/s.
  Access::SetSpeeds(c, 0, 1048576);
  // 133173248 / 1048576 is 127 whole seconds, that is 2 minutes and 7 seconds.
  EXPECT_EQ(remaining(), "2 分钟 7 秒");
  Access::SetSpeeds(c, 0, 0);
  EXPECT_EQ(remaining(), "2 分钟 7 秒");  // stalled
  Access::SetState(c, app::kStateResume);
  // At 1 byte per second the same amount takes 133173248 seconds, about 1541 days or a little over
  // 4 years.
  Access::SetSpeeds(c, 0, 1);
  EXPECT_EQ(remaining(), "约 4 年");
  // With all parts complete the 100 MiB reserve no longer counts either: at 1 MiB/s it alone would
  // still give 100 seconds.
  for (int part = 0; part < app::kPartCount; ++part) Access::SetPart(c, part, part + 1, true);
  Access::SetSpeeds(c, 0, 1048576);
  EXPECT_EQ(remaining(), "1 秒");  // all done: never 0 seconds
}

TEST(GetPartStatusText, the_column_follows_state_completion_and_engine_progress) {
  struct Case {
    const char* what;
    std::int32_t state;
    int part;
    bool complete;
    std::int32_t status_result;
    std::int32_t progress;
    std::string text;
  };
  // The part under verification is 3, at 45.67% verified; a repair at 15.00%.
  const std::vector<Case> cases = {
      {"no status, downloading", app::kStateDownloading, 1, false, -106, 0, "准备下载    "},
      {"no status, paused", app::kStatePause, 1, false, -106, 0, "未开始    "},
      {"nothing yet, downloading", app::kStateDownloading, 1, false, 0, 0, "准备下载    "},
      {"nothing yet, ready", app::kStateReady, 1, false, 0, 0, "未开始    "},
      {"under way", app::kStateDownloading, 1, false, 0, 1234, "12.34%    "},
      {"a hundredth", app::kStatePause, 1, false, 0, 1, "0.01%    "},
      {"done by progress", app::kStateDownloading, 1, false, 0, 10000, "√ 下载完成  "},
      {"complete", app::kStateDownloading, 1, true, 0, 0, "√ 下载完成  "},
      {"complete, finished", app::kStateFinished, 1, true, 0, 0, "√ 下载完成  "},
      {"before the verified part", app::kStateMd5Checking, 2, true, 0, 0, "√ 验证通过  "},
      {"the verified part", app::kStateMd5Checking, 3, true, 0, 0, "验证中：45.67%  "},
      {"after the verified part", app::kStateMd5Checking, 4, true, 0, 0, "待验证    "},
      {"the repaired part", app::kStateCheckRecover, 3, true, 0, 0, "修复中：15.00%  "},
      {"after the repaired part", app::kStateCheckRecover, 5, true, 0, 0, "待验证    "},
      {"before the repaired part", app::kStateCheckRecover, 0, true, 0, 0, "√ 验证通过  "},
      {"all verified", app::kStateCheckFinished, 6, true, 0, 0, "√ 验证通过  "},
  };
  // Engine progress is in hundredths of a percent, so 1234 reads 12.34% and 10000 is done. While
  // checking or repairing, parts below the verified one have passed, the equal one shows its
  // progress and higher ones wait. Once the check is finished, part 6 has passed although the
  // verified part is still 3. The trailing spaces belong to the texts and are compared too.
  for (const Case& k : cases) {
    TextsRig t;
    Access::SetState(t.c(), k.state);
    // Set for every row, including the download states, which shows that those states ignore the
    // verification values.
    Access::SetVerify(t.c(), 3, 4567, 1500);
    // Passes the same handle the rig gave this part, so only the completion flag changes.
    Access::SetPart(t.c(), k.part, k.part + 1, k.complete);
    FakeTask& task = t.rig.engine.tasks[k.part + 1];
    task.status_result = k.status_result;
    task.status.progress = k.progress;
    char buffer[64];
    const std::int32_t capacity = sizeof buffer;
    EXPECT_EQ(Text(t.c().GetPartStatusText(k.part, buffer, &capacity), buffer), k.text) << k.what;
  }
}

TEST(GetPartStatusText, a_repair_not_yet_under_way_and_parts_out_of_range) {
  TextsRig t;
  Access::SetState(t.c(), app::kStateCheckRecover);
  // A repair progress of 0 gives the text for preparing the repair instead of a percentage,
  // although verification stands at 10000.
  Access::SetVerify(t.c(), 2, 10000, 0);
  Access::SetPart(t.c(), 2, 3, true);
  char buffer[64];
  const std::int32_t capacity = sizeof buffer;
  EXPECT_EQ(Text(t.c().GetPartStatusText(2, buffer, &capacity), buffer), "准备修复.. ");
  std::strcpy(buffer, "kept");
  EXPECT_EQ(t.c().GetPartStatusText(-1, buffer, &capacity), 0);
  // kPartCount is the first index past the end. An index out of range gives 0 and writes nothing,
  // with null pointers as well.
  EXPECT_EQ(t.c().GetPartStatusText(app::kPartCount, buffer, &capacity), 0);
  EXPECT_EQ(t.c().GetPartStatusText(app::kPartCount, nullptr, nullptr), 0);
  EXPECT_STREQ(buffer, "kept");
}

TEST(ControllerTexts, save_path_installer_path_and_version_getters) {
  ControllerRig rig;
  app::CDownloadController& c = rig.Make();
  char buffer[128];
  const std::int32_t capacity = sizeof buffer;

  std::strcpy(buffer, "kept");
  EXPECT_EQ(c.GetInstallerPath(buffer, &capacity), 0);  // no save folder yet
  EXPECT_STREQ(buffer, "kept");
  // GetSavePath has its own return values: -1 after copying, the length for a null buffer and 0
  // when the text does not fit. An empty folder still counts as copied, unlike GetInstallerPath,
  // which refuses without a folder.
  EXPECT_EQ(c.GetSavePath(buffer, &capacity), -1);  // the empty folder is copied
  EXPECT_STREQ(buffer, "");

  const std::string folder = "/home/u/Downloads/VORNA150108";
  EXPECT_EQ(c.SetSavePath(folder), 1);
  EXPECT_EQ(c.GetSavePath(nullptr, &capacity), static_cast<std::int32_t>(folder.size()));
  // The folder has 29 bytes, so a capacity of 29 is refused and 30 is the smallest that works.
  const std::int32_t exact = static_cast<std::int32_t>(folder.size());
  std::strcpy(buffer, "kept");
  EXPECT_EQ(c.GetSavePath(buffer, &exact), 0);  // no room for the NUL
  EXPECT_STREQ(buffer, "kept");
  const std::int32_t room = exact + 1;
  EXPECT_EQ(c.GetSavePath(buffer, &room), -1);
  EXPECT_EQ(std::string(buffer), folder);

  Access::SetInstallerName(c, "Demo_Setup.sh");
  const std::string installer = folder + "/Demo_Setup.sh";
  EXPECT_EQ(c.GetInstallerPath(buffer, &capacity), static_cast<std::int32_t>(installer.size()));
  EXPECT_EQ(std::string(buffer), installer);
  // A trailing slash on the folder must not be doubled when the file name is joined to it, so the
  // installer path stays the same.
  c.SetSavePath(folder + "/");
  EXPECT_EQ(Text(c.GetInstallerPath(buffer, &capacity), buffer), installer);

  const std::string version = "版本：2015.01.06.10";  // 22 bytes in UTF-8
  // The two Chinese characters and the full-width colon take 3 bytes each, the digits and dots 13,
  // which makes 22. The NUL needs one more, so 22 fails and 23 succeeds, returning the length
  // without the NUL.
  const std::int32_t tight = 22;
  EXPECT_EQ(c.GetVersionText(buffer, &tight), 0);
  const std::int32_t enough = 23;
  EXPECT_EQ(c.GetVersionText(buffer, &enough), 22);
  EXPECT_EQ(std::string(buffer), version);
  EXPECT_EQ(c.GetVersionText(nullptr, nullptr), 22);
}

}  // namespace
}  // namespace app_test
