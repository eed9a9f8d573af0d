// SPDX-License-Identifier: MIT
#pragma once
// One-line helpers that the whole engine shares.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace engine::base {

inline std::int32_t MinInt(std::int32_t a, std::int32_t b) { return a < b ? a : b; }
inline std::int32_t MaxInt(std::int32_t a, std::int32_t b) { return a > b ? a : b; }
// |a - b| of two time stamps of the engine's seconds clock; the most negative value, whose magnitude
// has no signed 64-bit form, gives the largest one.
inline std::int64_t Abs64(std::int64_t difference) {
  if (difference == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
  return difference < 0 ? -difference : difference;
}
inline bool IsValidPort(std::int64_t port) { return port >= 1 && port <= 65535; }
// A handle or address that is neither 0 nor -1. (File and socket descriptors are valid from 0;
// they are tested as descriptors where they are kept.)
inline bool IsValidHandleValue(std::intptr_t value) { return value != 0 && value != -1; }

// A buffer of max(n, 1) + 1 bytes, NUL at the end; zero-filled when asked.
std::unique_ptr<char[]> AllocTextBuffer(std::int64_t n, bool zero);
// n + 1 bytes with a NUL at n.
std::unique_ptr<char[]> AllocBytesNul(std::int64_t n);

// Copies a text into a fixed field of `size` bytes: at most size - 1 bytes and always a NUL, never
// cutting a UTF-8 character in two. Returns `destination`.
char* MbsnbcpyText(char* destination, const char* text, std::size_t size);

}  // namespace engine::base
