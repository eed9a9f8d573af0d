// SPDX-License-Identifier: MIT
#pragma once
// Windows BMP files into 32-bit pixels, for the skin files a user may put beside the program. The
// input is outside data: every offset, size and count is checked against the buffer before use.
//
//   offset 0   BITMAPFILEHEADER (14)   "BM", file size (not trusted), 2 x reserved, pixel offset
//   offset 14  info header             BITMAPINFOHEADER (40), V2 (52), V3 (56), V4 (108) or V5 (124):
//                                      width, height (< 0: rows top-down), planes = 1, bits per
//                                      pixel, compression, ...; colours used
//              [3 masks (12)]          only after a 40-byte header with BI_BITFIELDS
//              [palette]               8 bits per pixel: 4 bytes (B, G, R, 0) per colour
//   pixel off  rows                    bottom-up unless the height is negative; each row padded to
//                                      a multiple of 4 bytes; B, G, R[, x] per pixel
//
// Read: 24 and 32 bits per pixel BI_RGB, 32 bits BI_BITFIELDS with the standard masks (R 0xFF0000,
// G 0xFF00, B 0xFF), 8 bits per pixel with a palette. Everything else is refused with an error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ui {

struct BmpLimits {
  int max_width = 16384;
  int max_height = 16384;
};

// Pixels as 0xAARRGGBB words, rows top-down, `stride` bytes per row (width * 4). A BMP carries no
// usable alpha (the fourth byte of a 32-bit BI_RGB pixel is undefined): every pixel is opaque, so
// the words are Cairo's ARGB32 as they stand.
struct BmpPixels {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<std::uint32_t> pixels;
};

enum class BmpError {
  kNone = 0,
  kTruncated,               // the buffer ends inside a header, the masks or the palette
  kNotBmp,                  // no "BM" signature
  kBadHeader,               // unknown info-header size, planes not 1
  kBadDimensions,           // width or height 0, negative width, or past the limits
  kUnsupportedDepth,        // bits per pixel other than 8, 24, 32
  kUnsupportedCompression,  // RLE, JPEG, PNG, other masks, or BI_BITFIELDS not at 32 bits
  kBadPalette,              // more than 256 colours declared
  kBadPixelOffset,          // the pixel rows start inside the headers or run past the end
};
const char* BmpErrorText(BmpError error);

struct BmpResult {
  BmpError error = BmpError::kNone;
  std::size_t error_offset = 0;  // where in the buffer the offending field is
  BmpPixels image;               // valid when error is kNone
};

// Decodes a whole BMP file held in `file`. Palette indexes past the palette read as black, as the
// system's own reader shows them. Allocates only after every check passed, at most four bytes per
// byte of pixel data present in the buffer.
[[nodiscard]] BmpResult DecodeBmp(std::span<const std::uint8_t> file, const BmpLimits& limits = {});

}  // namespace ui
