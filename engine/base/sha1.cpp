// SPDX-License-Identifier: MIT
#include "engine/base/sha1.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/base/sha1_detail.hpp"

namespace engine::base {
namespace detail {
namespace {

inline std::uint32_t LoadBigEndian32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}

// The message schedule is kept as a rolling window of 16 words instead of the reference code's W[80].
#define SHA1_W(i)       \
  ((i) < 16 ? w[(i)&15] \
            : (w[(i)&15] = std::rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i)&15], 1)))
#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
// The two terms of the majority never have a bit in common, so they may be added; that lets the
// compiler start on (c & d) before b is known.
#define SHA1_MAJ(b, c, d) (((c) & (d)) + ((b) & ((c) ^ (d))))
#define SHA1_STEP(f, k, a, b, c, d, e, i)                          \
  do {                                                             \
    (e) += std::rotl((a), 5) + f((b), (c), (d)) + (k) + SHA1_W(i); \
    (b) = std::rotl((b), 30);                                      \
  } while (0)
#define SHA1_FIVE(f, k, i)                   \
  do {                                       \
    SHA1_STEP(f, k, a, b, c, d, e, (i));     \
    SHA1_STEP(f, k, e, a, b, c, d, (i) + 1); \
    SHA1_STEP(f, k, d, e, a, b, c, (i) + 2); \
    SHA1_STEP(f, k, c, d, e, a, b, (i) + 3); \
    SHA1_STEP(f, k, b, c, d, e, a, (i) + 4); \
  } while (0)

void CompressOne(std::uint32_t* h, const std::uint8_t* p) {
  std::uint32_t w[16];
  for (std::size_t i = 0; i < 16; ++i) w[i] = LoadBigEndian32(p + 4 * i);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];

  SHA1_FIVE(SHA1_CH, 0x5A827999u, 0);
  SHA1_FIVE(SHA1_CH, 0x5A827999u, 5);
  SHA1_FIVE(SHA1_CH, 0x5A827999u, 10);
  SHA1_FIVE(SHA1_CH, 0x5A827999u, 15);
  SHA1_FIVE(SHA1_PARITY, 0x6ED9EBA1u, 20);
  SHA1_FIVE(SHA1_PARITY, 0x6ED9EBA1u, 25);
  SHA1_FIVE(SHA1_PARITY, 0x6ED9EBA1u, 30);
  SHA1_FIVE(SHA1_PARITY, 0x6ED9EBA1u, 35);
  SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDCu, 40);
  SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDCu, 45);
  SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDCu, 50);
  SHA1_FIVE(SHA1_MAJ, 0x8F1BBCDCu, 55);
  SHA1_FIVE(SHA1_PARITY, 0xCA62C1D6u, 60);
  SHA1_FIVE(SHA1_PARITY, 0xCA62C1D6u, 65);
  SHA1_FIVE(SHA1_PARITY, 0xCA62C1D6u, 70);
  SHA1_FIVE(SHA1_PARITY, 0xCA62C1D6u, 75);

  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#undef SHA1_FIVE
#undef SHA1_STEP
#undef SHA1_MAJ
#undef SHA1_PARITY
#undef SHA1_CH
#undef SHA1_W

bool IndexIsValid(const SHA1Context& context) {
  return context.Message_Block_Index >= 0 && context.Message_Block_Index < 64;
}

// Takes n bytes into the context as the byte-at-a-time reference loop would, but compresses whole blocks
// straight from the input. The message block must end as the reference leaves it: the last block
// processed, with the new tail written over its start. The bit count is the caller's business.
void Absorb(Sha1BlockFunction compress, SHA1Context& context, const std::uint8_t* p, std::size_t n) {
  std::size_t index = static_cast<std::size_t>(context.Message_Block_Index);
  if (index != 0) {
    const std::size_t take = std::min(n, 64 - index);
    std::memcpy(context.Message_Block + index, p, take);
    index += take;
    p += take;
    n -= take;
    if (index < 64) {
      context.Message_Block_Index = static_cast<std::int16_t>(index);
      return;
    }
    compress(context.Intermediate_Hash, context.Message_Block, 1);
  }
  const std::size_t whole = n / 64;
  const std::size_t tail = n % 64;
  if (whole != 0) {
    compress(context.Intermediate_Hash, p, whole);
    const std::uint8_t* last = p + (whole - 1) * 64;
    std::memcpy(context.Message_Block + tail, last + tail, 64 - tail);
    p += whole * 64;
  }
  std::memcpy(context.Message_Block, p, tail);
  context.Message_Block_Index = static_cast<std::int16_t>(tail);
}

void Pad(Sha1BlockFunction compress, SHA1Context& context) {
  std::uint8_t* block = context.Message_Block;
  std::size_t index = static_cast<std::size_t>(context.Message_Block_Index);
  block[index++] = 0x80;
  if (index > 56) {
    std::memset(block + index, 0, 64 - index);
    compress(context.Intermediate_Hash, block, 1);
    index = 0;
  }
  std::memset(block + index, 0, 56 - index);
  for (int i = 0; i < 4; ++i) {
    block[56 + i] = static_cast<std::uint8_t>(context.Length_High >> (24 - 8 * i));
    block[60 + i] = static_cast<std::uint8_t>(context.Length_Low >> (24 - 8 * i));
  }
  compress(context.Intermediate_Hash, block, 1);
  context.Message_Block_Index = 0;
}

Sha1BlockFunction Best() {
  static const Sha1BlockFunction best = [] {
    if (const Sha1BlockFunction shani = Sha1BlocksShaNiIfSupported()) return shani;
    if (const Sha1BlockFunction avx2 = Sha1BlocksAvx2IfSupported()) return avx2;
    return &Sha1BlocksPortable;
  }();
  return best;
}

}  // namespace

void Sha1BlocksPortable(std::uint32_t* h, const std::uint8_t* blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) CompressOne(h, blocks + 64 * i);
}

int SHA1InputWith(Sha1BlockFunction compress, SHA1Context* context, const void* bytes, std::int64_t n) {
  if (n <= 0) return shaSuccess;
  if (context == nullptr || bytes == nullptr) return shaNull;
  if (context->Computed != 0) {
    context->Corrupted = shaStateError;
    return shaStateError;
  }
  if (context->Corrupted != 0) return context->Corrupted;
  // Only a damaged resume file gives an index past the block; writing there would overrun the context.
  if (!IndexIsValid(*context)) {
    context->Corrupted = shaStateError;
    return shaStateError;
  }

  std::uint64_t length = (std::uint64_t{context->Length_High} << 32) | context->Length_Low;
  // Bytes that can still be counted: the one that brings the bit count to 2^64 is taken, then the
  // context stops, as in the reference loop.
  const std::uint64_t room = (~length >> 3) + 1;
  const std::uint64_t take = std::min(static_cast<std::uint64_t>(n), room);
  Absorb(compress, *context, static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(take));
  length += take * 8;
  context->Length_Low = static_cast<std::uint32_t>(length);
  context->Length_High = static_cast<std::uint32_t>(length >> 32);
  if (take == room) {
    context->Corrupted = shaInputTooLong;
    return shaInputTooLong;
  }
  return shaSuccess;
}

int SHA1ResultWith(Sha1BlockFunction compress, SHA1Context* context, std::uint8_t* digest) {
  if (context == nullptr || digest == nullptr) return shaNull;
  if (context->Corrupted != 0) return context->Corrupted;
  if (context->Computed == 0) {
    if (!IndexIsValid(*context)) {
      context->Corrupted = shaStateError;
      return shaStateError;
    }
    Pad(compress, *context);
    std::memset(context->Message_Block, 0, sizeof context->Message_Block);
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Computed = 1;
  }
  for (int i = 0; i < kSha1HashSize; ++i) {
    digest[i] = static_cast<std::uint8_t>(context->Intermediate_Hash[i >> 2] >> (8 * (3 - (i & 3))));
  }
  return shaSuccess;
}

}  // namespace detail

int SHA1Reset(SHA1Context* context) {
  if (context == nullptr) return shaNull;
  std::memset(context, 0, sizeof *context);
  context->Intermediate_Hash[0] = 0x67452301u;
  context->Intermediate_Hash[1] = 0xEFCDAB89u;
  context->Intermediate_Hash[2] = 0x98BADCFEu;
  context->Intermediate_Hash[3] = 0x10325476u;
  context->Intermediate_Hash[4] = 0xC3D2E1F0u;
  return shaSuccess;
}

int SHA1Input(SHA1Context* context, const void* bytes, std::int64_t n) {
  return detail::SHA1InputWith(detail::Best(), context, bytes, n);
}

int SHA1Result(SHA1Context* context, std::uint8_t* digest) {
  return detail::SHA1ResultWith(detail::Best(), context, digest);
}

}  // namespace engine::base
