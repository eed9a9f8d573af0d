// SPDX-License-Identifier: MIT
// The listen-port choice and the port-forwarding front: the candidate walk, the address rules,
// the notification reactions, and the controller's choice on scripted network facts with the real
// port-forward engine searching on loopback (where no gateway answers).
#include <atomic>
#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/listen_port.hpp"
#include "engine/base/engine_log.hpp"
#include "platform/debug_output.hpp"
#include "telemetry/event_codes.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/app/recording_port_forward_events.hpp"

namespace app_test {
namespace {

using app::FindFreeListenPort;
using app::ListenPortStart;
namespace codes = telemetry::event_code;

// Written out here rather than taken from the code under test, so that a changed list there shows
// up. All eight ports lie within 40000 to 50000, which the probe count further down relies on.
const std::set<int> kBlacklist = {40412, 40421, 40422, 40423, 40426, 43958, 44444, 47262};

TEST(ListenPort, blacklist_and_valid_ports) {
  for (int p : kBlacklist) EXPECT_TRUE(app::IsBlacklistedPort(p)) << p;
  // Mostly the direct neighbours of listed ports, to catch a range that is one too wide.
  for (int p : {40000, 40411, 40413, 40420, 40424, 40425, 43957, 50000}) EXPECT_FALSE(app::IsBlacklistedPort(p)) << p;
  const std::vector<std::pair<int, bool>> valid = {{0, false}, {1, true}, {65535, true}, {65536, false}, {-1, false}};
  for (const auto& [port, want] : valid) EXPECT_EQ(app::IsValidPort(port), want) << port;
}

// The start is 40001 + random % 10000, moved up past listed ports. 411 gives 40412, which is
// listed, so 40413; 4294967295 leaves 7295, so 47296. Port 40000 is never a start and is only
// reached when the walk wraps.
TEST(ListenPort, the_random_start_lies_in_40001_to_50000_past_the_blacklist) {
  const std::vector<std::pair<std::uint32_t, int>> cases = {
      {0, 40001},           {9999, 50000}, {10000, 40001}, {9998, 49999}, {411, 40413},  // 40412 is skipped
      {420, 40424},                                                                      // 40421..40423 are skipped
      {425, 40427},                                                                      // 40426 is skipped
      {0xFFFFFFFFu, 47296},
  };
  for (const auto& [random, want] : cases) EXPECT_EQ(ListenPortStart(random), want) << random;
}

// The walk goes upwards, from 50000 on to 40000, and returns the first port that is not busy.
// Listed ports are passed over without a probe: from a busy 40425 the next one asked is 40427.
TEST(ListenPort, the_walk_skips_busy_and_blacklisted_ports_and_wraps_to_40000) {
  struct Case {
    const char* what;
    int start;
    std::set<int> busy;
    int want;
    // The exact ports asked, in order, so an extra or a repeated probe fails the row even when the
    // result is right.
    std::vector<int> probed;
  };
  const std::vector<Case> cases = {
      {"free start", 45000, {}, 45000, {45000}},
      {"busy 50000 wraps to 40000", ListenPortStart(9999), {50000}, 40000, {50000, 40000}},
      {"busy 40420 skips three blacklisted ports", 40420, {40420}, 40424, {40420, 40424}},
      {"busy run", 40424, {40424, 40425, 40427}, 40428, {40424, 40425, 40427, 40428}},
      {"wrap then blacklist", 49999, {49999, 50000, 40000}, 40001, {49999, 50000, 40000, 40001}},
  };
  for (const Case& c : cases) {
    std::vector<int> probed;
    const int got = FindFreeListenPort(c.start, [&](int p) {
      probed.push_back(p);
      return c.busy.count(p) > 0;
    });
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(probed, c.probed) << c.what;
  }
}

TEST(ListenPort, every_port_busy_gives_0_after_one_round_without_blacklisted_probes) {
  // The lowest start, one in the middle, and the last port, from which the walk wraps at once.
  for (int start : {40001, 47296, 50000}) {
    std::vector<int> probed;
    EXPECT_EQ(FindFreeListenPort(start,
                                 [&](int p) {
                                   probed.push_back(p);
                                   return true;
                                 }),
              0);
    const std::set<int> distinct(probed.begin(), probed.end());
    EXPECT_EQ(probed.size(), distinct.size()) << "a port was probed twice from " << start;
    // The range 40000 to 50000 has 10001 ports; without the eight listed ones 9993 are left, and
    // each must be asked once.
    EXPECT_EQ(probed.size(), 10001u - kBlacklist.size()) << start;
    for (int p : probed) {
      // Fatal, so that a wrong walk stops at its first bad port instead of printing thousands of
      // failures.
      ASSERT_TRUE(p >= 40000 && p <= 50000) << p;
      ASSERT_EQ(kBlacklist.count(p), 0u) << p;
    }
  }
  // A start outside the range is never met again: the walk still ends.
  EXPECT_EQ(FindFreeListenPort(30000, [](int) { return true; }), 0);
}

// The rows pin the edges: first numbers up to 6 count as private and 7 does not, and 172 is
// private only from 172.16 to 172.31. Text that is not an exact IPv4 address, even one with a
// trailing space, gives false, so false does not prove that an address is public.
TEST(ListenPort, private_and_public_addresses) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"10.1.2.3", true},         {"127.0.0.1", true},    {"192.168.0.1", true},
      {"169.254.1.1", true},      {"172.16.0.1", true},   {"172.31.255.255", true},
      {"172.32.0.1", false},      {"172.15.0.1", false},  {"0.0.0.0", true},
      {"6.255.255.255", true},    {"7.0.0.1", false},     {"8.8.8.8", false},
      {"192.169.0.1", false},     {"169.253.0.1", false}, {"203.0.113.9", false},
      {"11.0.0.1", false},        {"junk", false},        {"", false},
      {"1.2.3.4.5", false},       {"256.1.1.1", false},   {"10.0.0.1 ", false},
      {"255.255.255.255", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(app::CDownloadController::IsPrivateAddress(text), want) << text;
}

// One port number serves as both the external and the internal port, and the numbers travel as
// text. The request must also pass MakeMappingCall as it stands.
TEST(ListenPort, the_mapping_request_carries_the_fixed_texts) {
  const app::MappingRequest r = app::ListenPortMapping(45123, "192.168.1.20");
  EXPECT_EQ(r.remote_host, "");
  EXPECT_EQ(r.external_port, "45123");
  EXPECT_EQ(r.internal_port, "45123");
  EXPECT_EQ(r.protocol, "TCP");
  EXPECT_EQ(r.internal_client, "192.168.1.20");
  EXPECT_EQ(r.enabled, "Yes");
  EXPECT_EQ(r.description, "Tolvane uPnP for P2SP upload/download");
  app::MappingCall call;
  std::string error;
  EXPECT_TRUE(app::MakeMappingCall(r, &call, &error)) << error;
}

// The codes are 17 and 18 for progress and end of the search, 33 and 34 for the mapping. A
// finished search sets the device event even when it failed, because the mapping waits for that
// event. After a failed mapping the text is chosen by the flag from before, not by the device
// passed in.
TEST(ListenPort, reactions_to_the_port_forward_notifications) {
  app::DeviceInfo none;
  app::DeviceInfo gateway;
  gateway.connected_gateway = true;
  // The line break inside the name must be gone from the log line, which expects "Homegateway".
  gateway.texts[app::kFriendlyName] = "Home\r\ngateway";
  app::DeviceInfo named_only;  // a name alone, without a connected gateway behind it
  named_only.texts[app::kFriendlyName] = "Printer";
  struct Case {
    const char* what;
    std::int32_t w, l;
    const app::DeviceInfo* device;
    bool found_before;
    // The rows fill these by position: handled, event set, flag updated, and the new flag.
    bool handled, set_event, update, found_after;
    std::string log, code, text;
  };
  const std::int32_t fail = app::kPortForwardFailed;
  const std::vector<Case> cases = {
      {"search found a gateway", 18, 0, &gateway, false, true, true, true, true,
       "NAT Device found : Name : <Homegateway>", "", ""},
      {"search found nothing", 18, 0, &none, true, true, true, true, false, "NAT device ^Not^ found..", "", ""},
      {"a name is not a gateway", 18, 0, &named_only, true, true, true, true, false, "NAT device ^Not^ found..", "",
       ""},
      {"search failed still releases", 18, fail, &gateway, true, true, true, false, false, "", "", ""},
      {"mapping failed with a device", 34, fail, &none, true, true, false, false, false, "", codes::kPortMappingFailed,
       "IGD设备已找到，但是uPnP依然失败"},
      {"mapping failed without device", 34, -1, &none, false, true, false, false, false, "", codes::kPortMappingFailed,
       "uPnP失败，因为没有IGD设备信息"},
      {"mapping succeeded", 34, 0, &none, false, true, false, false, false, "uPnP成功", codes::kPortMapped, ""},
      {"progress of the search", 17, 5, &gateway, false, false, false, false, false, "", "", ""},
      {"progress of the mapping", 33, 1, &none, true, false, false, false, false, "", "", ""},
  };
  for (const Case& c : cases) {
    const app::PortForwardReaction r = app::ReactToPortForward(c.w, c.l, *c.device, c.found_before);
    EXPECT_EQ(r.handled, c.handled) << c.what;
    EXPECT_EQ(r.set_device_event, c.set_event) << c.what;
    EXPECT_EQ(r.update_device_found, c.update) << c.what;
    // The new flag means something only when the reaction asks for an update; otherwise it is not
    // compared.
    if (c.update) {
      EXPECT_EQ(r.device_found, c.found_after) << c.what;
    }
    EXPECT_EQ(r.log, c.log) << c.what;
    EXPECT_EQ(r.event_code, c.code) << c.what;
    EXPECT_EQ(r.event_text, c.text) << c.what;
  }
}

// The controller's log lines, caught at the debugger output.
class LogLines final : public platform::DebugSink {
 public:
  // The log is created before the sink is set, and the destructor goes the other way round: it
  // detaches the sink, which points to this object, before the log goes away.
  LogLines() {
    engine::base::CreateEngineLog();
    platform::SetDebugSink(this);
  }
  ~LogLines() override {
    platform::SetDebugSink(nullptr);
    engine::base::DestroyEngineLog();
  }
  // Lines can come from the search and mapping threads while the test reads, hence the mutex. They
  // are joined without a separator, so Has looks for a part anywhere in the whole text.
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> guard(mutex_);
    text_ += line;
  }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> guard(mutex_);
    return text_.find(part) != std::string::npos;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// A window whose port-forward reports are recorded; the test hands them to the controller as the
// window's own thread would.
class ForwardingWindow final : public app::ControllerWindow {
 public:
  telemetry::OwnerWindow Owner() const override { return 0x52; }
  void PostVerifyFinished() override {}
  void Destroy() override {}
  // Returns the recorder, which only stores what the engine's threads report. The controller hears
  // nothing until the test calls OnPortForwardNotification.
  app::PortForwardEvents* PortForwardTarget() override { return &events; }
  app::RecordingPortForwardEvents events;
};

// Keeps the order of sending. Comparing the result with a whole list checks the number of reports
// along with their texts.
std::vector<std::string> EventTexts(const RecordingReports& reports, const std::string& code) {
  std::vector<std::string> out;
  for (const auto& r : reports.WithCode(code)) out.push_back(r.errormsg);
  return out;
}

// Both failures end the choice before any search is prepared, so the port is 0, the flag stays
// clear and exactly one report gives the reason.
TEST(ChooseListenPort, failures_before_the_gateway_search_report_why) {
  struct Case {
    const char* what;
    bool all_busy;
    std::string local;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"every port busy", true, "192.168.1.2", "没有可用的端口，uPnP失败"},
      {"no local address", false, "", "无法获取本地ip，uPnP失败"},
  };
  for (const Case& c : cases) {
    ControllerRig rig;
    rig.network.all_busy = c.all_busy;
    rig.network.local = c.local;
    app::CDownloadController& controller = rig.Make();
    EXPECT_EQ(controller.ChooseListenPort(), 0) << c.what;
    EXPECT_EQ(EventTexts(rig.reports, codes::kPortMappingFailed), std::vector<std::string>{c.text}) << c.what;
    EXPECT_FALSE(controller.View().device_found) << c.what;
  }
}

// With every even port busy the walk has to end on an odd one. Three probes are the most it can
// take: from 50000 it asks 50000, 40000 and 40001, and from 40420 it asks 40420, 40424 and 40425.
TEST(ChooseListenPort, a_public_address_needs_no_mapping) {
  ControllerRig rig;
  for (int p = 40000; p <= 50000; p += 2) rig.network.busy.insert(p);  // every even port taken
  app::CDownloadController& controller = rig.Make();
  const int port = controller.ChooseListenPort();
  EXPECT_TRUE(port >= 40001 && port <= 49999 && port % 2 == 1) << port;
  EXPECT_EQ(kBlacklist.count(port), 0u);
  ASSERT_FALSE(rig.network.probed.empty());
  // The walk stops at the first free port, so the port returned must be the last one asked.
  EXPECT_EQ(rig.network.probed.back(), port);
  EXPECT_LE(rig.network.probed.size(), 3u);  // a busy even port, maybe a blacklisted odd one
  EXPECT_EQ(EventTexts(rig.reports, codes::kAddressPublic),
            std::vector<std::string>{"无需uPnP：本机直通外网203.0.113.9"});
  EXPECT_TRUE(rig.reports.WithCode(codes::kPortMappingFailed).empty());
  EXPECT_FALSE(controller.View().device_found);  // no search was prepared
}

// A free port and a private address are both there, but nobody could receive the outcome of the
// search. The choice then gives 0 and reports it as a failed start.
TEST(ChooseListenPort, without_a_report_target_the_search_does_not_start) {
  ControllerRig rig;  // its window has no port-forward target
  rig.network.local = "10.20.30.40";
  LogLines log;
  app::CDownloadController& controller = rig.Make();
  EXPECT_EQ(controller.ChooseListenPort(), 0);
  EXPECT_EQ(EventTexts(rig.reports, codes::kPortMappingFailed), std::vector<std::string>{"IGD设备信息线程创建失败"});
  EXPECT_FALSE(log.Has("IGD设备信息线程已创建"));
}

// Follows the whole path on a private address: the port comes back at once, the search ends on its
// own thread, the test hands its result to the controller, and only that lets the mapping thread
// go on.
TEST(ChooseListenPort, a_private_address_searches_and_maps_and_reports_the_outcome) {
  ControllerRig rig;
  rig.network.local = "127.0.0.1";
  ForwardingWindow window;  // outlives the controller and so the engine's threads
  LogLines log;
  app::ControllerServices services = rig.Services();
  services.window = &window;
  rig.controller = std::make_unique<app::CDownloadController>(services);
  app::CDownloadController& controller = *rig.controller;

  const int port = controller.ChooseListenPort();
  EXPECT_TRUE(port >= 40001 && port <= 50000) << port;
  // Set when the search starts, before anything has been found. The end of the search corrects it
  // below.
  EXPECT_TRUE(controller.View().device_found);
  EXPECT_TRUE(log.Has("IGD设备信息线程已创建"));
  EXPECT_TRUE(log.Has("uPnP线程已创建"));

  // No gateway answers on loopback: the search ends without a device.
  auto got = window.events.WaitFor(18);
  ASSERT_FALSE(got.empty());
  for (const auto& [code, value] : got) ASSERT_NE(code, 33) << "the mapping ran before the search ended";
  // Passing the result on clears the flag and sets the device event that the mapping thread is
  // waiting for.
  controller.OnPortForwardNotification(got.back().first, got.back().second);
  EXPECT_FALSE(controller.View().device_found);
  EXPECT_TRUE(log.Has("NAT device ^Not^ found.."));

  // The notification released the mapping thread, which finds no gateway either.
  got = window.events.WaitFor(34);
  ASSERT_EQ(got.back().first, 34);
  EXPECT_EQ(got.back().second, app::kPortForwardFailed);
  EXPECT_EQ(controller.OnPortForwardNotification(34, got.back().second), 0);
  EXPECT_EQ(EventTexts(rig.reports, codes::kPortMappingFailed),
            std::vector<std::string>{"uPnP失败，因为没有IGD设备信息"});
  EXPECT_TRUE(rig.reports.WithCode(codes::kAddressPublic).empty());

  // Loopback can never yield a successful mapping, so the success is handed in by the test.
  controller.OnPortForwardNotification(34, 0);
  EXPECT_EQ(EventTexts(rig.reports, codes::kPortMapped), std::vector<std::string>{""});
  EXPECT_TRUE(log.Has("uPnP成功"));
}

// The same mapping failure as above, but it arrives before the search has a result. The flag is
// still set from the start of the search, so the report speaks of a found device.
TEST(ChooseListenPort, a_mapping_failure_after_a_search_start_names_the_found_device) {
  ControllerRig rig;
  rig.network.local = "127.0.0.1";
  ForwardingWindow window;
  app::ControllerServices services = rig.Services();
  services.window = &window;
  rig.controller = std::make_unique<app::CDownloadController>(services);
  app::CDownloadController& controller = *rig.controller;
  window.events.HoldSearch();  // the search stays at its start: the flag is still the one set before it
  ASSERT_NE(controller.ChooseListenPort(), 0);
  controller.OnPortForwardNotification(34, app::kPortForwardFailed);
  EXPECT_EQ(EventTexts(rig.reports, codes::kPortMappingFailed),
            std::vector<std::string>{"IGD设备已找到，但是uPnP依然失败"});
  controller.OnPortForwardNotification(17, 1);  // progress changes nothing
  EXPECT_TRUE(controller.View().device_found);
  // Lets the held search run to its end, which the next line waits for.
  window.events.ReleaseSearch();
  window.events.WaitFor(18);
}

// Notes, as the search thread ends, how far the controller's exit had got by then.
class ExitOrderWindow final : public app::ControllerWindow, public app::PortForwardEvents {
 public:
  explicit ExitOrderWindow(ControllerRig& rig) : rig_(rig) {}
  telemetry::OwnerWindow Owner() const override { return 0x52; }
  void PostVerifyFinished() override {}
  void Destroy() override {}
  app::PortForwardEvents* PortForwardTarget() override { return this; }
  void SearchProgress(int) override {}
  // Runs on the search thread. It takes both counts first and sets search_ended last, so a reader
  // that sees the flag also sees the counts.
  void SearchFinished(std::int32_t) override {
    exit_reports_then = rig_.reports.WithCode(codes::kAbnormalExit).size();
    engine_shutdowns_then = rig_.engine.CallsNamed("EngineShutdown").size();
    search_ended = true;
  }
  void MappingProgress(int) override {}
  void MappingFinished(std::int32_t) override {}

  // Atomic, because the search thread writes these values and the test's thread reads them.
  std::atomic<bool> search_ended{false};
  std::atomic<std::size_t> exit_reports_then{0};
  std::atomic<std::size_t> engine_shutdowns_then{0};

 private:
  ControllerRig& rig_;
};

// Exit must end and join the port-forward threads first, and only then send its report and shut
// the engine down. The counts taken at the end of the search are therefore both 0, while after
// Exit both are 1.
TEST(ControllerExit, joins_the_port_forward_threads_before_the_exit_report_and_the_engine_shutdown) {
  ControllerRig rig;
  rig.network.local = "127.0.0.1";
  ExitOrderWindow window(rig);
  app::ControllerServices services = rig.Services();
  services.window = &window;
  services.port_forward.discover_ms = 1500;  // the search still runs when the exit begins
  rig.controller = std::make_unique<app::CDownloadController>(services);
  ASSERT_NE(rig.controller->ChooseListenPort(), 0);

  // The mapping thread waits for the search's device event, which never comes: the exit ends
  // that wait rather than sitting it out.
  rig.controller->Exit();
  // Needed besides the counts: they start at 0 and would look right even if the search had never
  // ended.
  EXPECT_TRUE(window.search_ended);
  EXPECT_EQ(window.exit_reports_then, 0u);
  EXPECT_EQ(window.engine_shutdowns_then, 0u);
  EXPECT_EQ(rig.reports.WithCode(codes::kAbnormalExit).size(), 1u);
  EXPECT_EQ(rig.engine.CallsNamed("EngineShutdown").size(), 1u);

  rig.controller->Exit();  // once per process
  EXPECT_EQ(rig.engine.CallsNamed("EngineShutdown").size(), 1u);
  rig.controller.reset();  // the destructor finds no thread left to join
}

}  // namespace
}  // namespace app_test
