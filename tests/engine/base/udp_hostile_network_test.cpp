// SPDX-License-Identifier: MIT
// The UDP transport against a harder network: both engines behind port-restricted NATs (only the
// relay notice and the hole punch let a handshake in), and hostile datagrams of every kind
// arriving while a stream runs.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/base/net_address.hpp"
#include "engine/base/udp_transport.hpp"
#include "tests/engine/base/udp_server_pair.hpp"
#include "tests/engine/base/udp_sim_network.hpp"

namespace engine::base {
namespace {

using testing::kIdA;
using testing::kIdB;
using testing::kService;
using testing::kSimRendezvousPort;
using testing::kSimUdpPort;
using testing::SimDatagram;
using testing::SimNat;
using testing::SimPort;
using testing::SimServerPair;

// Documentation ranges: nothing here is a real host (and nothing leaves the process anyway).
const std::uint32_t kIpRendezvous = MakeIPv4(192, 0, 2, 1);
const std::uint32_t kPublicA = MakeIPv4(203, 0, 113, 1);
const std::uint32_t kPublicB = MakeIPv4(198, 51, 100, 1);
const std::uint32_t kPrivateA = MakeIPv4(192, 168, 1, 2);
const std::uint32_t kPrivateB = MakeIPv4(192, 168, 2, 2);
const std::uint32_t kStranger = MakeIPv4(192, 0, 2, 66);
constexpr std::size_t kMiB = 1024 * 1024;

// The fixed seed gives the same bytes in each run, and random words make lost, repeated or swapped
// blocks show up in a comparison. If the size is no multiple of 4 the tail stays zero: size 10
// leaves bytes 8 and 9.
std::vector<std::uint8_t> StreamData(std::size_t size) {
  std::vector<std::uint8_t> data(size);
  std::mt19937 random(42);
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const std::uint32_t word = random();
    std::memcpy(data.data() + i, &word, 4);
  }
  return data;
}

// Two engines, A (active) and B (listening), each at its own address, either behind a NAT of its
// own or not, and the rendezvous double on a public address.
class TwoEngines : public SimServerPair {
 public:
  // Without NATs the engines hold the public addresses themselves, so Establish() can connect to
  // kPublicB either way. The NATs are hooked in here in the body because, as members of this
  // class, they do not exist yet while the base is built.
  explicit TwoEngines(bool behind_nats, std::uint32_t seed = 1)
      : SimServerPair(behind_nats ? kPrivateA : kPublicA, behind_nats ? kPrivateB : kPublicB, kIpRendezvous, seed) {
    if (behind_nats) {
      net.AddNat(&nat_a);
      net.AddNat(&nat_b);
    }
  }

  // B listens, both register, A connects to B's public address and B's peer id. Returns whether
  // both ends are established within `limit_ms` of simulated time; stops early when A's record
  // closes (`connect_ms` and `closed_ms` tell when).
  bool Establish(std::uint64_t limit_ms = 20'000) {
    listener = b.Socket();
    EXPECT_EQ(b.Bind(listener, kService), 0);
    EXPECT_EQ(b.Listen(listener, 64), 0);
    // Registered first, so that the rendezvous double knows both engines when A's connect needs a
    // relay notice.
    EXPECT_TRUE(RunUntil([&] { return a.Registered() && b.Registered(); }, 1000));
    client = a.Socket();
    connect_ms = clock.ElapsedMs();
    a.Connect(client, UdpAddress{kPublicB, kService, kIdB});
    RunUntil(
        [&] {
          if (server == 0) server = b.Accept(listener, &accepted_from);
          // A record that closes ends the wait with true as well; that is why the result is worked
          // out again below instead of taken from RunUntil.
          if (a.StateOf(client) == UdpState::kClosed) {
            closed_ms = clock.ElapsedMs();
            return true;
          }
          return server != 0 && a.StateOf(client) == UdpState::kEstablished;
        },
        limit_ms);
    return server != 0 && a.StateOf(client) == UdpState::kEstablished;
  }

  // A sends `data` to B; `each_step` runs before every step. Returns what B read once all of it
  // arrived or `max_steps` passed.
  std::vector<std::uint8_t> Stream(const std::vector<std::uint8_t>& data, std::uint64_t max_steps,
                                   const std::function<void(std::uint64_t)>& each_step = {}) {
    std::vector<std::uint8_t> got, buffer(65536);
    got.reserve(data.size());
    std::size_t offset = 0;
    // Each step fills A's send window, empties B's receive side, runs the hook and then moves
    // simulated time on, so datagrams injected by the hook are already waiting when the engines
    // run.
    for (std::uint64_t step = 0; step < max_steps && got.size() < data.size(); ++step) {
      while (offset < data.size()) {
        const std::int32_t n =
            a.Send(client, std::span(data).subspan(offset, std::min<std::size_t>(65536, data.size() - offset)));
        // Send may take less than offered. When nothing more fits, the rest is offered again in
        // the next step from the same offset; on a closed record the step limit ends the loop.
        if (n <= 0) break;
        offset += static_cast<std::size_t>(n);
      }
      for (std::int32_t n; (n = b.Recv(server, buffer)) > 0;) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
      if (each_step) each_step(step);
      Step();
    }
    return got;
  }

  SimNat nat_a{kPublicA, {kPrivateA}};
  SimNat nat_b{kPublicB, {kPrivateB}};
  UdpSocketId listener = 0, client = 0, server = 0;
  UdpAddress accepted_from;
  std::uint64_t connect_ms = 0, closed_ms = 0;
};

TEST(UdpNatTest, HandshakeThroughTwoNatsNeedsTheRelayNoticeAndThePunch) {
  struct Case {
    bool relay_notices;
    bool established;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.relay_notices ? "with relay notices" : "without relay notices");
    TwoEngines e(true);
    e.rendezvous.switches.relay_notices = c.relay_notices;
    // 40 s is longer than A's 30 s time-out, so the case without notices ends by A closing its
    // record, not by the limit.
    const bool established = e.Establish(40'000);
    EXPECT_EQ(established, c.established);
    // Each engine learnt that it sits behind a NAT, and its mapped public port.
    EXPECT_TRUE(e.a.IsBehindNat());
    EXPECT_TRUE(e.b.IsBehindNat());
    EXPECT_EQ(e.a.PublicIp(), kPublicA);
    EXPECT_EQ(e.a.PublicPort(), static_cast<std::uint32_t>(e.nat_a.PublicPortOf(kPrivateA, kSimUdpPort)));
    if (c.established) {
      // B punched towards A at once on the notice: B's NAT let A's requests in, A's NAT turned
      // the first punch away (A had not sent to B yet).
      EXPECT_GE(e.rendezvous.counts.relay_notices, 1);
      EXPECT_EQ(e.nat_b.dropped, 0u);
      EXPECT_GT(e.nat_a.dropped, 0u);
      EXPECT_EQ(e.accepted_from.ip, kPublicA);
      EXPECT_EQ(e.accepted_from.peer_id, kIdA);
      EXPECT_EQ(e.b.StateOf(e.server), UdpState::kEstablished);
    } else {
      // B's NAT turned every request away until A's 30 s time-out.
      EXPECT_EQ(e.rendezvous.counts.relay_notices, 0);
      EXPECT_GT(e.nat_b.dropped, 0u);
      EXPECT_EQ(e.a.StateOf(e.client), UdpState::kClosed);
      EXPECT_GT(e.closed_ms - e.connect_ms, 30'000u);
      EXPECT_LE(e.closed_ms - e.connect_ms, 34'000u);
      EXPECT_EQ(e.server, 0u);
      EXPECT_EQ(e.b.PunchRecords(), 0u);
    }
  }
}

TEST(UdpNatTest, StreamOf64MiBThroughBothNats) {
  TwoEngines e(true);
  ASSERT_TRUE(e.Establish());
  const std::vector<std::uint8_t> data = StreamData(64 * kMiB);
  // A step is 5 ms, so 3600 * 200 steps allow one simulated hour; the loop ends earlier once all
  // bytes have arrived.
  const std::vector<std::uint8_t> got = e.Stream(data, 3600ull * 200);
  ASSERT_EQ(got.size(), data.size()) << "simulated ms " << e.clock.ElapsedMs();
  EXPECT_TRUE(got == data);
  EXPECT_EQ(e.a.StateOf(e.client), UdpState::kEstablished);
  EXPECT_EQ(e.b.StateOf(e.server), UdpState::kEstablished);
}

TEST(UdpRendezvousTest, HandshakeCopesWithAnUnreliableServerAndDistrustsAForeignPort) {
  struct Case {
    const char* name;
    void (*edit)(tools::rendezvous::Switches&);
    bool foreign_port;
    bool works;
  };
  const Case cases[] = {
      {"reliable", [](tools::rendezvous::Switches&) {}, false, true},
      {"replies held back 2.5 s", [](tools::rendezvous::Switches& s) { s.delay_ms = 2500; }, false, true},
      {"every second reply dropped", [](tools::rendezvous::Switches& s) { s.drop_every = 2; }, false, true},
      {"silent", [](tools::rendezvous::Switches& s) { s.silent = true; }, false, false},
      {"answers from another port", [](tools::rendezvous::Switches&) {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoEngines e(false);
    SimPort other(e.net);
    c.edit(e.rendezvous.switches);
    if (c.foreign_port) {
      ASSERT_TRUE(other.Open(kIpRendezvous, kSimRendezvousPort + 1));
      e.rendezvous.switches.answer_port = &other;
    }
    // Set up by hand, because Establish() expects both registrations within 1000 ms, which replies
    // held back 2.5 s cannot meet.
    const UdpSocketId listener = e.b.Socket();
    ASSERT_EQ(e.b.Bind(listener, kService), 0);
    ASSERT_EQ(e.b.Listen(listener, 8), 0);
    // Unanswered registrations are repeated at the keep-alive interval (52 s).
    const bool registered = e.RunUntil([&] { return e.a.Registered() && e.b.Registered(); }, 120'000);
    // The 120 s limit leaves room for repeats at about 52 s and 104 s, so a dropped first reply
    // does not fail the case.
    EXPECT_EQ(registered, c.works);
    const UdpSocketId client = e.a.Socket();
    e.a.Connect(client, UdpAddress{kPublicB, kService, kIdB});
    UdpSocketId server = 0;
    const bool established = e.RunUntil(
        [&] {
          if (server == 0) server = e.b.Accept(listener, nullptr);
          return server != 0 && e.a.StateOf(client) == UdpState::kEstablished;
        },
        40'000);
    EXPECT_EQ(established, c.works);
    if (!c.works) {
      EXPECT_EQ(e.a.StateOf(client), UdpState::kClosed);
    }
    // Compared as true or false: a silent server sends nothing that could be counted, and only the
    // foreign port yields wrong senders, however many repeats there were.
    EXPECT_EQ(e.a.Drops().wrong_sender > 0, c.foreign_port);
  }
}

// Hostile datagrams, injected straight into one engine's socket while A streams to B. Each must be
// dropped and counted under its reason; the stream must arrive whole and in order, on time.
struct Hostile {
  std::vector<std::uint8_t> bytes;
  std::uint32_t ip;
  std::int32_t port;
};

// What a case knows of the running connection.
struct Context {
  UdpSocketId client = 0;  // A's record id: the connection id of packets to A
  UdpSocketId server = 0;  // B's record id: the connection id of packets to B
  std::int32_t port_a = 0, port_b = 0;
  std::vector<std::uint8_t> captured_request, captured_reply, captured_confirmation;
};

using Counter = std::uint64_t UdpDropCounters::*;

struct HostileCase {
  const char* name;
  bool to_a;        // else to B
  Counter counter;  // nullptr: dropped without a count (the same handshake request again)
  // Called after the handshake, so that the datagrams can carry the live record ids, the real
  // ports and the captured packets.
  std::function<std::vector<Hostile>(const Context&)> make;
};

// A data packet that is well formed for the given record and receiver, so that a case can make
// exactly one thing wrong with it.
std::vector<std::uint8_t> DataTo(UdpSocketId record, const UdpPeerId& receiver, std::uint32_t data_sequence) {
  UdpHeader h;
  h.connection_id = record;
  h.sequence = 0x7000;
  h.type = kUdpData;
  h.id = MakeIdBlock(receiver);
  const std::vector<std::uint8_t> payload(100, 0xEE);
  return EncodeData(h, data_sequence, payload);
}

std::vector<std::uint8_t> ControlTo(UdpSocketId record, const UdpPeerId& receiver, std::uint32_t type,
                                    const UdpBody& body) {
  UdpHeader h;
  h.connection_id = record;
  h.sequence = 0x7000;
  h.type = type;
  h.id = MakeIdBlock(receiver);
  const auto packet = EncodeControl(h, body);
  return {packet.begin(), packet.end()};
}

// Encodes a genuine reply with one entry, then brings it to `size` bytes and overwrites the
// big-endian count at offset 44 with `n`. With n = 1 and 64 bytes the reply is consistent: 48
// bytes up to and including the count, then one entry of 16 (address 4, port 4, peer id 8).
std::vector<std::uint8_t> BatchReplyWithCount(std::uint32_t n, std::size_t size) {
  UdpBatchReply reply;
  reply.own = MakeIdBlock(kIdA);
  reply.batch_number = 1;
  reply.entries.push_back({kPublicB, static_cast<std::uint32_t>(kSimUdpPort), kIdB});
  std::vector<std::uint8_t> d = EncodeBatchReply(reply);
  d.resize(size, 0);
  StoreBe32(d.data() + 44, n);
  return d;
}

std::vector<HostileCase> HostileCases() {
  const Counter malformed = &UdpDropCounters::malformed;
  const Counter wrong_sender = &UdpDropCounters::wrong_sender;
  const Counter no_record = &UdpDropCounters::no_record;
  const Counter bad_ack = &UdpDropCounters::bad_ack;
  return {
      {"short datagrams", false, malformed,
       [](const Context& c) {
         std::vector<Hostile> out;
         // Lengths next to 8, 32, 48 and 64, none of which is itself in the list. They come from
         // A's true address, so it is the length that condemns them.
         for (std::size_t n : {1, 7, 9, 31, 33, 47, 63})
           out.push_back({std::vector<std::uint8_t>(n, 1), kPublicA, c.port_a});
         return out;
       }},
      {"flood of tiny datagrams", false, malformed,
       [](const Context&) {
         std::vector<Hostile> out;
         for (int i = 0; i < 100; ++i) out.push_back({{static_cast<std::uint8_t>(i)}, kStranger, 1000 + i});
         return out;
       }},
      {"corrupted checksum", false, malformed,
       [](const Context& c) {
         std::vector<std::uint8_t> d = DataTo(c.server, kIdB, 1);
         d[5] ^= 0x40;
         return std::vector<Hostile>{{d, kPublicA, c.port_a}};
       }},
      {"wrong record id", false, no_record,
       [](const Context& c) {
         // A far-off id and the direct neighbour of the real one. Sender and id block are right,
         // so the lookup of the record is what fails.
         return std::vector<Hostile>{{DataTo(c.server ^ 0x5A5A0000u, kIdB, 1), kPublicA, c.port_a},
                                     {ControlTo(c.server + 1, kIdB, kUdpAck, EncodeAck({})), kPublicA, c.port_a}};
       }},
      {"wrong id block", false, malformed,
       [](const Context& c) {
         // A's id block in a packet for B. Record id and sender are right, yet it counts as
         // malformed and not as a missing record.
         return std::vector<Hostile>{{DataTo(c.server, kIdA, 1), kPublicA, c.port_a}};
       }},
      {"wrong peer address", false, no_record,
       [](const Context& c) {
         // The record id is right in all four, but the source differs from A's in the port or in
         // the address. A record id alone must not open a record, whether for data, keep-alive or
         // acknowledgement.
         return std::vector<Hostile>{
             {DataTo(c.server, kIdB, 1), kPublicA, c.port_a + 1},
             {DataTo(c.server, kIdB, 1), kStranger, c.port_a},
             {ControlTo(c.server, kIdB, kUdpKeepAlive, EncodeWord(kService)), kStranger, c.port_a},
             {ControlTo(c.server, kIdB, kUdpAck, EncodeAck({})), kStranger, c.port_a}};
       }},
      {"close with a stale nonce", false, no_record,
       [](const Context& c) {
         // Service, A's record id and sender are right and just the nonce is wrong. Were it taken,
         // B would close its record and the state check after the stream would fail.
         const UdpBody body = EncodeClose({kService, c.client, 0x5A5A5A5A});
         return std::vector<Hostile>{{ControlTo(c.server, kIdB, kUdpClose, body), kPublicA, c.port_a}};
       }},
      {"replayed handshake reply", true, no_record,
       [](const Context& c) {
         // Byte for byte the reply sent during the handshake, from B's real address. A is
         // established by now and has no handshake left that it could answer.
         return std::vector<Hostile>{{c.captured_reply, kPublicB, c.port_b}};
       }},
      {"replayed confirmation", false, no_record,
       [](const Context& c) {
         return std::vector<Hostile>{{c.captured_confirmation, kPublicA, c.port_a}};
       }},
      {"replayed handshake request", false, nullptr,
       [](const Context& c) {
         return std::vector<Hostile>{{c.captured_request, kPublicA, c.port_a}};
       }},
      {"acknowledgement past what was sent", true, bad_ack,
       [](const Context& c) {
         UdpAckFields ack;
         // This is 2^30, while the whole stream is 2^22 bytes, so A cannot have sent that many
         // packets. Taking it would free packets that B never received.
         ack.next_expected = 0x40000000;
         return std::vector<Hostile>{{ControlTo(c.client, kIdA, kUdpAck, EncodeAck(ack)), kPublicB, c.port_b}};
       }},
      {"batch reply counts that overflow", true, malformed,
       [](const Context&) {
         std::vector<Hostile> out;
         // At 16 bytes an entry these sizes wrap in 32 bits: 0x10000001 * 16 gives 16 and so seems
         // to match the 64-byte reply exactly, as does 0x80000001; 0x10000000 gives 0 and
         // 0xFFFFFFFF gives 0xFFFFFFF0. The last value, 2, does not wrap but needs 48 + 32 = 80
         // bytes. The sender is the rendezvous server's true address, so the count alone is at
         // fault.
         for (std::uint32_t n : {0x10000001u, 0x10000000u, 0xFFFFFFFFu, 0x80000001u, 2u}) {
           out.push_back({BatchReplyWithCount(n, 64), kIpRendezvous, kSimRendezvousPort});
         }
         return out;
       }},
      {"batch reply for a batch never sent", true, no_record,
       [](const Context&) {
         // Count 1 makes the reply well formed, so its length is no reason to refuse it; the batch
         // number at offset 28 is then changed from 1 to 0x7777, which A never sent.
         std::vector<std::uint8_t> d = BatchReplyWithCount(1, 64);
         StoreBe32(d.data() + 28, 0x7777);
         return std::vector<Hostile>{{d, kIpRendezvous, kSimRendezvousPort}};
       }},
      {"spoofed rendezvous senders", true, wrong_sender,
       [](const Context&) {
         std::vector<Hostile> out;
         const auto report = EncodeAddressReport({kStranger, 1234});
         const auto notice = EncodeRelayNotice({MakeIdBlock(kIdB), kStranger, 1234});
         std::vector<std::uint8_t> reply = BatchReplyWithCount(1, 64);
         // Right address with wrong port, then wrong address with right port. With three messages
         // each that makes six datagrams per round, and both parts of the sender must be checked
         // to refuse them all.
         for (const auto& [ip, port] :
              {std::pair{kIpRendezvous, kSimRendezvousPort + 1}, std::pair{kStranger, kSimRendezvousPort}}) {
           out.push_back({{report.begin(), report.end()}, ip, port});
           out.push_back({{notice.begin(), notice.end()}, ip, port});
           out.push_back({reply, ip, port});
         }
         return out;
       }},
      {"punch for another engine", true, malformed,
       [](const Context&) {
         // Both go to A. The first names B as its receiver as well as its sender; the second is
         // meant for A but breaks the zero prefix.
         auto punch = EncodePunch({MakeIdBlock(kIdB), kSimUdpPort, MakeIdBlock(kIdB)});
         auto dirty = EncodePunch({MakeIdBlock(kIdA), kSimUdpPort, MakeIdBlock(kIdB)});
         dirty[3] = 1;  // bytes 0..19 must be zero
         return std::vector<Hostile>{{{punch.begin(), punch.end()}, kStranger, 999},
                                     {{dirty.begin(), dirty.end()}, kStranger, 999}};
       }},
  };
}

class UdpHostileDatagramTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(UdpHostileDatagramTest, IsDroppedAndCountedWhileTheStreamGoesOn) {
  const HostileCase& c = GetParam();
  TwoEngines e(false);
  // Report a public address to both, so that they count as behind NAT and relay notices from the
  // real rendezvous server would be taken: the spoofed ones must fail on their sender alone.
  e.rendezvous.switches.reported = tools::rendezvous::Endpoint{MakeIPv4(203, 0, 113, 99), 0};
  Context context;
  // Copies the handshake as it crosses the simulated network, for the replay cases. Size and
  // leading length word are tested before the type at offset 16 is read, and a repeated packet
  // does not replace the first of its kind.
  e.net.tap = [&](std::span<const std::uint8_t> d, std::uint32_t, std::int32_t) {
    if (d.size() != kUdpControlBytes || LoadBe32(d.data()) != kUdpControlBytes) return;
    std::vector<std::uint8_t>* slot = nullptr;
    switch (LoadBe32(d.data() + 16)) {
      case kUdpHandshakeRequest:
        slot = &context.captured_request;
        break;
      case kUdpHandshakeReply:
        slot = &context.captured_reply;
        break;
      case kUdpConfirmation:
        slot = &context.captured_confirmation;
        break;
    }
    if (slot != nullptr && slot->empty()) slot->assign(d.begin(), d.end());
  };
  ASSERT_TRUE(e.Establish());
  e.net.tap = nullptr;
  ASSERT_FALSE(context.captured_request.empty());
  ASSERT_FALSE(context.captured_reply.empty());
  ASSERT_FALSE(context.captured_confirmation.empty());
  context.client = e.client;
  context.server = e.server;
  context.port_a = e.port_a.LocalPort();
  context.port_b = e.port_b.LocalPort();
  // Kept to show later that the forged address report, which names kStranger, did not change it.
  const std::uint32_t public_ip = e.a.PublicIp();

  // Taken after the handshake, so that drops from setting up do not count against the case.
  const UdpDropCounters before_a = e.a.Drops(), before_b = e.b.Drops();
  const std::vector<Hostile> hostile = c.make(context);
  ASSERT_FALSE(hostile.empty());
  std::uint64_t injected = 0;
  const std::vector<std::uint8_t> data = StreamData(4 * kMiB);
  // A clean 4 MiB stream takes about 6 simulated seconds; allow three times that.
  const std::vector<std::uint8_t> got = e.Stream(data, 18'000 / 5, [&](std::uint64_t step) {
    // Injects at step 0 and then every 100 ms (20 steps of 5 ms). In about 6 s, or 1200 steps,
    // that is some 60 rounds; the flood case thus sends around 6000 datagrams.
    if (step % 20 != 0) return;
    SimPort& to = c.to_a ? e.port_a : e.port_b;
    // Put straight into the inbox, past the simulated network. What is injected therefore arrives,
    // and the counters can be compared exactly.
    for (const Hostile& h : hostile) to.inbox.push_back(SimDatagram{h.bytes, h.ip, h.port});
    injected += hostile.size();
  });
  ASSERT_EQ(got.size(), data.size()) << "simulated ms " << e.clock.ElapsedMs();
  EXPECT_TRUE(got == data);
  // Let the last injected datagrams be read.
  ASSERT_TRUE(e.RunUntil([&] { return e.port_a.inbox.empty() && e.port_b.inbox.empty(); }, 10'000));
  EXPECT_EQ(e.a.StateOf(e.client), UdpState::kEstablished);
  EXPECT_EQ(e.b.StateOf(e.server), UdpState::kEstablished);
  EXPECT_TRUE(e.a.Registered());
  EXPECT_EQ(e.a.PublicIp(), public_ip);
  EXPECT_GT(injected, 0u);

  const UdpDropCounters after = c.to_a ? e.a.Drops() : e.b.Drops();
  const UdpDropCounters before = c.to_a ? before_a : before_b;
  for (const Counter counter : {&UdpDropCounters::malformed, &UdpDropCounters::wrong_sender,
                                &UdpDropCounters::no_record, &UdpDropCounters::bad_ack}) {
    // The named counter must grow by exactly the number injected and the other three not at all,
    // so a drop for the wrong reason fails too. With a null counter all four are expected to stay
    // put.
    const std::uint64_t expected = counter == c.counter ? injected : 0;
    EXPECT_EQ(after.*counter - before.*counter, expected)
        << "counter "
        << (counter == &UdpDropCounters::malformed      ? "malformed"
            : counter == &UdpDropCounters::wrong_sender ? "wrong_sender"
            : counter == &UdpDropCounters::no_record    ? "no_record"
                                                        : "bad_ack");
  }
  const UdpDropCounters other_after = c.to_a ? e.b.Drops() : e.a.Drops();
  const UdpDropCounters other_before = c.to_a ? before_b : before_a;
  // Nothing the victim answered upset the other side.
  EXPECT_EQ(other_after.malformed + other_after.no_record + other_after.bad_ack,
            other_before.malformed + other_before.no_record + other_before.bad_ack);
}

INSTANTIATE_TEST_SUITE_P(Cases, UdpHostileDatagramTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           std::string name;
                           // GoogleTest accepts just letters, digits and underscores in a
                           // parameter name: "wrong record id" becomes wrong_record_id. The cast
                           // is needed because std::isalnum is undefined for negative char values.
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

}  // namespace
}  // namespace engine::base
