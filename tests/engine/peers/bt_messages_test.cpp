// SPDX-License-Identifier: MIT
#include "engine/peers/bt_messages.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace engine::peers {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = WireEvent::Kind;

// Twenty different values, so a copy that is shifted by a byte or cut short no longer compares
// equal.
const std::uint8_t kHash[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// The id begins with a zero byte, so it has to be copied and compared by length; string functions
// would stop at once.
const std::uint8_t kPeer[20] = {0, 1, 'T', 'v', 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

Bytes Handshake(const std::uint8_t* hash = kHash) {
  Bytes out(kHandshakeLength);
  EXPECT_EQ(BuildHandshake(hash, kPeer, out.data()), kHandshakeLength);
  return out;
}

// Highest byte first: 16384 (0x4000) becomes 0, 0, 0x40, 0. The shift is signed because the loop
// ends when it drops from 0 to -8.
void Be32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The length is written as given and not derived from the payload, so a test can announce more
// than it sends. It counts the id byte: a have message is 1 + 4 = 5.
Bytes Message(std::uint32_t length, std::uint8_t id, const Bytes& payload = {}) {
  Bytes out;
  Be32(out, length);
  out.push_back(id);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes Fields(std::initializer_list<std::uint32_t> values) {
  Bytes out;
  for (auto v : values) Be32(out, v);
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A recorded event with its view copied out, so it can be compared after the parser moved on.
struct Seen {
  Kind kind;
  std::uint8_t raw_id;
  std::uint32_t index, begin, length;
  // Holds the peer id for a handshake and the payload for a message that carries a view; it stays
  // empty otherwise.
  Bytes data;
  WireRefusal refusal;
};

// Feeds `input` in pieces of `chunk` bytes and collects every event.
std::vector<Seen> Feed(BtWireParser& parser, const Bytes& input, std::size_t chunk) {
  std::vector<Seen> seen;
  std::size_t offset = 0;
  while (offset < input.size()) {
    std::size_t n = std::min(chunk, input.size() - offset);
    const std::uint8_t* p = input.data() + offset;
    // The offset moves past the whole chunk before it is parsed, so whatever the parser left
    // unread would never be offered again.
    offset += n;
    // One chunk may hold several messages, so the parser is called again on the remainder until it
    // asks for more input.
    for (;;) {
      std::size_t used = 0;
      WireEvent ev = parser.Next(p, n, &used);
      EXPECT_LE(used, n);
      p += used;
      n -= used;
      if (ev.kind == Kind::kNeedMore) {
        EXPECT_EQ(n, 0u);
        break;
      }
      // The fields are copied straight away because the view may point into memory that the next
      // call reuses.
      Seen s{ev.kind, ev.raw_id, ev.index, ev.begin, ev.length, {}, ev.refusal};
      if (ev.kind == Kind::kHandshake) s.data.assign(ev.data, ev.data + kWirePeerIdLength);
      if (ev.kind == Kind::kMessage && ev.data != nullptr) s.data.assign(ev.data, ev.data + ev.length);
      seen.push_back(s);
      // A closing refusal must end the feed: the parser repeats it on every later call and never
      // reaches kNeedMore, so the inner loop would not finish. Refusals that keep the connection
      // are recorded and parsing goes on.
      if (ev.kind == Kind::kRefused && RefusalClosesConnection(ev.refusal)) return seen;
    }
  }
  return seen;
}

WireTorrentShape Shape(std::int64_t count, std::int64_t piece_length, std::int64_t total) {
  return WireTorrentShape{count, piece_length, total};
}

TEST(BtMessages, builds_byte_exact_messages) {
  std::uint8_t buf[32];
  // 17 bytes are 4 of length, 1 of id and three fields of 4. The length field leaves itself out,
  // hence 13.
  ASSERT_EQ(BuildRequestMessage(buf, 3, 16384, 8192, BtMessageId::kRequest), 17u);
  EXPECT_EQ(Bytes(buf, buf + 17), Join({Fields({13}), Bytes{6}, Fields({3, 16384, 8192})}));
  ASSERT_EQ(BuildRequestMessage(buf, 7, 0, 16384, BtMessageId::kCancel), 17u);
  EXPECT_EQ(Bytes(buf, buf + 17), Join({Fields({13}), Bytes{8}, Fields({7, 0, 16384})}));
  // Read as a piece message, this is index 0, begin 2 and a block of 5 bytes: 0x35 and then the
  // piece number, highest byte first. The length is 1 + 8 + 5 = 14.
  ASSERT_EQ(BuildPieceUnavailable(0x01020304, buf), 18u);
  EXPECT_EQ(Bytes(buf, buf + 18), (Bytes{0, 0, 0, 14, 7, 0, 0, 0, 0, 0, 0, 0, 2, 0x35, 1, 2, 3, 4}));
  // Just the 13 header bytes are built, but the length field already counts the block that has to
  // follow: 1 + 8 + 100 = 109.
  ASSERT_EQ(BuildPieceHeader(5, 32768, 100, buf), 13u);
  EXPECT_EQ(Bytes(buf, buf + 13), Join({Fields({109}), Bytes{7}, Fields({5, 32768})}));
  ASSERT_EQ(BuildHaveMessage(9, buf), 9u);
  EXPECT_EQ(Bytes(buf, buf + 9), Join({Fields({5}), Bytes{4}, Fields({9})}));

  // The parts add up to 68 bytes: the name's length at 0, the name at 1, eight zero bytes at 20,
  // the info-hash at 28 and the peer id at 48.
  Bytes hs = Handshake();
  EXPECT_EQ(hs[0], 19);
  EXPECT_EQ(std::string(hs.begin() + 1, hs.begin() + 20), "BitTorrent protocol");
  EXPECT_EQ(Bytes(hs.begin() + 20, hs.begin() + 28), Bytes(8, 0));
  EXPECT_EQ(Bytes(hs.begin() + 28, hs.begin() + 48), Bytes(kHash, kHash + 20));
  EXPECT_EQ(Bytes(hs.begin() + 48, hs.end()), Bytes(kPeer, kPeer + 20));
}

TEST(BtMessages, request_batch_is_sent_once_48_messages_fill_it) {
  RequestBatch batch;
  // Add returns true when the batch is full and has to be sent. Indexes 0 to 46 leave room for one
  // more message; the 48th brings it to 48 * 17 = 816 bytes.
  for (std::uint32_t i = 0; i < 47; ++i) EXPECT_FALSE(batch.Add(i, 0, 16384, BtMessageId::kRequest)) << i;
  EXPECT_TRUE(batch.Add(47, 0, 16384, BtMessageId::kRequest));
  EXPECT_EQ(batch.Size(), kRequestBufferSize);
  EXPECT_TRUE(batch.Add(48, 0, 16384, BtMessageId::kRequest));  // full: not taken, no overflow
  EXPECT_EQ(batch.Size(), kRequestBufferSize);
  batch.Clear();
  EXPECT_TRUE(batch.Empty());
}

TEST(BtMessages, camouflage_preamble_follows_switch_close_count_and_transport) {
  struct Case {
    bool on;
    std::int32_t close_count;
    bool udp;
    bool wanted;
  };
  // With the switch off, the counts that want a preamble are 1, 4 and 7, which leave 1 when
  // divided by 3; 0, 2 and 3 do not. With the switch on, 0 and 2 want it as well. The udp rows
  // expect none, even where the switch or the count alone would ask for it.
  const Case cases[] = {
      {false, 0, false, false}, {false, 1, false, true}, {false, 2, false, false}, {false, 3, false, false},
      {false, 4, false, true},  {false, 7, false, true}, {true, 0, false, true},   {true, 2, false, true},
      {true, 1, true, false},   {false, 4, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WantsCamouflagePreamble(c.on, c.close_count, c.udp), c.wanted)
        << "on=" << c.on << " close=" << c.close_count << " udp=" << c.udp;
  }
}

TEST(BtMessages, camouflage_texts) {
  std::string even;
  // The host is the address as one decimal number with the first octet lowest: 10 + 1 * 16777216 =
  // 16777226. The third argument selects the text: 0 includes the User-Agent line, 1 leaves it
  // out.
  AppendCamouflagePreamble({10, 0, 0, 1}, 6882, 0, even);
  EXPECT_EQ(even,
            "GET / HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
            "Host: 16777226:1\r\n\r\n");
  std::string odd;
  AppendCamouflagePreamble({192, 168, 1, 2}, 80, 1, odd);
  EXPECT_EQ(odd, "GET / HTTP/1.0\r\nHost: 33663168:80\r\n\r\n");

  struct Reply {
    std::int64_t now, uptime;
    const char* text;
  };
  // The two inputs choose independently: now 1 gives Close and 2 gives Keep-Alive, while uptime 2
  // adds the Content-Encoding line and 3 or 5 omits it.
  const Reply replies[] = {
      {1, 2, "HTTP/1.0 200 OK\r\nConnection: Close\r\nContent-Encoding: none\r\n\r\n"},
      {1, 3, "HTTP/1.0 200 OK\r\nConnection: Close\r\n\r\n"},
      {2, 2, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Encoding: none\r\n\r\n"},
      {2, 5, "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n\r\n"},
  };
  for (const auto& r : replies) {
    std::string out;
    AppendCamouflageReply(r.now, r.uptime, out);
    EXPECT_EQ(out, r.text) << r.now << " " << r.uptime;
  }
}

TEST(BtMessages, bit_helpers_count_and_find_spare_bits) {
  // Bits count from the highest of each byte, so 9 pieces fill the first byte and use 0x80 of the
  // second.
  const std::uint8_t bits[] = {0xFF, 0x80};
  EXPECT_EQ(CountBits(bits, 2), 9);
  EXPECT_FALSE(HasSpareBits(bits, 2, 9));
  // 0x40 in the second byte is bit 9, counted from 0. That is past the end for 9 pieces, but
  // belongs to the last piece when there are 10. With 16 pieces no bit is spare.
  const std::uint8_t tail[] = {0x00, 0x40};
  EXPECT_TRUE(HasSpareBits(tail, 2, 9));
  EXPECT_FALSE(HasSpareBits(tail, 2, 10));
  EXPECT_FALSE(HasSpareBits(tail, 2, 16));
  EXPECT_EQ(BitfieldBytes(0), 0u);
  EXPECT_EQ(BitfieldBytes(9), 2u);
}

// The same stream parsed whole, byte by byte and in odd chunks gives the same events.
TEST(BtMessages, parses_a_stream_the_same_in_any_chunking) {
  // At 20000 bytes the block is larger than each of the small chunk sizes, so those runs must
  // assemble it from many calls. The pattern repeats after 256 bytes, so most losses or shifts
  // show up in the comparison.
  Bytes block(20000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes stream = Join({
      Handshake(),
      Message(2, 5, Bytes{0xF0}),  // bitfield: 4 pieces of 4 all set
      Fields({0}),                 // keep-alive
      Message(1, 1),               // unchoke
      Message(3, 2, Bytes{9, 9}),  // interested with a stray payload
      Message(5, 4, Fields({3})),
      Message(13, 6, Fields({1, 16384, 16384})),
      Message(13, 8, Fields({1, 16384, 16384})),
      Message(4, 20, Bytes{1, 2, 3}),  // unknown id: skipped with its payload
      Join({Fields({static_cast<std::uint32_t>(9 + block.size())}), Bytes{7}, Fields({2, 0}), block}),
      Message(1, 0),
  });
  for (std::size_t chunk : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    BtWireParser parser(kHash, true);
    // The shape has to match the stream: 4 pieces need a bitfield of one byte with its low four
    // bits clear, which 0xF0 meets.
    parser.SetShape(Shape(4, 65536, 4 * 65536));
    auto seen = Feed(parser, stream, chunk);
    // Eleven parts go in and ten events come out, since the unknown id is skipped silently.
    ASSERT_EQ(seen.size(), 10u) << "chunk " << chunk;
    EXPECT_EQ(seen[0].kind, Kind::kHandshake);
    EXPECT_EQ(seen[0].data, Bytes(kPeer, kPeer + 20));
    EXPECT_EQ(seen[1].raw_id, 5);
    EXPECT_EQ(seen[1].data, Bytes{0xF0});
    EXPECT_EQ(seen[2].kind, Kind::kKeepAlive);
    EXPECT_EQ(seen[3].raw_id, 1);
    EXPECT_EQ(seen[4].raw_id, 2);
    EXPECT_EQ(seen[5].raw_id, 4);
    EXPECT_EQ(seen[5].index, 3u);
    EXPECT_EQ(seen[6].raw_id, 6);
    EXPECT_EQ(seen[6].index, 1u);
    EXPECT_EQ(seen[6].begin, 16384u);
    EXPECT_EQ(seen[6].length, 16384u);
    EXPECT_EQ(seen[7].raw_id, 8);
    EXPECT_EQ(seen[8].kind, Kind::kMessage);  // the unknown id 20 left no event
    EXPECT_EQ(seen[8].raw_id, 7);
    EXPECT_EQ(seen[8].index, 2u);
    EXPECT_EQ(seen[8].data, block);
    EXPECT_EQ(seen[9].raw_id, 0);
    // Neither the stray payload after interested nor the unknown id counts as an error.
    EXPECT_EQ(parser.ErrorCount(), 0);
  }
}

TEST(BtMessages, a_block_whole_in_the_input_is_not_copied) {
  // Passing false starts the parser past the handshake, so the first bytes are read as a message
  // length.
  BtWireParser parser(kHash, false);
  const Bytes msg = Join({Fields({9 + 4}), Bytes{7}, Fields({0, 0}), Bytes{1, 2, 3, 4}});
  std::size_t used = 0;
  WireEvent ev = parser.Next(msg.data(), msg.size(), &used);
  ASSERT_EQ(ev.kind, Kind::kMessage);
  EXPECT_EQ(used, msg.size());
  // The view points into the caller's own buffer, after 4 bytes of length, 1 of id and 8 of index
  // and begin. It is therefore good only as long as that buffer is.
  EXPECT_EQ(ev.data, msg.data() + 13);
}

TEST(BtMessages, a_split_block_reports_its_progress) {
  BtWireParser parser(kHash, false);
  const Bytes msg = Join({Fields({9 + 3000}), Bytes{7}, Fields({4, 16384}), Bytes(3000, 0xAB)});
  std::size_t used = 0;
  // 1013 bytes are the 13 header bytes and the first 1000 of the block, which is what the received
  // count must show.
  ASSERT_EQ(parser.Next(msg.data(), 1013, &used).kind, Kind::kNeedMore);
  std::uint32_t index = 0, begin = 0, length = 0, received = 0;
  ASSERT_TRUE(parser.PartialPiece(&index, &begin, &length, &received));
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(begin, 16384u);
  EXPECT_EQ(length, 3000u);
  EXPECT_EQ(received, 1000u);
  WireEvent ev = parser.Next(msg.data() + 1013, msg.size() - 1013, &used);
  ASSERT_EQ(ev.kind, Kind::kMessage);
  // This call brought just the last 2000 bytes, yet the view covers all 3000, so the parser must
  // have kept the first part itself.
  EXPECT_EQ(Bytes(ev.data, ev.data + ev.length), Bytes(3000, 0xAB));
  EXPECT_FALSE(parser.PartialPiece(&index, &begin, &length, &received));
}

// Hostile input after a good handshake, with the torrent's size known: 10 pieces of 32 KiB, the
// last of 5000 bytes.
TEST(BtMessages, refuses_hostile_messages) {
  struct Case {
    const char* name;
    Bytes message;
    WireRefusal refusal;
  };
  // Most rows miss a bound narrowly. Ten pieces take 2 bitfield bytes, and 0xE0 sets an eleventh
  // bit. A request at 16385 for 16384 bytes ends at 32769, one past the piece. The overlong
  // messages carry hardly any payload, so they must be refused from their header and not after
  // waiting for the rest.
  const Case cases[] = {
      {"length over 524288", Message(524289, 7), WireRefusal::kMessageTooLong},
      {"negative length", Message(0xFFFFFFFF, 7), WireRefusal::kMessageTooLong},
      {"have past the end", Message(5, 4, Fields({10})), WireRefusal::kHaveIndexOutOfRange},
      {"have negative", Message(5, 4, Fields({0xFFFFFFFF})), WireRefusal::kHaveIndexOutOfRange},
      {"bitfield too short", Message(2, 5, Bytes{0xFF}), WireRefusal::kBitfieldWrongLength},
      {"bitfield too long", Message(4, 5, Bytes{0xFF, 0xC0, 0}), WireRefusal::kBitfieldWrongLength},
      {"bitfield spare bits", Message(3, 5, Bytes{0xFF, 0xE0}), WireRefusal::kBitfieldSpareBits},
      {"request over 16384", Message(13, 6, Fields({0, 0, 16385})), WireRefusal::kRequestTooLong},
      {"request of 0 bytes", Message(13, 6, Fields({0, 0, 0})), WireRefusal::kRequestTooLong},
      {"request past piece end", Message(13, 6, Fields({0, 16385, 16384})), WireRefusal::kRequestPastPieceEnd},
      {"request past last piece end", Message(13, 6, Fields({9, 0, 5001})), WireRefusal::kRequestPastPieceEnd},
      {"request negative begin", Message(13, 6, Fields({0, 0x80000000, 16})), WireRefusal::kRequestPastPieceEnd},
      {"request index past end", Message(13, 6, Fields({10, 0, 16})), WireRefusal::kRequestIndexOutOfRange},
      {"cancel over 16384", Message(13, 8, Fields({0, 0, 32768})), WireRefusal::kRequestTooLong},
      {"block of 131073", Message(131073 + 9, 7, Fields({0, 0})), WireRefusal::kBlockLengthOutOfRange},
  };
  for (const auto& c : cases) {
    BtWireParser parser(kHash, true);
    parser.SetShape(Shape(10, 32768, 9 * 32768 + 5000));
    // Chunks of 3 bytes split the length and the fields across calls. The unchoke at the end must
    // leave no event, because the refusal has to be the last one seen.
    auto seen = Feed(parser, Join({Handshake(), c.message, Message(1, 1)}), 3);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().kind, Kind::kRefused) << c.name;
    EXPECT_EQ(seen.back().refusal, c.refusal) << c.name << ": " << WireRefusalName(seen.back().refusal);
    EXPECT_TRUE(RefusalClosesConnection(c.refusal)) << c.name;
    // A refused stream stays refused.
    std::size_t used = 0;
    // In an open stream these four zero bytes would be a keep-alive.
    const std::uint8_t more[] = {0, 0, 0, 0};
    EXPECT_EQ(parser.Next(more, 4, &used).refusal, c.refusal) << c.name;
  }
}

TEST(BtMessages, accepts_the_edges_of_every_bound) {
  // Each message sits exactly on its limit: bit 10 of 10, piece 9, a request ending at 16384 +
  // 16384 = 32768, the last piece's full 5000 bytes and a block of 131072.
  const Bytes good = Join({
      Message(3, 5, Bytes{0xFF, 0xC0}),
      Message(5, 4, Fields({9})),
      Message(13, 6, Fields({0, 16384, 16384})),
      Message(13, 6, Fields({9, 0, 5000})),
      Message(131072 + 9, 7, Join({Fields({0, 0}), Bytes(131072, 1)})),
  });
  BtWireParser parser(kHash, true);
  parser.SetShape(Shape(10, 32768, 9 * 32768 + 5000));
  auto seen = Feed(parser, Join({Handshake(), good}), 4096);
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) EXPECT_NE(s.kind, Kind::kRefused) << WireRefusalName(s.refusal);
  EXPECT_EQ(seen[5].data.size(), 131072u);
}

// Wrong lengths for have, request, cancel and piece count an error and skip just that message, so
// the stream stays in step and the connection is kept.
TEST(BtMessages, skips_a_malformed_message_and_keeps_the_stream) {
  // Each length is one off what its id needs: 5 for have, 13 for request and cancel, at least 10
  // for a piece, as 9 leaves no room for block bytes. The payloads do match the lengths given, so
  // skipping by length lands on the next message.
  const Bytes bad[] = {
      Message(6, 4, Bytes{0, 0, 0, 1, 0}),
      Message(14, 6, Bytes(13, 0)),
      Message(12, 8, Bytes(11, 0)),
      Message(9, 7, Bytes(8, 0)),
  };
  for (const auto& b : bad) {
    BtWireParser parser(kHash, false);
    parser.SetShape(Shape(10, 32768, 10 * 32768));
    auto seen = Feed(parser, Join({b, Message(5, 4, Fields({2}))}), 5);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].refusal, WireRefusal::kMalformedLength);
    EXPECT_FALSE(RefusalClosesConnection(seen[0].refusal));
    EXPECT_EQ(seen[1].raw_id, 4);
    EXPECT_EQ(seen[1].index, 2u);
    EXPECT_EQ(parser.ErrorCount(), 1);
  }
}

TEST(BtMessages, takes_any_bitfield_before_the_size_is_known) {
  BtWireParser parser(kHash, false);
  // A bitfield of 3 bytes covers at most 24 pieces, so a have for 5000 contradicts it. Both still
  // pass, because without a shape there is no bound to check them against.
  auto seen = Feed(parser, Join({Message(4, 5, Bytes{0xFF, 0x01, 0x80}), Message(5, 4, Fields({5000}))}), 64);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].data, (Bytes{0xFF, 0x01, 0x80}));
  EXPECT_EQ(seen[1].index, 5000u);
}

TEST(BtMessages, handshake_checks) {
  Bytes other_hash(kHash, kHash + 20);
  // Just the last byte differs, so a comparison that stops short of 20 bytes would accept it.
  other_hash[19] ^= 1;
  Bytes bad_name = Handshake();
  // Byte 0 is the name's length, so this changes the fifth letter and leaves the length right.
  bad_name[5] = 'x';
  struct Case {
    const char* name;
    Bytes input;
    Kind kind;
    WireRefusal refusal;
  };
  const std::string get_preamble = "GET / HTTP/1.0\r\nHost: 16777226:1\r\n\r\n";
  const std::string reply = "HTTP/1.0 200 OK\r\nConnection: Close\r\n\r\n";
  const Case cases[] = {
      {"plain", Handshake(), Kind::kHandshake, WireRefusal::kNone},
      {"after a request preamble", Join({Bytes(get_preamble.begin(), get_preamble.end()), Handshake()}),
       Kind::kHandshake, WireRefusal::kNone},
      {"after a reply preamble", Join({Bytes(reply.begin(), reply.end()), Handshake()}), Kind::kHandshake,
       WireRefusal::kNone},
      {"wrong info-hash", Handshake(other_hash.data()), Kind::kRefused, WireRefusal::kWrongInfoHash},
      {"wrong protocol name", bad_name, Kind::kRefused, WireRefusal::kGarbageBeforeHandshake},
      {"garbage", Join({Bytes{0x16, 3, 1}, Handshake()}), Kind::kRefused, WireRefusal::kGarbageBeforeHandshake},
      {"junk that starts like HTTP", Join({Bytes{'G', 'E', 'X'}, Handshake()}), Kind::kRefused,
       WireRefusal::kGarbageBeforeHandshake},
      {"endless preamble", Join({Bytes{'G', 'E', 'T', ' '}, Bytes(2000, 'a')}), Kind::kRefused,
       WireRefusal::kPreambleTooLong},
      {"preamble then garbage", Join({Bytes(reply.begin(), reply.end()), Bytes(68, 'x')}), Kind::kRefused,
       WireRefusal::kGarbageBeforeHandshake},
  };
  for (const auto& c : cases) {
    // One byte at a time tests decisions on a bare prefix such as "G" or "GE", 40 cuts inside the
    // 68-byte handshake, and 4096 delivers each input whole.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{40}, std::size_t{4096}}) {
      BtWireParser parser(kHash, true);
      auto seen = Feed(parser, c.input, chunk);
      // A preamble that is accepted leaves no event of its own; the handshake after it is the
      // single one.
      ASSERT_EQ(seen.size(), 1u) << c.name << " chunk " << chunk;
      EXPECT_EQ(seen[0].kind, c.kind) << c.name;
      EXPECT_EQ(seen[0].refusal, c.refusal) << c.name << ": " << WireRefusalName(seen[0].refusal);
      EXPECT_EQ(parser.InHandshake(), false) << c.name;
    }
  }
}

TEST(BtMessages, handshake_in_two_parts_waits_for_all_68_bytes) {
  BtWireParser parser(kHash, true);
  const Bytes hs = Handshake();
  std::size_t used = 0;
  // 40 bytes end 12 bytes into the info-hash, so the parser has to hold them without judging the
  // hash yet.
  EXPECT_EQ(parser.Next(hs.data(), 40, &used).kind, Kind::kNeedMore);
  EXPECT_TRUE(parser.InHandshake());
  WireEvent ev = parser.Next(hs.data() + 40, 28, &used);
  ASSERT_EQ(ev.kind, Kind::kHandshake);
  // The count covers this call alone, not the 40 bytes taken before.
  EXPECT_EQ(used, 28u);
  EXPECT_EQ(std::memcmp(ev.data, kPeer, 20), 0);
}

}  // namespace
}  // namespace engine::peers
