// SPDX-License-Identifier: MIT
// Reads any datagram with every decoder of the UDP transport: the peer header, data packets,
// each control packet, and the rendezvous datagrams (address report, batch reply, relay notice,
// hole punch). What a decoder accepts must encode again to bytes that decode to the same fields,
// byte for byte where the layout leaves nothing out. A crash, a sanitizer report or an abort is
// a find.
//
// The first input byte is not part of the datagram: when it is odd, the datagram's length field
// and checksum are rewritten to fit before it is read, so that mutations get past the checksum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "engine/base/udp_packets.hpp"

namespace {

using namespace engine::base;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool SameHeader(const UdpHeader& a, const UdpHeader& b) {
  return a.length == b.length && a.connection_id == b.connection_id && a.sequence == b.sequence && a.type == b.type &&
         a.id == b.id;
}

UdpBody BodyOf(std::span<const std::uint8_t, kUdpControlBytes> p) {
  UdpBody body;
  std::copy(p.begin() + kUdpHeaderBytes, p.end(), body.begin());
  return body;
}

void CheckControl(std::span<const std::uint8_t, kUdpControlBytes> p, const UdpHeader& h) {
  // A control packet is its header and 32 body bytes, all of them significant to the checksum.
  Check(Same(EncodeControl(h, BodyOf(p)), p));

  const UdpHandshake request = DecodeHandshakeRequest(p);
  const auto request_again = EncodeControl(h, EncodeHandshakeRequest(request));
  const UdpHandshake r2 = DecodeHandshakeRequest(request_again);
  Check(r2.addressed_port == request.addressed_port && r2.requester == request.requester &&
        r2.service_port == request.service_port && r2.nonce == request.nonce);

  const UdpHandshake reply = DecodeHandshakeReply(p);
  const UdpHandshake p2 = DecodeHandshakeReply(EncodeControl(h, EncodeHandshakeReply(reply)));
  Check(p2.addressed_port == reply.addressed_port && p2.requester == reply.requester &&
        p2.service_port == reply.service_port && p2.nonce == reply.nonce &&
        p2.requester_record == reply.requester_record);

  const UdpAckFields ack = DecodeAck(p);
  const UdpAckFields a2 = DecodeAck(EncodeControl(h, EncodeAck(ack)));
  Check(a2.send_base == ack.send_base && a2.next_expected == ack.next_expected && a2.bitmap == ack.bitmap);

  const UdpCloseFields close = DecodeClose(p);
  const UdpCloseFields c2 = DecodeClose(EncodeControl(h, EncodeClose(close)));
  Check(c2.service_port == close.service_port && c2.record_id == close.record_id && c2.nonce == close.nonce);

  Check(DecodeWord(EncodeControl(h, EncodeWord(DecodeWord(p)))) == DecodeWord(p));

  // The refusal answers the request it was built from.
  const auto refusal = EncodeRefusal(p);
  const auto refused = DecodePeerHeader(refusal);
  Check(refused && refused->type == kUdpRefusal && refused->connection_id == h.connection_id &&
        refused->sequence == h.sequence);
  Check(std::equal(p.begin() + 32, p.end(), refusal.begin() + 32));
}

void CheckPeerPacket(std::span<const std::uint8_t> d) {
  const auto header = DecodePeerHeader(d);
  if (!header) return;
  Check(header->length == d.size() && d.size() >= kUdpControlBytes && d.size() <= kUdpMaxDatagram);
  Check(header->connection_id != 0);
  if (d.size() == kUdpControlBytes)
    CheckControl(std::span<const std::uint8_t, kUdpControlBytes>(d.data(), 64), *header);

  const auto data = DecodeData(d);
  if (!data) return;
  Check(data->payload.data() == d.data() + kUdpDataHeaderBytes &&
        data->payload.size() + kUdpDataHeaderBytes == d.size());
  const std::vector<std::uint8_t> again = EncodeData(*header, data->data_sequence, data->payload);
  const auto header2 = DecodePeerHeader(again);
  const auto data2 = DecodeData(again);
  Check(header2 && SameHeader(*header2, *header) && data2 && data2->data_sequence == data->data_sequence &&
        Same(data2->payload, data->payload));
}

void CheckRendezvous(std::span<const std::uint8_t> d) {
  if (const auto report = DecodeAddressReport(d)) Check(Same(EncodeAddressReport(*report), d));
  if (const auto punch = DecodePunch(d)) Check(Same(EncodePunch(*punch), d));
  if (const auto notice = DecodeRelayNotice(d)) {
    const auto again = DecodeRelayNotice(EncodeRelayNotice(*notice));
    Check(again && again->requester == notice->requester && again->ip == notice->ip && again->port == notice->port);
  }
  if (const auto reply = DecodeBatchReply(d)) {
    Check(reply->entries.size() <= (d.size() - kUdpBatchHeaderBytes) / kUdpBatchEntryBytes);
    const std::vector<std::uint8_t> bytes = EncodeBatchReply(*reply);
    const auto again = DecodeBatchReply(bytes);
    Check(again && again->own == reply->own && again->batch_number == reply->batch_number &&
          again->entries.size() == reply->entries.size());
    for (std::size_t i = 0; i < reply->entries.size(); ++i) {
      const UdpBatchEntry& e = reply->entries[i];
      const UdpBatchEntry& f = again->entries[i];
      Check(e.ip == f.ip && e.port == f.port && e.peer_id == f.peer_id && e.IsEcho() == f.IsEcho());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::vector<std::uint8_t> datagram(data + 1, data + size);
  if ((data[0] & 1) != 0 && datagram.size() >= kUdpHeaderBytes) {
    StoreBe32(datagram.data(), static_cast<std::uint32_t>(datagram.size()));
    SealPeerPacket(datagram);
  }
  CheckPeerPacket(datagram);
  CheckRendezvous(datagram);
  return 0;
}
