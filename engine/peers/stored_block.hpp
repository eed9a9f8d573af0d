// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

namespace engine::peers {

// What the store made of a received block.
enum class StoredBlock : std::uint8_t {
  kAccepted,   // kept (and, when it completed its piece, the piece passed its check)
  kNotNeeded,  // the piece or block is already had: dropped, the connection stays
  kBadData,    // it completed a piece that failed its check: the sender is dropped
  kInvalid,    // outside the torrent or of a length the store refuses
};

}  // namespace engine::peers
