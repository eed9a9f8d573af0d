// SPDX-License-Identifier: MIT
#include "engine/base/udp_packets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace engine::base {
namespace {

// Checks the byte layouts of the UDP transport's datagrams and the small rules beside them: loss,
// window, payload size and nonce order. The layout tests encode values, compare words at fixed
// offsets with literal numbers and decode them again, so a change made alike in encoder and
// decoder can still fail. The rejection tables take one good datagram, spoil a fresh copy for each
// row and compare what the decoders accept. The datagram tests share this peer id.
const UdpPeerId kPeer{0x11, 0x22, 3, 4, 5, 6, 7, 8};

// Leaves length and checksum to the encoders. The round trip below depends on that: a control
// packet reads back with length 64, and `DecodePeerHeader` refuses a wrong checksum.
UdpHeader Header(std::uint32_t type, std::uint32_t connection = 0x01020304) {
  UdpHeader h;
  h.connection_id = connection;
  h.sequence = 77;
  h.type = type;
  h.id = MakeIdBlock(kPeer);
  return h;
}

TEST(UdpPacketsTest, IdBlocksAndAddressFormIds) {
  const UdpIdBlock b = MakeIdBlock(kPeer);
  // The block is 12 bytes: 8 of peer id, then this 4-byte tag.
  EXPECT_EQ(std::string(b.begin() + 8, b.end()), "UDP0");
  EXPECT_EQ(PeerIdOf(b), kPeer);
  EXPECT_FALSE(IsAddressFormId(kPeer));
  // The address keeps its first octet in the low byte, so 0x0100007F is 127.0.0.1. The port 6881
  // is 0x1AE1, which puts 0x1A in byte 6.
  const UdpPeerId a = MakeAddressFormId(0x0100007F, 6881);
  EXPECT_TRUE(IsAddressFormId(a));
  EXPECT_EQ(AddressFormIp(a), 0x0100007Fu);
  EXPECT_EQ(AddressFormPort(a), 6881);
  EXPECT_EQ(a[6], 6881 >> 8);  // the port is big-endian on the wire
}

TEST(UdpPacketsTest, ControlAndDataRoundTrip) {
  const auto control = EncodeControl(Header(kUdpKeepAlive), EncodeWord(6881));
  const auto h = DecodePeerHeader(control);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->length, 64u);
  EXPECT_EQ(h->connection_id, 0x01020304u);
  EXPECT_EQ(h->sequence, 77u);
  EXPECT_EQ(h->type, kUdpKeepAlive);
  EXPECT_EQ(DecodeWord(control), 6881u);

  const std::vector<std::uint8_t> payload(1320, 0xAB);
  // Payload starts at byte 64, so the size is 64 + 1320 = 1384. The highest data sequence shows
  // that the field keeps all 32 bits.
  const auto data = EncodeData(Header(kUdpData), 0xFFFFFFFF, payload);
  ASSERT_EQ(data.size(), 1384u);
  ASSERT_TRUE(DecodePeerHeader(data));
  const auto view = DecodeData(data);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->data_sequence, 0xFFFFFFFFu);
  EXPECT_EQ(std::vector<std::uint8_t>(view->payload.begin(), view->payload.end()), payload);
}

TEST(UdpPacketsTest, BadPeerPacketsAreRejected) {
  const std::vector<std::uint8_t> payload(100, 1);
  const auto good = EncodeData(Header(kUdpData), 5, payload);
  // Each row has two verdicts because the decoders check different things. `DecodePeerHeader`
  // compares the length field with the real size and tests checksum and connection id;
  // `DecodeData` ignores those and checks that the payload fits.
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    bool header_ok;
    bool data_ok;
  };
  // The good datagram has 164 bytes. With one cut off, the length field no longer matches and the
  // 64 + 100 bytes needed are not there, so both decoders refuse. Byte 100 lies in the payload,
  // which the checksum covers.
  const std::vector<Case> cases = {
      {"intact", [](auto&) {}, true, true},
      {"short", [](auto& d) { d.resize(63); }, false, false},
      {"length field", [](auto& d) { StoreBe32(d.data(), 200); }, false, true},
      {"truncated", [](auto& d) { d.pop_back(); }, false, false},
      {"flipped payload", [](auto& d) { d[100] ^= 1; }, false, true},
      {"flipped checksum", [](auto& d) { d[5] ^= 0x80; }, false, true},
      {"connection id 0",
       [](auto& d) {
         // Sealed again so that the checksum matches and the zero id alone causes the refusal. The
         // row with id 9 is left unsealed: there the stale checksum does it.
         StoreBe32(d.data() + 8, 0);
         SealPeerPacket(d);
       },
       false, true},
      {"other connection id", [](auto& d) { StoreBe32(d.data() + 8, 9); }, false, true},
      {"payload length past end",
       [](auto& d) {
         StoreBe32(d.data() + 32, 101);
         SealPeerPacket(d);
       },
       true, false},
      {"payload length huge",
       [](auto& d) {
         // 0xFFFFFFC0 + 64 is exactly 2^32, which is 0 in 32 bits. A bound computed as that sum
         // would accept the length.
         StoreBe32(d.data() + 32, 0xFFFFFFC0u);
         SealPeerPacket(d);
       },
       true, false},
      {"oversize datagram",
       [](auto& d) {
         // Length field and checksum both fit the new size, so it is the size limit that refuses
         // this one, in either decoder.
         d.resize(8193);
         StoreBe32(d.data(), 8193);
         SealPeerPacket(d);
       },
       false, false},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> d = good;
    c.spoil(d);
    EXPECT_EQ(DecodePeerHeader(d).has_value(), c.header_ok) << c.name;
    EXPECT_EQ(DecodeData(d).has_value(), c.data_ok) << c.name;
  }
}

TEST(UdpPacketsTest, HandshakeAckCloseAndRefusalLayouts) {
  UdpHandshake q{8000, MakeIdBlock(kPeer), 6881, 0xCAFEBABE, 0x55};
  const auto req = EncodeControl(Header(kUdpHandshakeRequest), EncodeHandshakeRequest(q));
  // The body starts at byte 32. The nonce is at byte 60 in a request but at 56 in a reply, so each
  // needs its own decoder.
  EXPECT_EQ(LoadBe32(req.data() + 32), 8000u);
  EXPECT_EQ(LoadBe32(req.data() + 48), 6881u);
  EXPECT_EQ(LoadBe32(req.data() + 60), 0xCAFEBABEu);
  const UdpHandshake back = DecodeHandshakeRequest(req);
  EXPECT_EQ(back.requester, q.requester);
  EXPECT_EQ(back.nonce, q.nonce);

  const auto reply = EncodeControl(Header(kUdpHandshakeReply), EncodeHandshakeReply(q));
  EXPECT_EQ(LoadBe32(reply.data() + 56), 0xCAFEBABEu);
  EXPECT_EQ(DecodeHandshakeReply(reply).requester_record, 0x55u);

  // The bitmap follows the header and two words, at byte 40, with one byte per entry: entries 2
  // and 11 land at 42 and 51.
  UdpAckFields a{10, 12, {}};
  a.bitmap[2] = 1;
  a.bitmap[11] = 1;
  const auto ack = EncodeControl(Header(kUdpAck), EncodeAck(a));
  EXPECT_EQ(ack[42], 1);
  EXPECT_EQ(ack[51], 1);
  EXPECT_EQ(DecodeAck(ack).bitmap, a.bitmap);
  EXPECT_EQ(DecodeAck(ack).next_expected, 12u);

  const auto close = EncodeControl(Header(kUdpClose), EncodeClose({6881, 0x1234, 99}));
  EXPECT_EQ(DecodeClose(close).record_id, 0x1234u);
  EXPECT_EQ(DecodeClose(close).nonce, 99u);

  // The refusal goes back to the requester's record with the requester's id block.
  const auto refusal = EncodeRefusal(req);
  const auto rh = DecodePeerHeader(refusal);
  ASSERT_TRUE(rh);
  EXPECT_EQ(rh->type, kUdpRefusal);
  // This is the id from the request's header, not the 0x55 in `requester_record`.
  EXPECT_EQ(rh->connection_id, 0x01020304u);
  EXPECT_EQ(rh->id, q.requester);
  EXPECT_TRUE(std::equal(refusal.begin() + 32, refusal.end(), req.begin() + 32));
}

TEST(UdpPacketsTest, RendezvousDatagrams) {
  const UdpIdBlock own = MakeIdBlock(kPeer);
  const auto reg = EncodeRegistration(own, 7, 0x0200007F, 8000);
  // An accepted peer packet starts with its length, at least 64, so a zero first word sets
  // rendezvous datagrams apart.
  EXPECT_EQ(LoadBe32(reg.data()), 0u);
  EXPECT_EQ(LoadBe32(reg.data() + 12), 2u);
  EXPECT_EQ(LoadBe32(reg.data() + 28), 7u);
  EXPECT_EQ(reg[32], 127);  // network order, byte for byte
  EXPECT_EQ(LoadBe32(reg.data() + 36), 8000u);

  UdpBatch batch;
  batch.Begin(own, 9, 0x0200007F, 8000);
  // Of 20 calls 13 are kept, and the datagram stays within 256 bytes. Equal entries are not
  // merged.
  for (int i = 0; i < 20; ++i) batch.Add(0x0300007F, kPeer);
  EXPECT_EQ(batch.EntryCount(), 13);
  EXPECT_EQ(batch.Bytes().size(), 256u);
  EXPECT_EQ(batch.BatchNumber(), 9u);
  EXPECT_EQ(LoadBe32(batch.Bytes().data() + 40), 1u);

  const auto report = DecodeAddressReport(EncodeAddressReport({0x0400007F, 1234}));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->public_ip, 0x0400007Fu);
  EXPECT_FALSE(DecodeAddressReport(std::vector<std::uint8_t>(9)));

  const auto notice = EncodeRelayNotice({own, 0x0500007F, 4321});
  ASSERT_TRUE(DecodeRelayNotice(notice));
  EXPECT_EQ(DecodeRelayNotice(notice)->port, 4321u);
  auto bad_notice = notice;
  bad_notice[0] = 0;
  EXPECT_FALSE(DecodeRelayNotice(bad_notice));

  const auto punch = EncodePunch({own, 8000, own});
  ASSERT_TRUE(DecodePunch(punch));
  EXPECT_EQ(DecodePunch(punch)->sender_port, 8000);
  // Each copy has one byte changed, so the decoder must check every one of these positions by
  // itself.
  for (int at : {0, 19, 34, 35}) {
    auto bad = punch;
    bad[at] = 1;
    EXPECT_FALSE(DecodePunch(bad)) << at;
  }
}

TEST(UdpPacketsTest, BatchReplyCountsAreChecked) {
  UdpBatchReply r;
  r.own = MakeIdBlock(kPeer);
  r.batch_number = 3;
  r.entries = {{0x0300007F, 8000, kPeer}, {0, kUdpEchoPort, MakeAddressFormId(1, 2)}};
  const auto good = EncodeBatchReply(r);
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    std::size_t entries;  // SIZE_MAX: rejected
  };
  // The entry count is at byte 44. With 16-byte entries, 0x10000001 * 16 is 2^32 + 16, which in 32
  // bits looks like one entry. Count 0 passes although two entries follow: surplus bytes are
  // allowed, missing ones are not.
  const std::vector<Case> cases = {
      {"intact", [](auto&) {}, 2},
      {"count one too many", [](auto& d) { StoreBe32(d.data() + 44, 3); }, SIZE_MAX},
      {"count that wraps 32 bits", [](auto& d) { StoreBe32(d.data() + 44, 0x10000001); }, SIZE_MAX},
      {"count max", [](auto& d) { StoreBe32(d.data() + 44, 0xFFFFFFFF); }, SIZE_MAX},
      {"count zero", [](auto& d) { StoreBe32(d.data() + 44, 0); }, 0},
      {"wrong type", [](auto& d) { StoreBe32(d.data() + 12, kUdpBatchReply + 1); }, SIZE_MAX},
      {"first word of a peer packet", [](auto& d) { StoreBe32(d.data(), 80); }, SIZE_MAX},
      {"first word with top bit", [](auto& d) { StoreBe32(d.data(), 0x80000000u); }, 2},
      {"short", [](auto& d) { d.resize(63); }, SIZE_MAX},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> d = good;
    c.spoil(d);
    const auto got = DecodeBatchReply(d);
    if (c.entries == SIZE_MAX) {
      EXPECT_FALSE(got) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->entries.size(), c.entries) << c.name;
    }
  }
  // Dereferenced without a check because the fatal assertion in the intact row has already
  // accepted the same bytes.
  const auto got = DecodeBatchReply(good);
  EXPECT_FALSE(got->entries[0].IsEcho());
  EXPECT_TRUE(got->entries[1].IsEcho());
}

TEST(UdpPacketsTest, LossWindowAndPayloadRules) {
  struct Case {
    std::uint32_t sent, resent;
    std::int32_t loss, window, payload;
  };
  // Below 24 packets sent the loss is taken as 50, which also avoids a division by zero. From 24
  // on it is the resent share, capped: 200 of 24 gives 100, not 833. The payload halves between 30
  // and 31 percent.
  const Case cases[] = {
      {0, 0, 50, 6, 660},      {23, 0, 50, 6, 660},    {24, 0, 0, 12, 1320},  {100, 10, 10, 11, 1320},
      {100, 30, 30, 9, 1320},  {100, 31, 31, 8, 660},  {100, 40, 40, 7, 660}, {100, 96, 96, 1, 660},
      {100, 100, 100, 0, 660}, {24, 200, 100, 0, 660},
  };
  for (const Case& c : cases) {
    const std::int32_t loss = UdpLossPercent(c.sent, c.resent);
    EXPECT_EQ(loss, c.loss) << c.sent << "/" << c.resent;
    EXPECT_EQ(UdpWindow(loss), c.window) << c.sent << "/" << c.resent;
    EXPECT_EQ(UdpPayloadBytes(loss), c.payload) << c.sent << "/" << c.resent;
  }
}

TEST(UdpPacketsTest, NewerNonce) {
  struct Case {
    std::uint32_t record, incoming;
    bool newer;
  };
  // Nonces wrap: 5 is newer than 0xFFFFFFF0. A step back counts as a wrap when it is large:
  // 0x01FFFFFF does, 0x00FFFFFF is still an old nonce.
  const Case cases[] = {{100, 101, true},       {100, 99, false},       {100, 100, false},
                        {0xFFFFFFF0u, 5, true}, {0x02000000u, 1, true}, {0x00FFFFFFu, 0, false}};
  for (const Case& c : cases) EXPECT_EQ(IsNewerNonce(c.incoming, c.record), c.newer) << c.record << " " << c.incoming;
}

}  // namespace
}  // namespace engine::base
