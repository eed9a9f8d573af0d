// SPDX-License-Identifier: MIT
#include "engine/peers/block_part.hpp"

#include <utility>

#include "engine/peers/piece_picker.hpp"

namespace engine::peers {

std::int64_t BlockPart::OffsetFor(std::int64_t first_block) {
  if (!bytes_.empty() && block_ != first_block) Clear();
  return first_block * kBlockSize + static_cast<std::int64_t>(bytes_.size());
}

void BlockPart::Append(std::int64_t block, const char* bytes, std::size_t n) {
  if (bytes_.empty()) block_ = block;
  bytes_.append(bytes, n);
}

void BlockPart::Clear() {
  bytes_.clear();
  block_ = -1;
}

void BlockPart::MoveTo(BlockPart& into) {
  into.bytes_ = std::move(bytes_);
  into.block_ = block_;
  Clear();
}

}  // namespace engine::peers
