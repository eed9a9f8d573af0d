// SPDX-License-Identifier: MIT
#include "engine/base/helpers.hpp"

#include <cstring>

namespace engine::base {

// Allocates NUL-terminated buffers and copies text into fixed fields, tolerating null or
// out-of-range arguments. Here 5 gives 6 bytes, while 0 or a negative count gives 2.
std::unique_ptr<char[]> AllocTextBuffer(std::int64_t n, bool zero) {
  const std::size_t size = static_cast<std::size_t>(n < 1 ? 1 : n) + 1;
  std::unique_ptr<char[]> buf(zero ? new char[size]() : new char[size]);
  buf[size - 1] = '\0';
  return buf;
}

std::unique_ptr<char[]> AllocBytesNul(std::int64_t n) {
  const std::size_t size = static_cast<std::size_t>(n < 0 ? 0 : n);
  std::unique_ptr<char[]> buf(new char[size + 1]);
  buf[size] = '\0';
  return buf;
}

char* MbsnbcpyText(char* destination, const char* text, std::size_t size) {
  if (destination == nullptr || size == 0) return destination;
  if (text == nullptr) text = "";
  std::size_t n = strnlen(text, size - 1);
  // With size 4 and "ab€", n is 3 and text[3] is a continuation byte; k steps back to the lead
  // byte at 2, leaving "ab".
  if (n == size - 1 && text[n] != '\0') {
    // Cut: step back over continuation bytes so that no character is split.
    std::size_t k = n;
    while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    n = k;
  }
  if (n > 0) std::memcpy(destination, text, n);
  destination[n] = '\0';
  return destination;
}

}  // namespace engine::base
