// SPDX-License-Identifier: MIT
#pragma once
// The machine's clocks, as the engine's clock thread reads them.
#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, wrapping at 2^32 like the Windows tick count.
std::uint32_t TickCount();

// Milliseconds of the monotonic clock, 64-bit (no wrap).
std::uint64_t MonotonicMs();

// Seconds since 1970 (UTC).
std::int64_t WallSeconds();

}  // namespace platform
