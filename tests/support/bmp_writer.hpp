// SPDX-License-Identifier: MIT
#pragma once
// Writes BMP files for tests: valid ones in the layouts the reader accepts, and the same with
// chosen header fields changed, so that a hostile file differs from a good one in one field.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct BmpLayout {
  int width = 4;
  int height = 3;
  int bits = 24;                 // 8, 24 or 32 (any value is written as given)
  bool top_down = false;         // a negative height in the header
  std::uint32_t info_size = 40;  // 40, 52, 56, 108 or 124; fields past 40 are the standard masks, else 0
  std::uint32_t compression = 0;
  bool masks_after_header = false;     // BI_BITFIELDS with a 40-byte header: the three masks follow it
  std::vector<std::uint32_t> palette;  // 0x00RRGGBB; for 8 bits
  // The colour of pixel (x, y), y counted from the top: 0x00RRGGBB, or a palette index for 8 bits.
  std::function<std::uint32_t(int x, int y)> pixel = [](int x, int y) { return 0x102030u + 0x010101u * (x + 8 * y); };
  std::uint8_t fourth_byte = 0;  // the fourth byte of each 32-bit pixel
};

std::vector<std::uint8_t> MakeBmp(const BmpLayout& layout);

// Little-endian field writes into a made file, for hostile variants.
void PutU16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t value);
void PutU32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t value);

// Writes `bytes` to `path` (for skin override files).
void WriteBmpFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace test_support
