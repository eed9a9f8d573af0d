// SPDX-License-Identifier: MIT
// The LAN datagram's bytes and the checks a received one must pass.
#include "engine/task/lan_datagram.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/net_address.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;

// Pins the LAN datagram's 56-byte layout and the two checks on a received one: parsing looks at
// length and the leading word, then classification compares the address in the body with the
// sender and with this engine's own address, port and info-hash. The hashes and ids are runs of
// bytes counting up from a seed, so a shifted or swapped field shows up at once. The runs wrap at
// 256: seed 0xF0 ends in 0x03.
std::array<std::uint8_t, 20> Filled(std::uint8_t first) {
  std::array<std::uint8_t, 20> a{};
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
  return a;
}

// Fills the fields without checking them, so the tests can also build datagrams with a port of 0
// or 70000 or an address that is not the sender's.
LanPeerDatagram Datagram(std::uint32_t ipv4, std::int32_t port, std::uint32_t kind, std::uint8_t hash_seed,
                         std::uint8_t id_seed) {
  LanPeerDatagram d;
  d.ipv4 = ipv4;
  d.port = port;
  d.kind = kind;
  d.info_hash = Filled(hash_seed);
  d.peer_id = Filled(id_seed);
  return d;
}

TEST(LanDatagram, lays_out_the_fields_with_their_own_byte_orders) {
  // The port 0x1AE1 has two different bytes, so a wrong byte order could not pass unnoticed. The
  // same goes for the four different address bytes.
  const LanDatagramBytes b = BuildLanDatagram(Datagram(MakeIPv4(192, 168, 1, 20), 0x1AE1, kLanAnswer, 0x40, 0x80));
  const std::vector<std::uint8_t> head(b.begin(), b.begin() + 16);
  // Address and port in network order, the kind little-endian, the padding words zero.
  const std::vector<std::uint8_t> expected{0, 0, 0, 0, 192, 168, 1, 20, 0x1A, 0xE1, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(head, expected);
  // The first and last byte of each 20-byte run fix its position: the info-hash fills bytes 16 to
  // 35 and the peer id 36 to 55, which makes 56 in total.
  EXPECT_EQ(b[16], 0x40);
  EXPECT_EQ(b[35], 0x40 + 19);
  EXPECT_EQ(b[36], 0x80);
  EXPECT_EQ(b[55], 0x80 + 19);
}

TEST(LanDatagram, every_field_survives_the_round_trip) {
  // The ports 1 and 65535 are the ends of the valid range, and the last kind uses four different
  // bytes so that its byte order is tested as well.
  const LanPeerDatagram cases[] = {
      Datagram(MakeIPv4(127, 0, 0, 2), 6881, kLanQuery, 0, 0),
      Datagram(MakeIPv4(10, 1, 2, 3), 65535, kLanAnswer, 0xE0, 0xF0),
      Datagram(MakeIPv4(255, 255, 255, 254), 1, 0x01020304u, 7, 9),  // a kind beyond 1 is kept as sent
  };
  for (const LanPeerDatagram& d : cases) {
    const LanDatagramBytes b = BuildLanDatagram(d);
    const LanParseResult r = ParseLanDatagram(b.data(), b.size());
    ASSERT_EQ(r.error, LanParseError::kNone);
    EXPECT_EQ(r.datagram.ipv4, d.ipv4);
    EXPECT_EQ(r.datagram.port, d.port);
    EXPECT_EQ(r.datagram.kind, d.kind);
    EXPECT_EQ(r.datagram.info_hash, d.info_hash);
    EXPECT_EQ(r.datagram.peer_id, d.peer_id);
    // A kind that is neither query nor answer must survive parsing yet not count as a query.
    EXPECT_EQ(r.datagram.IsQuery(), d.kind == kLanQuery);
  }
}

TEST(LanDatagram, refuses_wrong_lengths_and_a_non_zero_first_word) {
  const LanDatagramBytes good = BuildLanDatagram(Datagram(MakeIPv4(10, 0, 0, 1), 80, kLanQuery, 1, 2));
  struct Case {
    std::string name;
    std::size_t length;
    int poke;  // byte set to 1 before parsing, -1 for none
    LanParseError error;
  };
  const Case cases[] = {
      {"empty", 0, -1, LanParseError::kShort},
      {"one short", 55, -1, LanParseError::kShort},
      {"one long", 57, -1, LanParseError::kOversized},
      {"largest datagram", 8192, -1, LanParseError::kOversized},
      {"first byte", 56, 0, LanParseError::kNonZeroLead},
      {"fourth byte", 56, 3, LanParseError::kNonZeroLead},
      {"padding after the port is not checked", 56, 10, LanParseError::kNone},
  };
  for (const Case& c : cases) {
    // The filler 0xAB remains only beyond the valid 56 bytes, so the 57-byte case is a correct
    // datagram with one extra byte. At length 55 the copy is cut and the last id byte is missing.
    // The copy is skipped for length 0, where the vector's data pointer may be null.
    std::vector<std::uint8_t> bytes(c.length, 0xAB);
    if (c.length > 0) std::memcpy(bytes.data(), good.data(), std::min(c.length, good.size()));
    // Bytes 0 and 3 are the two ends of the leading word, which must be zero; byte 10 lies in the
    // padding, which may hold anything.
    if (c.poke >= 0) bytes[static_cast<std::size_t>(c.poke)] = 1;
    EXPECT_EQ(ParseLanDatagram(bytes.data(), bytes.size()).error, c.error) << c.name;
  }
  // A null pointer with a plausible length is reported as short instead of being read.
  EXPECT_EQ(ParseLanDatagram(nullptr, 56).error, LanParseError::kShort);
}

TEST(LanDatagram, follows_a_datagram_only_to_the_address_it_came_from) {
  const std::uint32_t own = MakeIPv4(127, 0, 0, 2);
  const std::uint32_t other = MakeIPv4(127, 0, 0, 3);
  const std::int32_t own_port = 7002;
  const auto own_hash = Filled(0x10);
  struct Case {
    std::string name;
    LanPeerDatagram datagram;
    std::uint32_t sender;
    LanVerdict verdict;
  };
  const Case cases[] = {
      {"another engine, this task", Datagram(other, 7003, kLanQuery, 0x10, 1), other, LanVerdict::kForThisTask},
      {"another engine, another task", Datagram(other, 7003, kLanQuery, 0x11, 1), other, LanVerdict::kForAnotherTask},
      {"this engine's own datagram", Datagram(own, own_port, kLanQuery, 0x10, 1), own, LanVerdict::kOwnDatagram},
      {"a second engine on this address", Datagram(own, 7003, kLanAnswer, 0x10, 1), own, LanVerdict::kForThisTask},
      {"body names a third host", Datagram(MakeIPv4(10, 9, 9, 9), 80, kLanQuery, 0x10, 1), other,
       LanVerdict::kForgedAddress},
      {"body names this engine from elsewhere", Datagram(own, 7003, kLanQuery, 0x10, 1), other,
       LanVerdict::kForgedAddress},
      {"port 0", Datagram(other, 0, kLanQuery, 0x10, 1), other, LanVerdict::kInvalidAddress},
      {"port above 16 bits", Datagram(other, 70000, kLanQuery, 0x10, 1), other, LanVerdict::kInvalidAddress},
      {"address 0", Datagram(0, 7003, kLanQuery, 0x10, 1), 0, LanVerdict::kInvalidAddress},
      {"all-ones address", Datagram(engine::base::kInaddrNone, 7003, kLanQuery, 0x10, 1), engine::base::kInaddrNone,
       LanVerdict::kInvalidAddress},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyLanDatagram(c.datagram, c.sender, own, own_port, own_hash.data()), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace engine::task
