// SPDX-License-Identifier: MIT
#pragma once

// SHA-1 (RFC 3174) in the reference code's calling form, over a context whose 104 bytes are a file format:
// the resume data writes a piece's running context byte for byte and reads it back later, possibly into a
// build that takes the other (SHA-NI or portable) path. Both paths leave byte-identical contexts after
// every call, exactly as the byte-at-a-time reference code would.
//
//   offset size field
//        0   20 Intermediate_Hash  H0..H4, 32-bit little-endian words
//       20    4 Length_Low         message length in bits, low 32 bits
//       24    4 Length_High        message length in bits, high 32 bits
//       28    2 Message_Block_Index bytes waiting in Message_Block, 0..63
//       30   64 Message_Block      the pending bytes; past the index, bytes of the last processed block
//       94    2 Padding            always zero
//       96    4 Computed           1 once the digest has been produced
//      100    4 Corrupted          0, or the result code that stopped the context
//
// Threading: a context is plain data; one thread at a time may use it. The functions keep no other state.

#include <bit>
#include <cstddef>
#include <cstdint>

namespace engine::base {

inline constexpr int kSha1HashSize = 20;

// Result codes of the SHA-1 calls.
enum : int {
  shaSuccess = 0,
  shaNull = 1,          // a null context or buffer
  shaInputTooLong = 1,  // the 64-bit bit count overflowed; stored in Corrupted
  shaStateError = 3,    // SHA1Input after SHA1Result, or a restored context whose block index is out of range
};

struct SHA1Context {
  std::uint32_t Intermediate_Hash[5];
  std::uint32_t Length_Low;
  std::uint32_t Length_High;
  std::int16_t Message_Block_Index;
  std::uint8_t Message_Block[64];
  std::uint8_t Padding[2];
  std::int32_t Computed;
  std::int32_t Corrupted;
};

static_assert(std::endian::native == std::endian::little, "the stored SHA-1 context uses little-endian words");
static_assert(sizeof(SHA1Context) == 104);
static_assert(offsetof(SHA1Context, Intermediate_Hash) == 0);
static_assert(offsetof(SHA1Context, Length_Low) == 20);
static_assert(offsetof(SHA1Context, Length_High) == 24);
static_assert(offsetof(SHA1Context, Message_Block_Index) == 28);
static_assert(offsetof(SHA1Context, Message_Block) == 30);
static_assert(offsetof(SHA1Context, Padding) == 94);
static_assert(offsetof(SHA1Context, Computed) == 96);
static_assert(offsetof(SHA1Context, Corrupted) == 100);

// Starts a new message. Every byte of the context is set, the message block and padding to zero, so a
// context written to a file never carries stale memory. Returns shaNull for a null context.
[[nodiscard]] int SHA1Reset(SHA1Context* context);

// Adds n bytes to the message. n == 0 returns shaSuccess before the pointers are looked at; a negative n is
// treated as 0. Returns shaNull for a null context or buffer (the context is unchanged); after SHA1Result
// marks the context corrupted with shaStateError and returns it; on a corrupted context returns the stored
// code. When the bit count reaches 2^64 the bytes up to that point are taken, the context is marked
// corrupted with shaInputTooLong and that code is returned.
[[nodiscard]] int SHA1Input(SHA1Context* context, const void* bytes, std::int64_t n);

// Writes the 20-byte digest, big-endian, H0 first. The first call pads and finishes the message, clears the
// message block and the length and sets Computed; later calls copy the same digest out again. Returns
// shaNull for a null context or digest, the stored code of a corrupted context (digest untouched).
[[nodiscard]] int SHA1Result(SHA1Context* context, std::uint8_t* digest);

}  // namespace engine::base
