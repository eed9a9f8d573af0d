// SPDX-License-Identifier: MIT
#include "engine/dht/kad_routing_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/dht/kad_contact.hpp"
#include "engine/dht/node_id.hpp"
#include "kad_test_fakes.hpp"

namespace engine::dht {
namespace {

using testing::FakeClock;
using testing::FakeRandom;
using testing::Ip;

// Checks 160-bit id arithmetic, the compact wire form of contacts, and the routing table's
// splitting, replacement, lookup and token rules. The fixtures own a fake clock and a fake random
// source, which the table keeps using after construction, so a test changes time or randomness
// between two calls and looks at the next result. Ids are built word by word, with word 0 the most
// significant, so that a contact's bucket can be read off its first word. Where Insert is checked,
// its result is a contact the caller should ping, or an empty contact; empty does not tell whether
// the newcomer was stored, so tests also look at counts or search for it.
KadId Words(std::uint32_t w0, std::uint32_t w1, std::uint32_t w2, std::uint32_t w3, std::uint32_t w4) {
  KadId id;
  id.SetWord(0, w0);
  id.SetWord(1, w1);
  id.SetWord(2, w2);
  id.SetWord(3, w3);
  id.SetWord(4, w4);
  return id;
}

// A word of all ones passes a carry or borrow straight on to its neighbour, which makes a break
// between two words visible.
constexpr std::uint32_t F = 0xFFFFFFFFu;

TEST(KadIdTest, arithmetic_carries_and_borrows_across_all_words) {
  struct Case {
    const char* what;
    KadId got;
    KadId want;
  };
  const KadId ones = Words(F, F, F, F, F);
  // Halve shifts each word by itself, so the low bit of word 3 is lost and the result is zero.
  // ShiftRight1 carries that same bit into the top of word 4, giving 0x80000000 there. Bucket
  // midpoints need the second form.
  const Case cases[] = {
      {"all ones + 1 wraps to zero", ones.Add(KadId(1)), KadId()},
      {"carry from word 4 to word 0", Words(0, F, F, F, F).Add(1u), Words(1, 0, 0, 0, 0)},
      {"adding zero changes nothing", Words(1, 2, 3, 4, 5).Add(KadId()), Words(1, 2, 3, 4, 5)},
      {"borrow through every word", Words(1, 0, 0, 0, 0).Subtract(KadId(1)), Words(0, F, F, F, F)},
      {"zero - 1 wraps to all ones", KadId().Subtract(KadId(1)), ones},
      {"xor word by word", Words(F, 0, F, 0, 1).Xor(Words(F, F, 0, 0, 1)), Words(0, F, F, 0, 0)},
      {"halve keeps each word's low bit to itself", Words(0, 0, 0, 1, 0).Halve(), KadId()},
      {"true shift moves 2^128 to 2^127", Words(0, 0, 0, 1, 0).ShiftRight1(), Words(0, 0, 0, 0, 0x80000000u)},
      {"true shift of all ones", ones.ShiftRight1(), Words(0x7FFFFFFFu, F, F, F, F)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(KadIdTest, compares_unsigned_word_zero_first_and_against_small_numbers) {
  // The first words differ only in how their top bit is read: as signed numbers 0x80000000 would
  // be the smaller one, so this fails if the comparison is not unsigned. It also shows that word 0
  // outweighs four words of all ones.
  EXPECT_EQ(Words(0x80000000u, 0, 0, 0, 0).Compare(Words(0x7FFFFFFFu, F, F, F, F)), 1);
  EXPECT_EQ(Words(0, 0, 0, 0, 1).Compare(Words(0, 0, 0, 0, 2)), -1);
  EXPECT_EQ(Words(0, 0, 0, 0, 7).Compare(Words(0, 0, 0, 0, 7)), 0);
  EXPECT_EQ(Words(0, 0, 0, 0, 7).Compare(7u), 0);
  EXPECT_EQ(Words(0, 0, 0, 0, 7).Compare(8u), -1);
  EXPECT_EQ(Words(0, 0, 0, 1, 0).Compare(F), 1);  // words 0..3 must be zero
  EXPECT_TRUE(KadId().IsZero());
  EXPECT_FALSE(KadId(1).IsZero());
}

TEST(KadIdTest, byte_form_is_big_endian_and_round_trips) {
  std::uint8_t bytes[20];
  // The bytes run 00, A1, A2 up to B3, so each position has its own value and a swapped byte or
  // word shows up. The leading zero also gives LeadingZeroBits its answer of 8.
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(i == 0 ? 0 : 0xA0 + i);
  const KadId id = KadId::FromBytes(bytes);
  EXPECT_EQ(id.Word(0), 0x00A1A2A3u);
  EXPECT_EQ(id.Word(4), 0xB0B1B2B3u);
  std::uint8_t back[20];
  id.ToBytes(back);
  // The strings are built with an explicit length because the first byte is zero and would end a C
  // string at once.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 20), std::string(reinterpret_cast<char*>(bytes), 20));
  EXPECT_TRUE(KadId::FromBytes(nullptr).IsZero());
  EXPECT_TRUE(id.Bit(8));  // 0xA1 = 1010 0001: bit 8 is its top bit
  EXPECT_FALSE(id.Bit(0));
  EXPECT_EQ(id.LeadingZeroBits(), 8);
  EXPECT_EQ(KadId().LeadingZeroBits(), 160);
}

TEST(KadIdTest, random_id_comes_from_the_source_and_stays_zero_when_it_fails) {
  FakeRandom random;
  KadId id;
  EXPECT_TRUE(id.Random(random));
  EXPECT_FALSE(id.IsZero());
  random.fail = true;
  // The id still holds the bytes of the successful call here. A failing source must clear them, or
  // the caller could go on with an old id as if it were newly drawn.
  EXPECT_FALSE(id.Random(random));
  EXPECT_TRUE(id.IsZero());
}

TEST(KadContactTest, compact_node_info_keeps_network_order_on_the_wire) {
  std::uint8_t id[20] = {};
  id[0] = 0x00;  // a first byte of 0 is data
  id[19] = 0x42;
  const KadContact c(id, Ip(10, 1, 2, 3), 6881);
  // An entry is 26 bytes: 20 of id, 4 of address and 2 of port, the port with its high byte first.
  std::uint8_t wire[26];
  c.WriteCompact(wire);
  EXPECT_EQ(wire[19], 0x42);
  EXPECT_EQ(wire[20], 10);
  EXPECT_EQ(wire[23], 3);
  EXPECT_EQ(wire[24], 0x1A);  // 6881 = 0x1AE1
  EXPECT_EQ(wire[25], 0xE1);
  const KadContact back = KadContact::ReadCompact(wire);
  EXPECT_EQ(back, c);
  EXPECT_EQ(back.port, 6881);
  // The wire form carries no liveness, so a contact read from it starts as questionable and never
  // seen, whatever the sender knew about it.
  EXPECT_TRUE(back.questionable);
  EXPECT_EQ(back.last_seen, 0u);
  // Whole entries only; a short tail is ignored; the limit holds.
  std::string table(26 * 3 + 25, '\x01');
  // The table is 103 bytes long: three entries take 78, and the remaining 25 are one byte short of
  // a fourth.
  EXPECT_EQ(ReadCompactNodes(table.data(), table.size(), 100).size(), 3u);
  EXPECT_EQ(ReadCompactNodes(table.data(), table.size(), 2).size(), 2u);
  // Equality ignores the port.
  EXPECT_EQ(KadContact(id, Ip(10, 1, 2, 3), 1), c);
}

// Gives each test a table with a fixed own id whose top bit is clear, so the own id lies in the
// lower half of the space.
class RoutingTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table.SetOwnId(own); }

  // Each call takes the next third octet, so contacts get different addresses until the counter
  // wraps after 256 calls. The table therefore never sees two test contacts at one address unless
  // a test asks for it.
  KadContact Contact(const KadId& id, std::uint8_t host = 1) {
    return KadContact(id, Ip(10, 0, next_net_++ & 0xFF, host), 6881);
  }

  // Buckets cover the whole space in order and every contact lies in its bucket.
  void ExpectConsistent() {
    const auto buckets = table.BucketsToRefresh();
    const auto contacts = table.AllContacts();
    ASSERT_FALSE(buckets.empty());
    EXPECT_TRUE(buckets.front().lower.IsZero());
    KadId ones;
    ones.SetAllOnes();
    EXPECT_EQ(buckets.back().upper, ones);
    // AllContacts lists contacts bucket by bucket in the order of BucketsToRefresh, so one running
    // index can pair each contact with its bucket.
    std::size_t at = 0;
    for (std::size_t i = 0; i < buckets.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(buckets[i].lower, buckets[i - 1].upper);
      }
      EXPECT_LE(buckets[i].contacts, kBucketSize);
      for (std::size_t k = 0; k < buckets[i].contacts; ++k, ++at) {
        // A bucket covers the range (lower, upper]: an id equal to the lower bound belongs to the
        // bucket before it, which is why the two checks are not symmetric.
        EXPECT_TRUE(buckets[i].lower.Less(contacts[at].id));
        EXPECT_FALSE(buckets[i].upper.Less(contacts[at].id));
      }
    }
  }

  FakeClock clock;
  FakeRandom random;
  KadId own = Words(0x12345678u, 0x9ABCDEF0u, 0x0F1E2D3Cu, 0x4B5A6978u, 0x11223344u);
  // Declared after the clock and the random source because members are built in order and the
  // table uses both from its constructor on.
  KadRoutingTable table{clock, random};
  int next_net_ = 0;
};

TEST_F(RoutingTableTest, never_stores_unusable_contacts_or_the_own_id) {
  const KadId some = Words(1, 2, 3, 4, 5);
  const KadContact cases[] = {
      KadContact(KadId(), Ip(10, 0, 0, 1), 1),  // zero id
      KadContact(some, 0, 1),                   // zero address
      KadContact(some, Ip(10, 0, 0, 1), 0),     // zero port
      KadContact(own, Ip(10, 0, 0, 1), 1),      // own id
  };
  for (const KadContact& c : cases) {
    EXPECT_TRUE(table.Insert(c, true, false).IsEmpty());
  }
  // The empty results above would look the same for a stored contact, so the count is what proves
  // that all four were turned away.
  EXPECT_EQ(table.ContactCount(), 0u);
}

TEST_F(RoutingTableTest, an_answering_contact_moves_to_the_end_and_a_query_keeps_its_place) {
  const KadContact a = Contact(Words(0xA0000000u, 0, 0, 0, 1));
  const KadContact b = Contact(Words(0xB0000000u, 0, 0, 0, 1));
  (void)table.Insert(a, false, false);
  (void)table.Insert(b, false, false);
  clock.Advance(10);
  (void)table.Insert(a, false, false);
  // A repeated query is no proof that the contact can be reached, so a stays in front of b. Only
  // the answer further down moves it behind b and stamps its last_seen.
  EXPECT_EQ(table.AllContacts().front(), a);
  EXPECT_EQ(table.AnsweredCount(), 0u);
  (void)table.Insert(a, true, false);
  EXPECT_EQ(table.AllContacts().back(), a);
  EXPECT_EQ(table.AllContacts().back().last_seen, clock.now);
  EXPECT_EQ(table.BucketsToRefresh()[0].last_changed, clock.now);
  EXPECT_EQ(table.AnsweredCount(), 1u);
}

TEST_F(RoutingTableTest, the_eleventh_contact_splits_the_whole_space_at_its_true_midpoint) {
  for (std::uint32_t i = 0; i < 11; ++i) {
    // The first words are multiples of 0x17000000 plus one. Six of them, up to 0x73000001, lie
    // below 0x80000000 and five, from 0x8A000001, lie above it, so a single split makes room for
    // the eleventh.
    EXPECT_TRUE(table.Insert(Contact(Words(i * 0x17000000u + 1, i, 0, 0, 1)), false, false).IsEmpty());
  }
  EXPECT_EQ(table.ContactCount(), 11u);
  const auto buckets = table.BucketsToRefresh();
  ASSERT_GE(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].upper, Words(0x80000000u, 0, 0, 0, 0));
  ExpectConsistent();
}

TEST_F(RoutingTableTest, ids_crafted_close_to_the_own_id_keep_splitting) {
  // Eleven ids that share the first 40 bits with the own id and differ from it in bit 40.
  // Word-wise halving stops making progress after 32 splits and fills the table with empty
  // slivers; the true halving splits about 41 times, until the eleven leave the own id's bucket.
  // They answered just now, so the eleventh then finds no contact to replace.
  for (std::uint32_t i = 0; i < 11; ++i) {
    KadId id = own;
    // Bit 40 of the id is bit 8 of word 1 counted from the top, hence the mask 0x00800000. The
    // term i << 8 changes only lower bits, so the eleven ids stay distinct while leaving the own
    // id at the same depth.
    id.SetWord(1, own.Word(1) ^ 0x00800000u ^ (i << 8));
    EXPECT_TRUE(table.Insert(Contact(id), true, false).IsEmpty());
  }
  EXPECT_EQ(table.ContactCount(), 10u);
  EXPECT_GE(table.BucketCount(), 40u);
  EXPECT_LE(table.BucketCount(), 43u);
  ExpectConsistent();

  // Ids one apart right next to the own id: the table splits as far as it can and stays sound.
  for (std::uint32_t i = 1; i <= 40; ++i) (void)table.Insert(Contact(own.Add(i)), true, false);
  EXPECT_LE(table.BucketCount(), kMaxBuckets);
  // The ten contacts from above stay, and of the forty neighbours at least ten more must find a
  // place.
  EXPECT_GE(table.ContactCount(), 20u);
  ExpectConsistent();
}

class FullFarBucketTest : public RoutingTableTest {
 protected:
  void SetUp() override {
    // The base SetUp is not called: the own id is 1 here, at the far end of the space from the
    // contacts, so their bucket does not contain it.
    table.SetOwnId(KadId(1));
    // Ten contacts with ids in (0xE0.., max]: three splits leave them in a full far bucket of a
    // four-bucket table.
    for (std::uint32_t i = 0; i < 10; ++i) far.push_back(Contact(Words(0xF0000000u + i, 0, 0, 0, 1)));
  }
  KadContact Newcomer() { return newcomer; }
  std::vector<KadContact> far;
  // This initialiser runs before SetUp fills far, so the newcomer takes the first address. Its
  // first word 0xF1000000 puts it in the same bucket as the ten.
  KadContact newcomer = Contact(Words(0xF1000000u, 0, 0, 0, 1));
};

TEST_F(FullFarBucketTest, names_a_never_seen_contact_to_ping) {
  for (const KadContact& c : far) (void)table.Insert(c, false, false);
  // The eleventh insert splits at 0x80.., 0xC0.. and 0xE0.. without separating the ids, so the
  // bucket stays full. Its front contact, the one inserted first, is named, and the newcomer is
  // not stored.
  const KadContact stale = table.Insert(Newcomer(), false, false);
  EXPECT_EQ(table.BucketCount(), 4u);
  EXPECT_EQ(stale, far[0]);
  EXPECT_EQ(table.ContactCount(), 10u);
  EXPECT_TRUE(table.Insert(Newcomer(), false, true).IsEmpty()) << "no-replace drops";
  EXPECT_EQ(table.ContactCount(), 10u);
}

TEST_F(FullFarBucketTest, drops_a_newcomer_while_everyone_answered_recently) {
  for (const KadContact& c : far) (void)table.Insert(c, true, false);
  (void)table.Insert(Newcomer(), false, false);  // splits to four buckets
  EXPECT_TRUE(table.Insert(Newcomer(), false, false).IsEmpty());
  EXPECT_TRUE(table.FindContact(Newcomer()).IsEmpty());
  // After 601 s without news even contacts that once answered count as stale, and far[0] is in
  // front because the ten were inserted in order.
  clock.Advance(601);
  EXPECT_EQ(table.Insert(Newcomer(), false, false), far[0]) << "long unseen: ping the oldest";
}

TEST_F(FullFarBucketTest, replaces_a_contact_that_answered_once_then_failed_three_times) {
  for (const KadContact& c : far) (void)table.Insert(c, true, false);
  (void)table.Insert(Newcomer(), false, false);
  for (int i = 0; i < 3; ++i) (void)table.RecordFailure(far[3]);
  EXPECT_EQ(table.AnsweredCount(), 9u);
  // The result is empty because the failed contact gives up its place at once and nobody has to be
  // pinged; the two lookups below tell this case from a dropped newcomer.
  EXPECT_TRUE(table.Insert(Newcomer(), false, false).IsEmpty());
  EXPECT_FALSE(table.FindContact(Newcomer()).IsEmpty());
  EXPECT_TRUE(table.FindContact(far[3]).IsEmpty());
  // An unknown contact reports the same number as one that has just failed three times, so a
  // caller comparing against that count treats both as gone.
  EXPECT_EQ(table.RecordFailure(far[3]), 3) << "unknown contact";
}

TEST_F(FullFarBucketTest, a_replacement_for_an_unknown_contact_keeps_its_own_state) {
  // The waiter never answered: it must not turn up as answered when the old contact is gone.
  const KadContact gone = Contact(Words(0x70000000u, 0, 0, 0, 1));
  EXPECT_TRUE(table.ReplaceContact(gone, newcomer).IsEmpty());
  EXPECT_TRUE(table.FindContact(newcomer).questionable);
  EXPECT_EQ(table.AnsweredCount(), 0u);
  // An answered one stays answered; a waiter goes into the old contact's place only when it
  // belongs to the same bucket.
  for (const KadContact& c : far) (void)table.Insert(c, false, false);
  // The first word 1 puts this contact in the lowest bucket while far[2] sits in the highest. The
  // old contact has to go all the same, and putting the new one in its slot would break the bucket
  // ranges.
  const KadContact near = Contact(Words(0x00000001u, 0, 0, 0, 9));
  (void)table.ReplaceContact(far[2], near);
  EXPECT_TRUE(table.FindContact(far[2]).IsEmpty());
  ExpectConsistent();
}

TEST_F(RoutingTableTest, closest_contacts_by_pass_and_xor_distance) {
  std::vector<KadContact> all;
  for (std::uint32_t i = 0; i < 30; ++i) {
    all.push_back(Contact(Words(i * 0x08000000u + 5, i, 0, 0, 1)));
    (void)table.Insert(all.back(), false, false);
  }
  const KadId target = Words(0x40000000u, 0, 0, 0, 0);
  std::vector<KadContact> out;
  // Pass 0 looks at answered contacts only, and all thirty were inserted unanswered; pass 1 also
  // admits questionable ones.
  EXPECT_FALSE(table.FindClosest(target, out, 0)) << "none answered";
  EXPECT_FALSE(table.FindClosest(KadId(), out, 1)) << "zero target";
  ASSERT_TRUE(table.FindClosest(target, out, 1));
  ASSERT_EQ(out.size(), 10u);
  for (std::size_t i = 1; i < out.size(); ++i) EXPECT_TRUE(KadCloserToTarget(target)(out[i - 1], out[i]));
  // The closest stored one is first.
  KadContact best = all[0];
  // The search runs over what the table holds, not over all thirty, since a full bucket may have
  // turned some away. The winner is i = 8: 0x40000005 xor 0x40000000 leaves 5, while any other
  // first word differs by at least 0x08000000.
  for (const KadContact& c : table.AllContacts()) {
    if (KadCloserToTarget(target)(c, best)) best = c;
  }
  EXPECT_EQ(out[0], best);
  // A second call skips those already in the list.
  ASSERT_TRUE(table.FindClosest(target, out, 1));
  EXPECT_GT(out.size(), 10u);
  for (std::size_t i = 10; i < out.size(); ++i) {
    for (std::size_t k = 0; k < 10; ++k) EXPECT_FALSE(out[i] == out[k]);
  }
}

TEST_F(RoutingTableTest, oldest_contact_prefers_the_answered_one_seen_longest_ago) {
  EXPECT_TRUE(table.OldestContact().IsEmpty());
  const KadContact never = Contact(Words(0x10000000u, 0, 0, 0, 1));
  const KadContact late = Contact(Words(0x20000000u, 0, 0, 0, 1));
  const KadContact early = Contact(Words(0x30000000u, 0, 0, 0, 1));
  (void)table.Insert(never, false, false);
  // As long as nobody has answered, a never-answered contact is better than none, so that there is
  // something to ping.
  EXPECT_EQ(table.OldestContact(), never);
  clock.now = 50;
  (void)table.Insert(early, true, false);
  clock.now = 90;
  (void)table.Insert(late, true, false);
  // Early was seen at 50 and late at 90. The contact that never answered no longer counts,
  // although it was inserted first.
  EXPECT_EQ(table.OldestContact(), early);
}

TEST_F(RoutingTableTest, write_tokens_live_through_one_rotation_and_not_two) {
  const std::uint32_t ip = Ip(10, 9, 8, 7);
  const std::string token = table.MakeToken(ip, 4000);
  ASSERT_EQ(token.size(), 20u);
  EXPECT_TRUE(table.CheckToken(token.data(), token.size(), ip, 4000));
  // Port, address and length each take part in the check, so changing any one of them by the
  // smallest step must make the token fail.
  EXPECT_FALSE(table.CheckToken(token.data(), token.size(), ip, 4001));
  EXPECT_FALSE(table.CheckToken(token.data(), token.size(), Ip(10, 9, 8, 6), 4000));
  EXPECT_FALSE(table.CheckToken(token.data(), 19, ip, 4000));
  // A rotation keeps the replaced secret as the previous one, and tokens are checked against both.
  // The second rotation pushes out the secret this token was made with.
  table.RotateSecrets(true);
  EXPECT_TRUE(table.CheckToken(token.data(), token.size(), ip, 4000));
  table.RotateSecrets(true);
  EXPECT_FALSE(table.CheckToken(token.data(), token.size(), ip, 4000));

  // Unforced: nothing within 180 s of the last check, a new secret once the current one is
  // older than 300 s.
  const std::string fresh = table.MakeToken(ip, 4000);
  clock.Advance(179);
  table.RotateSecrets(false);
  EXPECT_EQ(table.MakeToken(ip, 4000), fresh);
  // Now 309 s have passed since the last forced rotation, which is beyond both the 180 s between
  // checks and the 300 s a secret lasts.
  clock.Advance(130);
  table.RotateSecrets(false);
  EXPECT_NE(table.MakeToken(ip, 4000), fresh);
  EXPECT_TRUE(table.CheckToken(fresh.data(), fresh.size(), ip, 4000));
}

TEST(RoutingTableSecretTest, without_randomness_no_token_is_made_or_accepted) {
  FakeClock clock;
  FakeRandom random;
  // Set before the table is built, so that its constructor already fails to draw a secret.
  random.fail = true;
  KadRoutingTable table(clock, random);
  EXPECT_TRUE(table.MakeToken(1, 1).empty());
  // What a token of a zero secret would be must not pass either.
  const std::string zeros(20, '\0');
  EXPECT_FALSE(table.CheckToken(zeros.data(), zeros.size(), 1, 1));
  random.fail = false;
  // The table draws from the same source again, so a node that started without randomness can
  // recover at a later rotation.
  table.RotateSecrets(true);
  EXPECT_EQ(table.MakeToken(1, 1).size(), 20u);
}

TEST_F(RoutingTableTest, tokens_other_nodes_gave_are_kept_as_given_for_300_seconds) {
  const KadContact c = Contact(Words(0x50000000u, 0, 0, 0, 1));
  // The explicit length keeps the leading zero byte and the short size: another node's token is
  // opaque and must come back byte for byte.
  const std::string short_token("\x00\x01\x02\x03", 4);
  table.SetContactToken(c, short_token.data(), short_token.size());
  EXPECT_EQ(table.GetContactToken(c), short_token);
  const std::string huge(kMaxTokenBytes + 1, 'x');
  table.SetContactToken(c, huge.data(), huge.size());
  EXPECT_EQ(table.GetContactToken(c), "") << "an oversized token removes the entry";
  table.SetContactToken(c, short_token.data(), short_token.size());
  // The limit is inclusive: at exactly 300 s the token is still returned, one second later it is
  // gone.
  clock.Advance(300);
  EXPECT_EQ(table.GetContactToken(c), short_token);
  clock.Advance(1);
  EXPECT_EQ(table.GetContactToken(c), "");
  table.SetContactToken(c, short_token.data(), short_token.size());
  table.SetContactToken(c, nullptr, 0);
  EXPECT_EQ(table.GetContactToken(c), "");
}

}  // namespace
}  // namespace engine::dht
