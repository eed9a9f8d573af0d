// SPDX-License-Identifier: MIT
// Image::FromBmpFile, apart so that the rest of the image code does not depend on the BMP reader.
#include <fstream>
#include <iterator>
#include <vector>

#include "ui/bmp_reader.hpp"
#include "ui/image.hpp"

namespace ui {
namespace {

// Skin files are a few hundred kilobytes; anything far larger is not one of them.
constexpr std::streamoff kMaxBmpFileBytes = 64 << 20;

}  // namespace

std::optional<Image> Image::FromBmpFile(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return std::nullopt;
  }
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxBmpFileBytes) {
    if (error) *error = path + ": too large for a bitmap";
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  BmpResult decoded = DecodeBmp(bytes);
  if (decoded.error != BmpError::kNone) {
    if (error) *error = path + ": " + BmpErrorText(decoded.error) + " at byte " + std::to_string(decoded.error_offset);
    return std::nullopt;
  }
  const auto& px = decoded.image;
  if (px.pixels.size() != static_cast<std::size_t>(px.width) * static_cast<std::size_t>(px.height)) {
    if (error) *error = path + ": decoder returned a short image";
    return std::nullopt;
  }
  // Every BMP pixel is opaque, so the 0xAARRGGBB words are already premultiplied ARGB32.
  Image image(decoded.image.width, decoded.image.height);
  std::copy(decoded.image.pixels.begin(), decoded.image.pixels.end(), image.Data());
  return image;
}

}  // namespace ui
