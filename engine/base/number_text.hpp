// SPDX-License-Identifier: MIT
#pragma once
// The engine's number texts, used by the URL, HTTP, tracker and bencode parsers.
//
// The parsers never fail: they skip blanks and tabs, take an optional sign (or a "0x" prefix for
// hexadecimal), read at most a fixed number of digits and stop silently at the first other byte;
// the value wraps modulo 2^64 (2^32). A text without digits gives 0. The span forms never read
// past the given length; the C-text forms stop at the NUL.
#include <cstdint>
#include <string_view>

namespace engine::base {

inline constexpr int kInt64Digits = 32;
inline constexpr int kInt32Digits = 12;

std::int64_t ParseInt64(std::string_view text);
std::int32_t ParseInt32(std::string_view text);
std::int64_t ParseInt64(const char* text);
std::int32_t ParseInt32(const char* text);

// Room for the longest decimal text of a 32-bit value with its sign and NUL.
inline constexpr int kNumberTextSize = 20;

// The decimal text of the value at the start of `buffer` (a leading "-" for negatives); returns
// `buffer`.
char* FormatDecimal(char (&buffer)[kNumberTextSize], std::int32_t value);
char* FormatUnsigned(char (&buffer)[kNumberTextSize], std::uint32_t value);

}  // namespace engine::base
