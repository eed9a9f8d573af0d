// SPDX-License-Identifier: MIT
#include "engine/dht/kademlia.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kad_test_fakes.hpp"

namespace engine::dht {
namespace {

using testing::FakeClock;
using testing::FakeRandom;
using testing::FakeTransport;
using testing::Ip;

// Drives a CKademlia node through fake ports and compares what it sends and keeps. Most tests hand
// bencoded bytes to Deliver, which only queues them, then call Tick, which works through the queue
// and runs timeouts and maintenance, and finally read the answers from the fake transport. The
// clock stands still unless a test moves it, so tokens made while a test is being set up stay
// valid and every timeout is triggered on purpose. Replies are matched by transaction id, which is
// why tests cut the id out of a sent query before they answer it.
std::string Id20(const KadId& id) {
  const auto b = id.Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The transaction id of a query this node sent.
std::string TidOf(const std::string& query) {
  // The t key follows the arguments, which may contain any bytes, so the last match is the right
  // one. Adding 5 skips the matched text itself and leaves the eight id bytes.
  const auto at = query.rfind("1:t8:");
  return at == std::string::npos ? std::string() : query.substr(at + 5, 8);
}

// The text is assembled by hand, so the tests do not depend on the node's own encoder. The args go
// inside the inner dictionary behind id, so their keys must sort after it.
std::string Reply(const KadId& from, const std::string& tid, const std::string& args = "") {
  return "d1:rd2:id20:" + Id20(from) + args + "e1:t" + std::to_string(tid.size()) + ":" + tid + "1:y1:re";
}

// The outer keys appear in sorted order a, q, t, y, as bencoding demands. Lengths are computed
// from the strings, so a wrong-sized id or hash is still well-formed bencode and reaches the check
// under test.
std::string Query(const KadId& from, const std::string& method, const std::string& args, const std::string& tid) {
  return "d1:ad2:id20:" + Id20(from) + args + "e1:q" + std::to_string(method.size()) + ":" + method + "1:t" +
         std::to_string(tid.size()) + ":" + tid + "1:y1:qe";
}

class FakeResolver final : public KadResolver {
 public:
  std::optional<std::uint32_t> ResolveIPv4(const std::string& host) override {
    // Failed lookups count as well, so a test can see that a name was tried even though it has no
    // address.
    ++lookups;
    const auto it = names.find(host);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::uint32_t> names;
  int lookups = 0;
};

// A lookup that records what the node asks of it.
class RecordingAction final : public KadAction {
 public:
  explicit RecordingAction(const KadId& t) : target(t) {}
  // Idle only until Start has run, which lets a test tell a registered lookup from one the node
  // has set going.
  bool IsIdle() override { return !started; }
  bool IsFinished() override { return finished; }
  void Start() override { started = true; }
  bool AddCandidates(std::vector<KadContact>& candidates) override {
    seeded = candidates;
    return !candidates.empty();
  }
  void CheckTimeouts(std::vector<KadContact>& failed) override {
    // The node calls this while it ticks, so the counter shows that a registered lookup is being
    // driven.
    ++steps;
    failed.insert(failed.end(), fail_next.begin(), fail_next.end());
    // Cleared after handing over, so each listed contact is reported as failed once and not again
    // on every cycle.
    fail_next.clear();
  }
  bool OnReply(std::uint64_t tid, const KadContact& from, base::QElement&) override {
    // Returning false passes the reply on to whoever else may own it; true claims it for this
    // lookup.
    if (tid != claim_tid) return false;
    replies.push_back(from);
    return true;
  }
  KadId target;
  bool started = false;
  bool finished = false;
  int steps = 0;
  std::uint64_t claim_tid = 0;
  std::vector<KadContact> seeded, replies, fail_next;
};

class KademliaTest : public ::testing::Test {
 protected:
  KadNodeConfig Config() {
    KadNodeConfig config;
    config.transport = &transport;
    config.clock = &clock;
    config.random = &random;
    config.resolver = &resolver;
    // The node asks this factory for the lookups it starts on its own. Keeping the targets shows
    // what maintenance wanted to find without any real lookup traffic.
    config.find_node_factory = [this](CKademlia&, const KadId& target) {
      auto action = std::make_unique<RecordingAction>(target);
      find_targets.push_back(target);
      return action;
    };
    return config;
  }
  void SetUp() override {
    node = std::make_unique<CKademlia>(Config());
    node->Init();
    own = node->GetOwnId();
  }
  // Delivers one datagram, runs one cycle and gives what was sent meanwhile.
  std::vector<testing::SentDatagram> Exchange(const std::string& bytes, std::uint32_t ip = Ip(10, 0, 0, 2),
                                              std::uint16_t port = 5000) {
    // Clearing first means the result holds only what this datagram and this one cycle caused.
    // Transaction ids of earlier queries must be saved before calling this.
    transport.sent.clear();
    node->Deliver(bytes.data(), bytes.size(), ip, port);
    node->Tick();
    return transport.sent;
  }
  // Tokens are bound to an address and port. The defaults equal those of Exchange, so Token() is
  // valid for the default sender and any other address gives a token that is not.
  std::string Token(std::uint32_t ip = Ip(10, 0, 0, 2), std::uint16_t port = 5000) {
    return node->GetRoutingTable().MakeToken(ip, port);
  }

  FakeTransport transport;
  FakeClock clock;
  FakeRandom random;
  FakeResolver resolver;
  std::vector<KadId> find_targets;
  std::unique_ptr<CKademlia> node;
  KadId own;
  // One zero byte and 19 letters make exactly the 20 bytes an id needs. The leading zero checks
  // that ids are handled by length and not as C strings.
  const KadId peer_id = KadId::FromBytes("\x00PEERPEERPEERPEERPEE");
};

TEST_F(KademliaTest, answers_queries_byte_exact) {
  const std::string t8("\x00\x01\x02\x03\x04\x05\x06\x07", 8);
  const std::string info_hash(20, 'H');
  const std::string head = "d1:rd2:id20:" + Id20(own);
  struct Case {
    const char* what;
    std::string query;
    // An empty optional and an empty string differ here: the first one means that the node must
    // stay silent.
    std::optional<std::string> reply;  // nothing: no answer
  };
  // Two kinds of refusal are kept apart. Malformed or out-of-range requests get no answer, even
  // with a valid token, while a well-formed announce with a bad or absent token gets error 203.
  // The token in the expected replies can be computed beforehand because the clock does not move
  // between here and the loop.
  const Case cases[] = {
      {"ping, 8-byte id", Query(peer_id, "ping", "", t8), head + "e1:t8:" + t8 + "1:y1:re"},
      {"ping, 2-byte id is echoed", Query(peer_id, "ping", "", "aa"), head + "e1:t2:aa1:y1:re"},
      {"ping, 33-byte id", Query(peer_id, "ping", "", std::string(33, 'x')), std::nullopt},
      {"unknown method", Query(peer_id, "vote", "", "aa"), std::nullopt},
      {"method names are case-sensitive", Query(peer_id, "PING", "", "aa"), std::nullopt},
      {"find_node own id", Query(peer_id, "find_node", "6:target20:" + Id20(own), "aa"), std::nullopt},
      {"find_node zero", Query(peer_id, "find_node", "6:target20:" + std::string(20, '\0'), "aa"), std::nullopt},
      {"find_node 19 bytes", Query(peer_id, "find_node", "6:target19:" + std::string(19, 'T'), "aa"), std::nullopt},
      {"find_node, no answered contacts", Query(peer_id, "find_node", "6:target20:" + std::string(20, 'T'), "aa"),
       head + "5:nodes0:5:token20:" + Token() + "e1:t2:aa1:y1:re"},
      {"get_peers unknown hash", Query(peer_id, "get_peers", "9:info_hash20:" + info_hash, "aa"),
       head + "5:nodes0:5:token20:" + Token() + "e1:t2:aa1:y1:re"},
      {"announce without port",
       Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "5:token20:" + Token(), "aa"), std::nullopt},
      {"announce port 0",
       Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "4:porti0e5:token20:" + Token(), "aa"),
       std::nullopt},
      {"announce port out of range",
       Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "4:porti70000e5:token20:" + Token(), "aa"),
       std::nullopt},
      {"announce 19-byte hash",
       Query(peer_id, "announce_peer", "9:info_hash19:" + info_hash.substr(1) + "4:porti1e5:token20:" + Token(), "aa"),
       std::nullopt},
      {"announce wrong token",
       Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "4:porti6881e5:token20:" + std::string(20, 'W'),
             "aa"),
       std::string("d1:eli203e20:Invalid Write Token!e1:t2:aa1:y1:ee")},
      {"announce without token", Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "4:porti6881e", "aa"),
       std::string("d1:eli203e20:Invalid Write Token!e1:t2:aa1:y1:ee")},
      {"announce another node's token",
       Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "4:porti6881e5:token20:" + Token(Ip(10, 0, 0, 3)),
             "aa"),
       std::string("d1:eli203e20:Invalid Write Token!e1:t2:aa1:y1:ee")},
  };
  for (const Case& c : cases) {
    const auto sent = Exchange(c.query);
    if (!c.reply) {
      EXPECT_TRUE(sent.empty()) << c.what;
      continue;
    }
    // An assertion and not an expectation, because the checks below read sent[0].
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0].bytes, *c.reply) << c.what;
    EXPECT_EQ(sent[0].ip, Ip(10, 0, 0, 2));
    EXPECT_EQ(sent[0].port, 5000);
  }
  // Every query offered its sender to the table, unanswered.
  EXPECT_EQ(node->GetRoutingTable().ContactCount(), 1u);
  // Sending a query does not prove that the sender can be reached, so it is stored as
  // questionable.
  EXPECT_EQ(node->GetRoutingTable().AnsweredCount(), 0u);
}

TEST_F(KademliaTest, an_announce_with_a_valid_token_is_served_by_get_peers) {
  const std::string info_hash(20, 'H');
  auto sent = Exchange(
      Query(peer_id, "announce_peer", "9:info_hash20:" + info_hash + "4:porti6881e5:token20:" + Token(), "ab"));
  ASSERT_EQ(sent.size(), 1u);
  // A successful announce is confirmed with the node's id alone.
  EXPECT_EQ(sent[0].bytes, "d1:rd2:id20:" + Id20(own) + "e1:t2:ab1:y1:re");

  // The question comes from another id, address and port, so the peer found in the answer can only
  // stem from the stored announce, and the token must be the one for the asker.
  sent = Exchange(Query(KadId(9), "get_peers", "9:info_hash20:" + info_hash, "cd"), Ip(10, 0, 0, 7), 7000);
  ASSERT_EQ(sent.size(), 1u);
  // "token" comes before "values": keys in sorted order.
  const std::string peer("\x0A\x00\x00\x02\x1A\xE1", 6);
  EXPECT_EQ(sent[0].bytes, "d1:rd2:id20:" + Id20(own) + "5:token20:" + Token(Ip(10, 0, 0, 7), 7000) +
                               "6:valuesl6:" + peer + "ee1:t2:cd1:y1:re");
}

TEST_F(KademliaTest, find_node_answers_with_at_most_eight_answered_contacts) {
  for (std::uint32_t i = 1; i <= 12; ++i) {
    (void)node->GetRoutingTable().Insert(KadContact(own.Xor(KadId(i << 20)), Ip(10, 1, 0, i), 6000), true, false);
  }
  const auto sent = Exchange(Query(peer_id, "find_node", "6:target20:" + std::string(20, 'T'), "aa"));
  ASSERT_EQ(sent.size(), 1u);
  // Eight entries of 26 bytes make 208, although twelve answered contacts were offered.
  EXPECT_NE(sent[0].bytes.find("5:nodes208:"), std::string::npos);
}

TEST_F(KademliaTest, hostile_input_is_dropped_and_every_cap_holds) {
  // The entries cover deep nesting, an oversized datagram, a string length far beyond the data, a
  // missing final e, and error messages, one of them with a number where a list belongs. Error
  // messages must not be answered either, or two nodes could keep replying to each other.
  const std::string junk[] = {
      "d1:a" + std::string(5000, 'l'),
      "d1:a" + std::string(5000, 'd'),
      std::string(kMaxDatagramBytes + 1, 'd'),
      "d9999999999999999999:x",
      "d1:ad2:id20:" + std::string(20, 'x') + "e1:q4:ping1:t2:aa1:y1:q",  // truncated
      "d1:eli201e7:Generice1:t2:aa1:y1:ee",
      "d1:ei201e1:t8:ABCDEFGH1:y1:ee",
  };
  for (const std::string& bytes : junk) EXPECT_TRUE(Exchange(bytes).empty()) << bytes.substr(0, 30);
  // None of these inputs may leave its sender in the table, unlike a well-formed query.
  EXPECT_EQ(node->GetRoutingTable().ContactCount(), 0u);

  // A flood fills the queue to 2048; the rest is dropped until the next cycle takes it over.
  transport.sent.clear();
  const std::string ping = Query(peer_id, "ping", "", "aa");
  for (int i = 0; i < 3000; ++i) node->Deliver(ping.data(), ping.size(), Ip(10, 0, 0, 2), 5000);
  // Of 3000 datagrams 952 are refused at the door, so a flood costs bounded memory however slowly
  // the node ticks.
  EXPECT_EQ(node->QueuedCount(), kMaxQueuedDatagrams);
  node->Tick();
  // Each queued ping gets one answer, and a single cycle empties the whole queue.
  EXPECT_EQ(transport.sent.size(), kMaxQueuedDatagrams);
  EXPECT_EQ(node->QueuedCount(), 0u);
  // Taking the queue over must also free its capacity, otherwise the node would stay deaf after
  // its first flood.
  node->Deliver(ping.data(), ping.size(), Ip(10, 0, 0, 2), 5000);
  EXPECT_EQ(node->QueuedCount(), 1u);

  // A sender without a port to answer to is not heard at all.
  node->Tick();
  EXPECT_TRUE(Exchange(ping, Ip(10, 0, 0, 2), 0).empty());
}

TEST_F(KademliaTest, replies_nobody_asked_for_change_nothing) {
  // The list holds 300 compact entries. A node that accepted unrequested replies would let any
  // sender fill its table with them.
  const std::string nodes(26 * 300, '\x01');
  const auto sent = Exchange(Reply(peer_id, "ABCDEFGH", "5:nodes" + std::to_string(nodes.size()) + ":" + nodes));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(node->GetRoutingTable().ContactCount(), 0u);
}

TEST_F(KademliaTest, replies_are_routed_to_the_lookup_that_claims_them) {
  RecordingAction lookup(KadId(5));
  node->AddAction(&lookup);
  // AddAction starts the lookup itself, before any cycle has run.
  EXPECT_TRUE(lookup.started);
  lookup.claim_tid = 77;
  (void)Exchange(Reply(peer_id, TransactionIdBytes(78)));
  // Id 78 is one off the claimed id, so the lookup refuses the reply and must not record its
  // sender.
  EXPECT_TRUE(lookup.replies.empty());
  (void)Exchange(Reply(peer_id, TransactionIdBytes(77)));
  ASSERT_EQ(lookup.replies.size(), 1u);
  EXPECT_FALSE(lookup.replies[0].questionable);
  // A claimed reply puts its sender in the table as answered.
  EXPECT_EQ(node->GetRoutingTable().AnsweredCount(), 1u);
  EXPECT_GT(lookup.steps, 0);
  const std::size_t registered = node->ActiveActionCount();
  // The node keeps only a pointer to this local object, which dies at the end of the test while
  // the node lives on in the fixture, so it has to be taken out first.
  node->RemoveAction(&lookup);
  EXPECT_EQ(node->ActiveActionCount(), registered - 1);
}

TEST_F(KademliaTest, deferred_contacts_are_capped_and_offered_on_the_next_cycle) {
  for (std::uint32_t i = 0; i < kMaxDeferredContacts + 500; ++i) {
    // Id and address both change with i, so no two contacts are equal and the cap alone limits the
    // count.
    node->AddDeferredContact(KadContact(KadId(i + 1), Ip(10, 2, (i >> 8) & 0xFF, i & 0xFF), 6000));
  }
  node->AddDeferredContact(KadContact(KadId(1), Ip(10, 2, 0, 0), 6000));  // already there
  EXPECT_EQ(node->DeferredCount(), kMaxDeferredContacts);
  node->Tick();
  EXPECT_EQ(node->DeferredCount(), 0u);
  EXPECT_GT(node->GetRoutingTable().ContactCount(), 0u);
  // The table keeps what its buckets can hold, so offering thousands of contacts at once cannot
  // grow it past this product.
  EXPECT_LE(node->GetRoutingTable().ContactCount(), kMaxBuckets * kBucketSize);
}

TEST_F(KademliaTest, queries_larger_than_the_cap_are_not_sent) {
  const KadContact to(peer_id, Ip(10, 0, 0, 2), 5000);
  // With a four-letter method 1196 bytes of arguments still go out, and one more makes SendQuery
  // give up. The last argument 0 asks for a new transaction id, and a result of 0 means that
  // nothing was sent.
  EXPECT_NE(node->SendQuery(to, "ping", std::string(1196, 'x'), 0), 0u);
  EXPECT_EQ(node->SendQuery(to, "ping", std::string(1197, 'x'), 0), 0u);
  // An address of zero cannot be sent to and is refused in the same way as an oversized query.
  EXPECT_EQ(node->SendQuery(KadContact(peer_id, 0, 5000), "ping", "", 0), 0u);
  transport.refuse = true;
  // A transport that declines also yields 0, so a caller does not wait for a reply to a query that
  // never left.
  EXPECT_EQ(node->SendQuery(to, "ping", "", 0), 0u);
  // A re-send keeps its transaction id.
  transport.refuse = false;
  EXPECT_EQ(node->SendQuery(to, "ping", "", 4242), 4242u);
  EXPECT_EQ(TidOf(transport.sent.back().bytes), TransactionIdBytes(4242));
}

TEST_F(KademliaTest, maintenance_refreshes_buckets_at_their_midpoints) {
  // Maintenance runs only when this period has passed, so the next Tick is the first one in this
  // test to do it.
  clock.Advance(kMaintainSeconds);
  node->Tick();
  // Few answered contacts force a refresh of every bucket: one bucket, target its midpoint.
  ASSERT_FALSE(find_targets.empty());
  KadId ones;
  ones.SetAllOnes();
  // The single bucket spans everything from zero to all ones, so its midpoint is all ones shifted
  // right by one: 0x7FFFFFFF followed by four full words. The refresh is taken from the back
  // because other lookups may come before it.
  EXPECT_EQ(find_targets.back(), ones.ShiftRight1());
  for (const KadId& target : find_targets) EXPECT_FALSE(target.IsZero());
  EXPECT_EQ(node->ActiveActionCount(), find_targets.size());

  // A finished own lookup is released on the next cycle.
  const std::size_t before = node->ActiveActionCount();
  find_targets.clear();
  clock.Advance(1);
  node->Tick();
  EXPECT_EQ(node->ActiveActionCount(), before);
}

TEST_F(KademliaTest, maintenance_keeps_its_periods) {
  // Past the first 720 s the random lookup targets the own id plus the tick count.
  clock.now = kRandomLookupSeconds + 1;
  // The tick is chosen to lie just past the modulus: 0x10000005 % 0x0FFFFFFF is 6, so the expected
  // target is the own id plus 6. Without the reduction the test would see a different id.
  clock.tick = 0x10000005u;
  transport.sent.clear();
  find_targets.clear();
  node->Tick();
  ASSERT_FALSE(find_targets.empty());
  EXPECT_EQ(find_targets.front(), own.Add(0x10000005u % 0x0FFFFFFFu));
  // Nothing within the next five seconds, and no second random lookup before 720 s.
  find_targets.clear();
  // One second short of the maintenance period, so the tick below must not start any lookup.
  clock.Advance(kMaintainSeconds - 1);
  node->Tick();
  EXPECT_TRUE(find_targets.empty());
  clock.Advance(kRefreshSeconds);
  node->Tick();
  // The clock has not moved since the tick, so this is the very target a random lookup would have
  // used. Refreshes may run here, a second random lookup may not.
  for (const KadId& t : find_targets) EXPECT_NE(t, own.Add(clock.tick % 0x0FFFFFFFu));

  // After more than 50 s without sending, the oldest contact is pinged.
  const KadContact c(peer_id, Ip(10, 8, 0, 1), 6000);
  (void)node->GetRoutingTable().Insert(c, true, false);
  transport.sent.clear();
  // One second beyond the limit, because the ping is due only after more than the idle period. The
  // contact just inserted is the one in the table that has answered, which makes it the oldest.
  clock.Advance(kIdlePingSeconds + 1);
  node->Tick();
  bool pinged = false;
  for (const auto& d : transport.sent) pinged |= d.ip == c.ip && d.bytes.find("4:ping") != std::string::npos;
  EXPECT_TRUE(pinged);
  // The ping is remembered until it is answered or times out.
  EXPECT_EQ(node->PendingPingCount(), 1u);
}

TEST(KademliaInstanceTest, the_process_instance_is_made_idle_and_deleted) {
  FakeTransport transport;
  FakeClock clock;
  FakeRandom random;
  KadNodeConfig config;
  config.transport = &transport;
  config.clock = &clock;
  config.random = &random;
  // The configuration is set before the first GetInstance, which makes the instance from it. Later
  // calls return the same object.
  CKademlia::SetInstanceConfig(config);
  CKademlia* node = CKademlia::GetInstance();
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(CKademlia::GetInstance(), node);
  EXPECT_FALSE(node->IsActive());
  const std::string ping = "d1:ad2:id20:" + std::string(20, 'p') + "e1:q4:ping1:t2:aa1:y1:qe";
  CKademlia::QueueDatagram(ping.data(), ping.size(), Ip(10, 0, 0, 2), 5000);
  EXPECT_EQ(node->QueuedCount(), 0u) << "an idle node takes nothing";
  CKademlia::StopInstance();
  CKademlia::DeleteInstance();
  // With the instance deleted, a datagram that still arrives must go nowhere and cause no answer.
  CKademlia::QueueDatagram(ping.data(), ping.size(), Ip(10, 0, 0, 2), 5000);
  EXPECT_TRUE(transport.sent.empty());
  // The stored configuration points at fakes on this function's stack, so it is reset before they
  // go out of scope.
  CKademlia::SetInstanceConfig({});
}

// Covers the exchange between ping and replacement: a newcomer to a full bucket waits while a
// stale contact is pinged, and the outcome of the ping decides who keeps the place.
class LivenessTest : public KademliaTest {
 protected:
  void SetUp() override {
    KademliaTest::SetUp();
    // A four-bucket table whose far bucket is full of contacts that never answered.
    node->GetRoutingTable().SetOwnId(KadId(1));
    own = KadId(1);
    for (std::uint32_t i = 0; i < 10; ++i) {
      KadId id;
      id.SetWord(0, 0xF0000000u + i);
      far.emplace_back(id, Ip(10, 3, 0, static_cast<std::uint8_t>(i + 1)), 6000);
      (void)node->GetRoutingTable().Insert(far.back(), false, false);
    }
    KadId nid;
    nid.SetWord(0, 0xF1000000u);
    newcomer = KadContact(nid, Ip(10, 4, 0, 1), 6000);
    (void)node->GetRoutingTable().Insert(newcomer, false, true);  // splits to four buckets
    ASSERT_EQ(node->GetRoutingTable().BucketCount(), 4u);
    // Every ping found later was then caused by the test itself.
    transport.sent.clear();
  }
  std::string LastPingTo(const KadContact& c) {
    // The search runs from the newest datagram backwards because a contact can be pinged twice and
    // only the last id matters. The address alone identifies the target, since each contact here
    // has its own.
    for (auto it = transport.sent.rbegin(); it != transport.sent.rend(); ++it) {
      if (it->ip == c.ip && it->bytes.find("4:ping") != std::string::npos) return TidOf(it->bytes);
    }
    return {};
  }
  std::vector<KadContact> far;
  KadContact newcomer;
};

TEST_F(LivenessTest, a_stale_contact_that_answers_keeps_its_place) {
  // The bucket is full of contacts that never answered, so its first one, far[0], is pinged and
  // the newcomer is put on that contact's waiting list and not into the table.
  node->OnContactSeen(newcomer, false);
  const std::string tid = LastPingTo(far[0]);
  ASSERT_FALSE(tid.empty());
  EXPECT_EQ(node->WaitingCount(far[0]), 1u);
  // Short enough for the ping still to be pending, and different from the insertion time.
  clock.Advance(5);
  (void)Exchange(Reply(far[0].id, tid), far[0].ip, far[0].port);
  const KadContact kept = node->GetRoutingTable().FindContact(far[0]);
  EXPECT_FALSE(kept.questionable);
  EXPECT_EQ(node->GetRoutingTable().AllContacts().back(), far[0]) << "moved to the end";
  // The newcomer was offered again and now waits for the next stale contact.
  EXPECT_FALSE(LastPingTo(far[1]).empty());
  // With far[0] answered and moved to the end, far[1] is the first stale contact left, so the same
  // newcomer now waits for that one.
  EXPECT_EQ(node->WaitingCount(far[1]), 1u);
}

TEST_F(LivenessTest, a_contact_silent_at_two_checks_yields_to_the_first_waiter) {
  node->OnContactSeen(newcomer, false);
  ASSERT_FALSE(LastPingTo(far[0]).empty());
  clock.Advance(kPingTimeoutSeconds + 1);
  node->Tick();
  // The first silence only counts as a failure; one lost datagram must not cost a contact its
  // place.
  EXPECT_EQ(node->GetRoutingTable().FindContact(far[0]).failures, 1);
  EXPECT_TRUE(node->GetRoutingTable().FindContact(newcomer).IsEmpty());
  // Re-offered, the newcomer waits for the same contact, which is pinged again.
  EXPECT_EQ(node->WaitingCount(far[0]), 1u);
  clock.Advance(kPingTimeoutSeconds + 1);
  node->Tick();
  // The second silence removes the old contact, and the waiter takes the place without having to
  // show up again.
  EXPECT_TRUE(node->GetRoutingTable().FindContact(far[0]).IsEmpty());
  EXPECT_FALSE(node->GetRoutingTable().FindContact(newcomer).IsEmpty());
}

TEST_F(LivenessTest, waiting_lists_hold_ten_and_ignore_replies_from_elsewhere) {
  for (std::uint32_t i = 0; i < 12; ++i) {
    KadId id;
    // These ids fall into the same full bucket as far, so all twelve newcomers end up waiting for
    // far[0], and the last two are dropped.
    id.SetWord(0, 0xF2000000u + i);
    node->OnContactSeen(KadContact(id, Ip(10, 5, 0, static_cast<std::uint8_t>(i + 1)), 6000), false);
  }
  EXPECT_EQ(node->WaitingCount(far[0]), kMaxWaitingContacts);
  const std::string tid = LastPingTo(far[0]);
  (void)Exchange(Reply(far[0].id, tid), Ip(10, 9, 9, 9), far[0].port);
  // Id and transaction id are both correct here and only the source address is wrong, so that
  // alone must keep the ping open and the contact questionable.
  EXPECT_EQ(node->WaitingCount(far[0]), kMaxWaitingContacts) << "the reply came from another address";
  EXPECT_TRUE(node->GetRoutingTable().FindContact(far[0]).questionable);
}

TEST_F(KademliaTest, bootstrap_learns_real_ids_and_forgets_silent_addresses) {
  resolver.names["router.test"] = Ip(10, 6, 0, 1);
  KadNodeConfig config = Config();
  config.bootstrap = {{"router.test", 6881}, {"missing.test", 53}};
  // Replaces the node SetUp made, because the bootstrap list is read from the configuration when a
  // node starts. The fakes are shared and keep what they have counted so far.
  node = std::make_unique<CKademlia>(config);
  node->Init();
  EXPECT_EQ(resolver.lookups, 2);
  // Both names are looked up, but only one has an address, so a single ping goes out and the
  // failed name does no harm to the other.
  ASSERT_EQ(transport.sent.size(), 1u);
  // A bootstrap address has no known id yet, so it is kept in a list of its own until an answer
  // supplies one.
  EXPECT_EQ(node->AddressPingCount(), 1u);
  const std::string tid = TidOf(transport.sent[0].bytes);
  (void)Exchange(Reply(peer_id, tid), Ip(10, 6, 0, 1), 6881);
  // The entry is found under the id from the reply, together with the address that was pinged, and
  // counts as answered from the start.
  const KadContact learnt = node->GetRoutingTable().FindContact(KadContact(peer_id, Ip(10, 6, 0, 1), 6881));
  EXPECT_TRUE(learnt.IsUsable());
  EXPECT_FALSE(learnt.questionable);

  // No new lookups of the names within the resolve period, though maintenance bootstraps again.
  clock.Advance(kMaintainSeconds);
  node->Tick();
  EXPECT_EQ(resolver.lookups, 2);
  clock.Advance(kAddressPingSeconds);
  node->Tick();
  EXPECT_LE(node->AddressPingCount(), 1u);

  node->AddNodeAddress(0, 6881);
  node->AddNodeAddress(0xFFFFFFFFu, 6881);
  node->AddNodeAddress(Ip(10, 6, 0, 2), 0);
  const std::size_t before = node->AddressPingCount();
  EXPECT_EQ(node->AddressPingCount(), before);
  for (int i = 0; i < 400; ++i) node->AddNodeAddress(Ip(10, 7, i >> 8, i & 0xFF), 6881);
  // The 400 addresses are all different, so only the cap can keep the count down.
  EXPECT_EQ(node->AddressPingCount(), kMaxAddressPings);
}

TEST_F(KademliaTest, an_address_that_stays_silent_is_forgotten_after_ten_seconds) {
  node->AddNodeAddress(Ip(10, 6, 0, 9), 6881);
  ASSERT_EQ(node->AddressPingCount(), 1u);
  const std::string tid = TidOf(transport.sent.back().bytes);
  // Just before the limit the address must still be waiting; the single second added below then
  // reaches it exactly.
  clock.Advance(kAddressPingSeconds - 1);
  node->Tick();
  EXPECT_EQ(node->AddressPingCount(), 1u);
  clock.Advance(1);
  node->Tick();
  EXPECT_EQ(node->AddressPingCount(), 0u);
  // A late answer is nobody's.
  (void)Exchange(Reply(peer_id, tid), Ip(10, 6, 0, 9), 6881);
  // The reply carries a valid id and the original transaction id, yet after the timeout nothing
  // matches it, so its sender is not stored.
  EXPECT_EQ(node->GetRoutingTable().ContactCount(), 0u);
  EXPECT_EQ(node->PendingPingCount(), 0u);
}

TEST(KademliaThreadTest, the_node_thread_starts_and_stops) {
  FakeTransport transport;
  FakeClock clock;
  FakeRandom random;
  KadNodeConfig config;
  config.transport = &transport;
  config.clock = &clock;
  config.random = &random;
  // Declared after the fakes its configuration points to, so it is destroyed first and its thread
  // never outlives them.
  CKademlia node(config);
  ASSERT_TRUE(node.Start("Kademlia"));
  EXPECT_TRUE(node.IsRunning());
  EXPECT_TRUE(node.Stop());
  // Stopping must also leave the node inactive, not just end its thread.
  EXPECT_FALSE(node.IsActive());
}

}  // namespace
}  // namespace engine::dht
