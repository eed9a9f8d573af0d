// SPDX-License-Identifier: MIT
#pragma once
// `TPeerId`: one source of a task — a BitTorrent peer address, an HTTP or FTP web source, or a
// tracker — and its detail record `TPeerInfoRecord`. Shared by reference counting: the task's
// candidate list holds one reference, each peer object talking to it another, and the piece store
// one for the sender of a piece's data.
//
// This header holds the record itself; parsing of source URLs and host resolution come with the
// peer connections.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/q_str.hpp"
#include "engine/base/ref_object.hpp"

namespace engine::peers {

// Bit values; a web source is type & kWebSourceMask.
enum PeerType : std::int32_t {
  kPeerNone = 0,
  kPeerBitTorrent = 1,
  kPeerHttp = 2,
  kPeerFtp = 4,
  kPeerTracker = 8,
};
inline constexpr std::int32_t kWebSourceMask = kPeerHttp | kPeerFtp;

struct TPeerInfoRecord {
  bool fetch_into_memory = false;
  bool redirected = false;
  bool fetch_complete = false;
  // Consecutive failed checks of pieces that this web source delivered whole; a passed check
  // clears it.
  std::int32_t hash_failures = 0;
  std::int32_t redirect_count = 0;
  std::vector<std::uint32_t> resolved_addresses;  // network order
  std::int64_t file_size = 0;
  engine::base::QStr host_name, referer, ftp_password, spare_text, tracker_scheme, ftp_user, path, tracker_query,
      memory_body;
  engine::base::QStr http_path, file_name, last_redirect_target;
};

class TPeerId final : public engine::base::TRefObject {
 public:
  TPeerId() { Reset(); }

  // Back to the state after construction; the URL, the type and the owns-detail flag stay.
  void Reset();
  // The detail record, made on first use.
  TPeerInfoRecord& Info();
  bool HasInfo() const { return info_ != nullptr; }
  bool IsWebSource() const { return (type & kWebSourceMask) != 0; }

  bool address_known = false;
  bool owns_detail = true;
  bool lookup_failed = false;
  std::int32_t port = 0;
  std::int32_t hold_off = 0;
  std::int32_t score = 1;
  std::int32_t state = 0;
  std::int32_t close_count = 0;
  std::int32_t open_connections = 0;
  // Pieces that this source delivered whole and that went through the piece check.
  std::int32_t checked_pieces = 0;
  std::int32_t connection_attempts = 0;
  std::int32_t max_connections = 1;
  std::array<std::uint8_t, 20> peer_id{};
  engine::base::QStr url;
  std::uint32_t ipv4 = 0xFFFFFFFFu;  // network order; all ones while unknown
  std::int64_t last_attempt_time = 0;
  std::int32_t type = kPeerNone;
  // The remote's piece count (BitTorrent) or the tracker transport (1 TCP/HTTP, 0 UDP).
  std::int32_t remote_pieces = 0;

 private:
  ~TPeerId() override = default;
  std::unique_ptr<TPeerInfoRecord> info_;
};

}  // namespace engine::peers
