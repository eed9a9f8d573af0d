// SPDX-License-Identifier: MIT
#include "engine/peers/peer_id.hpp"

namespace engine::peers {

void TPeerId::Reset() {
  score = 1;
  port = 0;
  hold_off = 0;
  state = 0;
  close_count = 0;
  open_connections = 0;
  checked_pieces = 0;
  connection_attempts = 0;
  last_attempt_time = 0;
  remote_pieces = 0;
  max_connections = 1;
  ipv4 = 0xFFFFFFFFu;
  address_known = false;
  lookup_failed = false;
  peer_id.fill(0);
  info_.reset();
}

TPeerInfoRecord& TPeerId::Info() {
  if (!info_) info_ = std::make_unique<TPeerInfoRecord>();
  return *info_;
}

}  // namespace engine::peers
