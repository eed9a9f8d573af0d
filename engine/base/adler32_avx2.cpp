// SPDX-License-Identifier: MIT
// Adler-32 over 32-byte vectors. Within a run, s1 grows by the byte sums (SAD against zero) and s2 by the
// bytes weighted 32..1 plus 32 times every earlier vector's contribution to s1; the seed's part of s2 and
// the final sums are worked out in 64 bits, so no lane or scalar can overflow before the reduction.
#include "engine/base/adler32_detail.hpp"
#include "engine/base/cpu_features.hpp"

#if ENGINE_BASE_X86
#include <immintrin.h>

#include <algorithm>
#endif

namespace engine::base::detail {

#if ENGINE_BASE_X86
namespace {

#define ADLER_AVX2_TARGET __attribute__((target("avx2")))

ADLER_AVX2_TARGET std::uint64_t Sum32Lanes(__m256i v) {
  const __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i y = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  const __m128i z = _mm_add_epi32(y, _mm_shuffle_epi32(y, 0xB1));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(z));
}

ADLER_AVX2_TARGET std::uint32_t Adler32Avx2(std::uint32_t seed, const std::uint8_t* p, std::size_t n) {
  std::uint32_t s1 = seed & 0xFFFF;
  std::uint32_t s2 = seed >> 16;
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  constexpr std::size_t kVectorsPerRun = kAdlerRun / 32;

  while (n >= 32) {
    const std::size_t vectors = std::min(n / 32, kVectorsPerRun);
    n -= vectors * 32;
    __m256i byte_sums = zero;     // s1 growth in this run; SAD leaves 64-bit lanes with small values
    __m256i earlier_sums = zero;  // sum over vectors of byte_sums before each vector
    __m256i weighted = zero;      // bytes times 32..1
    for (std::size_t i = 0; i < vectors; ++i, p += 32) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      earlier_sums = _mm256_add_epi32(earlier_sums, byte_sums);
      byte_sums = _mm256_add_epi32(byte_sums, _mm256_sad_epu8(bytes, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    const std::uint64_t t2 =
        std::uint64_t{s2} + std::uint64_t{s1} * 32 * vectors + 32 * Sum32Lanes(earlier_sums) + Sum32Lanes(weighted);
    s1 = static_cast<std::uint32_t>((s1 + Sum32Lanes(byte_sums)) % kAdlerBase);
    s2 = static_cast<std::uint32_t>(t2 % kAdlerBase);
  }
  if (n != 0) {
    for (; n != 0; --n) {
      s1 += *p++;
      s2 += s1;
    }
    s1 %= kAdlerBase;
    s2 %= kAdlerBase;
  }
  return (s2 << 16) | s1;
}

#undef ADLER_AVX2_TARGET

}  // namespace

Adler32Function Adler32Avx2IfSupported() { return CpuHasAvx2() ? &Adler32Avx2 : nullptr; }

#else

Adler32Function Adler32Avx2IfSupported() { return nullptr; }

#endif

}  // namespace engine::base::detail
