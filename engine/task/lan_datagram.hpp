// SPDX-License-Identifier: MIT
#pragma once
// `LanPeerDatagram`: the 56-byte datagram that tasks of engines on one network send to the LAN
// multicast group to find each other, and the checks a received one must pass before the
// exchange acts on it. Pure functions over bytes; no sockets.
//
//   offset  size  field
//   ------  ----  -----------------------------------------------------------
//        0     4  0 (a datagram whose first word is not 0 is ignored)
//        4     4  sender's published listen IPv4, network order
//        8     2  sender's listen port, network order
//       10     2  0
//       12     4  kind, little-endian: 0 query, 1 answer
//       16    20  info-hash of the sending task
//       36    20  peer id of the sending task (bytes 48..67 of its handshake)
//
// Other copies of the program on the network rely on this layout and its mixed byte orders.
#include <array>
#include <cstddef>
#include <cstdint>

namespace engine::task {

inline constexpr std::size_t kLanDatagramSize = 56;
// The group's UDP port; the group address is a setting.
inline constexpr std::int32_t kLanPort = 31576;

enum LanKind : std::uint32_t { kLanQuery = 0, kLanAnswer = 1 };

struct LanPeerDatagram {
  std::uint32_t ipv4 = 0;  // network order
  std::int32_t port = 0;   // host order
  std::uint32_t kind = kLanQuery;
  std::array<std::uint8_t, 20> info_hash{};
  std::array<std::uint8_t, 20> peer_id{};
  // Anything but 0 is an answer.
  bool IsQuery() const { return kind == kLanQuery; }
};

using LanDatagramBytes = std::array<std::uint8_t, kLanDatagramSize>;

// The wire bytes. The port is written as its low 16 bits.
LanDatagramBytes BuildLanDatagram(const LanPeerDatagram& datagram);

enum class LanParseError {
  kNone,
  kShort,       // fewer than 56 bytes
  kOversized,   // more than 56 bytes
  kNonZeroLead  // the first word is not 0
};

struct LanParseResult {
  LanPeerDatagram datagram;
  LanParseError error = LanParseError::kNone;
};

// Reads exactly 56 bytes; any other length or a non-zero first word is an error.
[[nodiscard]] LanParseResult ParseLanDatagram(const std::uint8_t* bytes, std::size_t n);

// What a task does with a datagram that parsed.
enum class LanVerdict {
  kForThisTask,     // the task's own info-hash: add the sender, answer a query
  kForAnotherTask,  // keep it for the engine's other tasks
  kOwnDatagram,     // sent by this engine (same address and port): ignore
  kForgedAddress,   // the address in the body is not where it came from: ignore
  kInvalidAddress   // no usable address or port in the body: ignore
};

// `sender_ipv4` is the source address of the received packet. A datagram is only followed to
// the address it came from: the body's address must equal the packet's source, so that nobody
// can point the engine's connections at a third host. The port stays the body's (it is the
// sender's TCP listen port, not its UDP port).
[[nodiscard]] LanVerdict ClassifyLanDatagram(const LanPeerDatagram& datagram, std::uint32_t sender_ipv4,
                                             std::uint32_t own_ipv4, std::int32_t own_port,
                                             const std::uint8_t* own_info_hash);

}  // namespace engine::task
