// SPDX-License-Identifier: MIT
#pragma once
// `ByteBlock`: the bytes of a piece bitfield, with its bit operations.
//
// Bit i lies in byte i / 8 under the mask 0x80 >> (i % 8): bit 0 is the most significant bit of
// byte 0, the order of the BitTorrent bitfield message. A bitfield of n bits takes
// `BitfieldBytes` (n) bytes; spare bits of the last byte are 0. The bytes are followed by a NUL so
// that they can also be read as a text. Bit numbers outside the block are refused.
#include <cstdint>

#include "engine/base/q_str.hpp"

namespace engine::base {

inline constexpr std::int64_t BitfieldBytes(std::int64_t n) { return (n + 7) / 8; }

class ByteBlock {
 public:
  ByteBlock() = default;
  ~ByteBlock();
  ByteBlock(const ByteBlock&) = delete;
  ByteBlock& operator=(const ByteBlock&) = delete;

  void Clear();
  void SetBytes(const void* bytes, std::int32_t n);
  void Assign(const QStr& str);

  [[nodiscard]] bool TestBit(std::int64_t i) const;
  // True exactly when the bit changed.
  bool SetBit(std::int64_t i, bool on);
  void Fill(bool on);
  [[nodiscard]] bool Grow(std::int32_t n);
  // Whether the first n bits are all set. A block shorter than n bits answers false: the bits it
  // does not hold are not set.
  [[nodiscard]] bool AllBitsSet(std::int64_t n) const;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::int32_t length() const { return length_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::int32_t length_ = 0;
};

}  // namespace engine::base
