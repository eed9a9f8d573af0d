// SPDX-License-Identifier: MIT
#pragma once
// The BitTorrent peer wire as bytes: the 68-byte handshake, the HTTP camouflage preamble and reply,
// the message builders, and `BtWireParser`, an incremental parser that takes the bytes of one
// connection as they arrive and hands back one event at a time.
//
//   handshake:  [19]["BitTorrent protocol"][8 reserved][20 info-hash][20 peer id]   (68 bytes)
//   message:    [4 length N, big-endian][1 id][N - 1 payload]    N = 0 is a keep-alive
//
// Threading: none of this is shared; a parser belongs to one connection on its task's thread.
// Errors: every bound is checked; a violation is a `WireRefusal` value with the action the
// connection takes (`RefusalClosesConnection`). Nothing here throws except allocation failure.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace engine::peers {

inline constexpr std::size_t kHandshakeLength = 68;
inline constexpr std::size_t kHandshakeCheckedLength = 48;  // through the info-hash
inline constexpr std::size_t kInfoHashLength = 20;
inline constexpr std::size_t kWirePeerIdLength = 20;
inline constexpr char kProtocolName[] = "BitTorrent protocol";
// Message length bounds as read.
inline constexpr std::int64_t kMaxMessageLength = 524288;
inline constexpr std::int32_t kMaxBlockLength = 131072;
// The largest block a remote may ask of us: one 16 KiB pool block holds it.
inline constexpr std::int32_t kMaxRequestLength = 16384;
// Request and cancel messages, and the buffer they are packed into (48 of them).
inline constexpr std::size_t kRequestMessageLength = 17;
inline constexpr std::size_t kRequestBufferSize = 816;
inline constexpr std::size_t kPieceUnavailableLength = 18;
// Sent after our bitfield once a handshake is accepted: interested, then unchoke.
inline constexpr std::array<std::uint8_t, 10> kInterestedUnchoke = {0, 0, 0, 1, 2, 0, 0, 0, 1, 1};
// An HTTP-looking preamble in front of a handshake is skipped up to this many bytes.
inline constexpr std::size_t kMaxPreambleLength = 1024;

enum class BtMessageId : std::uint8_t {
  kChoke = 0,
  kUnchoke = 1,
  kInterested = 2,
  kNotInterested = 3,
  kHave = 4,
  kBitfield = 5,
  kRequest = 6,
  kPiece = 7,
  kCancel = 8,
};

// Why the parser refused the stream. kNone is no refusal.
enum class WireRefusal : std::uint8_t {
  kNone = 0,
  kGarbageBeforeHandshake,  // byte 0 is not 19 or the protocol name differs
  kPreambleTooLong,         // an HTTP preamble with no blank line within kMaxPreambleLength
  kWrongInfoHash,
  kMessageTooLong,         // N above kMaxMessageLength (a negative N reads as one too)
  kMalformedLength,        // have/request/cancel of N other than 5/13/13, piece of N <= 9
  kHaveIndexOutOfRange,    // index at or past the piece count
  kBitfieldWrongLength,    // the piece count is known and the length differs
  kBitfieldSpareBits,      // bits past the last piece are set
  kBlockLengthOutOfRange,  // piece block outside 1..kMaxBlockLength
  kRequestTooLong,         // request or cancel length above kMaxRequestLength, or below 1
  kRequestPastPieceEnd,    // begin + length past the piece's end, or a negative begin
  kRequestIndexOutOfRange,
};

// A stable lower-case name for logs and test output.
const char* WireRefusalName(WireRefusal refusal);
// kMalformedLength skips the one message (error count + 1) and keeps the connection; every other
// refusal ends it.
bool RefusalClosesConnection(WireRefusal refusal);

// ---- Builders. Each writes into the caller's buffer and answers the bytes written.

// The 68-byte handshake with reserved bytes all zero.
std::size_t BuildHandshake(const std::uint8_t* info_hash, const std::uint8_t* peer_id, std::uint8_t* out);
// The 5-byte header [N = 1 + payload_length][id].
std::size_t BuildMessageHeader(BtMessageId id, std::uint32_t payload_length, std::uint8_t* out);
// `TBTPeer::BuildRequestMessage`: one 17-byte request (id 6) or cancel (id 8).
std::size_t BuildRequestMessage(std::uint8_t* out, std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                BtMessageId id);
// Have: 9 bytes.
std::size_t BuildHaveMessage(std::uint32_t index, std::uint8_t* out);
// The 13 bytes in front of a block: [N = length + 9][7][index][begin].
std::size_t BuildPieceHeader(std::uint32_t index, std::uint32_t begin, std::uint32_t length, std::uint8_t* out);
// The 18-byte piece-unavailable message: length 14, id 7, index 0, begin 2, 0x35, the piece.
std::size_t BuildPieceUnavailable(std::uint32_t piece, std::uint8_t* out);

// Whether an outgoing connection opens with the camouflage preamble: never over the UDP transport;
// over TCP when the engine's switch is on or the source's close count leaves 1 on division by 3.
bool WantsCamouflagePreamble(bool switch_on, std::int32_t close_count, bool over_udp_transport);
// Appends the preamble. `ipv4` holds the remote address bytes in network order (10.0.0.1 is
// {10, 0, 0, 1}); the Host line carries them read as a little-endian number, and the port modulo
// 6881. The User-Agent line appears for even close counts.
void AppendCamouflagePreamble(const std::array<std::uint8_t, 4>& ipv4, std::uint16_t port, std::int32_t close_count,
                              std::string& out);
// Appends the reply to an accepted connection that came with a preamble.
void AppendCamouflageReply(std::int64_t engine_now_seconds, std::int64_t uptime_seconds, std::string& out);

// ---- Bitfields: bit 0 is the top bit of byte 0.
inline std::size_t BitfieldBytes(std::int64_t piece_count) {
  return piece_count <= 0 ? 0 : static_cast<std::size_t>((piece_count + 7) / 8);
}
std::int64_t CountBits(const std::uint8_t* bits, std::size_t bytes);
// True when a bit past `piece_count` is set in a bitfield of BitfieldBytes(piece_count) bytes.
bool HasSpareBits(const std::uint8_t* bits, std::size_t bytes, std::int64_t piece_count);

// Batches request and cancel messages into the 816-byte buffer; `Add` answers true when the
// buffer must be sent now (more than 815 bytes in it), and the caller then calls `Clear`; a full
// buffer takes no more messages.
class RequestBatch {
 public:
  bool Add(std::uint32_t index, std::uint32_t begin, std::uint32_t length, BtMessageId id);
  const std::uint8_t* Data() const { return buffer_.data(); }
  std::size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() { size_ = 0; }

 private:
  std::array<std::uint8_t, kRequestBufferSize> buffer_{};
  std::size_t size_ = 0;
};

// What the parser knows of the torrent. piece_count < 0: the size is not known yet, so
// bitfields of any length are taken and have/request indices are not bounded.
struct WireTorrentShape {
  std::int64_t piece_count = -1;
  std::int64_t piece_length = 0;
  std::int64_t total_length = 0;
};

// One parsed event. Views (`data`) point into the caller's input or the parser's own buffers and
// stay valid until the next call of `BtWireParser::Next`.
struct WireEvent {
  enum class Kind : std::uint8_t {
    kNeedMore,   // every byte given was used; nothing complete
    kHandshake,  // data = the remote's 20-byte peer id
    kKeepAlive,
    kMessage,  // id and the fields that id carries
    kRefused,  // refusal says why
  };
  Kind kind = Kind::kNeedMore;
  BtMessageId id = BtMessageId::kChoke;
  std::uint8_t raw_id = 0;  // the id byte as read (ids above 8 are skipped without an event)
  std::uint32_t index = 0;
  std::uint32_t begin = 0;
  std::uint32_t length = 0;  // request/cancel length, piece block length, bitfield bytes
  const std::uint8_t* data = nullptr;
  WireRefusal refusal = WireRefusal::kNone;
};

// The stream reassembler of one connection. Feed bytes through `Next` as they arrive:
//
//   size_t used = 0; WireEvent ev;
//   while ((ev = parser.Next(p, n, &used)).kind != WireEvent::Kind::kNeedMore) { p += used; n -= used; ... }
//
// `used` is how many of the given bytes the call took (all of them with kNeedMore). After a
// refusal that closes the connection every later call answers the same refusal. Allocation: the
// bitfield buffer is sized once by `SetShape` (or grown on a bitfield before the size is known),
// the block buffer once to the largest block met; nothing else per message. A block that lies
// whole in the input is handed out as a view of the input without a copy.
class BtWireParser {
 public:
  // expect_handshake false starts in the message phase (a handshake checked elsewhere).
  BtWireParser(const std::uint8_t* info_hash, bool expect_handshake);

  void SetShape(const WireTorrentShape& shape);
  const WireTorrentShape& Shape() const { return shape_; }

  [[nodiscard]] WireEvent Next(const std::uint8_t* data, std::size_t size, std::size_t* used);

  bool InHandshake() const { return phase_ != Phase::kMessages && phase_ != Phase::kClosed; }
  // Malformed messages skipped so far.
  std::int32_t ErrorCount() const { return error_count_; }
  // While a piece message is partly in: its index, begin, block length and block bytes so far.
  bool PartialPiece(std::uint32_t* index, std::uint32_t* begin, std::uint32_t* length, std::uint32_t* received) const;

 private:
  enum class Phase : std::uint8_t { kHandshakeStart, kPreamble, kHandshake, kMessages, kClosed };

  WireEvent Refuse(WireRefusal refusal);
  WireEvent StartMessage();
  WireEvent FinishFixed();
  std::uint32_t RequestPieceLength(std::uint32_t index) const;

  std::array<std::uint8_t, kInfoHashLength> info_hash_{};
  WireTorrentShape shape_;
  Phase phase_;
  WireRefusal closed_with_ = WireRefusal::kNone;
  std::int32_t error_count_ = 0;

  // Handshake and preamble.
  std::array<std::uint8_t, kHandshakeLength> handshake_{};
  std::size_t handshake_have_ = 0;
  std::size_t preamble_seen_ = 0;
  std::uint32_t preamble_tail_ = 0;  // the last four preamble bytes, for the blank line

  // Current message: header bytes (length + id + up to 12 fixed bytes), then its body.
  std::array<std::uint8_t, 17> head_{};
  std::size_t head_have_ = 0;
  std::size_t head_need_ = 4;
  std::uint32_t length_ = 0;  // N
  enum class Body : std::uint8_t { kNone, kSkip, kBitfield, kBlock } body_ = Body::kNone;
  std::uint32_t body_need_ = 0;
  std::uint32_t body_have_ = 0;
  std::uint32_t block_index_ = 0;
  std::uint32_t block_begin_ = 0;
  std::vector<std::uint8_t> bitfield_;
  std::vector<std::uint8_t> block_;
};

}  // namespace engine::peers
