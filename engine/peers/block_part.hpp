// SPDX-License-Identifier: MIT
#pragma once
// `BlockPart`: the first bytes of one 16 KiB block that a web source's answer or transfer brought
// before it ended. The peer keeps it while it lives, and the source (`TPeerInfoRecord::kept_part`)
// between its connections, so that the next request asks from the byte after it and the block is
// stored whole. Used only while a block is split: a body that runs on is stored from the socket's
// buffer.
//
// Threads: the owning task's thread only.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine::peers {

class BlockPart {
 public:
  bool Empty() const { return bytes_.empty(); }
  std::size_t Size() const { return bytes_.size(); }
  const char* Data() const { return bytes_.data(); }
  std::string_view View() const { return bytes_; }
  // The block the bytes are of; -1 while there are none.
  std::int64_t Block() const { return bytes_.empty() ? -1 : block_; }
  // The file offset the next answer is to start at when `first_block` is the first block wanted:
  // its start, past the part when the part is of that block. A part of another block is dropped.
  std::int64_t OffsetFor(std::int64_t first_block);
  // Adds bytes of `block` (which becomes the part's block when it holds none yet).
  void Append(std::int64_t block, const char* bytes, std::size_t n);
  void Clear();
  // Hands the bytes over to `into` (which gives up its own) and holds none afterwards.
  void MoveTo(BlockPart& into);

 private:
  std::string bytes_;
  std::int64_t block_ = -1;
};

}  // namespace engine::peers
