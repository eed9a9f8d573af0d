// SPDX-License-Identifier: MIT
#include "engine/task/piece_block_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "engine/base/block_pool.hpp"

namespace engine::task {
namespace {

// The list stores untyped pointers, so the offset travels in the pointer value itself and must
// never be dereferenced; OffsetAt casts it back.
void* OffsetAsItem(std::int32_t offset) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(offset)); }

}  // namespace

PieceBlockBuffer::~PieceBlockBuffer() { Drop(); }

// Bad arguments are refused before Drop runs, so a false result leaves the earlier piece and its
// blocks untouched.
bool PieceBlockBuffer::SetUp(std::int32_t size, std::int32_t part) {
  if (size < 1 || part < 0 || part > size) return false;
  Drop();
  size_ = size;
  unit_ = std::min(size, kBufferUnitMax);
  const std::int32_t units = (size + unit_ - 1) / unit_;
  const std::int32_t sub_blocks = (size + kBlockSize - 1) / kBlockSize;
  blocks_.Clear();
  if (blocks_.Capacity() < units) blocks_.Grow(units - blocks_.Capacity());
  // One null slot per unit: memory is taken only when Store first writes into that unit.
  for (std::int32_t u = 0; u < units; ++u) blocks_.Add(nullptr);
  offsets_.Clear();
  if (offsets_.Capacity() < sub_blocks) offsets_.Grow(sub_blocks - offsets_.Capacity());
  // Rounds up to whole 64-bit words: 65 sub-blocks need (65 + 63) / 64 = 2.
  const std::size_t words = static_cast<std::size_t>(sub_blocks + 63) / 64;
  present_.assign(words, 0);
  loaded_.assign(words, 0);
  // Sub-blocks starting below `part` count as present although no bytes are loaded. Store can
  // still fill them in later, but then returns 0 and adds nothing to received_.
  for (std::int32_t offset = 0; offset < part; offset += kBlockSize) {
    SetBit(present_, offset / kBlockSize, true);
    offsets_.Add(OffsetAsItem(offset));
  }
  received_ = 0;
  return true;
}

std::int32_t PieceBlockBuffer::SubBlockLength(std::int32_t offset) const {
  return std::min(kBlockSize, size_ - offset);
}

// Returns -1 for refused input, 1 for a sub-block seen for the first time, and 0 for one already
// present. The two bit sets are tested separately because a present sub-block may have no bytes
// here, after SetUp with a `part` or after DropUnits; its bytes are then copied again without
// being counted twice.
std::int32_t PieceBlockBuffer::Store(const void* bytes, std::int32_t n, std::int32_t offset) {
  if (!IsSetUp() || bytes == nullptr || offset < 0 || offset >= size_ || offset % kBlockSize != 0) return -1;
  if (n != SubBlockLength(offset)) return -1;
  const std::int32_t sub = offset / kBlockSize;
  const std::int32_t unit = UnitOf(offset);
  if (!TestBit(loaded_, sub)) {
    char* block = static_cast<char*>(blocks_.GetAt(unit));
    if (block == nullptr) {
      const std::int32_t unit_length = std::min(unit_, size_ - unit * unit_);
      block = engine::base::MessageBlockPool().Alloc(unit_length);
      blocks_.SetAt(unit, block);
    }
    std::memcpy(block + (offset - unit * unit_), bytes, static_cast<std::size_t>(n));
    SetBit(loaded_, sub, true);
  }
  if (TestBit(present_, sub)) return 0;
  SetBit(present_, sub, true);
  offsets_.Add(OffsetAsItem(offset));
  received_ += n;
  return 1;
}

// Comparing with size_ - n avoids overflow in offset + n. A missing unit ends the read with -1,
// possibly after earlier units were already copied to `out`.
std::int32_t PieceBlockBuffer::Read(void* out, std::int32_t n, std::int32_t offset) const {
  if (!IsSetUp() || out == nullptr || n < 1 || offset < 0 || offset > size_ - n) return -1;
  char* to = static_cast<char*>(out);
  std::int32_t done = 0;
  while (done < n) {
    const std::int32_t at = offset + done;
    const std::int32_t unit = UnitOf(at);
    const char* block = static_cast<const char*>(blocks_.GetAt(unit));
    if (block == nullptr) return -1;
    const std::int32_t in_unit = at - unit * unit_;
    const std::int32_t unit_length = std::min(unit_, size_ - unit * unit_);
    const std::int32_t take = std::min(n - done, unit_length - in_unit);
    std::memcpy(to + done, block + in_unit, static_cast<std::size_t>(take));
    done += take;
  }
  return n;
}

bool PieceBlockBuffer::HasOffset(std::int32_t offset) const {
  if (!IsSetUp() || offset < 0 || offset >= size_ || offset % kBlockSize != 0) return false;
  return TestBit(present_, offset / kBlockSize);
}

bool PieceBlockBuffer::HoldsSubBlock(std::int32_t offset) const {
  if (!IsSetUp() || offset < 0 || offset >= size_ || offset % kBlockSize != 0) return false;
  return TestBit(loaded_, offset / kBlockSize);
}

bool PieceBlockBuffer::HoldsRange(std::int32_t offset, std::int32_t n) const {
  if (!IsSetUp() || n < 1 || offset < 0 || offset > size_ - n) return false;
  // The last byte is included, so offset 0 with n equal to kBlockSize checks sub-block 0 alone.
  const std::int32_t last = (offset + n - 1) / kBlockSize;
  for (std::int32_t sub = offset / kBlockSize; sub <= last; ++sub) {
    if (!TestBit(loaded_, sub)) return false;
  }
  return true;
}

// Counts from the start of the unit holding `start`, not from `start` itself, and goes by
// presence, not by loaded bytes.
std::int32_t PieceBlockBuffer::ContiguousFrom(std::int32_t start) const {
  if (!IsSetUp() || start < 0 || start >= size_) return 0;
  const std::int32_t from = UnitOf(start) * unit_;
  std::int32_t offset = from;
  while (offset < size_ && TestBit(present_, offset / kBlockSize)) offset += kBlockSize;
  if (offset >= size_) return size_ - from;
  // Only whole units are reported unless the run reaches the piece's end: with four sub-blocks to
  // a unit, six present ones give four.
  return (offset - from) / unit_ * unit_;
}

// Frees memory but keeps present_ and offsets_, so HasOffset stays true while HoldsSubBlock turns
// false.
std::int32_t PieceBlockBuffer::DropUnits(std::int32_t first_unit, std::int32_t count) {
  std::int32_t freed = 0;
  for (std::int32_t unit = std::max(first_unit, 0); unit < first_unit + count && unit < UnitCount(); ++unit) {
    void* block = blocks_.GetAt(unit);
    if (block == nullptr) continue;
    engine::base::MessageBlockPool().Free(block);
    blocks_.SetAt(unit, nullptr);
    const std::int32_t end = std::min(size_, (unit + 1) * unit_);
    for (std::int32_t offset = unit * unit_; offset < end; offset += kBlockSize) {
      SetBit(loaded_, offset / kBlockSize, false);
    }
    // A partly filled unit also takes off a full unit_, so the result is clamped at zero.
    received_ = std::max(0, received_ - unit_);
    freed += unit_;
  }
  return freed;
}

// Blocks go back to the pool before the list is cleared, since the list holds their only pointers
// here. A second call finds an empty list and frees nothing.
void PieceBlockBuffer::Drop() {
  for (std::int32_t unit = 0; unit < blocks_.GetCount(); ++unit) {
    if (void* block = blocks_.GetAt(unit)) engine::base::MessageBlockPool().Free(block);
  }
  blocks_.Clear();
  offsets_.Clear();
  unit_ = 0;
  received_ = 0;
  size_ = 0;
}

// Indexes follow arrival order: first the offsets preset by SetUp, then those Store added.
std::int32_t PieceBlockBuffer::OffsetAt(std::int32_t i) const {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(offsets_.GetAt(i)));
}

bool PieceBlockBuffer::HoldsBytes() const {
  for (std::int32_t unit = 0; unit < blocks_.GetCount(); ++unit) {
    if (blocks_.GetAt(unit) != nullptr) return true;
  }
  return false;
}

}  // namespace engine::task
