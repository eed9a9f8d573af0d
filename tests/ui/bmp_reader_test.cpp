// SPDX-License-Identifier: MIT
#include "ui/bmp_reader.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "tests/support/bmp_writer.hpp"

namespace {

using test_support::BmpLayout;
using test_support::MakeBmp;
using test_support::PutU16;
using test_support::PutU32;
using ui::BmpError;
using ui::DecodeBmp;

// Checks DecodeBmp against files that MakeBmp builds in memory from a BmpLayout. The same layout
// drives the expected pixels computed here: an 8-bit index is looked up in the palette, an index
// past its end gives black, and the top byte is always 0xFF. Accepted layouts are compared pixel
// by pixel. Broken headers and shortened files must give an error, and the header cases also check
// its offset and that no pixels come back.
std::uint32_t Expected(const BmpLayout& layout, int x, int y) {
  std::uint32_t c = layout.pixel(x, y);
  if (layout.bits == 8) c = c < layout.palette.size() ? layout.palette[c] : 0;
  return 0xFF000000u | (c & 0xFFFFFFu);
}

TEST(BmpReader, reads_every_accepted_layout_pixel_for_pixel) {
  struct Case {
    const char* name;
    BmpLayout layout;
  };
  // Each row starts from the default layout and changes only what its name mentions.
  auto with = [](auto change) {
    BmpLayout s;
    change(s);
    return s;
  };
  // Rows in a file are padded to a multiple of four bytes: 3 pixels of 24 bits take 9 bytes and
  // fill 12, and 5 take 15 and fill 16. The decoded image has no such padding.
  const Case cases[] = {
      {"24 bits bottom-up, rows padded", with([](BmpLayout& s) { s.width = 3; })},
      {"24 bits top-down", with([](BmpLayout& s) {
         s.top_down = true;
         s.width = 5;
       })},
      {"32 bits, fourth byte 0 still opaque", with([](BmpLayout& s) { s.bits = 32; })},
      {"32 bits, fourth byte 0x7f ignored", with([](BmpLayout& s) {
         s.bits = 32;
         s.fourth_byte = 0x7f;
       })},
      {"32 bits bit fields after a 40-byte header", with([](BmpLayout& s) {
         s.bits = 32;
         s.compression = 3;
         // A 40-byte header has no room for the colour masks, so they follow it as 12 extra bytes.
         // The 124-byte header of the next row holds them itself.
         s.masks_after_header = true;
       })},
      {"32 bits bit fields in a V5 header", with([](BmpLayout& s) {
         s.bits = 32;
         s.compression = 3;
         s.info_size = 124;
       })},
      {"24 bits V4 header", with([](BmpLayout& s) { s.info_size = 108; })},
      {"24 bits V3 header", with([](BmpLayout& s) { s.info_size = 56; })},
      {"8 bits with a palette of 3, index past it black", with([](BmpLayout& s) {
         s.bits = 8;
         s.width = 7;
         s.palette = {0x112233, 0xE805F6, 0xFFFFFF};
         // The indices run from 0 to 4 but the palette has three colours, so 3 and 4 must come out
         // as opaque black, 0xFF000000.
         s.pixel = [](int x, int y) { return static_cast<std::uint32_t>((x + y) % 5); };
       })},
      {"one pixel", with([](BmpLayout& s) {
         s.width = 1;
         s.height = 1;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = MakeBmp(c.layout);
    const auto result = DecodeBmp(file);
    ASSERT_EQ(result.error, BmpError::kNone) << ui::BmpErrorText(result.error) << " at " << result.error_offset;
    ASSERT_EQ(result.image.width, c.layout.width);
    ASSERT_EQ(result.image.height, c.layout.height);
    // Four bytes per pixel in the result, whatever the depth of the file.
    ASSERT_EQ(result.image.stride, c.layout.width * 4);
    for (int y = 0; y < c.layout.height; ++y)
      for (int x = 0; x < c.layout.width; ++x)
        ASSERT_EQ(result.image.pixels[static_cast<std::size_t>(y * c.layout.width + x)], Expected(c.layout, x, y))
            << x << "," << y;
  }
}

TEST(BmpReader, refuses_hostile_headers_with_the_field_at_fault) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>()> make;
    BmpError error;
    std::size_t offset;
  };
  // Returns a function that builds the file when its row is run. Change and layout are captured by
  // value, so the function can outlive the arguments of this call.
  auto edit = [](std::function<void(std::vector<std::uint8_t>&)> change, BmpLayout layout = {}) {
    return [change, layout] {
      auto f = MakeBmp(layout);
      change(f);
      return f;
    };
  };
  auto with = [](auto change) {
    BmpLayout s;
    change(s);
    return s;
  };
  // An 8-bit image with two colours. Its palette fills bytes 54 to 61, so the row that sets the
  // pixel offset to 58 points into the palette.
  BmpLayout eight;
  eight.bits = 8;
  eight.palette = {0x000000, 0xFFFFFF};
  eight.pixel = [](int, int) { return 1u; };
  // The offsets are those of the BMP headers: 10 for the start of the pixels, 14 for the header
  // size, 18 and 22 for width and height, 26 for planes, 28 for depth, 30 for compression and 46
  // for the number of colours. INT32_MIN is listed because its negation does not fit in 32 bits,
  // and a negative height means top-down rows.
  const Case cases[] = {
      {"empty", [] { return std::vector<std::uint8_t>{}; }, BmpError::kTruncated, 0},
      {"signature", edit([](auto& f) { f[1] = 'A'; }), BmpError::kNotBmp, 0},
      {"core header", edit([](auto& f) { PutU32(f, 14, 12); }), BmpError::kBadHeader, 14},
      {"header size 41", edit([](auto& f) { PutU32(f, 14, 41); }), BmpError::kBadHeader, 14},
      {"header past the end", edit([](auto& f) {
         // The header would run to byte 138 but the file ends at 100, which is the offset
         // reported.
         PutU32(f, 14, 124);
         f.resize(100);
       }),
       BmpError::kTruncated, 100},
      {"planes 2", edit([](auto& f) { PutU16(f, 26, 2); }), BmpError::kBadHeader, 26},
      {"width 0", edit([](auto& f) { PutU32(f, 18, 0); }), BmpError::kBadDimensions, 18},
      {"width negative", edit([](auto& f) { PutU32(f, 18, 0xFFFFFFFF); }), BmpError::kBadDimensions, 18},
      {"width past the limit", edit([](auto& f) { PutU32(f, 18, 16385); }), BmpError::kBadDimensions, 18},
      {"height 0", edit([](auto& f) { PutU32(f, 22, 0); }), BmpError::kBadDimensions, 22},
      {"height INT32_MIN", edit([](auto& f) { PutU32(f, 22, 0x80000000u); }), BmpError::kBadDimensions, 22},
      {"top-down past the limit", edit([](auto& f) { PutU32(f, 22, static_cast<std::uint32_t>(-16385)); }),
       BmpError::kBadDimensions, 22},
      {"16 bits", edit([](auto& f) { PutU16(f, 28, 16); }), BmpError::kUnsupportedDepth, 28},
      {"1 bit", edit([](auto& f) { PutU16(f, 28, 1); }), BmpError::kUnsupportedDepth, 28},
      {"RLE8", edit([](auto& f) { PutU32(f, 30, 1); }, eight), BmpError::kUnsupportedCompression, 30},
      {"PNG inside", edit([](auto& f) { PutU32(f, 30, 5); }), BmpError::kUnsupportedCompression, 30},
      {"bit fields at 24 bits", edit([](auto& f) { PutU32(f, 30, 3); }), BmpError::kUnsupportedCompression, 30},
      {"bit fields with other masks", edit([](auto& f) { PutU32(f, 14 + 40, 0x0000F800); }, with([](BmpLayout& s) {
                                             // A layout that would be accepted as it stands; the
                                             // edit replaces its first mask, at 14 + 40 = 54, and
                                             // only that causes the refusal.
                                             s.bits = 32;
                                             s.info_size = 124;
                                             s.compression = 3;
                                           })),
       BmpError::kUnsupportedCompression, 54},
      {"bit fields masks cut off", edit([](auto& f) {
         // The three masks would take bytes 54 to 65, but the file stops at 60.
         PutU32(f, 30, 3);
         PutU16(f, 28, 32);
         f.resize(60);
       }),
       BmpError::kTruncated, 60},
      {"257 colours", edit([](auto& f) { PutU32(f, 46, 257); }, eight), BmpError::kBadPalette, 46},
      {"palette past the end", edit([](auto& f) { PutU32(f, 46, 200); }, eight), BmpError::kTruncated, 0},
      {"pixel offset past the end", edit([](auto& f) { PutU32(f, 10, 0xFFFFFFF0u); }), BmpError::kBadPixelOffset, 10},
      {"pixel offset inside the palette", edit([](auto& f) { PutU32(f, 10, 14 + 40 + 4); }, eight),
       BmpError::kBadPixelOffset, 10},
      {"one byte of pixels missing", edit([](auto& f) { f.pop_back(); }), BmpError::kBadPixelOffset, 10},
      {"huge image, no pixels", edit([](auto& f) {
         // 16384 is still within the default limits, so the size passes and the missing pixel data
         // is what gets refused. The image would need 2^30 bytes.
         PutU32(f, 18, 16384);
         PutU32(f, 22, 16384);
         PutU16(f, 28, 32);
       }),
       BmpError::kBadPixelOffset, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = c.make();
    const auto result = DecodeBmp(file);
    EXPECT_EQ(result.error, c.error) << ui::BmpErrorText(result.error);
    // A truncation row with offset 0 leaves the offset unchecked. For other errors 0 is a real
    // expectation, as with the wrong signature.
    if (c.offset != 0 || c.error != BmpError::kTruncated) {
      EXPECT_EQ(result.error_offset, c.offset);
    }
    EXPECT_TRUE(result.image.pixels.empty());
  }
}

TEST(BmpReader, every_truncation_of_a_good_file_is_refused) {
  for (int bits : {8, 24, 32}) {
    BmpLayout layout;
    layout.bits = bits;
    layout.width = 5;
    if (bits == 8) layout.palette = {0x010203, 0x040506};
    // Gives only 0 and 1, valid indices for the two-colour palette used at 8 bits.
    layout.pixel = [](int x, int) { return static_cast<std::uint32_t>(x & 1); };
    const auto file = MakeBmp(layout);
    for (std::size_t n = 0; n < file.size(); ++n) {
      // The span covers the first n bytes, from none up to all but the last, without copying the
      // file.
      const auto result = DecodeBmp(std::span(file.data(), n));
      EXPECT_NE(result.error, BmpError::kNone) << bits << " bits, " << n << " bytes";
    }
    // The whole file decodes, so the refusals above come from the missing bytes alone.
    EXPECT_EQ(DecodeBmp(file).error, BmpError::kNone);
  }
}

TEST(BmpReader, limits_are_parameters) {
  BmpLayout layout;
  layout.width = 40;
  layout.height = 30;
  const auto file = MakeBmp(layout);
  // One limit is just too small and the other generous, so each refusal has a single cause. The
  // third call shows that a size equal to the limit is accepted.
  EXPECT_EQ(DecodeBmp(file, {.max_width = 39, .max_height = 100}).error, BmpError::kBadDimensions);
  EXPECT_EQ(DecodeBmp(file, {.max_width = 100, .max_height = 29}).error, BmpError::kBadDimensions);
  EXPECT_EQ(DecodeBmp(file, {.max_width = 40, .max_height = 30}).error, BmpError::kNone);
}

}  // namespace
