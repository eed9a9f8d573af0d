// SPDX-License-Identifier: MIT
// The rendezvous double: its answers byte by byte on the simulated network, its switches, and the
// rendezvous_double program on a loopback socket.
#include "tools/rendezvous_double/rendezvous_double.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/base/udp_packets.hpp"
#include "tests/engine/base/udp_sim_network.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tools::rendezvous {
namespace {

using engine::base::LoadBe32;
using engine::base::MakeIPv4;
using engine::base::StoreBe32;
using engine::base::testing::FakeUdpClock;
using engine::base::testing::SimNetwork;
using engine::base::testing::SimPort;
using Bytes = std::vector<std::uint8_t>;

const std::uint32_t kServerIp = MakeIPv4(192, 0, 2, 1);
const std::uint32_t kIpA = MakeIPv4(192, 0, 2, 10);
const std::uint32_t kIpB = MakeIPv4(192, 0, 2, 20);
constexpr std::int32_t kServerPort = 40082;
constexpr std::int32_t kPortA = 8001, kPortB = 8002;
// The ids differ in every byte. The first three bytes of this one, 41 61 01 in hex, are looked for
// in the log line later.
const std::array<std::uint8_t, 8> kIdA{'A', 'a', 1, 1, 1, 1, 1, 1};
const std::array<std::uint8_t, 8> kIdB{'B', 'b', 2, 2, 2, 2, 2, 2};

// Addresses are copied as they lie in memory, while ports, types and counts go through StoreBe32.
// Using StoreBe32 for an address would reverse its bytes on a little-endian machine.
void PutIp(std::uint8_t* p, std::uint32_t ip) { std::memcpy(p, &ip, 4); }
std::uint32_t GetIp(const std::uint8_t* p) {
  // Copying into a local variable avoids an unaligned read, since p may point anywhere in a
  // datagram.
  std::uint32_t ip;
  std::memcpy(&ip, p, 4);
  return ip;
}
// Fills 12 bytes: the 8 of the id and the 4 letters of "UDP0" without the terminator.
void PutIdBlock(std::uint8_t* p, const std::array<std::uint8_t, 8>& id) {
  std::memcpy(p, id.data(), 8);
  std::memcpy(p + 8, "UDP0", 4);
}

// The layouts as an engine sends them, written out by hand.
Bytes Registration(const std::array<std::uint8_t, 8>& id, std::uint32_t local_ip, std::uint32_t local_port) {
  // A registration has exactly 64 bytes: type 2 at offset 12, the id block at 16 to 27, the local
  // address at 32 and the local port at 36. What is not set stays zero, and a nonzero byte at
  // offset 3 is enough to have the datagram ignored.
  Bytes d(64, 0);
  StoreBe32(d.data() + 12, 2);
  PutIdBlock(d.data() + 16, id);
  StoreBe32(d.data() + 28, 1);
  PutIp(d.data() + 32, local_ip);
  StoreBe32(d.data() + 36, local_port);
  return d;
}
Bytes Batch(const std::array<std::uint8_t, 8>& own, std::uint32_t number,
            const std::vector<std::array<std::uint8_t, 8>>& targets) {
  // A header of 48 bytes and 16 for each target, so three targets make 96. The number at offset 28
  // comes back in the reply, and the count at 44 has to agree with the size.
  Bytes d(48 + 16 * targets.size(), 0);
  StoreBe32(d.data() + 12, 3);
  PutIdBlock(d.data() + 16, own);
  StoreBe32(d.data() + 28, number);
  StoreBe32(d.data() + 40, 1);
  StoreBe32(d.data() + 44, static_cast<std::uint32_t>(targets.size()));
  // The id fills the second half of its 16-byte entry; the first half, where a reply carries the
  // address, stays zero.
  for (std::size_t i = 0; i < targets.size(); ++i) std::memcpy(d.data() + 48 + 16 * i + 8, targets[i].data(), 8);
  return d;
}
// Builds an id that names a peer by address: two zero bytes, four of address, two of port with the
// high byte first. Port 6881 is 0x1AE1 and ends the id as 1A E1.
std::array<std::uint8_t, 8> AddressForm(std::uint32_t ip, std::uint16_t port) {
  std::array<std::uint8_t, 8> id{};
  PutIp(id.data() + 2, ip);
  id[6] = static_cast<std::uint8_t>(port >> 8);
  id[7] = static_cast<std::uint8_t>(port);
  return id;
}

// Connects the double and two clients, A and B, through a simulated network with a hand-driven
// clock. Nothing moves on its own: a test sends, Run lets time pass and has the double work, and
// Take collects what reached a client.
class RendezvousDoubleTest : public ::testing::Test {
 protected:
  RendezvousDoubleTest() {
    server_port.Open(kServerIp, kServerPort);
    a.Open(kIpA, kPortA);
    b.Open(kIpB, kPortB);
  }
  // Sends from `from`, lets the double answer, delivers its answers.
  void Send(SimPort& from, const Bytes& d) {
    from.SendTo(d, kServerIp, kServerPort);
    Run(1);
  }
  // The first delivery brings requests to the double, Process answers them, and the second brings
  // the answers to the clients one millisecond later. Process runs once per call, after the clock
  // has moved by ms, and a whole call takes ms + 1.
  void Run(std::uint32_t ms) {
    clock.Advance(ms);
    net.Deliver();
    server.Process();
    clock.Advance(1);
    net.Deliver();
  }
  // Checks that each datagram came from the server's usual address and port, then empties the
  // inbox so that the next Take sees only what is new.
  std::vector<Bytes> Take(SimPort& port) {
    std::vector<Bytes> out;
    for (auto& d : port.inbox) {
      EXPECT_EQ(d.from_ip, kServerIp);
      EXPECT_EQ(d.from_port, kServerPort);
      out.push_back(d.bytes);
    }
    port.inbox.clear();
    return out;
  }
  void RegisterBoth() {
    Send(a, Registration(kIdA, kIpA, kPortA));
    Send(b, Registration(kIdB, MakeIPv4(10, 0, 0, 2), 6881));
    Take(a);
    Take(b);
  }

  // The order of these members matters: the network takes the clock, the ports take the network,
  // and the double takes a port and the clock. Members are built in order of declaration.
  FakeUdpClock clock;
  SimNetwork net{clock, 1};
  SimPort server_port{net}, a{net}, b{net};
  RendezvousDouble server{server_port, clock};
};

TEST(RendezvousEndpointTest, ParsesDottedQuadsAndPorts) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t ip;
    std::int32_t port;
  };
  // An address without a port is accepted and gives port 0, but an explicit ":0" is refused. So 0
  // in a result means that no port was given.
  const Case cases[] = {
      {"127.0.0.1", true, MakeIPv4(127, 0, 0, 1), 0},
      {"10.1.2.3:8000", true, MakeIPv4(10, 1, 2, 3), 8000},
      {"255.255.255.255:65535", true, MakeIPv4(255, 255, 255, 255), 65535},
      {"", false, 0, 0},
      {"1.2.3", false, 0, 0},
      {"1.2.3.4.5", false, 0, 0},
      {"256.1.1.1", false, 0, 0},
      {"1.2.3.0004", false, 0, 0},
      {"-1.2.3.4", false, 0, 0},
      {"1.2.3.4:", false, 0, 0},
      {"1.2.3.4:0", false, 0, 0},
      {"1.2.3.4:65536", false, 0, 0},
      {"1.2.3.4:80x", false, 0, 0},
      {"1.2.3.4 ", false, 0, 0},
      {"host.example:80", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto e = ParseEndpoint(c.text);
    EXPECT_EQ(e.has_value(), c.ok) << c.text;
    // The second test keeps a wrongly accepted text from being compared with the filler zeros in
    // its row.
    if (e && c.ok) {
      EXPECT_EQ(e->ip, c.ip) << c.text;
      EXPECT_EQ(e->port, c.port) << c.text;
    }
  }
  EXPECT_EQ(FormatEndpoint({MakeIPv4(10, 1, 2, 3), 8000}), "10.1.2.3:8000");
}

TEST_F(RendezvousDoubleTest, RegistrationGetsTheObservedAddressAndProbesNothing) {
  Send(a, Registration(kIdA, MakeIPv4(10, 0, 0, 2), 6881));
  auto got = Take(a);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 8u);
  EXPECT_EQ(GetIp(got[0].data()), kIpA);
  EXPECT_EQ(LoadBe32(got[0].data() + 4), static_cast<std::uint32_t>(kPortA));
  const auto registered = server.Registered(kIdA);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->observed, (Endpoint{kIpA, kPortA}));
  EXPECT_EQ(registered->local, (Endpoint{MakeIPv4(10, 0, 0, 2), 6881}));

  // A probe refreshes the registration of its sender and gets no answer.
  Run(5000);
  // Eight zero bytes make a probe.
  Send(a, Bytes(8, 0));
  EXPECT_TRUE(Take(a).empty());
  EXPECT_EQ(server.counts.probes, 1);
  // `registered` was taken before the wait, so the difference shows that the probe moved the time
  // of the last contact.
  EXPECT_GE(server.Registered(kIdA)->last_seen_ms - registered->last_seen_ms, 5000u);

  // A chosen public address, with and without its own port.
  server.switches.reported = Endpoint{MakeIPv4(203, 0, 113, 5), 0};
  Send(a, Registration(kIdA, kIpA, kPortA));
  got = Take(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(GetIp(got[0].data()), MakeIPv4(203, 0, 113, 5));
  // Port 0 in the switch leaves the observed port in place; 1234 below replaces it.
  EXPECT_EQ(LoadBe32(got[0].data() + 4), static_cast<std::uint32_t>(kPortA));
  server.switches.reported = Endpoint{MakeIPv4(203, 0, 113, 5), 1234};
  Send(a, Registration(kIdA, kIpA, kPortA));
  got = Take(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(LoadBe32(got[0].data() + 4), 1234u);

  // Datagrams of no known layout are logged and left unanswered.
  Bytes wrong_type = Registration(kIdA, kIpA, kPortA);
  StoreBe32(wrong_type.data() + 12, 7);
  Bytes dirty = Registration(kIdA, kIpA, kPortA);
  dirty[3] = 1;
  // Nine bytes are one more than a probe, 63 one less than a registration. Size, type and leading
  // zero bytes each decide whether a layout is recognised.
  for (const Bytes& d : {wrong_type, dirty, Bytes(9, 0), Bytes(63, 0)}) Send(a, d);
  EXPECT_TRUE(Take(a).empty());
  EXPECT_EQ(server.counts.ignored, 4);
  // The first registration and the two with a chosen address; the four refused datagrams do not
  // count.
  EXPECT_EQ(server.counts.registrations, 3);
}

TEST_F(RendezvousDoubleTest, BatchRepliesListKnownTargetsAndNotifyThem) {
  RegisterBoth();
  const std::array<std::uint8_t, 8> unknown{9, 9, 9, 9, 9, 9, 9, 9};
  // The address form joins B's visible address with its local port 6881, not with the visible port
  // 8002.
  Send(a, Batch(kIdA, 77, {unknown, kIdB, AddressForm(kIpB, 6881)}));
  const auto replies = Take(a);
  ASSERT_EQ(replies.size(), 1u);
  const Bytes& r = replies[0];
  // B by its id, then B again by its address-form id (local port 6881): echo entry and real one.
  ASSERT_EQ(r.size(), 48u + 3 * 16);
  EXPECT_EQ(LoadBe32(r.data()), 0u);
  // The type of the request, 3, with the top bit set.
  EXPECT_EQ(LoadBe32(r.data() + 12), 0x80000003u);
  EXPECT_EQ(std::memcmp(r.data() + 16, kIdA.data(), 8), 0);
  EXPECT_EQ(std::memcmp(r.data() + 24, "UDP0", 4), 0);
  EXPECT_EQ(LoadBe32(r.data() + 28), 77u);
  // Counts the entries of the reply, not the targets asked for. That both are 3 is chance: the
  // unknown id gives none, B's id one and the address form two.
  EXPECT_EQ(LoadBe32(r.data() + 44), 3u);
  const std::uint8_t* e = r.data() + 48;
  EXPECT_EQ(GetIp(e), kIpB);
  EXPECT_EQ(LoadBe32(e + 4), static_cast<std::uint32_t>(kPortB));
  EXPECT_EQ(std::memcmp(e + 8, kIdB.data(), 8), 0);
  e += 16;
  // The echo has all ones in place of a port and repeats the id as it was asked for. The entry
  // after it carries B's address and registered id.
  EXPECT_EQ(LoadBe32(e + 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::memcmp(e + 8, AddressForm(kIpB, 6881).data(), 8), 0);
  e += 16;
  EXPECT_EQ(GetIp(e), kIpB);
  EXPECT_EQ(std::memcmp(e + 8, kIdB.data(), 8), 0);
  // The engine's own decoder reads the same.
  const auto decoded = engine::base::DecodeBatchReply(r);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(decoded->entries[1].IsEcho());

  const auto notices = Take(b);
  ASSERT_EQ(notices.size(), 2u);  // one per entry that named B
  // A notice tells B who asked: the id of A at offset 4 and its visible address and port at 20 and
  // 24, which B needs to reach A.
  for (const Bytes& n : notices) {
    ASSERT_EQ(n.size(), 32u);
    EXPECT_EQ(LoadBe32(n.data()), 0x33333333u);
    EXPECT_EQ(std::memcmp(n.data() + 4, kIdA.data(), 8), 0);
    EXPECT_EQ(GetIp(n.data() + 20), kIpA);
    EXPECT_EQ(LoadBe32(n.data() + 24), static_cast<std::uint32_t>(kPortA));
  }

  // Nobody known: still a 64-byte reply, with no entries.
  Send(a, Batch(kIdA, 78, {unknown}));
  const auto empty = Take(a);
  ASSERT_EQ(empty.size(), 1u);
  // The reply keeps room for one entry, 48 + 16 bytes, even when it has none. A reader must
  // therefore go by the count at offset 44 and not by the size.
  EXPECT_EQ(empty[0].size(), 64u);
  EXPECT_EQ(LoadBe32(empty[0].data() + 44), 0u);
  EXPECT_TRUE(Take(b).empty());
}

TEST_F(RendezvousDoubleTest, BatchesWhoseCountDoesNotFitAreIgnored) {
  RegisterBoth();
  struct Case {
    const char* name;
    std::uint32_t count;
    std::size_t size;
  };
  // The first count times 16 is 0x100000010, which wraps to 16 in 32 bits and would then match the
  // 64 bytes. In the last two rows count and size agree, so they are refused for the count itself:
  // zero is too few and fourteen too many.
  const Case cases[] = {
      {"count wraps 32 bits", 0x10000001, 64},
      {"count all ones", 0xFFFFFFFF, 64},
      {"count above size", 2, 64},
      {"count below size", 1, 80},
      {"no entries", 0, 48},
      {"fourteen entries", 14, 48 + 14 * 16},
  };
  for (const Case& c : cases) {
    // Starts from a valid batch and changes only size and count, so nothing else can cause the
    // refusal.
    Bytes d = Batch(kIdA, 5, {kIdB});
    d.resize(c.size, 0);
    StoreBe32(d.data() + 44, c.count);
    Send(a, d);
    EXPECT_TRUE(Take(a).empty()) << c.name;
    EXPECT_TRUE(Take(b).empty()) << c.name;
  }
  EXPECT_EQ(server.counts.ignored, 6);
  EXPECT_EQ(server.counts.batches, 0);
}

TEST_F(RendezvousDoubleTest, SwitchesSilenceDropDelayAndMoveTheAnswers) {
  RegisterBoth();
  const Bytes batch = Batch(kIdA, 1, {kIdB});

  server.switches.relay_notices = false;
  Send(a, batch);
  EXPECT_EQ(Take(a).size(), 1u);
  EXPECT_TRUE(Take(b).empty());
  server.switches.relay_notices = true;

  server.switches.silent = true;
  // Both kinds of request go unanswered, yet both still enter the log, as its size at the end
  // shows.
  Send(a, batch);
  Send(a, Registration(kIdA, kIpA, kPortA));
  EXPECT_TRUE(Take(a).empty());
  EXPECT_TRUE(Take(b).empty());
  server.switches.silent = false;

  // Every second reply is dropped.
  server.switches.drop_every = 2;
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    Send(a, batch);
    answered += static_cast<int>(Take(a).size());
  }
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(server.counts.replies_dropped, 3);
  server.switches.drop_every = 0;
  // The dropped-reply loop left relay notices with B; without clearing them the count of one below
  // would be wrong.
  Take(b);

  // Held back 500 ms (the relay notice is not).
  server.switches.delay_ms = 500;
  Send(a, batch);
  EXPECT_TRUE(Take(a).empty());
  EXPECT_EQ(Take(b).size(), 1u);
  // Process first saw the batch at some time T. This call runs it at T + 401, too early for a
  // delay of 500, and the next one at T + 502, when the reply is due.
  Run(400);
  EXPECT_TRUE(Take(a).empty());
  Run(100);
  EXPECT_EQ(Take(a).size(), 1u);
  server.switches.delay_ms = 0;

  // Answers from another port.
  SimPort other{net};
  other.Open(kServerIp, kServerPort + 1);
  // The switch holds a pointer, so `other` must stay alive as long as the double may answer
  // through it.
  server.switches.answer_port = &other;
  a.SendTo(Registration(kIdA, kIpA, kPortA), kServerIp, kServerPort);
  Run(1);
  // Reads the inbox directly because Take expects the usual server port.
  ASSERT_EQ(a.inbox.size(), 1u);
  EXPECT_EQ(a.inbox.front().from_port, kServerPort + 1);

  // Everything that came in is in the log, in order.
  ASSERT_FALSE(server.Log().empty());
  EXPECT_EQ(server.Log().front().kind, DatagramKind::kRegistration);
  EXPECT_EQ(server.Log().front().from, (Endpoint{kIpA, kPortA}));
  EXPECT_EQ(server.Log().back().kind, DatagramKind::kRegistration);
  // Two registrations at the start, one batch without notices, two requests in silence, six with
  // drops, one delayed, and the last registration.
  EXPECT_EQ(server.Log().size(), 2u + 1 + 2 + 6 + 1 + 1);
  const std::string line = FormatLogLine(server.Log().back());
  // After the size comes the datagram in hex: twelve zero bytes, type 2 in four bytes, then the
  // first three bytes of A's id.
  EXPECT_NE(line.find(" 192.0.2.10:8001 registration 64 00000000000000000000000000000002416101"), std::string::npos)
      << line;
}

// The program on loopback: it prints where it listens, answers, logs, and ends with its input.
TEST(RendezvousDoubleProgramTest, AnswersOnLoopbackLogsAndStopsWhenInputCloses) {
  test_support::TempDir dir;
  const std::string log = dir / "rendezvous.log";
  // Port 0 lets the system pick a free port, so runs side by side do not collide. The port is read
  // from the first line of output.
  test_support::ChildProcess program(
      {RENDEZVOUS_DOUBLE_PATH, "--ip", "127.0.0.1", "--port", "0", "--log", log, "--report", "203.0.113.7"}, true);
  ASSERT_TRUE(program.started());
  const auto first = program.ReadLine(10'000);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->rfind("listening 127.0.0.1:", 0), 0u) << *first;
  const auto where = ParseEndpoint(first->substr(std::string("listening ").size()));
  ASSERT_TRUE(where.has_value());
  ASSERT_NE(where->port, 0);

  engine::base::SocketDatagramPort client;
  ASSERT_TRUE(client.Open(MakeIPv4(127, 0, 0, 1), 0));
  // The claimed local port 1 is not the client's real one, so the answer can only match if the
  // program uses the port it observed.
  const Bytes registration = Registration(kIdA, MakeIPv4(127, 0, 0, 1), 1);
  std::uint8_t answer[64];
  std::int32_t n = 0;
  std::uint32_t ip = 0;
  std::int32_t port = 0;
  // Bounded: up to 100 sends, 20 ms apart, until the report comes.
  for (int i = 0; i < 100 && n <= 0; ++i) {
    ASSERT_EQ(client.SendTo(registration, where->ip, where->port), 0);
    // The receive comes first and the sleep only follows when nothing was there. A positive n is a
    // length and ends both loops; otherwise the outer loop sends again, since UDP promises no
    // delivery.
    for (int wait = 0; wait < 20 && (n = client.ReceiveFrom(answer, &ip, &port)) <= 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_EQ(n, 8);
  EXPECT_EQ(port, where->port);
  EXPECT_EQ(GetIp(answer), MakeIPv4(203, 0, 113, 7));
  // --report names no port, so only the address is replaced.
  EXPECT_EQ(LoadBe32(answer + 4), static_cast<std::uint32_t>(client.LocalPort()));

  program.CloseInput();
  EXPECT_EQ(program.Wait(10'000), 0);
  // Read only after the program has ended, when its log is complete.
  const std::string logged = test_support::ReadFile(log);
  EXPECT_NE(logged.find(" registration 64 "), std::string::npos) << logged;
}

// Exit status 2 stands for bad arguments: a host name in place of an address, a port above 65535,
// an incomplete address, an unknown option, and an option without its value.
TEST(RendezvousDoubleProgramTest, RefusesBadArguments) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--ip", "localhost"},
                                               {"--port", "65536"},
                                               {"--report", "1.2.3"},
                                               {"--frobnicate"},
                                               {"--drop-every"}}) {
    std::vector<std::string> argv{RENDEZVOUS_DOUBLE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::ChildProcess program(argv);
    EXPECT_EQ(program.Wait(10'000), 2) << args[0];
  }
}

}  // namespace
}  // namespace tools::rendezvous
