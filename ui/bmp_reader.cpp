// SPDX-License-Identifier: MIT
#include "ui/bmp_reader.hpp"

#include <limits>

namespace ui {
namespace {

// Turns the bytes of a BMP file held in memory into opaque 32-bit pixels, or into an error code
// with the offset of the field that caused it. DecodeBmp first settles the headers, the masks, the
// palette and the extent of the pixel rows, and only then allocates and converts. The
// little-endian readers do no bounds checks, so each size test has to come before the reads that
// rely on it. A running end-of-headers position grows past the masks and the palette and becomes
// the lowest pixel offset accepted.
constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kBiRgb = 0;
constexpr std::uint32_t kBiBitfields = 3;

// Precondition: at + 1 lies inside `b`; the caller has compared the size beforehand.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened to unsigned before its shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int.
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// Reinterprets the bits as two's complement, which is how a top-down height arrives: 0xFFFFFFFE
// reads as -2.
std::int32_t I32(std::span<const std::uint8_t> b, std::size_t at) { return static_cast<std::int32_t>(U32(b, at)); }

// The image stays empty in a failed result. For truncation the callers pass the buffer's size as
// the offset, otherwise the position of the offending field.
BmpResult Fail(BmpError error, std::size_t offset) {
  BmpResult r;
  r.error = error;
  r.error_offset = offset;
  return r;
}

// Opaque(0x12, 0x34, 0x56) gives 0xFF123456.
std::uint32_t Opaque(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return 0xFF000000u | (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) | b;
}

}  // namespace

const char* BmpErrorText(BmpError error) {
  switch (error) {
    case BmpError::kNone:
      return "no error";
    case BmpError::kTruncated:
      return "the file ends inside its headers";
    case BmpError::kNotBmp:
      return "not a BMP file";
    case BmpError::kBadHeader:
      return "unknown or malformed info header";
    case BmpError::kBadDimensions:
      return "width or height zero, negative or too large";
    case BmpError::kUnsupportedDepth:
      return "bits per pixel other than 8, 24 or 32";
    case BmpError::kUnsupportedCompression:
      return "compressed or unusual pixel format";
    case BmpError::kBadPalette:
      return "more than 256 palette colours";
    case BmpError::kBadPixelOffset:
      return "pixel data outside the file";
  }
  // Reached only by a value outside the enumeration.
  return "unknown error";
}

BmpResult DecodeBmp(std::span<const std::uint8_t> file, const BmpLimits& limits) {
  // 18 bytes cover the signature, the pixel offset and the info header's own size field, all that
  // is read before the next size check.
  if (file.size() < kFileHeaderSize + 4) return Fail(BmpError::kTruncated, file.size());
  if (file[0] != 'B' || file[1] != 'M') return Fail(BmpError::kNotBmp, 0);
  const std::uint32_t pixel_offset = U32(file, 10);

  const std::uint32_t header_size = U32(file, kFileHeaderSize);
  if (header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 && header_size != 124)
    return Fail(BmpError::kBadHeader, kFileHeaderSize);
  // From here the fixed fields can be read unchecked: the smallest accepted header has 40 bytes
  // and the last of them, the colour count, ends at 36.
  if (file.size() < kFileHeaderSize + header_size) return Fail(BmpError::kTruncated, file.size());
  const std::size_t h = kFileHeaderSize;
  const std::int32_t width = I32(file, h + 4);
  const std::int32_t raw_height = I32(file, h + 8);
  const std::uint16_t planes = U16(file, h + 12);
  const std::uint16_t bits = U16(file, h + 14);
  const std::uint32_t compression = U32(file, h + 16);
  const std::uint32_t colours_used = U32(file, h + 32);

  if (planes != 1) return Fail(BmpError::kBadHeader, h + 12);
  // INT32_MIN has no positive counterpart; it is far past any limit anyway.
  if (width <= 0 || width > limits.max_width) return Fail(BmpError::kBadDimensions, h + 4);
  if (raw_height == 0 || raw_height == std::numeric_limits<std::int32_t>::min())
    return Fail(BmpError::kBadDimensions, h + 8);
  const bool top_down = raw_height < 0;
  const std::int32_t height = top_down ? -raw_height : raw_height;
  if (height > limits.max_height) return Fail(BmpError::kBadDimensions, h + 8);
  if (bits != 8 && bits != 24 && bits != 32) return Fail(BmpError::kUnsupportedDepth, h + 14);

  std::size_t after_header = h + header_size;
  if (compression == kBiBitfields) {
    if (bits != 32) return Fail(BmpError::kUnsupportedCompression, h + 16);
    // Headers of 52 bytes and more hold the masks inside themselves at this same position; after a
    // 40-byte header they are extra data, so the end of the headers moves from 54 to 66.
    std::size_t masks = h + 40;
    if (header_size == 40) {
      masks = after_header;
      after_header += 12;
      if (file.size() < after_header) return Fail(BmpError::kTruncated, file.size());
    }
    // With these masks the bytes lie in the file as B, G, R, x, so the 32-bit branch below serves
    // both compressions.
    if (U32(file, masks) != 0x00FF0000u || U32(file, masks + 4) != 0x0000FF00u || U32(file, masks + 8) != 0x000000FFu)
      return Fail(BmpError::kUnsupportedCompression, masks);
  } else if (compression != kBiRgb) {
    return Fail(BmpError::kUnsupportedCompression, h + 16);
  }

  std::uint32_t palette_count = 0;
  const std::size_t palette_at = after_header;
  if (bits == 8) {
    if (colours_used > 256) return Fail(BmpError::kBadPalette, h + 32);
    // Zero declares the full table of 256 colours, 1024 bytes.
    palette_count = colours_used == 0 ? 256 : colours_used;
    after_header += std::size_t{palette_count} * 4;
    if (file.size() < after_header) return Fail(BmpError::kTruncated, file.size());
  }

  // Sizes in 64 bits: width and height are below 2^15 each here, so nothing overflows, but the
  // bound is kept explicit for other limits.
  const std::uint64_t row_bytes = ((static_cast<std::uint64_t>(width) * bits + 31) / 32) * 4;
  // Rows are padded to 4 bytes: 3 pixels at 24 bits give (72 + 31) / 32 * 4 = 12 bytes, 9 of them
  // used. Width is at least 1, so the division below never has a zero divisor.
  const std::uint64_t data_bytes = row_bytes * static_cast<std::uint64_t>(height);
  if (row_bytes > std::numeric_limits<std::uint32_t>::max() ||
      data_bytes / row_bytes != static_cast<std::uint64_t>(height))
    return Fail(BmpError::kBadDimensions, h + 4);
  // The order matters: the subtraction cannot wrap once the offset is known to be within the file.
  // A gap between headers and pixels is accepted.
  if (pixel_offset < after_header || pixel_offset > file.size() || data_bytes > file.size() - pixel_offset)
    return Fail(BmpError::kBadPixelOffset, 10);

  BmpResult result;
  BmpPixels& out = result.image;
  out.width = width;
  out.height = height;
  out.stride = width * 4;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));

  std::uint32_t palette[256];
  // All 256 entries are filled, so any pixel byte is a valid index and the row loop needs no
  // check.
  for (std::uint32_t i = 0; i < 256; ++i) {
    if (i < palette_count) {
      const std::size_t at = palette_at + std::size_t{i} * 4;
      palette[i] = Opaque(file[at + 2], file[at + 1], file[at]);
    } else {
      palette[i] = Opaque(0, 0, 0);
    }
  }

  for (std::int32_t y = 0; y < height; ++y) {
    // For a bottom-up image of height 3, output row 0 comes from file row 2.
    const std::int32_t source_row = top_down ? y : height - 1 - y;
    const std::uint8_t* row = file.data() + pixel_offset + static_cast<std::size_t>(source_row) * row_bytes;
    std::uint32_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    switch (bits) {
      case 8:
        for (std::int32_t x = 0; x < width; ++x) dst[x] = palette[row[x]];
        break;
      case 24:
        for (std::int32_t x = 0; x < width; ++x) dst[x] = Opaque(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
        break;
      default:
        for (std::int32_t x = 0; x < width; ++x) dst[x] = Opaque(row[4 * x + 2], row[4 * x + 1], row[4 * x]);
        break;
    }
  }
  return result;
}

}  // namespace ui
