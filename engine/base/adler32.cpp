// SPDX-License-Identifier: MIT
#include "engine/base/adler32.hpp"

#include <algorithm>

#include "engine/base/adler32_detail.hpp"

namespace engine::base {
namespace detail {

// Checks for null and empty input, then calls through a pointer chosen on first use: the AVX2
// kernel where offered, otherwise the portable loop, which sums in bounded runs.
std::uint32_t Adler32Portable(std::uint32_t seed, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s1 = seed & 0xFFFF;
  std::uint32_t s2 = seed >> 16;
  while (n != 0) {
    std::size_t run = std::min(n, kAdlerRun);
    n -= run;
    for (; run >= 16; run -= 16, p += 16) {
      for (int i = 0; i < 16; ++i) {
        s1 += p[i];
        s2 += s1;
      }
    }
    for (; run != 0; --run) {
      s1 += *p++;
      s2 += s1;
    }
    // Reducing after at most 5552 bytes keeps both sums within 32 bits.
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return (s2 << 16) | s1;
}

}  // namespace detail

namespace {

detail::Adler32Function Best() {
  // Initialised once, even when several threads make the first call.
  static const detail::Adler32Function best = [] {
    const detail::Adler32Function fast = detail::Adler32Avx2IfSupported();
    return fast != nullptr ? fast : &detail::Adler32Portable;
  }();
  return best;
}

}  // namespace

std::uint32_t Adler32(std::uint32_t seed, const void* bytes, std::int64_t n) {
  // Tested before n, so null gives 1 even with length 0.
  if (bytes == nullptr) return 1;
  if (n <= 0) return seed;
  return Best()(seed, static_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(n));
}

}  // namespace engine::base
