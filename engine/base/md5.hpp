// SPDX-License-Identifier: MIT
#pragma once

// MD5 (RFC 1321): the one-shot MD5Digest and the init/update/final form that streams large files through a
// small buffer. The context keeps the reference code's layout:
//
//   offset size field
//        0   16 state   A, B, C, D
//       16    8 count   message length in bits mod 2^64, low word first
//       24   64 buffer  bytes of the block not yet transformed
//
// Threading: a context is plain data; one thread at a time may use it. The functions keep no other state.
// Null pointers are never dereferenced: a call with a null context or digest does nothing, and a null buffer
// is taken as no bytes.

#include <cstddef>
#include <cstdint>

namespace engine::base {

inline constexpr int kMd5HashSize = 16;

struct MD5Context {
  std::uint32_t state[4];
  std::uint32_t count[2];
  std::uint8_t buffer[64];
};

static_assert(sizeof(MD5Context) == 88);
static_assert(offsetof(MD5Context, count) == 16);
static_assert(offsetof(MD5Context, buffer) == 24);

void MD5Init(MD5Context* context);

// Adds n bytes (a negative n is taken as 0). Whole blocks are transformed straight from the input.
void MD5Update(MD5Context* context, const void* bytes, std::int64_t n);

// Pads, writes the 16-byte digest (the state words little-endian) and zeroes the context.
void MD5Final(std::uint8_t* digest, MD5Context* context);

// The MD5 of n bytes in one call; the context it uses is zeroed afterwards.
void MD5Digest(std::uint8_t* digest, const void* bytes, std::int64_t n);

}  // namespace engine::base
