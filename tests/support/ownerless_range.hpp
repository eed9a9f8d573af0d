// SPDX-License-Identifier: MIT
#pragma once
// The web-range assignment of the test tasks (header only): a peer takes the first range no peer
// owns that is not used up (one a connection that ended left behind); without one the peer makes
// its own.
#include "engine/peers/web_range.hpp"

namespace test_support {

inline bool AssignOwnerlessRange(engine::peers::WebRangeList& ranges, engine::peers::WebRangePeer& peer) {
  for (auto& r : ranges) {
    if ((!r->exhausted || r->another_pass) && !r->is_private && r->owner == nullptr) {
      r->owner = &peer;
      peer.current_range = r.get();
      return true;
    }
  }
  return false;
}

}  // namespace test_support
