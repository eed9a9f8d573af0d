// SPDX-License-Identifier: MIT
#include "engine/base/udp_packets.hpp"

#include <algorithm>
#include <cstring>

#include "engine/base/adler32.hpp"

namespace engine::base {

// Turns the transport's packet fields into wire bytes and back, with no state outside the batch
// builder. Peer packets are built in two steps: an Encode function fills a 32-byte body, then
// EncodeControl or EncodeData puts the header in front and seals the checksum last. On receipt
// DecodePeerHeader checks size, length and checksum, and the body decoders then read fixed offsets
// without checks of their own. Rendezvous datagrams and punches carry no checksum and are told
// apart by size, marker words and zero bytes. The loss, window and nonce rules at the end are
// plain arithmetic.
UdpIdBlock MakeIdBlock(const UdpPeerId& peer_id) {
  UdpIdBlock b{};
  std::memcpy(b.data(), peer_id.data(), 8);
  b[8] = 'U';
  b[9] = 'D';
  b[10] = 'P';
  b[11] = '0';
  return b;
}

// Drops the last four bytes of the block without looking at them, so a block with another suffix
// yields the same peer id.
UdpPeerId PeerIdOf(const UdpIdBlock& block) {
  UdpPeerId id{};
  std::memcpy(id.data(), block.data(), 8);
  return id;
}

bool IsAddressFormId(const UdpPeerId& id) { return id[0] == 0 && id[1] == 0; }

UdpPeerId MakeAddressFormId(std::uint32_t ip, std::uint16_t port) {
  UdpPeerId id{};
  std::memcpy(id.data() + 2, &ip, 4);
  id[6] = static_cast<std::uint8_t>(port >> 8);
  id[7] = static_cast<std::uint8_t>(port);
  return id;
}

// Reads bytes 2..5 whatever the id's form; the result means an address only when IsAddressFormId
// holds.
std::uint32_t AddressFormIp(const UdpPeerId& id) {
  std::uint32_t ip;
  std::memcpy(&ip, id.data() + 2, 4);
  return ip;
}

std::uint16_t AddressFormPort(const UdpPeerId& id) { return static_cast<std::uint16_t>(id[6] << 8 | id[7]); }

std::uint32_t LoadBe32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a promoted int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void StoreBe32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

namespace {

// Writes the length it is given and ignores h.length. Bytes 4..7 are left for SealPeerPacket,
// which has to run once the body is in place.
void PutHeader(std::uint8_t* p, const UdpHeader& h, std::size_t length) {
  StoreBe32(p, static_cast<std::uint32_t>(length));
  StoreBe32(p + 8, h.connection_id);
  StoreBe32(p + 12, h.sequence);
  StoreBe32(p + 16, h.type);
  std::memcpy(p + 20, h.id.data(), 12);
}

// Copies the address without a byte swap because it is already in network order; StoreBe32 would
// reverse it on a little-endian host.
void PutIp(std::uint8_t* p, std::uint32_t ip) { std::memcpy(p, &ip, 4); }
std::uint32_t GetIp(const std::uint8_t* p) {
  std::uint32_t ip;
  std::memcpy(&ip, p, 4);
  return ip;
}

}  // namespace

// The sum covers bytes 32 to the end and is seeded with the connection id read back from the
// packet, so that id must be written first. Length, sequence, type and id block are outside the
// sum. A packet shorter than a header is left as it is.
void SealPeerPacket(std::span<std::uint8_t> packet) {
  if (packet.size() < kUdpHeaderBytes) return;
  const std::uint32_t sum =
      Adler32(LoadBe32(packet.data() + 8), packet.data() + 32, static_cast<std::int64_t>(packet.size() - 32));
  StoreBe32(packet.data() + 4, sum);
}

std::array<std::uint8_t, kUdpControlBytes> EncodeControl(const UdpHeader& header, const UdpBody& body) {
  std::array<std::uint8_t, kUdpControlBytes> p{};
  PutHeader(p.data(), header, p.size());
  std::memcpy(p.data() + 32, body.data(), body.size());
  SealPeerPacket(p);
  return p;
}

std::vector<std::uint8_t> EncodeData(const UdpHeader& header, std::uint32_t data_sequence,
                                     std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> p(kUdpDataHeaderBytes + payload.size());
  PutHeader(p.data(), header, p.size());
  StoreBe32(p.data() + 32, static_cast<std::uint32_t>(payload.size()));
  StoreBe32(p.data() + 36, data_sequence);
  // An empty payload may have a null data pointer, which memcpy must not be given. The result is
  // then a bare 64-byte packet, which still passes both decoders.
  if (!payload.empty()) std::memcpy(p.data() + kUdpDataHeaderBytes, payload.data(), payload.size());
  SealPeerPacket(p);
  return p;
}

std::optional<UdpHeader> DecodePeerHeader(std::span<const std::uint8_t> d) {
  // The 64-byte minimum is what lets the control decoders read up to byte 63 after this check.
  if (d.size() < kUdpControlBytes || d.size() > kUdpMaxDatagram) return std::nullopt;
  const std::uint32_t length = LoadBe32(d.data());
  if (length != d.size()) return std::nullopt;
  UdpHeader h;
  h.length = length;
  h.connection_id = LoadBe32(d.data() + 8);
  if (h.connection_id == 0) return std::nullopt;
  // Seeding with the connection id makes a packet whose id was altered fail, although the id lies
  // outside the summed bytes.
  const std::uint32_t sum = Adler32(h.connection_id, d.data() + 32, static_cast<std::int64_t>(d.size() - 32));
  if (sum != LoadBe32(d.data() + 4)) return std::nullopt;
  h.sequence = LoadBe32(d.data() + 12);
  h.type = LoadBe32(d.data() + 16);
  std::memcpy(h.id.data(), d.data() + 20, 12);
  return h;
}

std::optional<UdpDataView> DecodeData(std::span<const std::uint8_t> d) {
  if (d.size() < kUdpDataHeaderBytes) return std::nullopt;
  const std::uint32_t n = LoadBe32(d.data() + 32);
  // The sum is done in 64 bits: a payload length of 0xFFFFFFFF plus 64 would wrap to 63 in 32
  // bits.
  if (std::uint64_t{n} + kUdpDataHeaderBytes != d.size()) return std::nullopt;
  // The payload is a view into the datagram, so it is valid only as long as the receive buffer is
  // kept unchanged.
  return UdpDataView{LoadBe32(d.data() + 36), d.subspan(kUdpDataHeaderBytes)};
}

UdpBody EncodeHandshakeRequest(const UdpHandshake& h) {
  UdpBody b{};
  StoreBe32(b.data(), h.addressed_port);
  std::memcpy(b.data() + 4, h.requester.data(), 12);
  StoreBe32(b.data() + 16, h.service_port);
  // The nonce sits at body offset 28 here but at 24 in a reply, where 28 holds the requester's
  // record. Each layout therefore needs its own decoder.
  StoreBe32(b.data() + 28, h.nonce);
  return b;
}

UdpBody EncodeHandshakeReply(const UdpHandshake& h) {
  UdpBody b{};
  StoreBe32(b.data(), h.addressed_port);
  std::memcpy(b.data() + 4, h.requester.data(), 12);
  StoreBe32(b.data() + 16, h.service_port);
  StoreBe32(b.data() + 24, h.nonce);
  StoreBe32(b.data() + 28, h.requester_record);
  return b;
}

UdpHandshake DecodeHandshakeRequest(std::span<const std::uint8_t, kUdpControlBytes> p) {
  UdpHandshake h;
  h.addressed_port = LoadBe32(p.data() + 32);
  std::memcpy(h.requester.data(), p.data() + 36, 12);
  h.service_port = LoadBe32(p.data() + 48);
  h.nonce = LoadBe32(p.data() + 60);
  return h;
}

UdpHandshake DecodeHandshakeReply(std::span<const std::uint8_t, kUdpControlBytes> p) {
  UdpHandshake h;
  h.addressed_port = LoadBe32(p.data() + 32);
  std::memcpy(h.requester.data(), p.data() + 36, 12);
  h.service_port = LoadBe32(p.data() + 48);
  h.nonce = LoadBe32(p.data() + 56);
  h.requester_record = LoadBe32(p.data() + 60);
  return h;
}

UdpBody EncodeAck(const UdpAckFields& a) {
  UdpBody b{};
  StoreBe32(b.data(), a.send_base);
  StoreBe32(b.data() + 4, a.next_expected);
  std::memcpy(b.data() + 8, a.bitmap.data(), kUdpWindowSlots);
  return b;
}

UdpAckFields DecodeAck(std::span<const std::uint8_t, kUdpControlBytes> p) {
  UdpAckFields a;
  a.send_base = LoadBe32(p.data() + 32);
  a.next_expected = LoadBe32(p.data() + 36);
  std::memcpy(a.bitmap.data(), p.data() + 40, kUdpWindowSlots);
  return a;
}

UdpBody EncodeClose(const UdpCloseFields& c) {
  UdpBody b{};
  StoreBe32(b.data(), c.service_port);
  StoreBe32(b.data() + 4, c.record_id);
  StoreBe32(b.data() + 8, c.nonce);
  return b;
}

UdpCloseFields DecodeClose(std::span<const std::uint8_t, kUdpControlBytes> p) {
  return UdpCloseFields{LoadBe32(p.data() + 32), LoadBe32(p.data() + 36), LoadBe32(p.data() + 40)};
}

UdpBody EncodeWord(std::uint32_t word) {
  UdpBody b{};
  StoreBe32(b.data(), word);
  return b;
}

std::uint32_t DecodeWord(std::span<const std::uint8_t, kUdpControlBytes> p) { return LoadBe32(p.data() + 32); }

std::array<std::uint8_t, kUdpControlBytes> EncodeRefusal(std::span<const std::uint8_t, kUdpControlBytes> request) {
  UdpHeader h;
  h.connection_id = LoadBe32(request.data() + 8);
  h.sequence = LoadBe32(request.data() + 12);
  h.type = kUdpRefusal;
  // The receiver of a refusal is the requester, whose id block stands at byte 36 of the request;
  // the request's own header names this side instead.
  std::memcpy(h.id.data(), request.data() + 36, 12);
  UdpBody body{};
  // The request's body goes back unchanged, so the requester finds its own port, id and nonce at
  // the offsets where it wrote them.
  std::memcpy(body.data(), request.data() + 32, 32);
  return EncodeControl(h, body);
}

std::array<std::uint8_t, 64> EncodeRegistration(const UdpIdBlock& own, std::uint32_t sequence, std::uint32_t local_ip,
                                                std::uint32_t local_port) {
  std::array<std::uint8_t, 64> p{};
  StoreBe32(p.data() + 12, kUdpRendezvousRegistration);
  std::memcpy(p.data() + 16, own.data(), 12);
  StoreBe32(p.data() + 28, sequence);
  PutIp(p.data() + 32, local_ip);
  StoreBe32(p.data() + 36, local_port);
  return p;
}

// The count lives only in the datagram itself, at byte 44, so Bytes() always carries the current
// number of entries.
int UdpBatch::EntryCount() const { return bytes_.empty() ? 0 : static_cast<int>(LoadBe32(bytes_.data() + 44)); }

void UdpBatch::Begin(const UdpIdBlock& own, std::uint32_t batch_number, std::uint32_t local_ip,
                     std::uint32_t local_port) {
  // Discards entries still pending from an earlier batch and zeroes the count at byte 44.
  bytes_.assign(kUdpBatchHeaderBytes, 0);
  StoreBe32(bytes_.data() + 12, kUdpRendezvousBatch);
  std::memcpy(bytes_.data() + 16, own.data(), 12);
  StoreBe32(bytes_.data() + 28, batch_number);
  PutIp(bytes_.data() + 32, local_ip);
  StoreBe32(bytes_.data() + 36, local_port);
  StoreBe32(bytes_.data() + 40, 1);
}

void UdpBatch::Add(std::uint32_t target_ip, const UdpPeerId& target) {
  // Without a preceding Begin, or with 13 entries, the target is dropped without notice; callers
  // test Full() first if that matters. A full batch is 48 + 13 * 16 = 256 bytes.
  if (bytes_.empty() || Full()) return;
  const std::size_t at = bytes_.size();
  // Growing may move the storage, so the entry is addressed by offset and data() is fetched again
  // afterwards. Bytes 4..7 of the entry, the port in a reply, stay zero.
  bytes_.resize(at + kUdpBatchEntryBytes, 0);
  PutIp(bytes_.data() + at, target_ip);
  std::memcpy(bytes_.data() + at + 8, target.data(), 8);
  StoreBe32(bytes_.data() + 44, static_cast<std::uint32_t>(EntryCount() + 1));
}

std::uint32_t UdpBatch::BatchNumber() const { return bytes_.empty() ? 0 : LoadBe32(bytes_.data() + 28); }

std::optional<UdpAddressReport> DecodeAddressReport(std::span<const std::uint8_t> d) {
  if (d.size() != 8) return std::nullopt;
  return UdpAddressReport{GetIp(d.data()), LoadBe32(d.data() + 4)};
}

std::array<std::uint8_t, 8> EncodeAddressReport(const UdpAddressReport& r) {
  std::array<std::uint8_t, 8> p{};
  PutIp(p.data(), r.public_ip);
  StoreBe32(p.data() + 4, r.public_port);
  return p;
}

std::optional<UdpBatchReply> DecodeBatchReply(std::span<const std::uint8_t> d) {
  if (d.size() < 64 || d.size() > kUdpMaxDatagram) return std::nullopt;
  const std::uint32_t first = LoadBe32(d.data());
  // The first word must be 0 or have its top bit set. A peer packet has its length there, 64 to
  // 8192, so the two kinds cannot be confused.
  if (first != 0 && (first & 0x80000000u) == 0) return std::nullopt;
  if (LoadBe32(d.data() + 12) != kUdpBatchReply) return std::nullopt;
  // 64-bit product: a count such as 0x10000001 must not wrap into something that fits.
  const std::uint64_t n = LoadBe32(d.data() + 44);
  // The 64-byte minimum above keeps the subtraction from wrapping. Spare bytes after the last
  // entry are accepted, which a reply with no entries needs, being padded to 64.
  if (n * kUdpBatchEntryBytes > d.size() - kUdpBatchHeaderBytes) return std::nullopt;
  UdpBatchReply r;
  // The id block is handed on, not compared; matching it and the batch number to a request is left
  // to the caller.
  std::memcpy(r.own.data(), d.data() + 16, 12);
  r.batch_number = LoadBe32(d.data() + 28);
  r.entries.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = d.data() + kUdpBatchHeaderBytes + i * kUdpBatchEntryBytes;
    r.entries[i].ip = GetIp(e);
    r.entries[i].port = LoadBe32(e + 4);
    std::memcpy(r.entries[i].peer_id.data(), e + 8, 8);
  }
  return r;
}

std::vector<std::uint8_t> EncodeBatchReply(const UdpBatchReply& r) {
  // Padded to 64 bytes because DecodeBatchReply refuses less: no entries would give only 48, while
  // two give 80.
  std::vector<std::uint8_t> p(std::max<std::size_t>(64, kUdpBatchHeaderBytes + 16 * r.entries.size()), 0);
  StoreBe32(p.data() + 12, kUdpBatchReply);
  std::memcpy(p.data() + 16, r.own.data(), 12);
  StoreBe32(p.data() + 28, r.batch_number);
  StoreBe32(p.data() + 44, static_cast<std::uint32_t>(r.entries.size()));
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    std::uint8_t* e = p.data() + kUdpBatchHeaderBytes + i * kUdpBatchEntryBytes;
    PutIp(e, r.entries[i].ip);
    StoreBe32(e + 4, r.entries[i].port);
    std::memcpy(e + 8, r.entries[i].peer_id.data(), 8);
  }
  return p;
}

std::optional<UdpRelayNotice> DecodeRelayNotice(std::span<const std::uint8_t> d) {
  // The size test comes first, so the mark is never read from a datagram shorter than four bytes.
  if (d.size() != 32 || LoadBe32(d.data()) != kUdpRelayNoticeMark) return std::nullopt;
  UdpRelayNotice n;
  std::memcpy(n.requester.data(), d.data() + 4, 12);
  n.ip = GetIp(d.data() + 20);
  n.port = LoadBe32(d.data() + 24);
  return n;
}

std::array<std::uint8_t, 32> EncodeRelayNotice(const UdpRelayNotice& n) {
  std::array<std::uint8_t, 32> p{};
  StoreBe32(p.data(), kUdpRelayNoticeMark);
  std::memcpy(p.data() + 4, n.requester.data(), 12);
  PutIp(p.data() + 20, n.ip);
  StoreBe32(p.data() + 24, n.port);
  return p;
}

std::optional<UdpPunch> DecodePunch(std::span<const std::uint8_t> d) {
  if (d.size() != 48) return std::nullopt;
  // The 20 leading zero bytes are the only mark a punch has; a peer packet cannot match, since its
  // length word is never 0.
  if (std::any_of(d.begin(), d.begin() + 20, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
  if (d[34] != 0 || d[35] != 0) return std::nullopt;
  UdpPunch p;
  std::memcpy(p.receiver.data(), d.data() + 20, 12);
  p.sender_port = static_cast<std::uint16_t>(d[32] << 8 | d[33]);
  std::memcpy(p.sender.data(), d.data() + 36, 12);
  return p;
}

std::array<std::uint8_t, 48> EncodePunch(const UdpPunch& p) {
  std::array<std::uint8_t, 48> d{};
  std::memcpy(d.data() + 20, p.receiver.data(), 12);
  d[32] = static_cast<std::uint8_t>(p.sender_port >> 8);
  d[33] = static_cast<std::uint8_t>(p.sender_port);
  std::memcpy(d.data() + 36, p.sender.data(), 12);
  return d;
}

std::int32_t UdpLossPercent(std::uint32_t sent, std::uint32_t resent) {
  // Up to 23 packets the sample is too small for a ratio, so 50 is assumed. That gives a new
  // stream a window of 6 and the small payload.
  if (sent <= 23) return 50;
  // The product is 64-bit so that large counts do not wrap, and the cap is needed because one
  // packet may be resent several times. 30 resent of 200 sent gives 15.
  return static_cast<std::int32_t>(std::min<std::uint64_t>(100, std::uint64_t{resent} * 100 / sent));
}

std::int32_t UdpWindow(std::int32_t loss_percent) {
  // Integer division rounds down: 5 percent loss gives 1200 / 100 = 12 slots, 6 percent gives 11,
  // 50 percent gives 6 and 100 percent gives 0.
  return std::clamp((1260 - 12 * loss_percent) / 100, 0, kUdpWindowSlots);
}

std::int32_t UdpPayloadBytes(std::int32_t loss_percent) {
  return loss_percent <= 30 ? kUdpFullPayload : kUdpSmallPayload;
}

bool IsNewerNonce(std::uint32_t n, std::uint32_t record_nonce) {
  // A smaller nonce counts as newer only when it lies more than 0xFFFFFF behind, which is taken as
  // a wrapped counter. With a record nonce of 0xFFFFFFF0, 5 is newer; with 10, 9 is not, and
  // neither is an equal one.
  return n > record_nonce || record_nonce - n > 0xFFFFFFu;
}

}  // namespace engine::base
