// SPDX-License-Identifier: MIT
#include "engine/base/md5.hpp"

#include <bit>
#include <cstring>

namespace engine::base {
namespace {

static_assert(std::endian::native == std::endian::little, "the block words are read in host order");

inline std::uint32_t Load32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// MD5 is one long chain of dependent steps, so each step is arranged to put as little as possible after the
// value of b from the step before: the message word and constant are added first, and the parts of each
// round function that do not involve b are computed beside the chain.
//   F: d ^ (b & (c ^ d))          (c ^ d) ready early
//   G: (b & d) + (c & ~d)         the terms share no bits, so they may be added; (c & ~d) ready early
//   H: b ^ (c ^ d)                (c ^ d) ready early
//   I: c ^ (b | ~d)               ~d ready early
#define MD5_F(a, b, c, d, x, s, t)    \
  do {                                \
    (a) += (x) + (t);                 \
    (a) += (d) ^ ((b) & ((c) ^ (d))); \
    (a) = std::rotl((a), s) + (b);    \
  } while (0)
#define MD5_G(a, b, c, d, x, s, t) \
  do {                             \
    (a) += (x) + (t);              \
    (a) += (c) & ~(d);             \
    (a) += (b) & (d);              \
    (a) = std::rotl((a), s) + (b); \
  } while (0)
#define MD5_H(a, b, c, d, x, s, t) \
  do {                             \
    (a) += (x) + (t);              \
    (a) += (b) ^ ((c) ^ (d));      \
    (a) = std::rotl((a), s) + (b); \
  } while (0)
#define MD5_I(a, b, c, d, x, s, t) \
  do {                             \
    (a) += (x) + (t);              \
    (a) += (c) ^ ((b) | ~(d));     \
    (a) = std::rotl((a), s) + (b); \
  } while (0)

void Transform(std::uint32_t* state, const std::uint8_t* block) {
  std::uint32_t x[16];
  for (std::size_t i = 0; i < 16; ++i) x[i] = Load32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  MD5_F(a, b, c, d, x[0], 7, 0xd76aa478u);
  MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756u);
  MD5_F(c, d, a, b, x[2], 17, 0x242070dbu);
  MD5_F(b, c, d, a, x[3], 22, 0xc1bdceeeu);
  MD5_F(a, b, c, d, x[4], 7, 0xf57c0fafu);
  MD5_F(d, a, b, c, x[5], 12, 0x4787c62au);
  MD5_F(c, d, a, b, x[6], 17, 0xa8304613u);
  MD5_F(b, c, d, a, x[7], 22, 0xfd469501u);
  MD5_F(a, b, c, d, x[8], 7, 0x698098d8u);
  MD5_F(d, a, b, c, x[9], 12, 0x8b44f7afu);
  MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1u);
  MD5_F(b, c, d, a, x[11], 22, 0x895cd7beu);
  MD5_F(a, b, c, d, x[12], 7, 0x6b901122u);
  MD5_F(d, a, b, c, x[13], 12, 0xfd987193u);
  MD5_F(c, d, a, b, x[14], 17, 0xa679438eu);
  MD5_F(b, c, d, a, x[15], 22, 0x49b40821u);

  MD5_G(a, b, c, d, x[1], 5, 0xf61e2562u);
  MD5_G(d, a, b, c, x[6], 9, 0xc040b340u);
  MD5_G(c, d, a, b, x[11], 14, 0x265e5a51u);
  MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aau);
  MD5_G(a, b, c, d, x[5], 5, 0xd62f105du);
  MD5_G(d, a, b, c, x[10], 9, 0x02441453u);
  MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681u);
  MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8u);
  MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6u);
  MD5_G(d, a, b, c, x[14], 9, 0xc33707d6u);
  MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87u);
  MD5_G(b, c, d, a, x[8], 20, 0x455a14edu);
  MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905u);
  MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8u);
  MD5_G(c, d, a, b, x[7], 14, 0x676f02d9u);
  MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8au);

  MD5_H(a, b, c, d, x[5], 4, 0xfffa3942u);
  MD5_H(d, a, b, c, x[8], 11, 0x8771f681u);
  MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122u);
  MD5_H(b, c, d, a, x[14], 23, 0xfde5380cu);
  MD5_H(a, b, c, d, x[1], 4, 0xa4beea44u);
  MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9u);
  MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60u);
  MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70u);
  MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6u);
  MD5_H(d, a, b, c, x[0], 11, 0xeaa127fau);
  MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085u);
  MD5_H(b, c, d, a, x[6], 23, 0x04881d05u);
  MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039u);
  MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5u);
  MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8u);
  MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665u);

  MD5_I(a, b, c, d, x[0], 6, 0xf4292244u);
  MD5_I(d, a, b, c, x[7], 10, 0x432aff97u);
  MD5_I(c, d, a, b, x[14], 15, 0xab9423a7u);
  MD5_I(b, c, d, a, x[5], 21, 0xfc93a039u);
  MD5_I(a, b, c, d, x[12], 6, 0x655b59c3u);
  MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92u);
  MD5_I(c, d, a, b, x[10], 15, 0xffeff47du);
  MD5_I(b, c, d, a, x[1], 21, 0x85845dd1u);
  MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4fu);
  MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0u);
  MD5_I(c, d, a, b, x[6], 15, 0xa3014314u);
  MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1u);
  MD5_I(a, b, c, d, x[4], 6, 0xf7537e82u);
  MD5_I(d, a, b, c, x[11], 10, 0xbd3af235u);
  MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bbu);
  MD5_I(b, c, d, a, x[9], 21, 0xeb86d391u);

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef MD5_I
#undef MD5_H
#undef MD5_G
#undef MD5_F

}  // namespace

void MD5Init(MD5Context* context) {
  if (context == nullptr) return;
  std::memset(context, 0, sizeof *context);
  context->state[0] = 0x67452301u;
  context->state[1] = 0xefcdab89u;
  context->state[2] = 0x98badcfeu;
  context->state[3] = 0x10325476u;
}

void MD5Update(MD5Context* context, const void* bytes, std::int64_t n) {
  if (context == nullptr || bytes == nullptr || n <= 0) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  auto length = static_cast<std::size_t>(n);

  std::uint64_t bits = (std::uint64_t{context->count[1]} << 32) | context->count[0];
  const std::size_t index = static_cast<std::size_t>(bits >> 3) & 63;
  bits += static_cast<std::uint64_t>(length) << 3;  // MD5 counts the length modulo 2^64 bits
  context->count[0] = static_cast<std::uint32_t>(bits);
  context->count[1] = static_cast<std::uint32_t>(bits >> 32);

  if (index != 0) {
    const std::size_t room = 64 - index;
    if (length < room) {
      std::memcpy(context->buffer + index, p, length);
      return;
    }
    std::memcpy(context->buffer + index, p, room);
    Transform(context->state, context->buffer);
    p += room;
    length -= room;
  }
  for (; length >= 64; length -= 64, p += 64) Transform(context->state, p);
  std::memcpy(context->buffer, p, length);
}

void MD5Final(std::uint8_t* digest, MD5Context* context) {
  if (context == nullptr || digest == nullptr) return;
  const std::uint64_t bits = (std::uint64_t{context->count[1]} << 32) | context->count[0];
  std::size_t index = static_cast<std::size_t>(bits >> 3) & 63;
  std::uint8_t* block = context->buffer;
  block[index++] = 0x80;
  if (index > 56) {
    std::memset(block + index, 0, 64 - index);
    Transform(context->state, block);
    index = 0;
  }
  std::memset(block + index, 0, 56 - index);
  std::memcpy(block + 56, &bits, 8);
  Transform(context->state, block);
  std::memcpy(digest, context->state, kMd5HashSize);
  // The reference code wipes the context so no trace of the message stays in memory; the empty asm keeps
  // the compiler from dropping the wipe of a context that is about to go out of scope.
  std::memset(context, 0, sizeof *context);
  asm volatile("" : : "r"(context) : "memory");
}

void MD5Digest(std::uint8_t* digest, const void* bytes, std::int64_t n) {
  if (digest == nullptr) return;
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, bytes, n);
  MD5Final(digest, &context);
}

}  // namespace engine::base
