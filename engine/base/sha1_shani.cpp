// SPDX-License-Identifier: MIT
// SHA-1 compression with the x86 SHA extensions. Each sha1rnds4 does four rounds; the message schedule runs
// three groups ahead of the rounds (msg1, then xor, then msg2), rotating through four registers.
#include "engine/base/cpu_features.hpp"
#include "engine/base/sha1_detail.hpp"

#if ENGINE_BASE_X86
#include <immintrin.h>
#endif

namespace engine::base::detail {

#if ENGINE_BASE_X86
namespace {

// Updates a SHA-1 state over whole 64-byte blocks and hands that routine out only after a
// processor check. The getter at the end returns either CompressShaNi or nullptr, so a caller
// learns from the pointer whether it needs another path. CompressShaNi loads h once, chains each
// block's result into the next in registers, and writes h back after the loop. SHA1NI_ROUNDS is
// called with e0 and e1 swapped each time: one feeds the current four rounds while the other saves
// the state for the following four.
#define SHA1NI_TARGET __attribute__((target("sha,sse4.1")))

// Rounds 4g..4g+3: fold the message group into the E that feeds them, keep ABCD for the next group's E.
#define SHA1NI_ROUNDS(e_in, e_next, msg, f)      \
  do {                                           \
    (e_in) = _mm_sha1nexte_epu32((e_in), (msg)); \
    (e_next) = abcd;                             \
    abcd = _mm_sha1rnds4_epu32(abcd, (e_in), f); \
  } while (0)

// Needs 64 * count readable bytes at p, with no alignment demands. With count 0 the loop is
// skipped and h is written back unchanged.
SHA1NI_TARGET void CompressShaNi(std::uint32_t* h, const std::uint8_t* p, std::size_t count) {
  // Reverses all 16 bytes, which turns big-endian words into native ones and also puts W[0] in the
  // top lane, where the SHA instructions expect the earliest word.
  const __m128i byte_swap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so h[0] (A) sits in the top one.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  // E lives in the top lane; the zeros below it let the first group be added without disturbing
  // W[1] to W[3].
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);

  for (; count != 0; --count, p += 64) {
    const __m128i abcd_save = abcd;
    const __m128i e_save = e0;
    __m128i e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byte_swap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byte_swap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byte_swap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byte_swap);

    // 0-3
    e0 = _mm_add_epi32(e0, m0);
    // The first group uses a plain add because e0 already holds E itself. Later groups derive E
    // from the A saved four rounds earlier, rotated by 30.
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // 4-7
    SHA1NI_ROUNDS(e1, e0, m1, 0);
    // Each new group takes three steps spread over three round groups. For W[16..19] in m0: msg1
    // here brings in W[t-14], the xor with m2 brings in W[t-8], and msg2 with m3 adds W[t-3] and
    // rotates by 1.
    m0 = _mm_sha1msg1_epu32(m0, m1);
    // 8-11
    SHA1NI_ROUNDS(e0, e1, m2, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // 12-15
    SHA1NI_ROUNDS(e1, e0, m3, 0);
    // m0 now holds W[16..19], just in time for the next rounds; msg2 must come after the xor
    // above.
    m0 = _mm_sha1msg2_epu32(m0, m3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // 16-19
    SHA1NI_ROUNDS(e0, e1, m0, 0);
    m1 = _mm_sha1msg2_epu32(m1, m0);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // 20-23
    SHA1NI_ROUNDS(e1, e0, m1, 1);
    // The last macro argument picks the round function and constant, so it changes every 20
    // rounds: here from 0 to 1.
    m2 = _mm_sha1msg2_epu32(m2, m1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // 24-27
    SHA1NI_ROUNDS(e0, e1, m2, 1);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // 28-31
    SHA1NI_ROUNDS(e1, e0, m3, 1);
    m0 = _mm_sha1msg2_epu32(m0, m3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // 32-35
    SHA1NI_ROUNDS(e0, e1, m0, 1);
    m1 = _mm_sha1msg2_epu32(m1, m0);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // 36-39
    SHA1NI_ROUNDS(e1, e0, m1, 1);
    m2 = _mm_sha1msg2_epu32(m2, m1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // 40-43
    SHA1NI_ROUNDS(e0, e1, m2, 2);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // 44-47
    SHA1NI_ROUNDS(e1, e0, m3, 2);
    m0 = _mm_sha1msg2_epu32(m0, m3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // 48-51
    SHA1NI_ROUNDS(e0, e1, m0, 2);
    m1 = _mm_sha1msg2_epu32(m1, m0);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // 52-55
    SHA1NI_ROUNDS(e1, e0, m1, 2);
    m2 = _mm_sha1msg2_epu32(m2, m1);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    m3 = _mm_xor_si128(m3, m1);
    // 56-59
    SHA1NI_ROUNDS(e0, e1, m2, 2);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);
    // 60-63
    SHA1NI_ROUNDS(e1, e0, m3, 3);
    m0 = _mm_sha1msg2_epu32(m0, m3);
    m2 = _mm_sha1msg1_epu32(m2, m3);
    m1 = _mm_xor_si128(m1, m3);
    // 64-67
    SHA1NI_ROUNDS(e0, e1, m0, 3);
    m1 = _mm_sha1msg2_epu32(m1, m0);
    m3 = _mm_sha1msg1_epu32(m3, m0);
    m2 = _mm_xor_si128(m2, m0);
    // 68-71
    SHA1NI_ROUNDS(e1, e0, m1, 3);
    m2 = _mm_sha1msg2_epu32(m2, m1);
    // No msg1 is started any more, since nothing past W[79] is needed; only the groups already
    // begun are finished.
    m3 = _mm_xor_si128(m3, m1);
    // 72-75
    SHA1NI_ROUNDS(e0, e1, m2, 3);
    m3 = _mm_sha1msg2_epu32(m3, m2);
    // 76-79
    SHA1NI_ROUNDS(e1, e0, m3, 3);

    // The next E is the old E rotated by 30, which sha1nexte applies while adding the saved value.
    e0 = _mm_sha1nexte_epu32(e0, e_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
  }

  // The same lane reversal as on loading puts A back into h[0].
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef SHA1NI_ROUNDS
#undef SHA1NI_TARGET

}  // namespace

Sha1BlockFunction Sha1BlocksShaNiIfSupported() { return CpuHasShaNi() ? &CompressShaNi : nullptr; }

#else

Sha1BlockFunction Sha1BlocksShaNiIfSupported() { return nullptr; }

#endif

}  // namespace engine::base::detail
