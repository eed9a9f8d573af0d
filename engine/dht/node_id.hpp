// SPDX-License-Identifier: MIT
#pragma once
// `KadId`: a 160-bit unsigned number, the DHT's node ids, info-hashes, lookup targets, bucket
// bounds and token secrets.
//
// Held as five 32-bit words, word 0 the most significant. The byte form (wire and files) is 20
// bytes big-endian:
//
//   byte  0 .. 3    4 .. 7    8 .. 11   12 .. 15  16 .. 19
//        word 0    word 1    word 2    word 3    word 4     (each word big-endian)
//
// The zero id means "none" (no target, an address-only contact).
//
// `KadId::Halve` divides each word by two on its own (the low bit of a word does not pass into
// the next one); it is kept for callers that want that arithmetic. Bucket splits and refresh
// targets use `KadId::ShiftRight1`, the true 160-bit shift: the word-wise halving stops making
// progress once a range is one unit wide per word, which ids crafted close to the own id reach.
//
// Threading: a plain value.
#include <array>
#include <cstddef>
#include <cstdint>

namespace engine::dht {

class KadRandom;

inline constexpr std::size_t kKadIdBytes = 20;
inline constexpr int kKadIdBits = 160;

class KadId {
 public:
  KadId() = default;
  // Zero with `low` in word 4.
  explicit KadId(std::uint32_t low) { SetZero(low); }

  void SetZero(std::uint32_t low = 0);
  void SetAllOnes();
  // 20 big-endian bytes; a null pointer gives zero.
  static KadId FromBytes(const void* bytes);
  // Writes the 20 big-endian bytes.
  void ToBytes(void* out) const;
  std::array<std::uint8_t, kKadIdBytes> Bytes() const;
  void Assign(const KadId& other) { *this = other; }

  // Unsigned, word 0 first: -1, 0 or 1.
  int Compare(const KadId& other) const;
  // Against a 32-bit number: words 0 to 3 must be zero for equality or "less".
  int Compare(std::uint32_t value) const;
  bool Less(const KadId& other) const { return Compare(other) < 0; }
  bool IsZero() const;

  // Word by word.
  KadId Xor(const KadId& other) const;
  // 160-bit addition and subtraction, wrapping modulo 2^160.
  KadId Add(const KadId& other) const;
  KadId Subtract(const KadId& other) const;
  KadId Add(std::uint32_t value) const;
  // Each word divided by 2 on its own (see the file comment).
  KadId Halve() const;
  // The true 160-bit shift right by one bit.
  KadId ShiftRight1() const;

  // Bit `index`, 0 the most significant bit of byte 0, 159 the least significant of byte 19.
  bool Bit(int index) const;
  void SetBit(int index, bool value);
  // The number of leading zero bits (160 for zero): the common-prefix length of a XOR distance.
  int LeadingZeroBits() const;

  // A fresh random id from the source; false (and the id stays zero) when the source fails.
  [[nodiscard]] bool Random(KadRandom& source);

  std::uint32_t Word(int index) const { return words_[index]; }
  void SetWord(int index, std::uint32_t value) { words_[index] = value; }

  friend bool operator==(const KadId& a, const KadId& b) { return a.words_ == b.words_; }
  friend bool operator!=(const KadId& a, const KadId& b) { return !(a == b); }
  friend bool operator<(const KadId& a, const KadId& b) { return a.Compare(b) < 0; }

 private:
  std::array<std::uint32_t, 5> words_{};
};

}  // namespace engine::dht
