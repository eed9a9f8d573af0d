// SPDX-License-Identifier: MIT
#pragma once
// `BlockPart`: the first bytes of one 16 KiB block that a web source's answer or transfer brought
// before it ended. The peer keeps it while it lives, and the source (`TPeerInfoRecord::kept_part`)
// between its connections, so that the next request asks from the byte after it and the block is
// stored whole. Used only while a block is split: a block that comes whole is stored straight from
// the peer's buffer, and one not whole yet waits there until it is, or until the answer ends.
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
  std::string_view View() const { return bytes_; }
  // The block the bytes are of; -1 while there are none.
  std::int64_t Block() const { return bytes_.empty() ? -1 : block_; }
  // The file offset the next bytes of `block` come from: its start, past the part when the part is
  // of that block (a part of another block does not count).
  std::int64_t OffsetFor(std::int64_t block) const;

  struct Taken {
    std::size_t used = 0;         // bytes of the buffer taken
    const char* whole = nullptr;  // the whole block's bytes, null while it is not whole
  };
  // Takes from the `available` bytes at `data`, which go on where the part ends (at the block's
  // start without one), what `block` of `length` bytes still misses. Once whole, its bytes are in
  // `whole` (straight from `data` when there was no part), valid until the next call on the part
  // or on the buffer; the caller stores them and clears the part. Not whole yet, the bytes stay in
  // the buffer unless the answer has `ended`: then they join the part. A part of another block is
  // dropped first.
  Taken Take(std::int64_t block, std::int32_t length, const char* data, std::size_t available, bool ended);
  void Clear();

  // The handover between a peer and its source. A connection that ends passes its part on (the
  // source's own goes) and holds none afterwards; the next connection takes the source's part
  // unless it still holds one of its own, and the source holds none afterwards.
  void PassTo(BlockPart& kept);
  void ResumeFrom(BlockPart& kept);

 private:
  std::string bytes_;
  std::int64_t block_ = -1;
};

}  // namespace engine::peers
