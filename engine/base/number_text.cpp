// SPDX-License-Identifier: MIT
#include "engine/base/number_text.hpp"

#include <cstring>

namespace engine::base {
namespace {

// Gives 0 to 15, or -1 for a byte that is no hexadecimal digit, which ends the run in
// `ParseDigits`.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint64_t ParseDigits(std::string_view text, int max_digits) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  };
  skip_blanks();
  std::uint64_t value = 0;
  // The prefix is tested before the sign, so "-0x10" takes the decimal path, stops at the 'x' and
  // gives 0. A bare "0x" gives 0 too.
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    i += 2;
    for (int d = 0; d < max_digits && i < text.size(); ++d, ++i) {
      const int h = HexValue(text[i]);
      if (h < 0) break;
      value = value * 16 + static_cast<std::uint64_t>(h);
    }
    return value;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  // Leading zeros use up `max_digits`; the blanks and the sign before them do not.
  for (int d = 0; d < max_digits && i < text.size(); ++d, ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Negation in unsigned arithmetic, which cannot overflow: "-5" gives 2^64 - 5, and the cast in
  // the callers turns that into -5.
  return negative ? ~value + 1 : value;
}

}  // namespace

std::int64_t ParseInt64(std::string_view text) { return static_cast<std::int64_t>(ParseDigits(text, kInt64Digits)); }

std::int32_t ParseInt32(std::string_view text) {
  // Keeps the low 32 bits of the 64-bit value: "4294967295" becomes -1 and "4294967296" becomes 0.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ParseDigits(text, kInt32Digits)));
}

std::int64_t ParseInt64(const char* text) { return text == nullptr ? 0 : ParseInt64(std::string_view(text)); }

std::int32_t ParseInt32(const char* text) { return text == nullptr ? 0 : ParseInt32(std::string_view(text)); }

namespace {
// Division yields the lowest digit first, so the text is built backwards from the buffer's end and
// then moved to its start.
char* FormatMagnitude(char (&buffer)[kNumberTextSize], std::uint32_t magnitude, bool negative) {
  char* end = buffer + kNumberTextSize - 1;
  *end = '\0';
  char* p = end;
  // The body runs once even for 0, which gives "0" instead of an empty text.
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) *--p = '-';
  // The ranges can overlap, so memcpy would not do: "-2147483648" starts at offset 8 and moves 12
  // bytes, NUL included, to offset 0.
  std::memmove(buffer, p, static_cast<std::size_t>(end - p) + 1);
  return buffer;
}
}  // namespace

char* FormatDecimal(char (&buffer)[kNumberTextSize], std::int32_t value) {
  const bool negative = value < 0;
  // The magnitude of the most negative value does not fit a signed 32-bit number.
  const std::uint32_t magnitude = negative ? ~static_cast<std::uint32_t>(value) + 1 : static_cast<std::uint32_t>(value);
  return FormatMagnitude(buffer, magnitude, negative);
}

char* FormatUnsigned(char (&buffer)[kNumberTextSize], std::uint32_t value) {
  return FormatMagnitude(buffer, value, false);
}

}  // namespace engine::base
