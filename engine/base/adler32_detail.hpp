// SPDX-License-Identifier: MIT
#pragma once

// Internals of adler32.cpp shared with adler32_avx2.cpp and with the tests, which compare the paths on the
// same inputs. Not for other callers: use adler32.hpp.

#include <cstddef>
#include <cstdint>

namespace engine::base::detail {

// Runs of at most this many bytes cannot overflow 32-bit sums, even from a seed whose halves are 0xFFFF.
inline constexpr std::size_t kAdlerRun = 5552;
inline constexpr std::uint32_t kAdlerBase = 65521;

// Both kernels return the seed unchanged for n == 0 and fully reduced sums otherwise.
using Adler32Function = std::uint32_t (*)(std::uint32_t seed, const std::uint8_t* bytes, std::size_t n);

std::uint32_t Adler32Portable(std::uint32_t seed, const std::uint8_t* bytes, std::size_t n);

// The AVX2 kernel, or nullptr when this processor (or this build's architecture) lacks it.
Adler32Function Adler32Avx2IfSupported();

}  // namespace engine::base::detail
