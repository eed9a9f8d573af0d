// SPDX-License-Identifier: MIT
// The UDP transport over real sockets between network namespaces: two transport servers as
// processes (udp_transport_peer), the rendezvous double in a third namespace, and a real network
// between them that loses or delays datagrams. Loss comes from nftables on the router between the
// peers (random drops in each direction, the double's traffic untouched so every run registers);
// delay from VDE switches joined by wirefilter (this kernel has no netem). Each transfer is checked
// byte for byte (the pattern) and end to end (the SHA-1 the listener sends back).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bt_clients.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace test_support;

constexpr int kRendezvousPort = 40082;
constexpr int kListenerPort = 40001;
constexpr int kConnectorPort = 40002;
constexpr char kListenerId[] = "4c4c4c4c4c4c4c01";
constexpr char kConnectorId[] = "4343434343434302";

void RunOk(const std::vector<std::string>& argv) { ASSERT_EQ(RunChecked(argv, 20000).exit_code, 0); }

// The two peers and the double, started in their namespaces; `Finish` waits for both peers.
struct Transfer {
  std::unique_ptr<ClientProcess> rendezvous;
  std::unique_ptr<ClientProcess> listener;
  std::unique_ptr<ClientProcess> connector;

  void Start(const TempDir& dir, NetNamespace& rv, const std::string& rv_ip, NetNamespace& a, const std::string& a_ip,
             NetNamespace& b, const std::string& b_ip, std::uint64_t bytes, int timeout_s) {
    const std::string rendezvous_at = rv_ip + ":" + std::to_string(kRendezvousPort);
    rendezvous = std::make_unique<ClientProcess>(
        "rendezvous_double",
        std::vector<std::string>{RENDEZVOUS_DOUBLE_PATH, "--ip", rv_ip, "--port", std::to_string(kRendezvousPort),
                                 "--ignore-stdin", "--log", dir / "rendezvous.log"},
        dir / "rendezvous.out", timeout_s + 30, &rv);
    ASSERT_TRUE(rendezvous->WaitForText("listening ", 10000)) << rendezvous->Describe();
    const std::vector<std::string> common{"--rendezvous", rendezvous_at, "--timeout", std::to_string(timeout_s)};
    std::vector<std::string> l{UDP_TRANSPORT_PEER_PATH,
                               "--ip",
                               b_ip,
                               "--port",
                               std::to_string(kListenerPort),
                               "--id",
                               kListenerId,
                               "--listen",
                               "--expect",
                               std::to_string(bytes)};
    l.insert(l.end(), common.begin(), common.end());
    listener = std::make_unique<ClientProcess>("listener", l, dir / "listener.out", timeout_s + 20, &b);
    ASSERT_TRUE(listener->WaitForText("registered ", 20000)) << listener->Describe();
    std::vector<std::string> c{UDP_TRANSPORT_PEER_PATH,
                               "--ip",
                               a_ip,
                               "--port",
                               std::to_string(kConnectorPort),
                               "--id",
                               kConnectorId,
                               "--send",
                               std::to_string(bytes),
                               "--connect",
                               std::string(kListenerId) + "@" + b_ip + ":" + std::to_string(kListenerPort)};
    c.insert(c.end(), common.begin(), common.end());
    connector = std::make_unique<ClientProcess>("connector", c, dir / "connector.out", timeout_s + 20, &a);
  }

  // Both peers ended well, and what each said agrees.
  void Finish(std::uint64_t bytes, int timeout_s) {
    const int wait_ms = (timeout_s + 15) * 1000;
    const int connector_exit = connector->Wait(wait_ms);
    const int listener_exit = listener->Wait(wait_ms);
    const std::string context = connector->Describe() + "\n" + listener->Describe();
    EXPECT_EQ(connector_exit, 0) << context;
    EXPECT_EQ(listener_exit, 0) << context;
    const std::string received = listener->LastLineWith("received ");
    EXPECT_NE(received.find("received " + std::to_string(bytes) + " bytes"), std::string::npos) << context;
    EXPECT_NE(received.find("pattern ok"), std::string::npos) << context;
    EXPECT_NE(listener->LastLineWith("accepted " + std::string(kConnectorId)), "") << context;
    const std::string sent = connector->LastLineWith("sent ");
    const std::string confirmed = connector->LastLineWith("confirmed sha1 ");
    ASSERT_NE(confirmed, "") << context;
    const std::string digest = confirmed.substr(confirmed.rfind(' ') + 1);
    EXPECT_EQ(digest.size(), 40u);
    EXPECT_NE(sent.find(digest), std::string::npos) << context;
    EXPECT_NE(received.find(digest), std::string::npos) << context;
  }
};

// ---- loss by nftables on a router -------------------------------------------------------------

struct LossCase {
  int percent;
  std::uint64_t bytes;
  int timeout_s;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.percent << " % loss, " << c.bytes << " bytes"; }

class UdpTransportLossTest : public ::testing::TestWithParam<LossCase> {};

// The packets each rule dropped, from the ruleset's listing ("counter packets N bytes M drop").
std::vector<long> DropCounts(const std::string& listing) {
  std::vector<long> counts;
  const std::string key = "counter packets ";
  for (std::size_t at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) {
    const std::size_t line_end = listing.find('\n', at);
    if (listing.substr(at, line_end - at).find(" drop") == std::string::npos) continue;
    counts.push_back(std::strtol(listing.c_str() + at + key.size(), nullptr, 10));
  }
  return counts;
}

TEST_P(UdpTransportLossTest, a_stream_arrives_intact_while_a_share_of_each_direction_is_dropped) {
  const LossCase& c = GetParam();
  ASSERT_FALSE(RequireProgram("nft", "nftables").empty());
  ASSERT_FALSE(RequireProgram("sysctl", "procps").empty());
  TempDir dir;
  // a (10.91.1.2) -- rv (router, the double on 10.91.1.1) -- b (10.91.2.2)
  NetNamespace rv({});
  NetNamespace a({});
  NetNamespace b({});
  ASSERT_TRUE(rv.ok() && a.ok() && b.ok());
  RunOk(rv.Wrap({"ip", "link", "add", "ra", "type", "veth", "peer", "name", "a0", "netns", a.name()}));
  RunOk(rv.Wrap({"ip", "link", "add", "rb", "type", "veth", "peer", "name", "b0", "netns", b.name()}));
  RunOk(rv.Wrap({"ip", "addr", "add", "10.91.1.1/24", "dev", "ra"}));
  RunOk(rv.Wrap({"ip", "addr", "add", "10.91.2.1/24", "dev", "rb"}));
  RunOk(a.Wrap({"ip", "addr", "add", "10.91.1.2/24", "dev", "a0"}));
  RunOk(b.Wrap({"ip", "addr", "add", "10.91.2.2/24", "dev", "b0"}));
  for (const char* link : {"ra", "rb"}) RunOk(rv.Wrap({"ip", "link", "set", link, "up"}));
  RunOk(a.Wrap({"ip", "link", "set", "a0", "up"}));
  RunOk(b.Wrap({"ip", "link", "set", "b0", "up"}));
  RunOk(a.Wrap({"ip", "route", "add", "default", "via", "10.91.1.1"}));
  RunOk(b.Wrap({"ip", "route", "add", "default", "via", "10.91.2.1"}));
  RunOk(rv.Wrap({"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}));
  const std::string n = std::to_string(c.percent);
  WriteFile(dir / "loss.nft",
            "table inet udploss {\n"
            "  chain forward {\n"
            "    type filter hook forward priority 0; policy accept;\n"
            "    ip saddr 10.91.1.2 ip daddr 10.91.2.2 meta l4proto udp numgen random mod 100 < " +
                n +
                " counter drop\n"
                "    ip saddr 10.91.2.2 ip daddr 10.91.1.2 meta l4proto udp numgen random mod 100 < " +
                n +
                " counter drop\n"
                "  }\n"
                "}\n");
  RunOk(rv.Wrap({"nft", "-f", dir / "loss.nft"}));

  Transfer t;
  ASSERT_NO_FATAL_FAILURE(t.Start(dir, rv, "10.91.1.1", a, "10.91.1.2", b, "10.91.2.2", c.bytes, c.timeout_s));
  t.Finish(c.bytes, c.timeout_s);

  const auto listing = RunChecked(rv.Wrap({"nft", "list", "table", "inet", "udploss"}), 20000);
  const std::vector<long> drops = DropCounts(listing.output);
  ASSERT_EQ(drops.size(), 2u) << listing.output;
  for (long d : drops) {
    if (c.percent == 0) {
      EXPECT_EQ(d, 0) << listing.output;
    } else {
      EXPECT_GT(d, 0) << "the rule dropped nothing in one direction\n" << listing.output;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, UdpTransportLossTest,
                         ::testing::Values(LossCase{0, 4u << 20, 90}, LossCase{5, 1u << 20, 110},
                                           LossCase{20, 192u << 10, 110}),
                         [](const ::testing::TestParamInfo<LossCase>& info) {
                           return "drop_" + std::to_string(info.param.percent) + "_percent";
                         });

// ---- delay by wirefilter between VDE switches -------------------------------------------------

struct DelayCase {
  int delay_ms;  // each of the two wirefilters, both directions
  std::uint64_t bytes;
  int timeout_s;
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.delay_ms << " ms per filter, " << c.bytes << " bytes"; }

class UdpTransportDelayTest : public ::testing::TestWithParam<DelayCase> {};

// Starts a VDE switch inside a namespace with a tap interface there and gives the tap its address.
// The switch runs as long as its standard input stays open (the pipe `process` holds).
void StartSwitch(const std::string& ip_program, const std::string& switch_program, const NetNamespace& ns,
                 const std::string& socket, const std::string& tap, const std::string& address,
                 std::unique_ptr<ChildProcess>* process) {
  std::vector<std::string> argv = ns.Wrap({switch_program, "-s", socket, "-t", tap});
  argv[0] = ip_program;
  *process = std::make_unique<ChildProcess>(argv, true);
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    up = platform::RunProcess(ns.Wrap({"ip", "link", "show", tap}), 10000).exit_code == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "vde_switch made no " << tap;
  RunOk(ns.Wrap({"ip", "addr", "add", address + "/24", "dev", tap}));
  RunOk(ns.Wrap({"ip", "link", "set", tap, "up"}));
}

TEST_P(UdpTransportDelayTest, a_stream_arrives_intact_through_switches_that_delay_it) {
  const DelayCase& c = GetParam();
  const std::string ip_program = RequireProgram("ip", "iproute2");
  const std::string switch_program = RequireProgram("vde_switch", "vde2");
  const std::string filter_program = RequireProgram("wirefilter", "vde2");
  ASSERT_FALSE(ip_program.empty() || switch_program.empty() || filter_program.empty());
  TempDir dir;
  // a (10.92.0.2) -- wirefilter -- rv (the double, 10.92.0.1) -- wirefilter -- b (10.92.0.3),
  // one Ethernet through three switches.
  NetNamespace rv({});
  NetNamespace a({});
  NetNamespace b({});
  ASSERT_TRUE(rv.ok() && a.ok() && b.ok());
  const std::string ping_program = RequireProgram("ping", "iputils-ping");
  ASSERT_FALSE(ping_program.empty());
  std::unique_ptr<ChildProcess> switches[3];
  ASSERT_NO_FATAL_FAILURE(
      StartSwitch(ip_program, switch_program, rv, dir / "sw_rv", "taprv", "10.92.0.1", &switches[0]));
  ASSERT_NO_FATAL_FAILURE(StartSwitch(ip_program, switch_program, a, dir / "sw_a", "tapa", "10.92.0.2", &switches[1]));
  ASSERT_NO_FATAL_FAILURE(StartSwitch(ip_program, switch_program, b, dir / "sw_b", "tapb", "10.92.0.3", &switches[2]));
  const std::string delay = std::to_string(c.delay_ms);
  ChildProcess filter_a({filter_program, "-v", dir / "sw_a" + ":" + dir / "sw_rv", "-d", delay}, true);
  ChildProcess filter_b({filter_program, "-v", dir / "sw_rv" + ":" + dir / "sw_b", "-d", delay}, true);
  // The links carry frames once both filters are plugged in: a ping across both shows it and
  // proves the delay is there (two filters each way).
  // The filters plug in on their own time: ping until a reply comes (bounded), then measure.
  for (int i = 0; i < 20; ++i) {
    if (platform::RunProcess(a.Wrap({ping_program, "-c", "1", "-W", "1", "10.92.0.3"}), 10000).exit_code == 0) break;
  }
  const auto ping = platform::RunProcess(a.Wrap({ping_program, "-c", "3", "-W", "5", "10.92.0.3"}), 30000);
  ASSERT_EQ(ping.exit_code, 0) << "no path through the switches\n" << ping.output;
  const std::string rtt_key = "rtt min/avg/max/mdev = ";
  const std::size_t rtt = ping.output.find(rtt_key);
  ASSERT_NE(rtt, std::string::npos) << ping.output;
  EXPECT_GE(std::strtod(ping.output.c_str() + rtt + rtt_key.size(), nullptr), 4.0 * c.delay_ms * 0.9) << ping.output;

  Transfer t;
  ASSERT_NO_FATAL_FAILURE(t.Start(dir, rv, "10.92.0.1", a, "10.92.0.2", b, "10.92.0.3", c.bytes, c.timeout_s));
  t.Finish(c.bytes, c.timeout_s);
}

INSTANTIATE_TEST_SUITE_P(Delay, UdpTransportDelayTest,
                         ::testing::Values(DelayCase{10, 2u << 20, 90}, DelayCase{60, 512u << 10, 90}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                           return "delay_" + std::to_string(info.param.delay_ms) + "_ms";
                         });

}  // namespace
