// SPDX-License-Identifier: MIT
#include "tests/support/bmp_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace test_support {

// Builds BMP files in memory and writes them to disk for tests. PutU16 and PutU32 store
// little-endian values and grow the buffer when a field lies past its end, so writing at
// file.size() appends. MakeBmp uses them for the headers, masks and palette, adds the pixel rows,
// and fills in the sizes last.
void PutU16(std::vector<std::uint8_t>& file, std::size_t at, std::uint16_t value) {
  if (file.size() < at + 2) file.resize(at + 2);
  file[at] = static_cast<std::uint8_t>(value);
  file[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void PutU32(std::vector<std::uint8_t>& file, std::size_t at, std::uint32_t value) {
  if (file.size() < at + 4) file.resize(at + 4);
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The order of the blocks matters: headers, masks, palette, then pixels, because pixel_offset is
// taken from the buffer's size just before the rows are added.
std::vector<std::uint8_t> MakeBmp(const BmpLayout& layout) {
  std::vector<std::uint8_t> file(14 + layout.info_size, 0);
  const std::uint32_t masks[4] = {0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0xFF000000u};
  if (layout.masks_after_header) {
    for (std::uint32_t m : {masks[0], masks[1], masks[2]}) PutU32(file, file.size(), m);
  }
  for (std::uint32_t c : layout.palette) PutU32(file, file.size(), c);
  const std::size_t pixel_offset = file.size();

  file[0] = 'B';
  file[1] = 'M';
  PutU32(file, 10, static_cast<std::uint32_t>(pixel_offset));
  PutU32(file, 14, layout.info_size);
  PutU32(file, 18, static_cast<std::uint32_t>(layout.width));
  PutU32(file, 22, static_cast<std::uint32_t>(layout.top_down ? -layout.height : layout.height));
  PutU16(file, 26, 1);
  PutU16(file, 28, static_cast<std::uint16_t>(layout.bits));
  PutU32(file, 30, layout.compression);
  PutU32(file, 46, static_cast<std::uint32_t>(layout.palette.size()));
  // Writes the masks that fit in the info header: none for 40 bytes, three for 52 and four from 56
  // on.
  for (std::uint32_t i = 0; i < 4 && 40 + 4 * (i + 1) <= layout.info_size; ++i) PutU32(file, 14 + 40 + 4 * i, masks[i]);

  // Rows are padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
  // = 4 words, so 16 bytes.
  const std::size_t row_bytes = ((static_cast<std::size_t>(layout.width) * layout.bits + 31) / 32) * 4;
  for (int row = 0; row < layout.height; ++row) {
    // Without top_down the bottom row is stored first: with height 3, row 0 holds y = 2.
    const int y = layout.top_down ? row : layout.height - 1 - row;
    std::vector<std::uint8_t> bytes(row_bytes, 0);
    for (int x = 0; x < layout.width; ++x) {
      const std::uint32_t c = layout.pixel(x, y);
      if (layout.bits == 8) {
        bytes[x] = static_cast<std::uint8_t>(c);
      } else if (layout.bits == 24 || layout.bits == 32) {
        const std::size_t at = static_cast<std::size_t>(x) * (layout.bits / 8);
        bytes[at] = static_cast<std::uint8_t>(c);
        bytes[at + 1] = static_cast<std::uint8_t>(c >> 8);
        bytes[at + 2] = static_cast<std::uint8_t>(c >> 16);
        if (layout.bits == 32) bytes[at + 3] = layout.fourth_byte;
      }
    }
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  // The total and pixel data sizes are known only after the last row.
  PutU32(file, 2, static_cast<std::uint32_t>(file.size()));
  PutU32(file, 34, static_cast<std::uint32_t>(file.size() - pixel_offset));
  return file;
}

void WriteBmpFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace test_support
