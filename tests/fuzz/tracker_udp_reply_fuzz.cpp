// SPDX-License-Identifier: MIT
// Reads any datagram, cut to the receive buffer of a UDP announce, as a tracker's reply. What it
// reads must stay within the datagram and write back to a datagram that reads the same. A crash, a
// sanitizer report or an abort is a find.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/peers/tracker_wire.hpp"

namespace {

using engine::peers::ParseUdpDatagram;
using engine::peers::UdpReply;
using engine::peers::UdpReplyKind;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Appends the low `bytes` bytes of value, most significant first: PutBig(out, 0x1AE1, 2) adds
// 0x1A, then 0xE1.
void PutBig(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Rebuilds a datagram from the parsed fields. For an announce, `original` must be the datagram the
// reply came from and hold at least 20 bytes; the caller checks that before calling.
std::vector<std::uint8_t> Write(const UdpReply& reply, const std::uint8_t* original) {
  std::vector<std::uint8_t> out;
  PutBig(out, reply.action, 4);
  PutBig(out, reply.transaction_id, 4);
  switch (reply.kind) {
    case UdpReplyKind::kConnect:
      PutBig(out, reply.connection_id, 8);
      break;
    case UdpReplyKind::kAnnounce:
      // Copied from the input rather than from the reply, so the round trip does not test these 12
      // bytes.
      out.insert(out.end(), original + 8, original + 20);  // interval, leechers, seeders
      for (const engine::peers::AnnouncedPeer& p : reply.peers) {
        // The address is copied as it lies in memory, while the port is a number and has to be put
        // in big-endian order.
        const auto* ip = reinterpret_cast<const std::uint8_t*>(&p.ipv4);
        out.insert(out.end(), ip, ip + 4);
        PutBig(out, static_cast<std::uint64_t>(p.port), 2);
      }
      break;
    case UdpReplyKind::kError:
      out.insert(out.end(), reply.message.begin(), reply.message.end());
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t n = std::min(size, engine::peers::kUdpReplyLimit);
  const UdpReply reply = ParseUdpDatagram(data, n);
  // This return comes before the length check because an ignored datagram may be shorter than the
  // 8-byte head.
  if (reply.kind == UdpReplyKind::kIgnored) {
    Check(reply.peers.empty() && reply.message.empty());
    return 0;
  }
  Check(n >= 8);
  switch (reply.kind) {
    case UdpReplyKind::kConnect:
      Check(n >= 16 && reply.action == engine::peers::kUdpConnect);
      break;
    case UdpReplyKind::kAnnounce:
      Check(n >= 20 && reply.action == engine::peers::kUdpAnnounce);
      // Each peer takes 6 bytes after the first 20, so n = 32 allows at most 2. The check above
      // keeps n - 20 from wrapping.
      Check(reply.peers.size() <= (n - 20) / 6 && reply.peers.size() <= engine::peers::kMaxTrackerPeers);
      for (const engine::peers::AnnouncedPeer& p : reply.peers) {
        Check(p.ipv4 != 0 && p.ipv4 != 0xFFFFFFFFu && p.port >= 1 && p.port <= 65535);
      }
      break;
    case UdpReplyKind::kError:
      // The size is compared first, so memcmp stays inside the message; with n = 8 the message
      // must be empty.
      Check(reply.action == engine::peers::kUdpError && reply.message.size() == n - 8 &&
            std::memcmp(reply.message.data(), data + 8, n - 8) == 0);
      break;
    default:
      Check(reply.peers.empty() && reply.message.empty());
      break;
  }
  const std::vector<std::uint8_t> written = Write(reply, data);
  const UdpReply again = ParseUdpDatagram(written.data(), written.size());
  // Equal peer counts are established here, which keeps again.peers[i] in range in the loop below.
  Check(again.kind == reply.kind && again.action == reply.action && again.transaction_id == reply.transaction_id &&
        again.connection_id == reply.connection_id && again.message == reply.message &&
        again.peers.size() == reply.peers.size());
  for (std::size_t i = 0; i < reply.peers.size(); ++i) {
    Check(again.peers[i].ipv4 == reply.peers[i].ipv4 && again.peers[i].port == reply.peers[i].port);
  }
  return 0;
}
