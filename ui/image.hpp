// SPDX-License-Identifier: MIT
#pragma once
// A 32-bit image in memory: the skin bitmaps, the icon and the offscreen window's frame.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ui/geometry.hpp"

namespace ui {

// Pixels are stored as Cairo's ARGB32 (native-endian 32-bit words, alpha premultiplied), so a
// CairoCanvas draws them and onto them without a copy. Pixel() and SetPixel() speak straight RGBA.
class Image {
 public:
  Image() = default;
  // A `width` x `height` image filled with `fill` (transparent by default). Sizes below 0 count as 0.
  Image(int width, int height, Color fill = Color{0, 0, 0, 0});

  // Decodes PNG bytes. Nothing on a malformed or truncated file, with the reason in *error.
  [[nodiscard]] static std::optional<Image> FromPng(std::span<const std::uint8_t> png, std::string* error = nullptr);
  [[nodiscard]] static std::optional<Image> FromPngFile(const std::string& path, std::string* error = nullptr);
  // Reads a Windows bitmap file through the bounds-checked BMP reader.
  [[nodiscard]] static std::optional<Image> FromBmpFile(const std::string& path, std::string* error = nullptr);
  // Straight RGBA rows, top row first, 4 bytes a pixel; nothing when `rgba` is shorter than w*h*4.
  [[nodiscard]] static std::optional<Image> FromRgba(int width, int height, std::span<const std::uint8_t> rgba);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsEmpty() const { return width_ <= 0 || height_ <= 0; }
  Rect Bounds() const { return {0, 0, width_, height_}; }

  // Outside the image: transparent black.
  Color Pixel(int x, int y) const;
  // Outside the image: nothing happens.
  void SetPixel(int x, int y, Color c);

  // Every opaque pixel equal to `key` (RGB compared) becomes fully transparent: the colour-key
  // transparency of the skin bitmaps, done once at load time so blits are plain alpha blending.
  void ApplyColorKey(Color key);

  // A name shown in canvas recordings (the resource id or file name), so tests can tell images apart.
  const std::string& Label() const { return label_; }
  void SetLabel(std::string label) { label_ = std::move(label); }

  // Writes a PNG file. False (with the reason) when it cannot be written.
  [[nodiscard]] bool SavePng(const std::string& path, std::string* error = nullptr) const;

  // Raw ARGB32 words for Cairo; Stride() bytes a row.
  std::uint32_t* Data() { return pixels_.data(); }
  const std::uint32_t* Data() const { return pixels_.data(); }
  int Stride() const { return width_ * 4; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint32_t> pixels_;
  std::string label_;
};

}  // namespace ui
