// SPDX-License-Identifier: MIT
#include "app/base64.hpp"

#include <array>
#include <cstdint>

namespace app {
namespace {

// Both markers lie above 63, the largest six-bit value, so one table lookup tells digits, padding
// and refused characters apart.
constexpr std::uint8_t kInvalid = 0xff;
constexpr std::uint8_t kPad = 0xfe;

// Covers all 256 byte values, so a lookup by unsigned char needs no range check.
constexpr std::array<std::uint8_t, 256> MakeValues() {
  std::array<std::uint8_t, 256> v{};
  for (auto& x : v) x = kInvalid;
  for (int i = 0; i < 26; ++i) {
    v['A' + i] = static_cast<std::uint8_t>(i);
    v['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) v['0' + i] = static_cast<std::uint8_t>(52 + i);
  v['+'] = 62;
  v['/'] = 63;
  v['='] = kPad;
  return v;
}
constexpr std::array<std::uint8_t, 256> kValues = MakeValues();

}  // namespace

std::string Base64DecodeString(std::string_view text) {
  if (text.size() % 4 != 0) return {};
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    // Three bytes of room and the terminating NUL must remain.
    if (kBase64DecodeBuffer - out.size() < 3) break;
    std::uint8_t v[4];
    // Where char is signed, bytes from 0x80 up would give a negative index without the cast.
    for (int i = 0; i < 4; ++i) v[i] = kValues[static_cast<unsigned char>(text[at + i])];
    if (v[0] == kInvalid || v[1] == kInvalid || v[2] == kInvalid || v[3] == kInvalid) return {};
    if (v[0] == kPad || v[1] == kPad) return {};
    const bool one_byte = v[2] == kPad;
    const bool two_bytes = !one_byte && v[3] == kPad;
    // The pad marker must become zero before the shifts, or its bits would leak into the decoded
    // bytes.
    if (one_byte) v[2] = 0;
    if (one_byte || two_bytes) v[3] = 0;
    // "TWFu" gives the values 19, 22, 5 and 46, which pack into 77, 97 and 110: "Man".
    const char bytes[3] = {static_cast<char>((v[0] << 2) | (v[1] >> 4)),
                           static_cast<char>(((v[1] & 0x0f) << 4) | (v[2] >> 2)),
                           static_cast<char>(((v[2] & 0x03) << 6) | v[3])};
    out.append(bytes, one_byte ? 1 : two_bytes ? 2 : 3);
    if (one_byte || two_bytes) break;
  }
  // The decoded bytes sat in a zero-filled buffer read as a text.
  const std::size_t zero = out.find('\0');
  // A zero as the first decoded byte leaves an empty result, which callers cannot tell from a
  // refused text.
  if (zero != std::string::npos) out.resize(zero);
  return out;
}

}  // namespace app
