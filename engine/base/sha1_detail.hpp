// SPDX-License-Identifier: MIT
#pragma once

// Internals of sha1.cpp shared with sha1_shani.cpp, sha1_simd.cpp and with the tests, which drive each
// compression path explicitly to prove that they leave identical contexts. Not for other callers: use sha1.hpp.

#include <cstddef>
#include <cstdint>

#include "engine/base/sha1.hpp"

namespace engine::base::detail {

// Compresses count whole 64-byte blocks into the five words h.
using Sha1BlockFunction = void (*)(std::uint32_t* h, const std::uint8_t* blocks, std::size_t count);

void Sha1BlocksPortable(std::uint32_t* h, const std::uint8_t* blocks, std::size_t count);

// The SHA-NI compression, or nullptr when this processor (or this build's architecture) lacks it.
Sha1BlockFunction Sha1BlocksShaNiIfSupported();

// The compression with the message schedule in AVX2 vectors (and BMI in the rounds), or nullptr when this
// processor (or this build's architecture) lacks them.
Sha1BlockFunction Sha1BlocksAvx2IfSupported();

// SHA1Input and SHA1Result with the given compression instead of the one chosen for this processor.
[[nodiscard]] int SHA1InputWith(Sha1BlockFunction blocks, SHA1Context* context, const void* bytes, std::int64_t n);
[[nodiscard]] int SHA1ResultWith(Sha1BlockFunction blocks, SHA1Context* context, std::uint8_t* digest);

}  // namespace engine::base::detail
