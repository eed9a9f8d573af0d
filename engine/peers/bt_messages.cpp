// SPDX-License-Identifier: MIT
#include "engine/peers/bt_messages.hpp"

#include <algorithm>
#include <cstring>

namespace engine::peers {
namespace {

// Builds and parses the byte stream of a BitTorrent peer connection. The binary builders write
// big-endian fields at fixed offsets into the caller's buffer and return the length written. On
// the receiving side `Next` is a resumable state machine: it goes from an optional HTTP-like
// preamble through the handshake to the messages, keeps incomplete input in its own buffers and
// returns one event at a time. `StartMessage` picks the size of a message's fixed part from its
// id, and `FinishFixed` checks the fields once they are in. Refusals go through `Refuse`, which
// closes the parser for all but a malformed length.
void PutBe32(std::uint32_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

std::uint32_t GetBe32(const std::uint8_t* in) {
  return (static_cast<std::uint32_t>(in[0]) << 24) | (static_cast<std::uint32_t>(in[1]) << 16) |
         (static_cast<std::uint32_t>(in[2]) << 8) | static_cast<std::uint32_t>(in[3]);
}

constexpr std::size_t kProtocolNameLength = sizeof(kProtocolName) - 1;
constexpr std::uint32_t kBlankLine = 0x0D0A0D0A;  // "\r\n\r\n"
constexpr char kGetPrefix[] = "GET ";
constexpr char kHttpPrefix[] = "HTTP/";

}  // namespace

const char* WireRefusalName(WireRefusal refusal) {
  switch (refusal) {
    case WireRefusal::kNone:
      return "none";
    case WireRefusal::kGarbageBeforeHandshake:
      return "garbage before handshake";
    case WireRefusal::kPreambleTooLong:
      return "preamble too long";
    case WireRefusal::kWrongInfoHash:
      return "wrong info-hash";
    case WireRefusal::kMessageTooLong:
      return "message too long";
    case WireRefusal::kMalformedLength:
      return "malformed message length";
    case WireRefusal::kHaveIndexOutOfRange:
      return "have index out of range";
    case WireRefusal::kBitfieldWrongLength:
      return "bitfield of wrong length";
    case WireRefusal::kBitfieldSpareBits:
      return "bitfield spare bits set";
    case WireRefusal::kBlockLengthOutOfRange:
      return "block length out of range";
    case WireRefusal::kRequestTooLong:
      return "request length out of range";
    case WireRefusal::kRequestPastPieceEnd:
      return "request past piece end";
    case WireRefusal::kRequestIndexOutOfRange:
      return "request index out of range";
  }
  return "unknown";
}

// After a malformed length the message's extent is still known, so `StartMessage` skips the
// payload and the stream stays in step. After the other refusals `Next` only repeats the refusal.
bool RefusalClosesConnection(WireRefusal refusal) {
  return refusal != WireRefusal::kNone && refusal != WireRefusal::kMalformedLength;
}

// Layout: length byte at 0, protocol name at 1, eight reserved bytes at 20 left zero so that no
// extension is announced, info-hash at 28, peer id at 48. `out` must have room for
// `kHandshakeLength` bytes.
std::size_t BuildHandshake(const std::uint8_t* info_hash, const std::uint8_t* peer_id, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(kProtocolNameLength);
  std::memcpy(out + 1, kProtocolName, kProtocolNameLength);
  std::memset(out + 20, 0, 8);
  std::memcpy(out + 28, info_hash, kInfoHashLength);
  std::memcpy(out + 48, peer_id, kWirePeerIdLength);
  return kHandshakeLength;
}

std::size_t BuildMessageHeader(BtMessageId id, std::uint32_t payload_length, std::uint8_t* out) {
  PutBe32(payload_length + 1, out);
  out[4] = static_cast<std::uint8_t>(id);
  return 5;
}

std::size_t BuildRequestMessage(std::uint8_t* out, std::uint32_t index, std::uint32_t begin, std::uint32_t length,
                                BtMessageId id) {
  BuildMessageHeader(id, 12, out);
  PutBe32(index, out + 5);
  PutBe32(begin, out + 9);
  PutBe32(length, out + 13);
  return kRequestMessageLength;
}

std::size_t BuildHaveMessage(std::uint32_t index, std::uint8_t* out) {
  BuildMessageHeader(BtMessageId::kHave, 4, out);
  PutBe32(index, out + 5);
  return 9;
}

// Writes only the 13 bytes before the block; the `length` block bytes must follow them on the
// wire. A block of 16384 gives a length field of 16393, from which the parser takes 9 to get the
// block size back.
std::size_t BuildPieceHeader(std::uint32_t index, std::uint32_t begin, std::uint32_t length, std::uint8_t* out) {
  BuildMessageHeader(BtMessageId::kPiece, length + 8, out);
  PutBe32(index, out + 5);
  PutBe32(begin, out + 9);
  return 13;
}

// The payload is 13 bytes: index 0, begin 2, one constant byte and the piece number.
// `BtWireParser` hands such a message out as an ordinary block of 5 bytes, so telling it apart is
// up to whoever handles the event.
std::size_t BuildPieceUnavailable(std::uint32_t piece, std::uint8_t* out) {
  BuildMessageHeader(BtMessageId::kPiece, 13, out);
  PutBe32(0, out + 5);
  PutBe32(2, out + 9);
  out[13] = 0x35;
  PutBe32(piece, out + 14);
  return kPieceUnavailableLength;
}

// With the switch off, close counts 1, 4, 7 and so on still get the preamble; the two counts
// between them go without it.
bool WantsCamouflagePreamble(bool switch_on, std::int32_t close_count, bool over_udp_transport) {
  if (over_udp_transport) return false;
  return switch_on || close_count % 3 == 1;
}

// Starts with "GET " and ends with the first blank line, the two marks the parser's preamble phase
// looks for. Address bytes 1, 2, 3, 4 give the host number 67305985, and port 51413 becomes 3246.
void AppendCamouflagePreamble(const std::array<std::uint8_t, 4>& ipv4, std::uint16_t port, std::int32_t close_count,
                              std::string& out) {
  out += "GET / HTTP/1.0\r\n";
  if (close_count % 2 == 0) out += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
  // The address bytes in network order, read as a little-endian number.
  const std::uint32_t host = static_cast<std::uint32_t>(ipv4[0]) | (static_cast<std::uint32_t>(ipv4[1]) << 8) |
                             (static_cast<std::uint32_t>(ipv4[2]) << 16) | (static_cast<std::uint32_t>(ipv4[3]) << 24);
  out += "Host: ";
  out += std::to_string(host);
  out += ':';
  out += std::to_string(port % 6881);
  out += "\r\n\r\n";
}

void AppendCamouflageReply(std::int64_t engine_now_seconds, std::int64_t uptime_seconds, std::string& out) {
  out += "HTTP/1.0 200 OK\r\nConnection: ";
  out += (engine_now_seconds % 2 != 0) ? "Close\r\n" : "Keep-Alive\r\n";
  if (uptime_seconds % 2 == 0) out += "Content-Encoding: none\r\n";
  out += "\r\n";
}

std::int64_t CountBits(const std::uint8_t* bits, std::size_t bytes) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < bytes; ++i) count += __builtin_popcount(bits[i]);
  return count;
}

bool HasSpareBits(const std::uint8_t* bits, std::size_t bytes, std::int64_t piece_count) {
  if (bytes == 0 || piece_count <= 0) return false;
  const auto used_in_last = static_cast<unsigned>(piece_count % 8);
  if (used_in_last == 0) return false;
  // Pieces fill a byte from its high bit down. Ten pieces use 2 bits of the second byte, so the
  // mask is 0xFF >> 2 = 0x3F, and a set bit there names a piece that does not exist.
  const auto spare_mask = static_cast<std::uint8_t>(0xFFu >> used_in_last);
  return (bits[bytes - 1] & spare_mask) != 0;
}

bool RequestBatch::Add(std::uint32_t index, std::uint32_t begin, std::uint32_t length, BtMessageId id) {
  // A caller that did not send and clear when told gets no overflow: the message is not taken.
  if (size_ + kRequestMessageLength > buffer_.size()) return true;
  size_ += BuildRequestMessage(buffer_.data() + size_, index, begin, length, id);
  return size_ > kRequestBufferSize - 1;
}

BtWireParser::BtWireParser(const std::uint8_t* info_hash, bool expect_handshake)
    : phase_(expect_handshake ? Phase::kHandshakeStart : Phase::kMessages) {
  std::memcpy(info_hash_.data(), info_hash, kInfoHashLength);
}

// A known piece count turns on the index, bitfield and piece-end checks; a negative one leaves
// them off, and values are then checked only against the fixed limits. A known count also zeroes
// the bitfield buffer, so bytes that a bitfield event pointed to are gone after the call.
void BtWireParser::SetShape(const WireTorrentShape& shape) {
  shape_ = shape;
  if (shape_.piece_count >= 0) bitfield_.assign(BitfieldBytes(shape_.piece_count), 0);
}

WireEvent BtWireParser::Refuse(WireRefusal refusal) {
  WireEvent event;
  event.kind = WireEvent::Kind::kRefused;
  event.refusal = refusal;
  if (RefusalClosesConnection(refusal)) {
    phase_ = Phase::kClosed;
    closed_with_ = refusal;
  }
  return event;
}

// True from the end of a piece message's fixed fields until its last block byte is in; `received`
// may still be 0. On false the outputs are untouched.
bool BtWireParser::PartialPiece(std::uint32_t* index, std::uint32_t* begin, std::uint32_t* length,
                                std::uint32_t* received) const {
  if (phase_ != Phase::kMessages || body_ != Body::kBlock) return false;
  *index = block_index_;
  *begin = block_begin_;
  *length = body_need_;
  *received = body_have_;
  return true;
}

std::uint32_t BtWireParser::RequestPieceLength(std::uint32_t index) const {
  // 64-bit, since index times piece length can pass 32 bits. With pieces of 262144 in 600000
  // bytes, piece 2 starts at 524288 and has 75712 left; an index past the end gives a negative
  // rest, clamped to 0.
  const std::int64_t start = static_cast<std::int64_t>(index) * shape_.piece_length;
  const std::int64_t rest = shape_.total_length - start;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::min(rest, shape_.piece_length), 0, INT32_MAX));
}

// Called with the length and id read (head_have_ == 5): decides how many fixed bytes follow, or
// hands out the messages that carry none.
WireEvent BtWireParser::StartMessage() {
  WireEvent event;
  event.raw_id = head_[4];
  // Cannot wrap: `Next` hands out a length of 0 as a keep-alive before coming here.
  const std::uint32_t payload = length_ - 1;
  auto skip = [&]() {
    head_need_ = 4;
    head_have_ = 0;
    if (payload > 0) {
      body_ = Body::kSkip;
      body_need_ = payload;
      body_have_ = 0;
    }
  };
  auto malformed = [&]() {
    ++error_count_;
    skip();
    return Refuse(WireRefusal::kMalformedLength);
  };
  if (event.raw_id > static_cast<std::uint8_t>(BtMessageId::kCancel)) {
    skip();  // ids we do not speak pass with their payload and no event
    return event;
  }
  event.id = static_cast<BtMessageId>(event.raw_id);
  switch (event.id) {
    case BtMessageId::kChoke:
    case BtMessageId::kUnchoke:
    case BtMessageId::kInterested:
    case BtMessageId::kNotInterested:
      event.kind = WireEvent::Kind::kMessage;
      skip();
      return event;
    case BtMessageId::kHave:
      if (length_ != 5) return malformed();
      // Prefix, id and index: 4 + 1 + 4 bytes. The five already in `head_` stay, and `Next` reads
      // on behind them.
      head_need_ = 9;
      return event;  // kNeedMore: the index follows
    case BtMessageId::kRequest:
    case BtMessageId::kCancel:
      if (length_ != 13) return malformed();
      head_need_ = 17;
      return event;
    case BtMessageId::kPiece: {
      // Nine is the id, index and begin alone, so a piece message without a block byte counts as
      // malformed and is skipped, while an oversized block closes the connection.
      if (length_ <= 9) return malformed();
      const std::uint32_t block = length_ - 9;
      if (block < 1 || block > static_cast<std::uint32_t>(kMaxBlockLength)) {
        return Refuse(WireRefusal::kBlockLengthOutOfRange);
      }
      head_need_ = 13;
      return event;
    }
    case BtMessageId::kBitfield:
      if (payload == 0) {  // an empty bitfield says nothing
        skip();
        return event;
      }
      // Checked before the buffer may grow. With the shape unknown, the message length limit in
      // `Next` is the only bound on the size.
      if (shape_.piece_count >= 0 && payload != BitfieldBytes(shape_.piece_count)) {
        return Refuse(WireRefusal::kBitfieldWrongLength);
      }
      if (bitfield_.size() < payload) bitfield_.resize(payload);
      head_need_ = 4;
      head_have_ = 0;
      body_ = Body::kBitfield;
      body_need_ = payload;
      body_have_ = 0;
      return event;
  }
  return event;
}

// Called once the fixed bytes of have, request, cancel or piece are in.
WireEvent BtWireParser::FinishFixed() {
  WireEvent event;
  event.raw_id = head_[4];
  event.id = static_cast<BtMessageId>(event.raw_id);
  event.index = GetBe32(head_.data() + 5);
  // Reset before the checks, so a valid message leaves the head ready for the next one; `length_`
  // is kept because the block size is taken from it below.
  head_need_ = 4;
  head_have_ = 0;
  const bool shape_known = shape_.piece_count >= 0;
  if (event.id == BtMessageId::kHave) {
    if (shape_known && event.index >= static_cast<std::uint64_t>(shape_.piece_count)) {
      return Refuse(WireRefusal::kHaveIndexOutOfRange);
    }
    event.kind = WireEvent::Kind::kMessage;
    return event;
  }
  event.begin = GetBe32(head_.data() + 9);
  if (event.id == BtMessageId::kPiece) {
    block_index_ = event.index;
    block_begin_ = event.begin;
    body_ = Body::kBlock;
    body_need_ = length_ - 9;
    body_have_ = 0;
    return event;  // kNeedMore until the block is in
  }
  // Request or cancel: the block must fit one 16 KiB pool block and lie inside its piece.
  event.length = GetBe32(head_.data() + 13);
  if (event.length < 1 || event.length > static_cast<std::uint32_t>(kMaxRequestLength)) {
    return Refuse(WireRefusal::kRequestTooLong);
  }
  if (event.begin > static_cast<std::uint32_t>(INT32_MAX)) return Refuse(WireRefusal::kRequestPastPieceEnd);
  if (shape_known) {
    if (event.index >= static_cast<std::uint64_t>(shape_.piece_count)) {
      return Refuse(WireRefusal::kRequestIndexOutOfRange);
    }
    // Widened so the sum cannot wrap. In a piece of 75712 bytes, begin 65536 with length 10176
    // just fits; length 16384 ends at 81920 and is refused.
    if (static_cast<std::uint64_t>(event.begin) + event.length > RequestPieceLength(event.index)) {
      return Refuse(WireRefusal::kRequestPastPieceEnd);
    }
  }
  event.kind = WireEvent::Kind::kMessage;
  return event;
}

// Consumes input until one event is ready or the input runs out, and sets `used` to the bytes
// consumed; the caller goes on with the rest. A returned `kNeedMore` means all of it was consumed.
// Event data points into `data` or into the parser's own buffers, so it must be used before the
// next call or a change of the input.
WireEvent BtWireParser::Next(const std::uint8_t* data, std::size_t size, std::size_t* used) {
  std::size_t pos = 0;
  auto done = [&](WireEvent event) {
    *used = pos;
    return event;
  };
  for (;;) {
    switch (phase_) {
      case Phase::kClosed:
        *used = 0;
        return Refuse(closed_with_);

      case Phase::kHandshakeStart: {
        if (pos == size) return done(WireEvent{});
        const std::uint8_t first = data[pos];
        // The first byte is only looked at, not consumed: the phase chosen here reads it again.
        if (first == kProtocolNameLength) {
          phase_ = Phase::kHandshake;
        } else if (first == 'G' || first == 'H') {
          phase_ = Phase::kPreamble;
          preamble_seen_ = 0;
          preamble_tail_ = 0;
        } else {
          ++pos;
          return done(Refuse(WireRefusal::kGarbageBeforeHandshake));
        }
        break;
      }

      case Phase::kPreamble: {
        if (pos == size) return done(WireEvent{});
        const std::uint8_t byte = data[pos++];
        // The first bytes must spell one of the two HTTP openings; anything else is garbage.
        if (preamble_seen_ == 0) handshake_[0] = byte;
        // `handshake_[0]` remembers the first letter across calls; the real handshake overwrites
        // it later.
        const char* prefix = handshake_[0] == 'G' ? kGetPrefix : kHttpPrefix;
        const std::size_t prefix_length = std::strlen(prefix);
        if (preamble_seen_ < prefix_length && byte != static_cast<std::uint8_t>(prefix[preamble_seen_])) {
          return done(Refuse(WireRefusal::kGarbageBeforeHandshake));
        }
        ++preamble_seen_;
        // Holds the last four bytes as one number, so a blank line split between two calls is
        // still found.
        preamble_tail_ = (preamble_tail_ << 8) | byte;
        if (preamble_tail_ == kBlankLine) {
          phase_ = Phase::kHandshake;
          handshake_have_ = 0;
        } else if (preamble_seen_ >= kMaxPreambleLength) {
          return done(Refuse(WireRefusal::kPreambleTooLong));
        }
        break;
      }

      case Phase::kHandshake: {
        if (pos == size) return done(WireEvent{});
        const std::size_t take = std::min(kHandshakeLength - handshake_have_, size - pos);
        std::memcpy(handshake_.data() + handshake_have_, data + pos, take);
        const std::size_t before = handshake_have_;
        handshake_have_ += take;
        pos += take;
        // Check each field as soon as it is in, so garbage is refused without waiting for 68 bytes.
        if (before == 0 && handshake_[0] != kProtocolNameLength) {
          return done(Refuse(WireRefusal::kGarbageBeforeHandshake));
        }
        const std::size_t name_checked = std::min(handshake_have_, 1 + kProtocolNameLength);
        if (name_checked > 1 && std::memcmp(handshake_.data() + 1, kProtocolName, name_checked - 1) != 0) {
          return done(Refuse(WireRefusal::kGarbageBeforeHandshake));
        }
        // The test on `before` makes this run once, on the read that completes the checked part.
        // The reserved bytes at 20 to 27 are not looked at.
        if (handshake_have_ >= kHandshakeCheckedLength && before < kHandshakeCheckedLength &&
            std::memcmp(handshake_.data() + 28, info_hash_.data(), kInfoHashLength) != 0) {
          return done(Refuse(WireRefusal::kWrongInfoHash));
        }
        if (handshake_have_ == kHandshakeLength) {
          phase_ = Phase::kMessages;
          WireEvent event;
          event.kind = WireEvent::Kind::kHandshake;
          event.data = handshake_.data() + 48;
          return done(event);
        }
        break;
      }

      case Phase::kMessages: {
        if (body_ != Body::kNone) {
          if (pos == size) return done(WireEvent{});
          const std::size_t left = body_need_ - body_have_;
          // `body_have_ == 0` matters: once some bytes went into `block_`, the block is no longer
          // contiguous in the input and has to be finished there.
          if (body_ == Body::kBlock && body_have_ == 0 && size - pos >= left) {
            // The whole block is in the input: hand it out in place.
            WireEvent event;
            event.kind = WireEvent::Kind::kMessage;
            event.id = BtMessageId::kPiece;
            event.raw_id = static_cast<std::uint8_t>(BtMessageId::kPiece);
            event.index = block_index_;
            event.begin = block_begin_;
            event.length = body_need_;
            event.data = data + pos;
            pos += left;
            body_ = Body::kNone;
            return done(event);
          }
          const std::size_t take = std::min(left, size - pos);
          if (body_ == Body::kBitfield) {
            std::memcpy(bitfield_.data() + body_have_, data + pos, take);
          } else if (body_ == Body::kBlock) {
            if (block_.size() < body_need_) block_.resize(body_need_);
            std::memcpy(block_.data() + body_have_, data + pos, take);
          }
          pos += take;
          body_have_ += static_cast<std::uint32_t>(take);
          if (body_have_ < body_need_) return done(WireEvent{});
          const Body finished = body_;
          body_ = Body::kNone;
          // Leaves the switch, not the loop: a skipped payload yields no event and parsing goes on
          // with the next message.
          if (finished == Body::kSkip) break;
          WireEvent event;
          event.kind = WireEvent::Kind::kMessage;
          event.length = body_need_;
          if (finished == Body::kBitfield) {
            if (shape_.piece_count >= 0 && HasSpareBits(bitfield_.data(), body_need_, shape_.piece_count)) {
              return done(Refuse(WireRefusal::kBitfieldSpareBits));
            }
            event.id = BtMessageId::kBitfield;
            event.raw_id = static_cast<std::uint8_t>(BtMessageId::kBitfield);
            event.data = bitfield_.data();
          } else {
            event.id = BtMessageId::kPiece;
            event.raw_id = static_cast<std::uint8_t>(BtMessageId::kPiece);
            event.index = block_index_;
            event.begin = block_begin_;
            event.data = block_.data();
          }
          return done(event);
        }
        if (pos == size) return done(WireEvent{});
        // `head_need_` rises in steps, 4 for the length, 5 with the id, then 9, 13 or 17, while
        // `head_have_` keeps counting. A request that arrives whole passes here three times,
        // taking 4 bytes, 1 more, then 12.
        const std::size_t take = std::min(head_need_ - head_have_, size - pos);
        std::memcpy(head_.data() + head_have_, data + pos, take);
        head_have_ += take;
        pos += take;
        if (head_have_ < head_need_) return done(WireEvent{});
        if (head_need_ == 4) {
          length_ = GetBe32(head_.data());
          if (length_ == 0) {
            head_have_ = 0;
            WireEvent event;
            event.kind = WireEvent::Kind::kKeepAlive;
            return done(event);
          }
          // A negative length as the sender meant it reads as one above the bound here.
          if (length_ > static_cast<std::uint32_t>(kMaxMessageLength)) {
            return done(Refuse(WireRefusal::kMessageTooLong));
          }
          head_need_ = 5;
          break;
        }
        WireEvent event = head_need_ == 5 ? StartMessage() : FinishFixed();
        // `kNeedMore` here concerns the message, not the input: the bytes that follow may already
        // be in `data`, so the loop goes on.
        if (event.kind != WireEvent::Kind::kNeedMore) return done(event);
        break;
      }
    }
  }
}

}  // namespace engine::peers
