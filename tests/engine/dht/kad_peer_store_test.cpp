// SPDX-License-Identifier: MIT
#include "engine/dht/kad_peer_store.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/bencode.hpp"

namespace engine::dht {
namespace {

// Repeating one byte makes info-hashes that are easy to tell apart; Hash(1) and Hash(2) differ in
// every byte.
KadId Hash(std::uint8_t fill) {
  std::uint8_t bytes[kKadIdBytes];
  std::memset(bytes, fill, sizeof bytes);
  return KadId::FromBytes(bytes);
}

// 10.0.x.y in network order: the bytes in memory are 10, 0, x, y.
std::uint32_t Ip(std::uint8_t x, std::uint8_t y) {
  // Copying the bytes, rather than shifting them into an integer, gives the same memory order on
  // little-endian and big-endian machines.
  const std::uint8_t b[4] = {10, 0, x, y};
  std::uint32_t ip = 0;
  std::memcpy(&ip, b, 4);
  return ip;
}

// Cuts the string into six-byte peers. A shorter tail would be dropped without notice, so tests
// also compare the number of peers.
std::vector<CompactPeer> Split(const std::string& compact) {
  std::vector<CompactPeer> out;
  for (std::size_t at = 0; at + kCompactPeerBytes <= compact.size(); at += kCompactPeerBytes) {
    CompactPeer p{};
    std::memcpy(p.data(), compact.data() + at, kCompactPeerBytes);
    out.push_back(p);
  }
  return out;
}

TEST(KadPeerStore, compact_peer_is_address_then_port_in_network_order) {
  // Port 6881 is 0x1AE1, so its high byte 1A comes before E1.
  const CompactPeer p = MakeCompactPeer(Ip(1, 2), 6881);
  EXPECT_EQ(p, (CompactPeer{10, 0, 1, 2, 0x1A, 0xE1}));
}

TEST(KadPeerStore, gives_all_peers_up_to_fifty_and_a_moving_window_of_fifty_beyond) {
  struct Case {
    int stored;
    std::int64_t now;
    std::size_t expected_skip;
  };
  // With 70 peers there are 70 - 50 = 20 window positions, and the time picks one: 1007 mod 20 = 7
  // skips seven peers and returns addresses .8 to .57. With exactly 50 the difference is 0, which
  // cannot be a divisor, so that row guards the boundary.
  const Case cases[] = {
      {30, 1000, 0},   // fewer than 50: all, from the first
      {50, 1001, 0},   // exactly 50: all
      {70, 1000, 0},   // 1000 mod 20
      {70, 1007, 7},   // 1007 mod 20
      {70, 1019, 19},  // the last window ends at the last peer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stored << " peers at " << c.now);
    KadPeerStore store;
    // Announced in reverse so that key order, not announce order, is what the window follows.
    for (int i = c.stored - 1; i >= 0; --i) store.AddPeer(Hash(1), Ip(0, static_cast<std::uint8_t>(i + 1)), 7000, 10);
    // The leading "x" shows that peers are appended to the caller's string instead of replacing
    // it; it is stripped before splitting.
    std::string compact = "x";
    ASSERT_TRUE(store.AppendCompactPeers(Hash(1), c.now, compact));
    ASSERT_EQ(compact[0], 'x');
    const auto peers = Split(compact.substr(1));
    const std::size_t expected = std::min<std::size_t>(c.stored, kKadValuesPerReply);
    ASSERT_EQ(peers.size(), expected);
    for (std::size_t k = 0; k < peers.size(); ++k) {
      // Addresses start at .1 while positions start at 0, hence the extra 1.
      EXPECT_EQ(peers[k], MakeCompactPeer(Ip(0, static_cast<std::uint8_t>(c.expected_skip + k + 1)), 7000));
    }
  }
}

TEST(KadPeerStore, values_argument_is_a_bencoded_list_of_six_byte_strings) {
  KadPeerStore store;
  store.AddPeer(Hash(2), Ip(0, 1), 1, 5);
  store.AddPeer(Hash(2), Ip(0, 0), 0x3A00, 5);  // a first byte of 0 in the port, zero in the address
  std::string args;
  ASSERT_TRUE(store.WriteValues(Hash(2), 5, args));
  const std::string expected = std::string("6:valuesl6:") + std::string("\x0a\x00\x00\x00\x3a\x00", 6) +
                               "6:" + std::string("\x0a\x00\x00\x01\x00\x01", 6) + "e";
  EXPECT_EQ(args, expected);

  // WriteValues emits just a key and its list, to be placed inside a dictionary; the d and e make
  // it a complete document for the parser.
  const std::string dict = "d" + args + "e";
  auto root = engine::base::BencodeParse(dict.data(), static_cast<std::int64_t>(dict.size()));
  ASSERT_NE(root, nullptr);
  engine::base::QElement* values = root->FindValue("values", 6);
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->GetType(), engine::base::kBencodeList);
  ASSERT_EQ(values->GetCount(), 2);
  for (std::int64_t i = 0; i < 2; ++i) EXPECT_EQ(values->GetChild(i)->GetBytesLength(), 6);
}

TEST(KadPeerStore, unknown_info_hash_gives_false_and_appends_nothing) {
  KadPeerStore store;
  // The store is not empty, so the false results below come from the lookup of Hash(9) and not
  // from having no data.
  store.AddPeer(Hash(1), Ip(0, 1), 80, 1);
  std::string out = "keep";
  EXPECT_FALSE(store.WriteValues(Hash(9), 1, out));
  EXPECT_FALSE(store.AppendCompactPeers(Hash(9), 1, out));
  EXPECT_EQ(out, "keep");
}

TEST(KadPeerStore, announcing_again_refreshes_the_time_without_adding_a_peer) {
  KadPeerStore store;
  store.AddPeer(Hash(1), Ip(0, 1), 80, 100);
  store.AddPeer(Hash(1), Ip(0, 2), 80, 100);
  store.AddPeer(Hash(1), Ip(0, 1), 80, 1000);  // refreshed
  EXPECT_EQ(store.PeerCount(), 2u);
  EXPECT_EQ(store.InfoHashCount(), 1u);
  store.AddPeer(Hash(1), Ip(0, 1), 81, 1000);  // another port is another peer
  EXPECT_EQ(store.PeerCount(), 3u);

  // At 1900 the peer .2 is 1800 seconds old and goes. Both ports of .1 were announced at 1000, are
  // 900 seconds old and stay; without the refresh, port 80 would have gone too.
  store.Expire(1900);  // 1800 s after the first announces
  std::string compact;
  ASSERT_TRUE(store.AppendCompactPeers(Hash(1), 1900, compact));
  const auto peers = Split(compact);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], MakeCompactPeer(Ip(0, 1), 80));
  EXPECT_EQ(peers[1], MakeCompactPeer(Ip(0, 1), 81));
}

TEST(KadPeerStore, expiry_drops_peers_of_1800_seconds_keeps_1799_and_runs_every_180_seconds) {
  KadPeerStore store;
  store.AddPeer(Hash(1), Ip(0, 1), 80, 200);  // 1800 s old at 2000
  store.AddPeer(Hash(1), Ip(0, 2), 80, 201);  // 1799 s old at 2000
  store.AddPeer(Hash(2), Ip(0, 3), 80, 150);  // its info-hash empties
  // Two of the three peers have reached the limit. Hash(2) loses its only one, and the info-hash
  // is removed with it, so the count falls to 1.
  store.Expire(2000);
  EXPECT_EQ(store.PeerCount(), 1u);
  EXPECT_EQ(store.InfoHashCount(), 1u);
  std::string out;
  EXPECT_FALSE(store.AppendCompactPeers(Hash(2), 2000, out));

  // The survivor is 1800 s old at 2001, but the next expiry may run only at 2180.
  store.Expire(2179);
  EXPECT_EQ(store.PeerCount(), 1u);
  // 2000 + 180 = 2180 is the first moment a new pass may run, so the call at 2179 did nothing. The
  // survivor is 1979 seconds old by now: a peer can outlive the 1800 seconds until the next pass.
  store.Expire(2180);
  EXPECT_EQ(store.PeerCount(), 0u);
  EXPECT_EQ(store.InfoHashCount(), 0u);
}

TEST(KadPeerStore, caps_evict_the_oldest_announce_and_the_least_recent_info_hash) {
  // Small limits, three info-hashes with four peers each, let a few announces reach both caps.
  KadPeerStore store(KadPeerStore::Limits{3, 4});
  for (std::uint8_t i = 1; i <= 4; ++i) store.AddPeer(Hash(1), Ip(0, i), 80, 100 + i);
  store.AddPeer(Hash(1), Ip(0, 1), 80, 200);  // refresh: the oldest is now .2
  // The stored times are 200, 102, 103 and 104, so .2 with 102 is the oldest. Eviction goes by
  // last announce, not by key order or first arrival.
  store.AddPeer(Hash(1), Ip(0, 9), 80, 201);  // a fifth peer evicts .2
  EXPECT_EQ(store.PeerCount(), 4u);
  std::string compact;
  ASSERT_TRUE(store.AppendCompactPeers(Hash(1), 201, compact));
  const auto peers = Split(compact);
  const std::vector<CompactPeer> expected = {MakeCompactPeer(Ip(0, 1), 80), MakeCompactPeer(Ip(0, 3), 80),
                                             MakeCompactPeer(Ip(0, 4), 80), MakeCompactPeer(Ip(0, 9), 80)};
  EXPECT_EQ(peers, expected);

  store.AddPeer(Hash(2), Ip(1, 1), 80, 300);
  // Inserted after Hash(1) and Hash(2) but with an earlier time, so its later eviction shows that
  // announce time decides, not insertion order.
  store.AddPeer(Hash(3), Ip(1, 1), 80, 50);  // its only announce is the oldest of all
  // Refreshes a peer that is already stored, so the full Hash(1) evicts nobody and keeps four.
  store.AddPeer(Hash(1), Ip(0, 4), 80, 301);
  store.AddPeer(Hash(4), Ip(1, 1), 80, 302);  // a fourth info-hash evicts Hash(3)
  EXPECT_EQ(store.InfoHashCount(), 3u);
  // Four peers under Hash(1) and one each under Hash(2) and Hash(4).
  EXPECT_EQ(store.PeerCount(), 6u);
  std::string out;
  EXPECT_FALSE(store.AppendCompactPeers(Hash(3), 302, out));
  EXPECT_TRUE(store.AppendCompactPeers(Hash(4), 302, out));
}

TEST(KadPeerStore, hostile_flood_of_ports_and_hashes_stays_within_the_caps) {
  KadPeerStore store;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    // Ports run from 1 to 5000; starting at i + 1 avoids port 0, which the store ignores.
    store.AddPeer(Hash(1), Ip(0, 1), static_cast<std::uint16_t>(i + 1), i);
    std::uint8_t bytes[kKadIdBytes] = {};
    // The counter fills the first four bytes and the rest stay zero, giving a different info-hash
    // in each round.
    std::memcpy(bytes, &i, sizeof i);
    store.AddPeer(KadId::FromBytes(bytes), Ip(0, 2), 80, i);
  }
  EXPECT_LE(store.InfoHashCount(), 2000u);
  // Hash(1) may hold 500 peers, and the other 1999 info-hashes got one each, 2499 together. Expire
  // is not called, so the caps alone have to hold this bound.
  EXPECT_LE(store.PeerCount(), 500u + 1999u);
}

TEST(KadPeerStore, zero_address_or_port_is_not_stored_and_clear_empties) {
  KadPeerStore store;
  store.AddPeer(Hash(1), 0, 80, 1);
  store.AddPeer(Hash(1), Ip(0, 1), 0, 1);
  EXPECT_EQ(store.PeerCount(), 0u);
  // A rejected peer must not leave an empty info-hash behind, as that would use up a place under
  // the cap.
  EXPECT_EQ(store.InfoHashCount(), 0u);
  store.AddPeer(Hash(1), Ip(0, 1), 80, 1);
  store.Clear();
  EXPECT_EQ(store.PeerCount(), 0u);
  std::string out;
  EXPECT_FALSE(store.WriteValues(Hash(1), 1, out));
}

}  // namespace
}  // namespace engine::dht
