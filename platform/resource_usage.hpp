// SPDX-License-Identifier: MIT
#pragma once
// The process's own resource use (getrusage), for the benchmarks' memory figures.
#include <cstdint>

namespace platform {

// The peak resident set size of this process in bytes (0 when it cannot be read).
std::int64_t PeakResidentBytes();

}  // namespace platform
