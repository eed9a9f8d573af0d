// SPDX-License-Identifier: MIT
#pragma once

// Adler-32 (RFC 1950), the check value of the engine's files and of the UDP transport's packets.
// Pure function; thread-safe.

#include <cstdint>

namespace engine::base {

// The Adler-32 of n bytes continued from seed, whose low 16 bits are the running sum s1 and high 16 bits
// the sum s2 (a fresh checksum uses seed 1). The result is s2 * 65536 + s1 with both sums reduced modulo
// 65521; n == 0 (or a negative n, taken as 0) returns the seed unchanged. A null buffer returns 1 whatever
// the seed.
[[nodiscard]] std::uint32_t Adler32(std::uint32_t seed, const void* bytes, std::int64_t n);

}  // namespace engine::base
