// SPDX-License-Identifier: MIT
#pragma once
// `PieceBlockBuffer`: a piece's bytes in memory, in units of min(piece size, 128 KiB) taken from
// `MessageBlockPool` on first use, with the 16384-byte sub-blocks that are present (in arrival
// order) and the count of bytes beyond the piece's "Part".
//
// Ownership: the buffer owns its pool blocks and gives them back when dropped or destroyed.
// Threading: none of its own. Its piece's task thread uses it; while the piece is under check the
// store's checker thread reads its units too, and nothing changes it (see piece_object.hpp).
#include <cstdint>
#include <vector>

#include "engine/base/byte_buffer.hpp"
#include "engine/base/q_ptr_array.hpp"

namespace engine::task {

// The request unit: pieces are numbered in blocks of this many bytes.
inline constexpr std::int32_t kBlockSize = 16384;
// The largest unit of a piece buffer (and the flush unit of pieces in progress).
inline constexpr std::int32_t kBufferUnitMax = 131072;

class PieceBlockBuffer {
 public:
  PieceBlockBuffer() = default;
  ~PieceBlockBuffer();
  PieceBlockBuffer(const PieceBlockBuffer&) = delete;
  PieceBlockBuffer& operator=(const PieceBlockBuffer&) = delete;

  // First use for a piece of `size` bytes whose first `part` bytes are on disk: the unit becomes
  // min(size, 131072) with ceil(size / unit) empty slots, and the 16384-byte offsets below `part`
  // are entered as present. False for a size below 1 or a part outside 0..size.
  [[nodiscard]] bool SetUp(std::int32_t size, std::int32_t part);
  bool IsSetUp() const { return unit_ > 0; }

  // Copies the n bytes of the sub-block at `offset` (a multiple of 16384; n must be that
  // sub-block's whole length, min(16384, size - offset)), taking the unit's block from
  // `MessageBlockPool` on first use. A new offset is entered (and n added to bytes received);
  // bytes already in memory are never overwritten. Returns 1 for a new offset, 0 for one that was
  // present (its bytes are copied only when they were not in memory, as below "Part"), -1 for a
  // bad range or a buffer that is not set up.
  [[nodiscard]] std::int32_t Store(const void* bytes, std::int32_t n, std::int32_t offset);
  // Copies n bytes from `offset` across units: n, or -1 at a missing unit or a bad range.
  [[nodiscard]] std::int32_t Read(void* out, std::int32_t n, std::int32_t offset) const;

  bool HasOffset(std::int32_t offset) const;
  // The sub-block's bytes are in memory.
  bool HoldsSubBlock(std::int32_t offset) const;
  // Every sub-block of [offset, offset + n) is present and its bytes are in memory.
  bool HoldsRange(std::int32_t offset, std::int32_t n) const;
  // The present sub-blocks counted in bytes from the unit that holds `start`, rounded down to
  // whole units (the piece's last unit counts whole when it is present to the piece end).
  std::int32_t ContiguousFrom(std::int32_t start) const;
  // Frees the blocks of `count` units from `first_unit`; bytes received drop by one unit per
  // block freed. Returns the bytes that were freed (units times the unit size).
  std::int32_t DropUnits(std::int32_t first_unit, std::int32_t count);
  // Frees every block and forgets every offset; the buffer is no longer set up.
  void Drop();

  std::int32_t UnitSize() const { return unit_; }
  std::int32_t UnitCount() const { return blocks_.GetCount(); }
  // A unit's bytes, null when its block is not allocated.
  const char* UnitData(std::int32_t unit) const { return static_cast<const char*>(blocks_.GetAt(unit)); }
  // Bytes in the buffer beyond the piece's "Part".
  std::int32_t BytesReceived() const { return received_; }
  void SetBytesReceived(std::int32_t n) { received_ = n; }
  // The received 16384-byte offsets, in arrival order.
  std::int32_t OffsetCount() const { return offsets_.GetCount(); }
  std::int32_t OffsetAt(std::int32_t i) const;
  // Whether any unit holds a block.
  bool HoldsBytes() const;

  // ---- Resume files (implemented in pieces_resume.cpp) ----
  // Appends the image of the received sub-blocks at or after `start` (at most 512, in arrival
  // order): bytes appended, 0 when there is nothing, -1 when a block cannot be read whole.
  std::int64_t SaveImage(engine::base::QByteBuffer& out, std::int32_t start);
  // Loads an image into a buffer that is set up: the image's start, or -1.
  std::int32_t LoadImage(const void* image, std::int64_t length);
  // ---- end of the resume block ----

 private:
  std::int32_t UnitOf(std::int32_t offset) const { return offset / unit_; }
  static bool TestBit(const std::vector<std::uint64_t>& bits, std::int32_t i) {
    return (bits[static_cast<std::size_t>(i) / 64] >> (i % 64) & 1) != 0;
  }
  static void SetBit(std::vector<std::uint64_t>& bits, std::int32_t i, bool on) {
    const std::uint64_t mask = std::uint64_t{1} << (i % 64);
    if (on) {
      bits[static_cast<std::size_t>(i) / 64] |= mask;
    } else {
      bits[static_cast<std::size_t>(i) / 64] &= ~mask;
    }
  }
  // The length of the sub-block at `offset`: min(16384, size - offset).
  std::int32_t SubBlockLength(std::int32_t offset) const;

  engine::base::QPtrArray blocks_;   // one pool block per unit, null while empty
  engine::base::QPtrArray offsets_;  // the present offsets (as integers), in arrival order
  std::int32_t unit_ = 0;
  std::int32_t received_ = 0;
  // Beyond what the resume files describe: the piece size and two bitmaps per sub-block,
  // present (entered in the offsets) and loaded (its bytes in memory; the offsets below "Part" are
  // present without being loaded), so that every lookup is O(1). Kept between uses of the buffer,
  // so a piece allocates them once.
  std::int32_t size_ = 0;
  std::vector<std::uint64_t> present_;
  std::vector<std::uint64_t> loaded_;
};

}  // namespace engine::task
