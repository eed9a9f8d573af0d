// SPDX-License-Identifier: MIT
#include "engine/base/byte_block.hpp"

#include <cstring>
#include <limits>

namespace engine::base {

// Owns one heap buffer of bitfield bytes and reads, changes and extends it. SetBytes and Grow fill
// a new buffer before the old one goes, so a failed allocation leaves the content as it was. The
// single-bit operations check the bit number against the length first.
ByteBlock::~ByteBlock() { Clear(); }

void ByteBlock::Clear() {
  delete[] data_;
  data_ = nullptr;
  length_ = 0;
}

void ByteBlock::SetBytes(const void* bytes, std::int32_t n) {
  if (bytes == nullptr || n <= 0) {
    Clear();
    return;
  }
  // The bytes may be this block's own: copy them before the old buffer goes.
  auto* copy = new std::uint8_t[static_cast<std::size_t>(n) + 1];
  std::memcpy(copy, bytes, static_cast<std::size_t>(n));
  copy[n] = 0;
  Clear();
  data_ = copy;
  length_ = n;
}

void ByteBlock::Assign(const QStr& str) {
  const auto* text = reinterpret_cast<const std::uint8_t*>(str.GetText());
  // A text that starts at this very buffer needs no copy, and memcpy must not be given overlapping
  // ranges.
  if (data_ != nullptr && data_ == text) return;
  if (str.Length() != length_ || data_ == nullptr) {
    SetBytes(str.GetText(), str.Length());
    return;
  }
  std::memcpy(data_, text, static_cast<std::size_t>(length_));
}

bool ByteBlock::TestBit(std::int64_t i) const {
  if (i < 0 || data_ == nullptr || i / 8 >= length_) return false;
  const std::uint8_t b = data_[i / 8];
  if (b == 0) return false;
  if (b == 0xFF) return true;
  // Bit 10 lies in byte 1 under 0x80 >> 2 = 0x20.
  return (b & (0x80u >> (i % 8))) != 0;
}

bool ByteBlock::SetBit(std::int64_t i, bool on) {
  if (i < 0 || data_ == nullptr || i / 8 >= length_) return false;
  std::uint8_t& b = data_[i / 8];
  const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (i % 8));
  const std::uint8_t before = b;
  b = on ? static_cast<std::uint8_t>(b | mask) : static_cast<std::uint8_t>(b & ~mask);
  return b != before;
}

void ByteBlock::Fill(bool on) {
  if (data_ != nullptr) std::memset(data_, on ? 0xFF : 0x00, static_cast<std::size_t>(length_));
}

bool ByteBlock::Grow(std::int32_t n) {
  // Subtracting from the maximum avoids signed overflow in length_ + n and leaves room for the
  // NUL.
  if (n < 1 || length_ > std::numeric_limits<std::int32_t>::max() - 1 - n) return false;
  const std::int32_t length = length_ + n;
  // The trailing () zeroes the buffer, so the added bits read as 0 and the NUL is in place.
  auto* grown = new std::uint8_t[static_cast<std::size_t>(length) + 1]();
  if (data_ != nullptr) std::memcpy(grown, data_, static_cast<std::size_t>(length_));
  delete[] data_;
  data_ = grown;
  length_ = length;
  return true;
}

bool ByteBlock::AllBitsSet(std::int64_t n) const {
  if (data_ == nullptr || n <= 0) return false;
  if (BitfieldBytes(n) > length_) return false;
  const std::int64_t whole = n / 8;
  for (std::int64_t k = 0; k < whole; ++k) {
    if (data_[k] != 0xFF) return false;
  }
  const std::int64_t rest = n % 8;
  if (rest == 0) return true;
  // For n = 12, rest is 4 and 0xFF00 >> 4 = 0x0FF0, whose low byte 0xF0 selects the top four bits.
  const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> rest);
  return (data_[whole] & mask) == mask;
}

}  // namespace engine::base
