// SPDX-License-Identifier: MIT
// The engine against a real gateway program: two network namespaces joined by a veth pair, the
// gateway in one, the engine's threads in the other. Nothing leaves the machine: the search
// multicast stays on the pair, and the gateway's external side is a second pair that ends
// inside its own namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <sched.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/port_forward.hpp"
#include "tests/app/recording_port_forward_events.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace app {
namespace {

using namespace test_support;

constexpr char kGatewayLan[] = "10.77.0.1";
constexpr char kClient[] = "10.77.0.2";
constexpr char kPort[] = "45000";
constexpr char kMappingDescription[] = "upload/download";

// The chains the gateway's nftables backend adds its rules to.
constexpr char kRuleset[] = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";

// The gateway refuses a private or reserved external address, so it is told a public one; the
// external side has no route off the machine, so nothing is ever sent to it.
constexpr char kConfig[] = R"(ext_ifname=ext0
ext_ip=192.0.1.1
listening_ip=gw0
port=0
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3b1f7c2a-5d9e-4c1a-9f3e-7a2b6c8d0e11
allow 1024-65535 10.77.0.2/32 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
)";

// Moves the calling thread into a network namespace; threads it starts inherit it.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    back_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = back_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) ::close(ns);
  }
  ~InNamespace() {
    if (back_ >= 0) {
      if (::setns(back_, CLONE_NEWNET) != 0) ADD_FAILURE() << "cannot return to the test's network namespace";
      ::close(back_);
    }
  }
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;
  bool ok() const { return ok_; }

 private:
  int back_ = -1;
  bool ok_ = false;
};

// The gateway's own answer for the mapping of kPort: 0 with its client and description, the
// gateway's error code (714 when there is no such mapping), or -1 when it was not found.
struct Entry {
  int result = -1;
  std::string client;
  std::string description;
};

Entry QueryGatewayOnce() {
  Entry entry;
  int error = 0;
  UPNPDev* devices = upnpDiscover(2000, kClient, "", UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) return entry;
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  if (UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan) == 1) {
    char client[40] = {}, port[6] = {}, desc[80] = {}, enabled[4] = {}, lease[16] = {};
    entry.result = UPNP_GetSpecificPortMappingEntry(urls.controlURL, data.first.servicetype, kPort, "TCP", nullptr,
                                                    client, port, desc, enabled, lease);
    entry.client = client;
    entry.description = desc;
  }
  FreeUPNPUrls(&urls);
  freeUPNPDevlist(devices);
  return entry;
}

// A gateway just started, or on a busy machine, can leave one search unanswered: a few searches
// before giving up.
Entry QueryGateway() {
  Entry entry;
  for (int attempt = 0; attempt < 3 && entry.result == -1; ++attempt) entry = QueryGatewayOnce();
  return entry;
}

void RunOk(const std::vector<std::string>& argv) { ASSERT_EQ(RunChecked(argv, 20000).exit_code, 0); }

TEST(PortForwardInterop, MapsThePortOnARealGatewayAndDeletesItAtExit) {
  const std::string gateway_program = RequireProgram("miniupnpd", "miniupnpd-nftables");
  ASSERT_FALSE(gateway_program.empty());
  ASSERT_FALSE(RequireProgram("nft", "nftables").empty());
  TempDir dir;
  NetNamespace gw({});
  NetNamespace lan({});
  ASSERT_TRUE(gw.ok() && lan.ok());
  RunOk(gw.Wrap({"ip", "link", "add", "gw0", "type", "veth", "peer", "name", "lan0", "netns", lan.name()}));
  RunOk(gw.Wrap({"ip", "link", "add", "ext0", "type", "veth", "peer", "name", "ext1"}));
  RunOk(gw.Wrap({"ip", "addr", "add", std::string(kGatewayLan) + "/24", "dev", "gw0"}));
  RunOk(gw.Wrap({"ip", "addr", "add", "192.0.2.1/24", "dev", "ext0"}));
  RunOk(lan.Wrap({"ip", "addr", "add", std::string(kClient) + "/24", "dev", "lan0"}));
  for (const char* link : {"gw0", "ext0", "ext1"}) RunOk(gw.Wrap({"ip", "link", "set", link, "up"}));
  RunOk(lan.Wrap({"ip", "link", "set", "lan0", "up"}));
  WriteFile(dir / "rules.nft", kRuleset);
  RunOk(gw.Wrap({"nft", "-f", dir / "rules.nft"}));
  WriteFile(dir / "miniupnpd.conf", kConfig);
  ClientProcess gateway("miniupnpd",
                        gw.Wrap({gateway_program, "-d", "-f", dir / "miniupnpd.conf", "-P", dir / "miniupnpd.pid"}),
                        dir / "miniupnpd.log", 240);
  ASSERT_TRUE(gateway.WaitForText("HTTP listening on port", 20000)) << gateway.Describe();

  InNamespace inside(lan.name());
  ASSERT_TRUE(inside.ok());
  // Ready once it answers a search from the client's side, and it maps nothing yet.
  ASSERT_EQ(QueryGateway().result, 714) << gateway.Describe();
  {
    CPortForwardEngine::Options options;
    options.multicast_if = kClient;
    CPortForwardEngine engine(options);
    RecordingPortForwardEvents events;
    auto searched = std::make_shared<DeviceEvent>();
    ASSERT_TRUE(engine.StartDeviceSearch(&events));
    const MappingRequest request{"", kPort, kPort, "TCP", kClient, "Yes", kMappingDescription};
    ASSERT_TRUE(engine.StartAddMapping(request, &events, searched));

    const auto search = events.WaitFor(18);
    ASSERT_FALSE(search.empty());
    EXPECT_EQ(search.back(), std::make_pair(18, std::int32_t{0})) << gateway.Describe();
    const DeviceInfo info = engine.GetDeviceInfo();
    EXPECT_TRUE(info.connected_gateway) << gateway.Describe();
    // Found by the version 1 search; the gateway may describe itself as a later version.
    EXPECT_EQ(info.texts[kDeviceType].rfind("urn:schemas-upnp-org:device:InternetGatewayDevice:", 0), 0u);
    EXPECT_FALSE(LoggableDeviceName(info).empty());
    EXPECT_EQ(info.texts[kUniqueDeviceName], "uuid:3b1f7c2a-5d9e-4c1a-9f3e-7a2b6c8d0e11");

    searched->Set();
    const auto all = events.WaitFor(34);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), std::make_pair(34, std::int32_t{0})) << gateway.Describe();
    const Entry mapped = QueryGateway();
    EXPECT_EQ(mapped.result, 0) << gateway.Describe();
    EXPECT_EQ(mapped.client, kClient);
    EXPECT_EQ(mapped.description, kMappingDescription);
  }  // orderly exit
  EXPECT_EQ(QueryGateway().result, 714) << "the mapping outlived the engine\n" << gateway.Describe();
}

// The error cases against the in-test gateway, each in a namespace of its own (it binds the
// SSDP port), the search on that namespace's loopback.
TEST(PortForwardInterop, GatewayErrorsEndInFailureNotifications) {
  // The escape is dropped; the line break was already turned into a blank by the XML reader.
  const std::string kLoggedName = "Test[31m gateway Injected: yes";
  struct Case {
    const char* mode;
    bool connected;
    std::int32_t mapping;
    std::string logged_name;
    bool deleted_at_exit;
  };
  const std::vector<Case> cases = {
      {"ok", true, 0, kLoggedName, true},
      {"refuse", true, kPortForwardFailed, kLoggedName, false},
      {"nodesc", false, kPortForwardFailed, "", false},
  };
  const std::string python = RequireProgram("/usr/bin/python3", "python3");
  ASSERT_FALSE(python.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempDir dir;
    NetNamespace ns({});
    ASSERT_TRUE(ns.ok());
    ClientProcess gateway("upnp_gateway",
                          {python, SupportScript("upnp_gateway.py"), "--mode", c.mode, "--timeout", "120"},
                          dir / "gateway.log", 180, &ns);
    ASSERT_TRUE(gateway.WaitForText("listening ", 20000)) << gateway.Describe();
    InNamespace inside(ns.name());
    ASSERT_TRUE(inside.ok());
    {
      CPortForwardEngine::Options options;
      options.multicast_if = "127.0.0.1";
      RecordingPortForwardEvents events;
      CPortForwardEngine engine(options);
      auto searched = std::make_shared<DeviceEvent>();
      ASSERT_TRUE(engine.StartDeviceSearch(&events));
      ASSERT_TRUE(engine.StartAddMapping({"", kPort, kPort, "TCP", "127.0.0.1", "Yes", kMappingDescription}, &events,
                                         searched));
      const auto search = events.WaitFor(18);
      ASSERT_FALSE(search.empty());
      EXPECT_EQ(search.back(), std::make_pair(18, std::int32_t{0})) << gateway.Describe();
      const DeviceInfo info = engine.GetDeviceInfo();
      EXPECT_EQ(info.connected_gateway, c.connected) << gateway.Describe();
      EXPECT_EQ(LoggableDeviceName(info), c.logged_name);
      searched->Set();
      const auto all = events.WaitFor(34);
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back(), std::make_pair(34, c.mapping)) << gateway.Describe();
    }
    EXPECT_EQ(gateway.WaitForText("action DeletePortMapping", c.deleted_at_exit ? 10000 : 500).has_value(),
              c.deleted_at_exit)
        << gateway.Describe();
  }
}

}  // namespace
}  // namespace app
