// SPDX-License-Identifier: MIT
// SHA-1 compression for x86 without the SHA extensions. The rounds stay scalar, but the message schedule
// (W[t] + K) is worked out for two blocks at once in 256-bit vectors, one block per 128-bit half, four words
// per half. While the rounds of one pair of blocks run, the schedule of the next pair is computed between
// them, so the vector work hides in the gaps of the scalar dependency chain.
#include "engine/base/cpu_features.hpp"
#include "engine/base/sha1_detail.hpp"

#if ENGINE_BASE_X86
#include <immintrin.h>

#include <bit>
#endif

namespace engine::base::detail {

#if ENGINE_BASE_X86
namespace {

#define SHA1_SIMD_TARGET __attribute__((target("avx2,bmi,bmi2")))
#define SHA1_SIMD_INLINE SHA1_SIMD_TARGET __attribute__((always_inline)) inline

// Schedule of one pair of blocks: group g holds W[4g..4g+3] + K of the first block in its low four words and
// of the second block in its high four.
struct alignas(32) PairSchedule {
  std::uint32_t words[20 * 8];
};

// The message words of the pair being scheduled; each W group is needed again up to eight groups later.
struct Scheduler {
  const std::uint8_t* first;
  const std::uint8_t* second;
  PairSchedule* out;
  __m256i w[20];
};

SHA1_SIMD_INLINE __m256i Rotl(__m256i x, int n) {
  return _mm256_or_si256(_mm256_slli_epi32(x, n), _mm256_srli_epi32(x, 32 - n));
}

SHA1_SIMD_INLINE void ScheduleGroup(Scheduler& s, int g) {
  __m256i w;
  if (g < 4) {
    const __m256i byte_swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1, 0, 7, 6,
                                               5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i raw = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(s.second + 16 * g),
                                            reinterpret_cast<const __m128i*>(s.first + 16 * g));
    w = _mm256_shuffle_epi8(raw, byte_swap);
  } else if (g < 8) {
    // W[t] = rotl1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]). The fourth word's W[t-3] is the first word of this
    // very group: take it as zero, then xor in its share afterwards (rotl1 of rotl1 of the first term).
    const __m256i t = _mm256_xor_si256(_mm256_xor_si256(s.w[g - 4], _mm256_alignr_epi8(s.w[g - 3], s.w[g - 4], 8)),
                                       _mm256_xor_si256(s.w[g - 2], _mm256_srli_si256(s.w[g - 1], 4)));
    w = _mm256_xor_si256(Rotl(t, 1), Rotl(_mm256_slli_si256(t, 12), 2));
  } else {
    // From t = 32 on, W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), which reaches no word of its own
    // group: the recurrence applied twice, with the terms that appear twice cancelled.
    const __m256i t = _mm256_xor_si256(_mm256_xor_si256(_mm256_alignr_epi8(s.w[g - 1], s.w[g - 2], 8), s.w[g - 4]),
                                       _mm256_xor_si256(s.w[g - 7], s.w[g - 8]));
    w = Rotl(t, 2);
  }
  s.w[g] = w;
  static constexpr std::uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
  const __m256i k = _mm256_set1_epi32(static_cast<int>(kK[g / 5]));
  _mm256_store_si256(reinterpret_cast<__m256i*>(s.out->words + 8 * g), _mm256_add_epi32(w, k));
}

// The two terms of the choice and of the majority never share a bit, so they may be added, which lets the
// sum start before both are known.
#define SHA1_SIMD_CH(b, c, d) (((b) & (c)) + (~(b) & (d)))
#define SHA1_SIMD_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_SIMD_MAJ(b, c, d) (((c) & (d)) + ((b) & ((c) ^ (d))))
// The rotated a is added last: it is the only term that waits on the round just before.
#define SHA1_SIMD_STEP(f, a, b, c, d, e, t) \
  do {                                      \
    (e) += x[((t) >> 2) * 8 + ((t)&3)];     \
    (e) += f((b), (c), (d));                \
    (e) += std::rotl((a), 5);               \
    (b) = std::rotl((b), 30);               \
  } while (0)
#define SHA1_SIMD_FIVE(f, i)                                                  \
  do {                                                                        \
    SHA1_SIMD_STEP(f, a, b, c, d, e, 5 * (i));                                \
    SHA1_SIMD_STEP(f, e, a, b, c, d, 5 * (i) + 1);                            \
    SHA1_SIMD_STEP(f, d, e, a, b, c, 5 * (i) + 2);                            \
    SHA1_SIMD_STEP(f, c, d, e, a, b, 5 * (i) + 3);                            \
    SHA1_SIMD_STEP(f, b, c, d, e, a, 5 * (i) + 4);                            \
    if (next != nullptr && (i) < 10) ScheduleGroup(*next, first_group + (i)); \
  } while (0)

// The 80 rounds of one block whose schedule words are x[8 * (t / 4) + t % 4]; between them, schedule groups
// first_group.. first_group + 9 of the next pair when there is one.
SHA1_SIMD_INLINE void Rounds(std::uint32_t* h, const std::uint32_t* x, Scheduler* next, int first_group) {
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  SHA1_SIMD_FIVE(SHA1_SIMD_CH, 0);
  SHA1_SIMD_FIVE(SHA1_SIMD_CH, 1);
  SHA1_SIMD_FIVE(SHA1_SIMD_CH, 2);
  SHA1_SIMD_FIVE(SHA1_SIMD_CH, 3);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 4);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 5);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 6);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 7);
  SHA1_SIMD_FIVE(SHA1_SIMD_MAJ, 8);
  SHA1_SIMD_FIVE(SHA1_SIMD_MAJ, 9);
  SHA1_SIMD_FIVE(SHA1_SIMD_MAJ, 10);
  SHA1_SIMD_FIVE(SHA1_SIMD_MAJ, 11);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 12);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 13);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 14);
  SHA1_SIMD_FIVE(SHA1_SIMD_PARITY, 15);
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#undef SHA1_SIMD_FIVE
#undef SHA1_SIMD_STEP
#undef SHA1_SIMD_MAJ
#undef SHA1_SIMD_PARITY
#undef SHA1_SIMD_CH

SHA1_SIMD_INLINE void ScheduleAll(Scheduler& s) {
  for (int g = 0; g < 20; ++g) ScheduleGroup(s, g);
}

SHA1_SIMD_TARGET void CompressAvx2(std::uint32_t* h, const std::uint8_t* p, std::size_t count) {
  if (count == 0) return;
  PairSchedule schedules[2];
  // A lone last block is scheduled as a pair with itself, so no load reaches past the input.
  Scheduler s{p, count >= 2 ? p + 64 : p, &schedules[0], {}};
  ScheduleAll(s);
  for (int current = 0;; current ^= 1) {
    const std::uint32_t* x = schedules[current].words;
    if (count <= 2) {
      Rounds(h, x, nullptr, 0);
      if (count == 2) Rounds(h, x + 4, nullptr, 0);
      return;
    }
    s.first = p + 128;
    s.second = count >= 4 ? p + 192 : p + 128;
    s.out = &schedules[current ^ 1];
    Rounds(h, x, &s, 0);
    Rounds(h, x + 4, &s, 10);
    p += 128;
    count -= 2;
  }
}

#undef SHA1_SIMD_INLINE
#undef SHA1_SIMD_TARGET

}  // namespace

Sha1BlockFunction Sha1BlocksAvx2IfSupported() { return CpuHasAvx2() && CpuHasBmi() ? &CompressAvx2 : nullptr; }

#else

Sha1BlockFunction Sha1BlocksAvx2IfSupported() { return nullptr; }

#endif

}  // namespace engine::base::detail
