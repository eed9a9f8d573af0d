// SPDX-License-Identifier: MIT
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// strftime of `seconds` (since 1970) in local time into `out` (capacity `cap`, NUL included).
// Returns the length written, 0 when it does not fit.
std::size_t FormatLocalTime(char* out, std::size_t cap, const char* format, std::int64_t seconds);

}  // namespace platform
