// SPDX-License-Identifier: MIT
// The UDP transport over the simulated network: handshake through the rendezvous double, the
// socket calls' errors, the timers and the reliable stream under loss, duplication, reordering
// and corruption.
#include "engine/base/udp_transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "engine/base/net_address.hpp"
#include "tests/engine/base/udp_server_pair.hpp"
#include "tests/engine/base/udp_sim_network.hpp"

namespace engine::base {
namespace {

using testing::FakeUdpClock;
using testing::Impairment;
using testing::kIdA;
using testing::kIdB;
using testing::kService;
using testing::kSimRendezvousPort;
using testing::kSimUdpPort;
using testing::RendezvousDouble;
using testing::SimNetwork;
using testing::SimPort;
using testing::SimServerConfig;
using testing::SimServerPair;

// Drives two transport ends, A and B, against a rendezvous double under a fake clock, so that
// seconds of protocol time cost only loop passes. Time moves through Step or RunUntil, or by hand
// where a single end or a single pass must run; the tests then read back states, error codes and
// datagram counters. Establish is the shared start: it registers both ends, connects A to B and
// leaves the listener, client and server ids in the fixture. Some tests skip the network and hand
// datagrams straight to Dispatch or to a port's inbox.
const std::uint32_t kIpA = MakeIPv4(127, 0, 0, 2);
const std::uint32_t kIpB = MakeIPv4(127, 0, 0, 3);
const std::uint32_t kIpRendezvous = MakeIPv4(127, 0, 0, 1);

UdpServerConfig Config(std::uint32_t ip, const UdpPeerId& id) { return SimServerConfig(ip, id, kIpRendezvous); }

class UdpTransportTest : public ::testing::Test, protected SimServerPair {
 protected:
  UdpTransportTest() : SimServerPair(kIpA, kIpB, kIpRendezvous, 1) {}

  // B listens on kService; A connects. Returns whether both ends are established.
  bool Establish() {
    listener = b.Socket();
    EXPECT_EQ(b.Bind(listener, kService), 0);
    EXPECT_EQ(b.Listen(listener, 1024), 0);
    for (int i = 0; i < 3; ++i) Step();  // both registered with the rendezvous double
    client = a.Socket();
    // Connect does not wait for the handshake: -1 with 10035 means it is under way, and the loop
    // below gives it the time to finish.
    EXPECT_EQ(a.Connect(client, UdpAddress{kIpB, kService, kIdB}), -1);
    EXPECT_EQ(QUInternalServer::LastError(), 10035);
    UdpAddress from;
    const bool ok = RunUntil(
        [&] {
          // Accept is polled only until it returns an id; without the guard a later call that
          // finds nothing waiting would put 0 back into server. The wait covers the client as
          // well, because the two ends need not finish in the same step.
          if (server == 0) server = b.Accept(listener, &from);
          return server != 0 && a.StateOf(client) == UdpState::kEstablished;
        },
        20'000);
    if (ok) {
      EXPECT_EQ(from.ip, kIpA);
      EXPECT_EQ(from.peer_id, kIdA);
    }
    return ok;
  }

  UdpSocketId listener = 0, client = 0, server = 0;
};

TEST(UdpServerConfigTest, Validation) {
  struct Case {
    const char* name;
    void (*edit)(UdpServerConfig&);
    int result;
    std::int32_t keep_alive;
  };
  const Case cases[] = {
      {"valid", [](UdpServerConfig&) {}, 0, 52},
      {"empty host", [](UdpServerConfig& c) { c.rendezvous_host.clear(); }, -1, 52},
      {"long host", [](UdpServerConfig& c) { c.rendezvous_host.assign(128, 'h'); }, -1, 52},
      {"port 0", [](UdpServerConfig& c) { c.rendezvous_port = 0; }, -1, 52},
      {"port 65536", [](UdpServerConfig& c) { c.local_port = 65536; }, -1, 52},
      {"time-out 0", [](UdpServerConfig& c) { c.timeout_seconds = 0; }, -1, 52},
      {"keep-alive 5", [](UdpServerConfig& c) { c.keep_alive_seconds = 5; }, 0, 10},
  };
  for (const Case& c : cases) {
    UdpServerConfig config = Config(kIpA, kIdA);
    c.edit(config);
    // Validation may change its argument: a keep-alive of 5 s is accepted but raised to 10 s in
    // place, while 52 s stays as it is. Each row therefore starts from a fresh configuration.
    EXPECT_EQ(ValidateUdpServerConfig(config), c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(config.keep_alive_seconds, c.keep_alive) << c.name;
    }
  }
}

TEST_F(UdpTransportTest, HandshakeThroughRendezvousAndClose) {
  ASSERT_TRUE(Establish());
  EXPECT_TRUE(a.Registered());
  EXPECT_TRUE(b.Registered());
  EXPECT_FALSE(a.IsBehindNat());  // the reported address is the local one
  EXPECT_EQ(b.StateOf(server), UdpState::kEstablished);
  UdpAddress name;
  EXPECT_EQ(a.GetSockName(client, &name), 0);
  EXPECT_EQ(name.port, kService);
  EXPECT_EQ(name.peer_id, kIdA);

  const std::uint8_t hello[] = "hello over udp";
  // sizeof counts the closing zero of the literal, so 15 bytes travel for the 14 visible
  // characters, and the comparison below covers that zero too.
  EXPECT_EQ(a.Send(client, hello), static_cast<std::int32_t>(sizeof hello));
  std::uint8_t got[64];
  std::int32_t n = -1;
  ASSERT_TRUE(RunUntil([&] { return (n = b.Recv(server, got)) > 0; }, 5000));
  ASSERT_EQ(n, static_cast<std::int32_t>(sizeof hello));
  EXPECT_EQ(std::memcmp(got, hello, sizeof hello), 0);

  EXPECT_EQ(a.CloseSocket(client), 0);
  // The limit of 1 s is far below the 30 s silence time-out, so B has to learn of the close from A
  // and not from missing traffic.
  ASSERT_TRUE(RunUntil([&] { return b.StateOf(server) == UdpState::kClosed; }, 1000));
  // A closed connection counts as ready both ways, so a caller waiting for either wakes up and
  // gets the error from its next call.
  EXPECT_TRUE(b.Readable(server));
  EXPECT_TRUE(b.Writable(server));
  EXPECT_EQ(b.Send(server, hello), -1);
  EXPECT_EQ(QUInternalServer::LastError(), 10057);
}

TEST_F(UdpTransportTest, SocketCallErrors) {
  const UdpSocketId s = a.Socket();
  ASSERT_NE(s, 0u);
  std::uint8_t byte = 0;
  struct Case {
    const char* name;
    std::function<int()> call;
    int error;
  };
  const UdpSocketId other = a.Socket();
  ASSERT_EQ(a.Bind(other, kService), 0);
  // The calls run later, in table order, inside the loop. Both binds of s fail, so s is still
  // unbound when the listen row needs it to be. The accept row turns the expected 0 into -1 to
  // share the loop's check; a failed Listen or a returned connection would yield 0 and fail the
  // row.
  const std::vector<Case> cases = {
      {"send on idle", [&] { return a.Send(s, std::span(&byte, 1)); }, 10057},
      {"recv on idle", [&] { return a.Recv(s, std::span(&byte, 1)); }, 10057},
      {"bind port in use", [&] { return a.Bind(s, kService); }, 10048},
      {"bind port 0", [&] { return a.Bind(s, 0); }, 10022},
      {"listen on unbound", [&] { return a.Listen(s, 5); }, 10022},
      {"unknown record", [&] { return a.Send(0x12345, std::span(&byte, 1)); }, 10038},
      {"close unknown", [&] { return a.CloseSocket(0x12345); }, 10038},
      {"name before handshake", [&] { return a.GetSockName(s, nullptr); }, 10057},
      {"connect to no address",
       [&] {
         return a.Connect(s, UdpAddress{0, kService, kIdB});
       },
       10051},
      {"accept with nothing", [&] { return a.Listen(other, 2) == 0 && a.Accept(other, nullptr) == 0 ? -1 : 0; }, 10035},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), -1) << c.name;
    EXPECT_EQ(QUInternalServer::LastError(), c.error) << c.name;
  }
  // The backlog only grows, and stops at 4096.
  EXPECT_EQ(a.Backlog(), 32);
  // The Listen with 2 in the last row left the backlog at 32; a request for 10000 succeeds as
  // well, but is cut to 4096.
  EXPECT_EQ(a.Listen(other, 10000), 0);
  EXPECT_EQ(a.Backlog(), 4096);
  a.SetTransportOn(false);
  // The same call gave 10057 in the first row: with the transport off, that condition is reported
  // ahead of the socket's own state.
  EXPECT_EQ(a.Send(s, std::span(&byte, 1)), -1);
  EXPECT_EQ(QUInternalServer::LastError(), 10022);
}

TEST_F(UdpTransportTest, ConnectToPortNobodyListensOnIsRefused) {
  for (int i = 0; i < 3; ++i) Step();
  client = a.Socket();
  a.Connect(client, UdpAddress{kIpB, 7777, kIdB});
  ASSERT_TRUE(RunUntil([&] { return a.StateOf(client) == UdpState::kClosed; }, 10'000));
  // Refused at the first handshake request: well before the 30 s time-out.
  EXPECT_LT(clock.ElapsedMs(), 5000u);
}

TEST_F(UdpTransportTest, FullBacklogRefusesTheNextRequest) {
  listener = b.Socket();
  b.Bind(listener, kService);
  b.Listen(listener, 2);  // the backlog never falls below 32
  for (int i = 0; i < 3; ++i) Step();
  std::vector<UdpSocketId> clients;
  // B never calls Accept, so each established connection keeps its place in the backlog. With room
  // for 32, one of the 33 requests has to be turned away.
  for (int i = 0; i < 33; ++i) {
    clients.push_back(a.Socket());
    a.Connect(clients.back(), UdpAddress{kIpB, kService, kIdB});
    if (i == 20) Step();  // not all in the same batch
  }
  const auto count = [&](UdpState state) {
    return std::count_if(clients.begin(), clients.end(), [&](UdpSocketId c) { return a.StateOf(c) == state; });
  };
  ASSERT_TRUE(RunUntil([&] { return count(UdpState::kEstablished) + count(UdpState::kClosed) == 33; }, 20'000));
  EXPECT_EQ(count(UdpState::kEstablished), 32);
  EXPECT_EQ(count(UdpState::kClosed), 1);
}

TEST_F(UdpTransportTest, UnansweredRegistrationIsRepeatedAtTheKeepAliveInterval) {
  struct Case {
    bool answered;
    int registrations;  // in the first 120 s
  };
  // An answered registration holds for the 300 s period, so 120 s see just one. Unanswered, it is
  // repeated at the keep-alive interval: at 52 s that means sendings near 0, 52 and 104 s, three
  // in all, with the next one at 156 s outside the window.
  for (const Case c : {Case{true, 1}, Case{false, 3}}) {
    rendezvous.switches.answer_registrations = c.answered;
    rendezvous.counts.registrations = 0;
    a.SetTransportOn(false);
    a.SetTransportOn(true);  // restarts the registration clock
    const std::uint64_t end = clock.ElapsedMs() + 120'000;
    // Written out in place of Step because only A may run: a pass of B could send registrations of
    // its own, and the double's counter would include them.
    while (clock.ElapsedMs() < end) {
      clock.Advance(50);
      net.Deliver();
      rendezvous.Process();
      a.RunPass();
    }
    EXPECT_EQ(rendezvous.counts.registrations, c.registrations) << c.answered;
    // In the second round this expects false although the first round was answered, so switching
    // the transport off and on must also forget the earlier answer.
    EXPECT_EQ(a.Registered(), c.answered);
  }
}

TEST_F(UdpTransportTest, MovingToAnotherPortRegistersAgainAtOnce) {
  for (int i = 0; i < 3; ++i) Step();
  ASSERT_TRUE(a.Registered());
  EXPECT_EQ(a.PublicPort(), static_cast<std::uint32_t>(kSimUdpPort));
  const auto before = rendezvous.counts.registrations;
  a.SetLocalAddress(kIpA, 6881);  // the engine hands over its listener's port
  for (int i = 0; i < 3; ++i) Step();
  // Well inside the 300 s period: only the move can have caused this registration.
  EXPECT_EQ(rendezvous.counts.registrations, before + 1);
  EXPECT_TRUE(a.Registered());
  EXPECT_EQ(a.PublicPort(), 6881u);
}

TEST_F(UdpTransportTest, UnknownTargetAndSilentRendezvousEndClosed) {
  for (int i = 0; i < 3; ++i) Step();
  client = a.Socket();
  // Address and port are those of B and only the id is unregistered. The 3 s limit shows that the
  // attempt ends on an answer, not on the 30 s time-out tested next.
  a.Connect(client, UdpAddress{kIpB, kService, UdpPeerId{9, 9, 9, 9, 9, 9, 9, 9}});
  ASSERT_TRUE(RunUntil([&] { return a.StateOf(client) == UdpState::kClosed; }, 3000));

  // With the rendezvous server gone the request is repeated and times out after 30 s.
  a.SetRendezvousAddress(MakeIPv4(127, 0, 0, 9));
  const UdpSocketId second = a.Socket();
  a.Connect(second, UdpAddress{kIpB, kService, kIdB});
  const std::uint64_t start = clock.ElapsedMs();
  ASSERT_TRUE(RunUntil([&] { return a.StateOf(second) == UdpState::kClosed; }, 40'000));
  EXPECT_GE(clock.ElapsedMs() - start, 30'000u);
}

TEST_F(UdpTransportTest, AddressFormIdTakesTheRealId) {
  listener = b.Socket();
  b.Bind(listener, kService);
  b.Listen(listener, 5);
  for (int i = 0; i < 3; ++i) Step();
  client = a.Socket();
  // The id is built from B's address and UDP port instead of being kIdB, so a caller who knows
  // only where the peer is can still connect.
  a.Connect(client, UdpAddress{kIpB, kService, MakeAddressFormId(kIpB, kSimUdpPort)});
  ASSERT_TRUE(RunUntil([&] { return a.StateOf(client) == UdpState::kEstablished; }, 10'000));
  UdpAddress from;
  ASSERT_TRUE(RunUntil([&] { return (server = b.Accept(listener, &from)) != 0; }, 1000));
  EXPECT_EQ(from.peer_id, kIdA);
}

TEST_F(UdpTransportTest, SilentPeerGetsKeepAlivesThenTimesOut) {
  ASSERT_TRUE(Establish());
  port_b.Close();  // B goes silent: nothing reaches it, it sends nothing
  b.SetTransportOn(false);
  const std::uint64_t start = clock.ElapsedMs();
  const std::uint64_t sent_before = port_a.sent;
  ASSERT_TRUE(RunUntil([&] { return a.StateOf(client) == UdpState::kClosed; }, 40'000));
  const std::uint64_t waited = clock.ElapsedMs() - start;
  // The time-out is 30 s of silence, but it takes effect only when a timer check finds it, hence
  // the 4 s of slack in the upper bound.
  EXPECT_GT(waited, 30'000u);
  EXPECT_LE(waited, 34'000u);
  // Keep-alives (checks past 15 s) and idle acknowledgements went out.
  EXPECT_GE(port_a.sent - sent_before, 5u);
}

TEST_F(UdpTransportTest, FloodOfTinyDatagramsDoesNotStarveTimers) {
  ASSERT_TRUE(Establish());
  port_b.Close();  // nothing acknowledges: A's send timer must resend
  std::vector<std::uint8_t> payload(4000, 7);
  ASSERT_GT(a.Send(client, payload), 0);
  const std::uint64_t sent_before = port_a.sent;
  // Ten passes 2 s apart make 20 s, which stays below the 30 s time-out: the connection must
  // remain alive for the send timer to have something to resend.
  for (int step = 0; step < 10; ++step) {
    clock.Advance(2000);
    // Every pass finds more tiny datagrams than it may read: each one counts.
    while (port_a.inbox.size() < 1000) port_a.inbox.push_front({{1, 2, 3}, MakeIPv4(127, 0, 0, 66), 1});
    // One pass stops after 19 datagrams, leaving 1000 - 19 = 981. The junk is pushed to the front,
    // so it uses up the whole allowance every time, and the timers must run regardless.
    EXPECT_EQ(a.RunPass(), 19);
    EXPECT_EQ(port_a.inbox.size(), 981u);
  }
  EXPECT_GE(port_a.sent - sent_before, 5u);
}

TEST_F(UdpTransportTest, ForgedAcknowledgementBeyondWhatWasSentIsIgnored) {
  ASSERT_TRUE(Establish());
  std::vector<std::uint8_t> payload(3000, 1);
  ASSERT_EQ(a.Send(client, payload), 3000);
  // B's connection id on A's side is the client record; forge an ack from B for 12 packets.
  UdpHeader h;
  h.connection_id = client;
  h.type = kUdpAck;
  h.sequence = 999;
  h.id = MakeIdBlock(kIdA);
  UdpAckFields ack;
  // The 3000 bytes queued above need fewer than 12 packets, so this number acknowledges data that
  // was never sent. If A accepted it, it would give up packets B still lacks, and the stream could
  // not complete.
  ack.next_expected = 12;
  const auto forged = EncodeControl(h, EncodeAck(ack));
  a.Dispatch(forged, kIpB, kSimUdpPort);
  EXPECT_EQ(a.Drops().bad_ack, 1u);
  // The buffer is larger than the payload on purpose: surplus bytes would carry total past 3000,
  // and the wait for exactly 3000 would then fail.
  std::vector<std::uint8_t> got(4000);
  std::int32_t total = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        const std::int32_t n = b.Recv(server, std::span(got).subspan(static_cast<std::size_t>(total)));
        if (n > 0) total += n;
        return total == 3000;
      },
      10'000));
}

TEST_F(UdpTransportTest, DispatchSortsRendezvousDatagramsBySender) {
  // An address report from elsewhere is ignored; from the rendezvous address and port it counts.
  const auto report = EncodeAddressReport({MakeIPv4(10, 1, 2, 3), 9999});
  a.Dispatch(report, MakeIPv4(127, 0, 0, 50), kSimRendezvousPort);
  EXPECT_FALSE(a.Registered());
  a.Dispatch(report, kIpRendezvous, kSimRendezvousPort);
  EXPECT_TRUE(a.Registered());
  EXPECT_EQ(a.PublicIp(), MakeIPv4(10, 1, 2, 3));
  EXPECT_EQ(a.PublicPort(), 9999u);
  EXPECT_TRUE(a.IsBehindNat());
  // Zeros mark the answer but keep the address.
  a.Dispatch(std::vector<std::uint8_t>(8, 0), kIpRendezvous, kSimRendezvousPort);
  EXPECT_EQ(a.PublicIp(), MakeIPv4(10, 1, 2, 3));

  // Relay notice: a punch record sends three datagrams, then goes.
  const auto notice = EncodeRelayNotice({MakeIdBlock(kIdB), kIpB, kSimUdpPort});
  a.Dispatch(notice, MakeIPv4(127, 0, 0, 50), kSimRendezvousPort);
  EXPECT_EQ(a.PunchRecords(), 0u);
  a.RunPass();  // binds
  // The count is taken after the pass above, since that pass may send datagrams of its own, which
  // must not be mistaken for punches.
  const std::uint64_t before = port_a.sent;
  a.Dispatch(notice, kIpRendezvous, kSimRendezvousPort);
  EXPECT_EQ(a.PunchRecords(), 1u);
  EXPECT_EQ(port_a.sent - before, 1u);
  // The first punch left as soon as the notice arrived. Each check sends one more, so two checks
  // bring the total to three and use up the record.
  a.CheckTimeouts();
  a.CheckTimeouts();
  EXPECT_EQ(a.PunchRecords(), 0u);
  EXPECT_EQ(port_a.sent - before, 3u);
  EXPECT_EQ(port_b.inbox.size(), 0u);  // B was never bound here: the punches went nowhere
}

// The same handshake and a stream over real sockets on loopback (127.0.0.1-3, ports from the
// kernel); the fake clock still drives every timer, the loop is bounded in passes.
TEST(UdpTransportSocketTest, StreamOverLoopbackSockets) {
  // Opening port 0 lets the kernel pick a free number. The probe ends with the call, so the number
  // can be opened again by the server, whose configuration needs a fixed port before it is
  // constructed.
  const auto free_port = [](std::uint32_t ip) {
    SocketDatagramPort probe;
    EXPECT_TRUE(probe.Open(ip, 0));
    return probe.LocalPort();
  };
  FakeUdpClock clock;
  SocketDatagramPort rendezvous_port, port_a, port_b;
  ASSERT_TRUE(rendezvous_port.Open(kIpRendezvous, 0));
  RendezvousDouble rendezvous(rendezvous_port, clock);
  UdpServerConfig config_a = Config(kIpA, kIdA), config_b = Config(kIpB, kIdB);
  config_a.rendezvous_port = config_b.rendezvous_port = rendezvous_port.LocalPort();
  config_a.local_port = free_port(kIpA);
  config_b.local_port = free_port(kIpB);
  QUInternalServer a(config_a, port_a, clock), b(config_b, port_b, clock);
  a.SetRendezvousAddress(kIpRendezvous);
  b.SetRendezvousAddress(kIpRendezvous);
  const auto step = [&] {
    clock.Advance(5);
    rendezvous.Process();
    a.RunPass();
    b.RunPass();
  };
  const UdpSocketId listener = b.Socket();
  ASSERT_EQ(b.Bind(listener, kService), 0);
  ASSERT_EQ(b.Listen(listener, 5), 0);
  for (int i = 0; i < 2000 && !(a.Registered() && b.Registered()); ++i) step();
  ASSERT_TRUE(a.Registered() && b.Registered());
  const UdpSocketId client = a.Socket();
  a.Connect(client, UdpAddress{kIpB, kService, kIdB});
  UdpSocketId server = 0;
  for (int i = 0; i < 20000 && (server == 0 || a.StateOf(client) != UdpState::kEstablished); ++i) {
    step();
    if (server == 0) server = b.Accept(listener, nullptr);
  }
  ASSERT_NE(server, 0u);
  ASSERT_EQ(a.StateOf(client), UdpState::kEstablished);
  std::vector<std::uint8_t> data(256 * 1024);
  std::mt19937 random(3);
  for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> got, buffer(65536);
  std::size_t offset = 0;
  for (int i = 0; i < 200000 && got.size() < data.size(); ++i) {
    while (offset < data.size()) {
      // Send may take only part of the data. A result of 0 or less means nothing fits now, so the
      // rest waits until the passes below have moved some of it.
      const std::int32_t n = a.Send(client, std::span(data).subspan(offset));
      if (n <= 0) break;
      offset += static_cast<std::size_t>(n);
    }
    for (std::int32_t n; (n = b.Recv(server, buffer)) > 0;) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    step();
  }
  EXPECT_TRUE(got == data);
}

// The stream: A sends `size` pseudo-random bytes, B reads them back in order.
struct StreamCase {
  const char* name;
  // As the cases below show, the order is loss, duplication and corruption as fractions, then the
  // reordering value. Empty braces leave the network unimpaired.
  Impairment impairment;
  std::size_t size;
};

class UdpStreamTest : public UdpTransportTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(UdpStreamTest, ArrivesIntactAndInOrder) {
  const StreamCase& c = GetParam();
  ASSERT_TRUE(Establish());
  // Set only after the handshake, so the impairment acts on the stream and cannot make Establish
  // itself fail.
  net.impairment = c.impairment;
  std::vector<std::uint8_t> data(c.size);
  std::mt19937 random(42);
  // Fills whole 4-byte words only; a remainder would stay zero. With 10 bytes, i takes the values
  // 0 and 4, and bytes 8 and 9 are left alone. The sizes used here are multiples of four.
  for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
    const std::uint32_t word = random();
    std::memcpy(data.data() + i, &word, 4);
  }
  std::vector<std::uint8_t> got;
  got.reserve(c.size);
  std::size_t offset = 0;
  std::vector<std::uint8_t> buffer(65536);
  std::mt19937 junk(7);
  const auto wall_start = std::chrono::steady_clock::now();
  // Bounded in simulated time: 24 hours.
  for (std::uint64_t step = 0; step < 3600ull * 24 * 200 && got.size() < c.size; ++step) {
    while (offset < c.size) {
      const std::int32_t n =
          a.Send(client, std::span(data).subspan(offset, std::min<std::size_t>(65536, c.size - offset)));
      if (n <= 0) break;
      offset += static_cast<std::size_t>(n);
    }
    for (std::int32_t n; (n = b.Recv(server, buffer)) > 0;) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    if (step % 50 == 0) {
      // Junk from the peer's own address and from strangers: dropped, nothing else happens.
      std::vector<std::uint8_t> bad(junk() % 200);
      for (auto& byte : bad) byte = static_cast<std::uint8_t>(junk());
      // Writes the datagram's real size into its first four bytes, for example 00 00 00 96 for 150
      // bytes. Such junk agrees with its own length, so it has to be rejected for something else.
      if (bad.size() >= 64) StoreBe32(bad.data(), static_cast<std::uint32_t>(bad.size()));
      port_b.inbox.push_back({bad, kIpA, kSimUdpPort});
      port_a.inbox.push_back({bad, MakeIPv4(127, 0, 0, 77), 5555});
    }
    Step();
  }
  ASSERT_EQ(got.size(), c.size) << "simulated ms " << clock.ElapsedMs();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(a.StateOf(client), UdpState::kEstablished);
  EXPECT_EQ(b.StateOf(server), UdpState::kEstablished);
  // Random bytes may fail as malformed or get as far as naming a connection that does not exist,
  // so the two counters are added up.
  EXPECT_GT(b.Drops().malformed + b.Drops().no_record, 0u);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  std::printf("%s: %zu bytes in %.1f simulated s, %.2f wall s\n", c.name, c.size, clock.ElapsedMs() / 1000.0, wall);
}

constexpr std::size_t kMiB = 1024 * 1024;
INSTANTIATE_TEST_SUITE_P(Impairments, UdpStreamTest,
                         ::testing::Values(StreamCase{"clean", {}, 64 * kMiB},
                                           StreamCase{"loss 1%", {0.01, 0, 0, 0}, 64 * kMiB},
                                           StreamCase{"loss 10%", {0.10, 0, 0, 0}, 64 * kMiB},
                                           StreamCase{"loss 30%", {0.30, 0, 0, 0}, 64 * kMiB},
                                           StreamCase{"reorder", {0, 0, 0, 300}, 64 * kMiB},
                                           StreamCase{"duplicate 10%", {0, 0.10, 0, 0}, 64 * kMiB},
                                           StreamCase{"corrupt 5%", {0, 0, 0.05, 0}, 64 * kMiB},
                                           StreamCase{"all at once", {0.10, 0.05, 0.02, 100}, 64 * kMiB}),
                         [](const ::testing::TestParamInfo<StreamCase>& info) {
                           // The test framework accepts only letters, digits and underscores here
                           // and needs each name to be unique: "loss 1%" becomes loss_1_ and "loss
                           // 10%" becomes loss_10_. The cast keeps isalnum from receiving a
                           // negative value, which would be undefined.
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace engine::base
