// SPDX-License-Identifier: MIT
#include "platform/clock.hpp"

#include <time.h>

namespace platform {

// Reads the system's monotonic and wall clocks. TickCount keeps the low 32 bits of MonotonicMs, so
// a count of 4294967296 ms reads as 0.
std::uint64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint32_t TickCount() { return static_cast<std::uint32_t>(MonotonicMs()); }

std::int64_t WallSeconds() { return static_cast<std::int64_t>(time(nullptr)); }

}  // namespace platform
