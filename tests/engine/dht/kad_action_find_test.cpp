// SPDX-License-Identifier: MIT
#include "engine/dht/kad_action_find.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/dht/kad_action_bit_torrent.hpp"
#include "engine/dht/kad_peer_store.hpp"
#include "engine/dht/kad_routing_table.hpp"
#include "tests/engine/dht/kad_test_fakes.hpp"

namespace engine::dht {
namespace {

using testing::FakeClock;
using testing::FakeRandom;
using testing::Ip;

// Runs DHT lookups against a host that records outgoing queries and answers none, so each test
// plays the network itself. Contacts are seeded into the routing table, Start picks them up, Step
// sends queries while fewer than five are in flight, and Reply feeds a bencoded answer back under
// the recorded transaction id. Seeding has to come before Start, because a lookup that starts
// without contacts is finished at once. The second half adds what a get_peers lookup does on top:
// collecting peers and tokens, announcing to token holders, and restarting from remembered
// contacts.
struct SentQuery {
  KadContact contact;
  std::string method;
  std::string arguments;
  std::uint64_t tid;
  bool resend;
};

// A host that records the queries and answers nothing by itself.
class FakeHost final : public KadActionHost {
 public:
  // The table is built from the clock and the random source, so both must stay declared above it:
  // members are initialised in declaration order, not in the order written here.
  FakeHost() : table(clock, random) {}
  KadRoutingTable& RoutingTable() override { return table; }
  KadPeerStore* PeerStore() override { return &store; }
  std::uint32_t Now() override { return clock.now; }
  std::uint64_t SendQuery(const KadContact& contact, std::string_view method, std::string_view arguments,
                          std::uint64_t tid) override {
    // Zero is the host's sign that nothing was sent, and the query is not recorded. It can't clash
    // with a real id, since the ids handed out start at 101.
    if (refuse) return 0;
    // A caller passes 0 to get a new transaction id and a known id to repeat a query. The repeat
    // is recorded under the same id, which lets a test tell the two apart.
    const bool resend = tid != 0;
    if (!resend) tid = ++next_tid;
    sent.push_back({contact, std::string(method), std::string(arguments), tid, resend});
    return tid;
  }
  void AddDeferredContact(const KadContact& contact) override { deferred.push_back(contact); }

  // The queries sent to a contact (by id and address).
  std::vector<SentQuery> To(const KadContact& c) const {
    std::vector<SentQuery> out;
    for (const SentQuery& q : sent) {
      if (q.contact == c) out.push_back(q);
    }
    return out;
  }

  FakeClock clock;
  FakeRandom random;
  KadRoutingTable table;
  KadPeerStore store;
  std::vector<SentQuery> sent;
  std::vector<KadContact> deferred;
  std::uint64_t next_tid = 100;
  bool refuse = false;
};

// Word 0 holds the most significant bits, so top alone decides which of two ids is closer to a
// target; low matters only when the tops are equal.
KadId IdWithTop(std::uint32_t top, std::uint32_t low = 1) {
  KadId id;
  id.SetWord(0, top);
  id.SetWord(4, low);
  return id;
}

KadContact Node(std::uint32_t top, std::uint8_t host_byte, std::uint16_t port = 6881) {
  return KadContact(IdWithTop(top), Ip(10, 1, 0, host_byte), port);
}

std::string Compact(const std::vector<KadContact>& contacts) {
  std::string out(contacts.size() * kCompactNodeBytes, '\0');
  for (std::size_t i = 0; i < contacts.size(); ++i) contacts[i].WriteCompact(out.data() + i * kCompactNodeBytes);
  return out;
}

// Bencodes a string by its byte count, so Str("ok") gives "2:ok". Contacts in compact form may
// contain zero bytes; the view carries its length, so they survive.
std::string Str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

// Parses "d<inside>e" and keeps it alive for the reply call.
class Body {
 public:
  explicit Body(const std::string& inside) : text_("d" + inside + "e") {
    root_ = base::BencodeParse(text_.data(), static_cast<std::int64_t>(text_.size()));
  }
  // Dereferences the parse result without a check, so the text given to the constructor must be
  // valid bencode.
  base::QElement& get() { return *root_; }

 private:
  // Declared before root_, so the text exists when parsing starts and outlives the parsed tree on
  // destruction.
  std::string text_;
  std::unique_ptr<base::QElement> root_;
};

// The id entry comes first in each reply. Keys appended after it, such as nodes, token and values,
// then stay in the sorted order that bencoded dictionaries use.
std::string IdArg(const KadContact& c) {
  const auto id = c.id.Bytes();
  return "2:id20:" + std::string(reinterpret_cast<const char*>(id.data()), id.size());
}

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed own id far from every test target (top word 0xF...).
    host_.table.SetOwnId(IdWithTop(0xF0000000u));
  }
  void Seed(const std::vector<KadContact>& contacts, bool answered) {
    for (const KadContact& c : contacts) (void)host_.table.Insert(c, answered, false);
  }
  // The result tells whether the lookup claimed the reply. With from set, only the sender passed
  // to OnReply changes; the body still carries the id of the contact that was asked.
  bool Reply(CKadActionBase& lookup, const SentQuery& q, const std::string& inside, const KadContact* from = nullptr) {
    Body body(IdArg(q.contact) + inside);
    return lookup.OnReply(q.tid, from != nullptr ? *from : q.contact, body.get());
  }

  FakeHost host_;
};

TEST_F(LookupTest, find_node_asks_five_closest_first_and_converges_on_its_target) {
  const KadId target = IdWithTop(0x10000000u, 7);
  std::vector<KadContact> far;
  // XOR with the target's top word 0x10000000 gives 0x90000000 + i, so distance grows with i and
  // the first five entries are the ones expected to be asked.
  for (std::uint8_t i = 0; i < 8; ++i) far.push_back(Node(0x80000000u + i, static_cast<std::uint8_t>(i + 1)));
  Seed(far, true);
  CKadActionFind lookup(host_, target);
  lookup.Start();
  ASSERT_TRUE(lookup.IsRunning());
  lookup.Step();
  ASSERT_EQ(host_.sent.size(), 5u);
  EXPECT_EQ(lookup.InFlight(), 5);
  const auto t = target.Bytes();
  for (const SentQuery& q : host_.sent) {
    EXPECT_EQ(q.method, "find_node");
    EXPECT_EQ(q.arguments, "6:target20:" + std::string(reinterpret_cast<const char*>(t.data()), t.size()));
  }
  // Closest first by XOR distance: the five with the smallest low bits of the top word.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(host_.sent[i].contact, far[i]);

  // A reply names two closer nodes: they go to the node thread and are asked next.
  const KadContact closer1 = Node(0x10000001u, 50);
  // Its distance is 0x20000000 in the top word against 1 for closer1 and at least 0x90000000 for
  // the seeded nodes. Both newcomers therefore overtake the three seeds not asked yet.
  const KadContact closer2 = Node(0x30000000u, 51);
  EXPECT_TRUE(Reply(lookup, host_.sent[0], "5:nodes" + Str(Compact({closer1, closer2}))));
  EXPECT_EQ(host_.deferred, (std::vector<KadContact>{closer1, closer2}));
  lookup.Step();
  EXPECT_EQ(lookup.InFlight(), 5);
  // One reply freed one of the five places, so this step sends a single query and closer2 has to
  // wait.
  ASSERT_EQ(host_.sent.size(), 6u);
  EXPECT_EQ(host_.sent[5].contact, closer1);

  // The target itself turns up: the lookup finishes with it as the result.
  const KadContact exact(target, Ip(10, 1, 0, 99), 7000);
  EXPECT_TRUE(Reply(lookup, host_.sent[5], "5:nodes" + Str(Compact({exact}))));
  lookup.Step();
  EXPECT_TRUE(lookup.IsFinished());
  std::vector<KadContact> closest;
  lookup.GetClosest(closest);
  EXPECT_EQ(closest, std::vector<KadContact>{exact});
  // Finished lookups claim no more replies.
  EXPECT_FALSE(Reply(lookup, host_.sent[1], ""));
}

TEST_F(LookupTest, no_address_is_asked_twice_and_never_more_than_five_are_in_flight) {
  std::vector<KadContact> nodes;
  for (std::uint8_t i = 0; i < 30; ++i)
    nodes.push_back(Node(0x40000000u + (i << 16), static_cast<std::uint8_t>(i + 1)));
  Seed(nodes, true);
  CKadActionFind lookup(host_, IdWithTop(0x40000000u, 9));
  lookup.Start();
  // Keyed by address and port without the id, so a node turning up under a second id would still
  // count as asked twice.
  std::set<std::pair<std::uint32_t, std::uint16_t>> asked;
  for (int round = 0; round < 40 && !lookup.IsFinished(); ++round) {
    const std::size_t before = host_.sent.size();
    lookup.Step();
    EXPECT_LE(lookup.InFlight(), kLookupParallel);
    for (std::size_t i = before; i < host_.sent.size(); ++i) {
      EXPECT_TRUE(asked.insert({host_.sent[i].contact.ip, host_.sent[i].contact.port}).second);
    }
    // Every reply repeats all contacts: none of them is asked again.
    for (std::size_t i = before; i < host_.sent.size(); ++i) {
      (void)Reply(lookup, host_.sent[i],
                  "5:nodes" + Str(Compact(std::vector<KadContact>(nodes.begin(), nodes.begin() + 16))));
    }
  }
  EXPECT_TRUE(lookup.IsFinished());
}

TEST_F(LookupTest, a_silent_contact_is_asked_again_once_after_five_seconds_and_failed_after_ten) {
  const KadContact only = Node(0x20000000u, 1);
  Seed({only}, true);
  CKadActionFind lookup(host_, IdWithTop(0x21000000u));
  lookup.Start();
  lookup.Step();
  ASSERT_EQ(host_.sent.size(), 1u);
  std::vector<KadContact> failed;
  // The two limits differ at the edge: the repeat needs more than 5 s and so comes at 6 s, not at
  // 5, while failure comes at exactly 10 s. Both run from the first sending, since the repeat at 6
  // s does not postpone the failure.
  host_.clock.Advance(5);
  lookup.CheckTimeouts(failed);
  EXPECT_EQ(host_.sent.size(), 1u);  // not more than 5 s yet
  host_.clock.Advance(1);
  lookup.CheckTimeouts(failed);
  ASSERT_EQ(host_.sent.size(), 2u);
  EXPECT_TRUE(host_.sent[1].resend);
  // The repeat keeps the transaction id, so an answer to either sending matches the one
  // outstanding query.
  EXPECT_EQ(host_.sent[1].tid, host_.sent[0].tid);
  host_.clock.Advance(3);
  lookup.CheckTimeouts(failed);
  EXPECT_EQ(host_.sent.size(), 2u);  // re-sent only once
  EXPECT_TRUE(failed.empty());
  host_.clock.Advance(1);
  lookup.CheckTimeouts(failed);
  EXPECT_EQ(failed, std::vector<KadContact>{only});
  EXPECT_TRUE(lookup.IsFinished());  // nothing left to ask
}

TEST_F(LookupTest, replies_are_claimed_only_for_our_transaction_from_the_contact_asked) {
  const KadContact a = Node(0x20000000u, 1);
  Seed({a}, true);
  CKadActionFind lookup(host_, IdWithTop(0x21000000u));
  lookup.Start();
  lookup.Step();
  ASSERT_EQ(host_.sent.size(), 1u);
  const SentQuery q = host_.sent[0];
  const KadContact other_address(a.id, Ip(10, 9, 9, 9), a.port);
  // The counterpart of the line above: here the address is right and the id is wrong. Both have to
  // match before a reply is claimed.
  const KadContact other_id(IdWithTop(0x22000000u), a.ip, a.port);
  EXPECT_FALSE(Reply(lookup, q, "", &other_address));
  EXPECT_FALSE(Reply(lookup, q, "", &other_id));
  SentQuery unknown = q;
  unknown.tid = 999;
  EXPECT_FALSE(Reply(lookup, unknown, ""));
  // A rejected reply must leave the query open; otherwise a stray datagram could use up the
  // transaction before the real answer arrives.
  EXPECT_EQ(lookup.InFlight(), 1);
  EXPECT_TRUE(Reply(lookup, q, ""));
  EXPECT_FALSE(Reply(lookup, q, ""));  // the transaction is spent
}

TEST_F(LookupTest, a_hostile_reply_adds_at_most_sixteen_contacts_and_unusable_ones_are_never_asked) {
  const KadContact a = Node(0x20000000u, 1);
  Seed({a}, true);
  CKadActionFind lookup(host_, IdWithTop(0x21000000u));
  lookup.Start();
  lookup.Step();
  std::vector<KadContact> flood;
  // Closest of all, but unusable: zero address, zero port.
  flood.push_back(KadContact(IdWithTop(0x21000000u, 2), 0, 6881));
  // The two unusable contacts share the target's top word, so sorting by distance alone would put
  // them at the head of the next step's queries.
  flood.push_back(KadContact(IdWithTop(0x21000000u, 3), Ip(10, 2, 0, 1), 0));
  for (int i = 0; i < 300; ++i) {
    flood.push_back(Node(0x21000000u + static_cast<std::uint32_t>(i + 1), static_cast<std::uint8_t>(i)));
  }
  ASSERT_TRUE(Reply(lookup, host_.sent[0], "5:nodes" + Str(Compact(flood))));
  EXPECT_EQ(host_.deferred.size(), kLookupNodesPerReply);
  lookup.Step();
  for (const SentQuery& q : host_.sent) {
    EXPECT_NE(q.contact.ip, 0u);
    EXPECT_NE(q.contact.port, 0);
  }
  // One query from the first step plus a full set of five: the flood fills the free places but
  // does not widen the limit.
  EXPECT_EQ(host_.sent.size(), 1u + kLookupParallel);
}

TEST_F(LookupTest, a_lookup_without_contacts_or_with_a_failed_send_finishes) {
  {
    CKadActionFind lookup(host_, IdWithTop(0x21000000u));
    lookup.Start();
    EXPECT_TRUE(lookup.IsFinished());
  }
  {
    Seed({Node(0x20000000u, 1)}, true);
    // Each send now returns 0. Such a query must not count as in flight, or the lookup would wait
    // for an answer that cannot come.
    host_.refuse = true;
    CKadActionFind lookup(host_, IdWithTop(0x21000000u));
    lookup.Start();
    lookup.Step();
    EXPECT_EQ(lookup.InFlight(), 0);
    EXPECT_TRUE(lookup.IsFinished());
  }
}

// ---- the get_peers / announce_peer lookup

class BitTorrentLookupTest : public LookupTest {
 protected:
  static std::string Peer(std::uint8_t last, std::uint16_t port) {
    return std::string{
        '\x0a', '\x03', '\x00', static_cast<char>(last), static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  }
  const KadId hash_ = IdWithTop(0x50000000u, 5);
};

TEST_F(BitTorrentLookupTest, values_are_taken_as_whole_six_byte_entries_within_the_caps) {
  struct Case {
    const char* name;
    std::string reply;
    std::size_t peers;
  };
  std::string many = "6:valuesl";
  for (int i = 0; i < 150; ++i) many += "6:" + Peer(static_cast<std::uint8_t>(i), 1000);
  many += "e";
  // The 13-byte string holds two whole entries of six bytes, and the odd byte left over is
  // dropped. The 150 values all differ in their last address byte, so it is the cap and not the
  // removal of duplicates that reduces them to 100.
  const Case cases[] = {
      {"list of two", "6:valuesl6:" + Peer(1, 80) + "6:" + Peer(2, 80) + "e", 2},
      {"one string of 13 bytes", "6:values13:" + Peer(1, 80) + Peer(2, 80) + "x", 2},
      {"duplicates kept once", "6:valuesl6:" + Peer(1, 80) + "6:" + Peer(1, 80) + "e", 1},
      {"150 values: 100 taken", many, kLookupValuesPerReply},
      {"entries carrying numbers skipped", "6:valuesl6:" + Peer(1, 80) + "i5e6:" + Peer(2, 80) + "e", 1},
      {"values as a number", "6:valuesi5e", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each row hides the fixture's one, so queries recorded for one reply cannot
    // show up in the next.
    FakeHost host;
    host.table.SetOwnId(IdWithTop(0xF0000000u));
    (void)host.table.Insert(Node(0x50000001u, 1), true, false);
    CKadActionBitTorrent lookup(host, hash_);
    lookup.Start();
    lookup.Step();
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].method, "get_peers");
    Body body(IdArg(host.sent[0].contact) + c.reply);
    ASSERT_TRUE(lookup.OnReply(host.sent[0].tid, host.sent[0].contact, body.get()));
    std::string peers;
    EXPECT_EQ(lookup.TakePeers(peers, true), c.peers != 0);
    EXPECT_EQ(peers.size(), c.peers * kCompactPeerBytes);
    std::string again;
    // Peers are handed out once: with no new reply in between, a second call has nothing to give.
    EXPECT_FALSE(lookup.TakePeers(again, false));
  }
}

TEST_F(BitTorrentLookupTest, announces_go_only_to_token_holders_and_first_to_those_that_gave_peers) {
  // Eight contacts; the first four return a 4-byte token (as real nodes issue), one of them peers.
  std::vector<KadContact> nodes;
  // Distance grows with the index, which makes nodes[3] only the fourth closest. When it heads the
  // announces later, that must come from the peers it returned.
  for (std::uint8_t i = 0; i < 8; ++i) nodes.push_back(Node(0x50000000u + (std::uint32_t{i} << 8) + 1, i + 1));
  Seed(nodes, true);
  host_.store.AddPeer(hash_, Ip(10, 7, 7, 7), 7777, host_.clock.now);  // our own announce store
  CKadActionBitTorrent lookup(host_, hash_);
  lookup.SetAnnouncePort(6999);
  lookup.Start();
  for (int round = 0; round < 4 && !lookup.InAnnouncePhase(); ++round) {
    const std::size_t before = host_.sent.size();
    lookup.Step();
    for (std::size_t i = before; i < host_.sent.size(); ++i) {
      const SentQuery q = host_.sent[i];
      const auto at = std::find(nodes.begin(), nodes.end(), q.contact) - nodes.begin();
      std::string reply;
      // Each holder gets a token of its own, tk0! to tk3!, so the check on the arguments below
      // would notice a token sent to the wrong contact.
      if (at < 4) reply += "5:token4:tk" + std::string(1, static_cast<char>('0' + at)) + "!";
      if (at == 3) reply += "6:valuesl6:" + Peer(9, 9000) + "e";
      ASSERT_TRUE(Reply(lookup, q, reply));
    }
  }
  ASSERT_TRUE(lookup.InAnnouncePhase());
  std::string peers;
  ASSERT_TRUE(lookup.TakePeers(peers, false));
  EXPECT_EQ(peers, std::string("\x0a\x07\x07\x07\x1e\x61", 6) + Peer(9, 9000));

  const std::size_t first_announce = host_.sent.size();
  lookup.Step();
  std::vector<SentQuery> announces(host_.sent.begin() + static_cast<std::ptrdiff_t>(first_announce), host_.sent.end());
  ASSERT_EQ(announces.size(), 4u);            // only the four token holders
  EXPECT_EQ(announces[0].contact, nodes[3]);  // the contact that returned peers comes first
  const auto h = hash_.Bytes();
  const std::string hash_arg = "9:info_hash20:" + std::string(reinterpret_cast<const char*>(h.data()), h.size());
  for (const SentQuery& q : announces) {
    const auto at = std::find(nodes.begin(), nodes.end(), q.contact) - nodes.begin();
    ASSERT_LT(at, 4);
    EXPECT_EQ(q.method, "announce_peer");
    EXPECT_EQ(q.arguments, hash_arg + "4:porti6999e5:token4:tk" + std::string(1, static_cast<char>('0' + at)) + "!");
  }
  for (const SentQuery& q : announces) ASSERT_TRUE(Reply(lookup, q, ""));
  EXPECT_EQ(lookup.SuccessfulAnnounces(), 4);
  lookup.Step();
  EXPECT_TRUE(lookup.IsFinished());  // nothing left to ask

  // A restart offers the remembered contacts (those that answered an announce or gave values).
  host_.table.Reset();
  host_.sent.clear();
  // The table has just been emptied, so the four queries that follow can only go to contacts the
  // lookup remembered by itself.
  ASSERT_TRUE(lookup.Restart(false));
  EXPECT_TRUE(lookup.IsRunning());
  lookup.Step();
  EXPECT_EQ(host_.sent.size(), 4u);
  std::string none;
  EXPECT_FALSE(lookup.TakePeers(none, false));  // the local store is not read this time
}

TEST_F(BitTorrentLookupTest, more_than_five_successful_announces_end_the_announce_phase_early) {
  std::vector<KadContact> nodes;
  for (std::uint8_t i = 0; i < 10; ++i) nodes.push_back(Node(0x50000000u + (std::uint32_t{i} << 8) + 1, i + 1));
  Seed(nodes, true);
  CKadActionBitTorrent lookup(host_, hash_);
  lookup.Start();
  for (int round = 0; round < 20 && !lookup.IsFinished(); ++round) {
    const std::size_t before = host_.sent.size();
    lookup.Step();
    for (std::size_t i = before; i < host_.sent.size(); ++i) {
      const SentQuery q = host_.sent[i];
      // Read before the reply is delivered, because the reply may finish the lookup. The sixth
      // success is itself still claimed; only the replies after it are refused.
      const bool was_finished = lookup.IsFinished();
      // Once the sixth announce succeeded, the replies still on their way are not claimed.
      EXPECT_EQ(Reply(lookup, q, q.method == "get_peers" ? "5:token2:ok" : ""), !was_finished);
    }
  }
  EXPECT_TRUE(lookup.IsFinished());
  EXPECT_EQ(lookup.SuccessfulAnnounces(), kAnnounceEnough + 1);

  // Six contacts are remembered; a restart with an empty table offers five of them.
  host_.table.Reset();
  host_.sent.clear();
  ASSERT_TRUE(lookup.Restart(false));
  for (int round = 0; round < 3; ++round) {
    const std::size_t before = host_.sent.size();
    lookup.Step();
    // These replies carry no token, so no announces follow, and the final count holds nothing but
    // the queries to the remembered contacts.
    for (std::size_t i = before; i < host_.sent.size(); ++i) (void)Reply(lookup, host_.sent[i], "");
  }
  EXPECT_EQ(host_.sent.size(), kRememberedOffered);
}

TEST_F(BitTorrentLookupTest, a_zero_info_hash_is_never_seeded) {
  Seed({Node(0x50000001u, 1)}, true);
  CKadActionBitTorrent lookup(host_, KadId());
  EXPECT_FALSE(lookup.Restart(true));
  // Restart refused to start, and stepping a lookup in that state must send nothing, even though
  // the table does hold a contact near other targets.
  lookup.Step();
  EXPECT_TRUE(host_.sent.empty());
  EXPECT_FALSE(lookup.IsRunning());
}

}  // namespace
}  // namespace engine::dht
