// SPDX-License-Identifier: MIT
#include "engine/task/lan_datagram.hpp"

#include <cstring>

#include "engine/base/helpers.hpp"
#include "engine/base/net_address.hpp"

namespace engine::task {

LanDatagramBytes BuildLanDatagram(const LanPeerDatagram& datagram) {
  // Zeroing the whole buffer matters: bytes 0 to 3 and 10 to 11 are not written below, and
  // ParseLanDatagram rejects a datagram whose first four bytes are not zero.
  LanDatagramBytes out{};
  std::memcpy(out.data() + 4, &datagram.ipv4, 4);  // already network order
  // The port goes high byte first: 6881 is 0x1AE1, so byte 8 holds 0x1A and byte 9 holds 0xE1.
  out[8] = static_cast<std::uint8_t>((datagram.port >> 8) & 0xFF);
  out[9] = static_cast<std::uint8_t>(datagram.port & 0xFF);
  // The kind goes low byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<std::uint8_t>((datagram.kind >> (8 * i)) & 0xFF);
  std::memcpy(out.data() + 16, datagram.info_hash.data(), 20);
  std::memcpy(out.data() + 36, datagram.peer_id.data(), 20);
  return out;
}

LanParseResult ParseLanDatagram(const std::uint8_t* bytes, std::size_t n) {
  LanParseResult result;
  // Length is settled before any byte is read, and only the exact size passes. On each error
  // return the datagram field has not been filled in, so callers must check the error first.
  if (bytes == nullptr || n < kLanDatagramSize) {
    result.error = LanParseError::kShort;
    return result;
  }
  if (n > kLanDatagramSize) {
    result.error = LanParseError::kOversized;
    return result;
  }
  if (bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 0 || bytes[3] != 0) {
    result.error = LanParseError::kNonZeroLead;
    return result;
  }
  LanPeerDatagram& d = result.datagram;
  std::memcpy(&d.ipv4, bytes + 4, 4);
  d.port = (static_cast<std::int32_t>(bytes[8]) << 8) | bytes[9];
  d.kind = 0;
  // Each byte is widened to unsigned 32 bits before the shift, since moving a large fourth byte up
  // by 24 would not fit a signed int. The loop ORs into the field, which is why it is zeroed
  // first.
  for (int i = 0; i < 4; ++i) d.kind |= static_cast<std::uint32_t>(bytes[12 + i]) << (8 * i);
  std::memcpy(d.info_hash.data(), bytes + 16, 20);
  std::memcpy(d.peer_id.data(), bytes + 36, 20);
  return result;
}

LanVerdict ClassifyLanDatagram(const LanPeerDatagram& datagram, std::uint32_t sender_ipv4, std::uint32_t own_ipv4,
                               std::int32_t own_port, const std::uint8_t* own_info_hash) {
  // The tests run in order and the first match decides, so an unusable address or port is reported
  // before anything is compared.
  if (!engine::base::IsValidIPv4(datagram.ipv4) || !engine::base::IsValidPort(datagram.port)) {
    return LanVerdict::kInvalidAddress;
  }
  // One engine has one listen address and port; another engine on the same host differs in one.
  if (datagram.ipv4 == own_ipv4 && datagram.port == own_port) return LanVerdict::kOwnDatagram;
  // The address inside the datagram must equal the one it came from. This follows the own-datagram
  // test, so our own multicast coming back through another interface's address still counts as
  // ours.
  if (datagram.ipv4 != sender_ipv4) return LanVerdict::kForgedAddress;
  // With a null own hash, a datagram that passed the earlier tests counts as another task's.
  if (own_info_hash != nullptr && std::memcmp(datagram.info_hash.data(), own_info_hash, 20) == 0) {
    return LanVerdict::kForThisTask;
  }
  return LanVerdict::kForAnotherTask;
}

}  // namespace engine::task
