// SPDX-License-Identifier: MIT
#include "engine/dht/node_id.hpp"

#include <bit>

#include "engine/dht/kad_ports.hpp"

namespace engine::dht {

// Does the arithmetic, byte conversion and bit access of a 160-bit number held in five words, most
// significant first. Comparison and the leading-zero count walk from word 0 down, while addition
// and subtraction walk from word 4 up to pass on the carry or borrow. The arithmetic methods
// return a new value; the setters and `Random` change the object in place.
void KadId::SetZero(std::uint32_t low) { words_ = {0, 0, 0, 0, low}; }

void KadId::SetAllOnes() { words_.fill(0xFFFFFFFFu); }

KadId KadId::FromBytes(const void* bytes) {
  KadId id;
  if (bytes == nullptr) return id;
  const auto* b = static_cast<const std::uint8_t*>(bytes);
  for (int w = 0; w < 5; ++w) {
    const std::uint8_t* p = b + 4 * w;
    // Each byte is widened before its shift, so bytes 01 02 03 04 give 0x01020304 whatever the
    // machine's byte order.
    id.words_[w] = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  return id;
}

void KadId::ToBytes(void* out) const {
  auto* b = static_cast<std::uint8_t*>(out);
  for (int w = 0; w < 5; ++w) {
    const std::uint32_t v = words_[w];
    b[4 * w] = static_cast<std::uint8_t>(v >> 24);
    b[4 * w + 1] = static_cast<std::uint8_t>(v >> 16);
    b[4 * w + 2] = static_cast<std::uint8_t>(v >> 8);
    b[4 * w + 3] = static_cast<std::uint8_t>(v);
  }
}

std::array<std::uint8_t, kKadIdBytes> KadId::Bytes() const {
  std::array<std::uint8_t, kKadIdBytes> out{};
  ToBytes(out.data());
  return out;
}

int KadId::Compare(const KadId& other) const {
  for (int w = 0; w < 5; ++w) {
    if (words_[w] != other.words_[w]) return words_[w] < other.words_[w] ? -1 : 1;
  }
  return 0;
}

int KadId::Compare(std::uint32_t value) const {
  for (int w = 0; w < 4; ++w) {
    if (words_[w] != 0) return 1;
  }
  if (words_[4] == value) return 0;
  return words_[4] < value ? -1 : 1;
}

bool KadId::IsZero() const {
  for (std::uint32_t w : words_) {
    if (w != 0) return false;
  }
  return true;
}

KadId KadId::Xor(const KadId& other) const {
  KadId r;
  for (int w = 0; w < 5; ++w) r.words_[w] = words_[w] ^ other.words_[w];
  return r;
}

KadId KadId::Add(const KadId& other) const {
  KadId r;
  std::uint64_t carry = 0;
  for (int w = 4; w >= 0; --w) {
    // The 64-bit sum keeps the carry above bit 31: 0xFFFFFFFF + 1 stores 0 and carries 1 into the
    // next higher word. The carry out of word 0 is dropped.
    const std::uint64_t sum = std::uint64_t{words_[w]} + other.words_[w] + carry;
    r.words_[w] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
  return r;
}

KadId KadId::Subtract(const KadId& other) const {
  KadId r;
  std::uint64_t borrow = 0;
  for (int w = 4; w >= 0; --w) {
    // Widened because 0xFFFFFFFF plus a borrow needs 33 bits; in 32 it would wrap to 0 and the
    // borrow would be lost.
    const std::uint64_t sub = std::uint64_t{other.words_[w]} + borrow;
    r.words_[w] = static_cast<std::uint32_t>(std::uint64_t{words_[w]} - sub);
    borrow = std::uint64_t{words_[w]} < sub ? 1 : 0;
  }
  return r;
}

KadId KadId::Add(std::uint32_t value) const { return Add(KadId(value)); }

KadId KadId::Halve() const {
  KadId r;
  for (int w = 0; w < 5; ++w) r.words_[w] = words_[w] >> 1;
  return r;
}

KadId KadId::ShiftRight1() const {
  KadId r;
  std::uint32_t carry = 0;
  for (int w = 0; w < 5; ++w) {
    // The low bit of the word above comes in as bit 31: neighbouring words 1, 0 become 0,
    // 0x80000000, where `Halve` gives 0, 0.
    r.words_[w] = (words_[w] >> 1) | (carry << 31);
    carry = words_[w] & 1u;
  }
  return r;
}

bool KadId::Bit(int index) const {
  if (index < 0 || index >= kKadIdBits) return false;
  return ((words_[index / 32] >> (31 - index % 32)) & 1u) != 0;
}

void KadId::SetBit(int index, bool value) {
  if (index < 0 || index >= kKadIdBits) return;
  const std::uint32_t mask = 1u << (31 - index % 32);
  if (value) {
    words_[index / 32] |= mask;
  } else {
    words_[index / 32] &= ~mask;
  }
}

int KadId::LeadingZeroBits() const {
  for (int w = 0; w < 5; ++w) {
    // With word 0 zero and word 1 = 0x00010000 the result is 32 + 15 = 47.
    if (words_[w] != 0) return 32 * w + std::countl_zero(words_[w]);
  }
  return kKadIdBits;
}

bool KadId::Random(KadRandom& source) {
  SetZero();
  std::uint8_t bytes[kKadIdBytes];
  if (!source.Fill(bytes, sizeof bytes)) return false;
  *this = FromBytes(bytes);
  return true;
}

}  // namespace engine::dht
