// SPDX-License-Identifier: MIT
#include "engine/peers/block_part.hpp"

#include <algorithm>
#include <utility>

#include "engine/peers/piece_picker.hpp"

namespace engine::peers {

// Collects the bytes of one split block until it is whole, and hands them from a connection to its
// source and back. `block_` counts only while bytes are held, so `Block()` and not the field
// decides which block they are of.
std::int64_t BlockPart::OffsetFor(std::int64_t block) const {
  const std::int64_t start = block * kBlockSize;
  return Block() == block ? start + static_cast<std::int64_t>(bytes_.size()) : start;
}

BlockPart::Taken BlockPart::Take(std::int64_t block, std::int32_t length, const char* data, std::size_t available,
                                 bool ended) {
  if (Block() != block) Clear();
  const std::size_t wanted = static_cast<std::size_t>(std::max(length, 0));
  const std::size_t missing = wanted > bytes_.size() ? wanted - bytes_.size() : 0;
  Taken taken;
  if (available >= missing) {
    // With 6000 bytes held of 16384, 10384 are missing; 12000 available give `used` 10384 and
    // leave 1616 in the buffer.
    taken.used = missing;
    if (bytes_.empty()) {
      taken.whole = data;
      return taken;
    }
    bytes_.append(data, missing);
    taken.whole = bytes_.data();
    return taken;
  }
  if (!ended || available == 0) return taken;
  if (bytes_.empty()) block_ = block;
  bytes_.append(data, available);
  taken.used = available;
  return taken;
}

void BlockPart::Clear() {
  bytes_.clear();
  block_ = -1;
}

void BlockPart::PassTo(BlockPart& kept) {
  if (!bytes_.empty()) {
    kept.bytes_ = std::move(bytes_);
    kept.block_ = block_;
  }
  // A moved-from string has unspecified contents, so this clear is what makes the part empty.
  Clear();
}

void BlockPart::ResumeFrom(BlockPart& kept) {
  if (bytes_.empty()) {
    bytes_ = std::move(kept.bytes_);
    block_ = kept.block_;
  }
  kept.Clear();
}

}  // namespace engine::peers
