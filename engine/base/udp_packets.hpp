// SPDX-License-Identifier: MIT
#pragma once
// The datagram layouts of the engine's reliable UDP transport, as pure encode/decode functions.
//
// Peer packets (between two engines) start with a 32-byte header: total length, Adler-32 of bytes
// 32.. seeded with the connection id, connection id, sequence, type, the receiver's id block. All
// 32-bit fields are big-endian; IPv4 addresses are kept in network order as everywhere in the
// engine and go on the wire byte for byte. Rendezvous datagrams (engine <-> rendezvous server) and
// hole punches have layouts of their own.
//
// Decoders check every length before they read, and return nothing for a datagram that does not
// fit its layout; callers drop such datagrams silently.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace engine::base {

inline constexpr std::size_t kUdpHeaderBytes = 32;
inline constexpr std::size_t kUdpControlBytes = 64;
inline constexpr std::size_t kUdpDataHeaderBytes = 64;
inline constexpr std::int32_t kUdpFullPayload = 1320;
inline constexpr std::int32_t kUdpSmallPayload = 660;
inline constexpr int kUdpWindowSlots = 12;
inline constexpr std::size_t kUdpMaxDatagram = 8192;

inline constexpr std::uint32_t kUdpHandshakeRequest = 1;
inline constexpr std::uint32_t kUdpData = 2;
inline constexpr std::uint32_t kUdpRefusal = 3;
inline constexpr std::uint32_t kUdpAck = 16;
inline constexpr std::uint32_t kUdpHandshakeReply = 0x00010001;
inline constexpr std::uint32_t kUdpKeepAlive = 0x00010002;
inline constexpr std::uint32_t kUdpClose = 0x80000000;
inline constexpr std::uint32_t kUdpConfirmation = 0x80010001;
inline constexpr std::uint32_t kUdpSingleAck = 0x80000002;
inline constexpr std::uint32_t kUdpRendezvousRegistration = 2;
inline constexpr std::uint32_t kUdpRendezvousBatch = 3;
inline constexpr std::uint32_t kUdpBatchReply = 0x80000003;
inline constexpr std::uint32_t kUdpRelayNoticeMark = 0x33333333;
inline constexpr std::uint32_t kUdpEchoPort = 0xFFFFFFFF;
inline constexpr int kUdpMaxBatchEntries = 13;
inline constexpr std::size_t kUdpBatchHeaderBytes = 48;
inline constexpr std::size_t kUdpBatchEntryBytes = 16;

using UdpPeerId = std::array<std::uint8_t, 8>;
using UdpIdBlock = std::array<std::uint8_t, 12>;
using UdpBody = std::array<std::uint8_t, 32>;

// Peer id, "UDP", '0'.
UdpIdBlock MakeIdBlock(const UdpPeerId& peer_id);
UdpPeerId PeerIdOf(const UdpIdBlock& block);
// An id whose first two bytes are 0 names a peer by its IPv4 and port instead.
bool IsAddressFormId(const UdpPeerId& id);
UdpPeerId MakeAddressFormId(std::uint32_t ip, std::uint16_t port);
std::uint32_t AddressFormIp(const UdpPeerId& id);
std::uint16_t AddressFormPort(const UdpPeerId& id);

std::uint32_t LoadBe32(const std::uint8_t* p);
void StoreBe32(std::uint8_t* p, std::uint32_t v);

struct UdpHeader {
  std::uint32_t length = 0;
  std::uint32_t connection_id = 0;
  std::uint32_t sequence = 0;
  std::uint32_t type = 0;
  UdpIdBlock id{};
};

// A 64-byte control packet (length and checksum filled in).
std::array<std::uint8_t, kUdpControlBytes> EncodeControl(const UdpHeader& header, const UdpBody& body);
// A data packet: header, payload length, data sequence, 24 zero bytes, payload.
std::vector<std::uint8_t> EncodeData(const UdpHeader& header, std::uint32_t data_sequence,
                                     std::span<const std::uint8_t> payload);
// Rewrites the checksum of an encoded peer packet after its header fields changed.
void SealPeerPacket(std::span<std::uint8_t> packet);

// Checks a peer packet: at least 64 bytes, the length field equals the size, the first word in
// 1..0x7FFFFFFF, a connection id other than 0 and a matching Adler-32.
std::optional<UdpHeader> DecodePeerHeader(std::span<const std::uint8_t> datagram);

struct UdpDataView {
  std::uint32_t data_sequence = 0;
  std::span<const std::uint8_t> payload;
};
// A data packet's fields; nothing when the payload length does not match the datagram's size.
std::optional<UdpDataView> DecodeData(std::span<const std::uint8_t> datagram);

struct UdpHandshake {                // request (type 1) and reply (type 65537)
  std::uint32_t addressed_port = 0;  // the remote port the requester addressed
  UdpIdBlock requester{};            // the requester's own id block
  std::uint32_t service_port = 0;
  std::uint32_t nonce = 0;
  std::uint32_t requester_record = 0;  // reply only
};
UdpBody EncodeHandshakeRequest(const UdpHandshake& h);
UdpBody EncodeHandshakeReply(const UdpHandshake& h);
UdpHandshake DecodeHandshakeRequest(std::span<const std::uint8_t, kUdpControlBytes> packet);
UdpHandshake DecodeHandshakeReply(std::span<const std::uint8_t, kUdpControlBytes> packet);

struct UdpAckFields {
  std::uint32_t send_base = 0;      // the sender's send window base
  std::uint32_t next_expected = 0;  // the sender's next expected data sequence
  std::array<std::uint8_t, kUdpWindowSlots> bitmap{};
};
UdpBody EncodeAck(const UdpAckFields& a);
UdpAckFields DecodeAck(std::span<const std::uint8_t, kUdpControlBytes> packet);

struct UdpCloseFields {
  std::uint32_t service_port = 0;
  std::uint32_t record_id = 0;
  std::uint32_t nonce = 0;
};
UdpBody EncodeClose(const UdpCloseFields& c);
UdpCloseFields DecodeClose(std::span<const std::uint8_t, kUdpControlBytes> packet);
// Keep-alive and confirmation carry one word at +32 (service port, nonce).
UdpBody EncodeWord(std::uint32_t word);
std::uint32_t DecodeWord(std::span<const std::uint8_t, kUdpControlBytes> packet);

// The refusal of a handshake request, built from the request alone.
std::array<std::uint8_t, kUdpControlBytes> EncodeRefusal(std::span<const std::uint8_t, kUdpControlBytes> request);

// Rendezvous datagrams.
std::array<std::uint8_t, 64> EncodeRegistration(const UdpIdBlock& own, std::uint32_t sequence, std::uint32_t local_ip,
                                                std::uint32_t local_port);

// The pending connect-request batch: a 48-byte header and 1..13 entries.
class UdpBatch {
 public:
  bool Empty() const { return bytes_.empty(); }
  bool Full() const { return EntryCount() >= kUdpMaxBatchEntries; }
  int EntryCount() const;
  void Begin(const UdpIdBlock& own, std::uint32_t batch_number, std::uint32_t local_ip, std::uint32_t local_port);
  void Add(std::uint32_t target_ip, const UdpPeerId& target);
  std::uint32_t BatchNumber() const;
  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

struct UdpAddressReport {
  std::uint32_t public_ip = 0;
  std::uint32_t public_port = 0;  // the second word; the engine keeps it as its public UDP port
};
std::optional<UdpAddressReport> DecodeAddressReport(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, 8> EncodeAddressReport(const UdpAddressReport& r);

struct UdpBatchEntry {
  std::uint32_t ip = 0;
  std::uint32_t port = 0;
  UdpPeerId peer_id{};
  bool IsEcho() const { return port == kUdpEchoPort && IsAddressFormId(peer_id); }
};
struct UdpBatchReply {
  UdpIdBlock own{};
  std::uint32_t batch_number = 0;
  std::vector<UdpBatchEntry> entries;
};
// Nothing when the datagram is short, of another type, or its entry count does not fit its length.
std::optional<UdpBatchReply> DecodeBatchReply(std::span<const std::uint8_t> datagram);
std::vector<std::uint8_t> EncodeBatchReply(const UdpBatchReply& reply);

struct UdpRelayNotice {
  UdpIdBlock requester{};
  std::uint32_t ip = 0;
  std::uint32_t port = 0;
};
std::optional<UdpRelayNotice> DecodeRelayNotice(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, 32> EncodeRelayNotice(const UdpRelayNotice& n);

struct UdpPunch {
  UdpIdBlock receiver{};
  std::uint16_t sender_port = 0;
  UdpIdBlock sender{};
};
// Nothing unless 48 bytes with bytes 0..19 zero and bytes 34..35 zero.
std::optional<UdpPunch> DecodePunch(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, 48> EncodePunch(const UdpPunch& p);

// Loss and window rules.
std::int32_t UdpLossPercent(std::uint32_t sent, std::uint32_t resent);
std::int32_t UdpWindow(std::int32_t loss_percent);  // 0..12
std::int32_t UdpPayloadBytes(std::int32_t loss_percent);
// Whether nonce n is newer than the record's nonce N.
bool IsNewerNonce(std::uint32_t n, std::uint32_t record_nonce);

}  // namespace engine::base
