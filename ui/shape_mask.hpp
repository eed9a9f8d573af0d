// SPDX-License-Identifier: MIT
#pragma once
// The shape of a window or a button cut out of a bitmap by its key colour.
#include <vector>

#include "ui/geometry.hpp"
#include "ui/image.hpp"

namespace ui {

// A set of pixels as row runs: one rectangle per run of kept pixels in a row, rows top to bottom,
// runs left to right; runs of adjacent rows with equal extents are merged into taller rectangles.
class ShapeMask {
 public:
  ShapeMask() = default;
  explicit ShapeMask(std::vector<Rect> rects) : rects_(std::move(rects)) {}

  const std::vector<Rect>& Rects() const { return rects_; }
  bool Contains(Point p) const;
  Rect Bounds() const;
  friend bool operator==(const ShapeMask&, const ShapeMask&) = default;

 private:
  std::vector<Rect> rects_;
};

// The rectangle `bounds` (in image pixels) minus every pixel in rows [row_begin, row_end) whose RGB
// equals `key` or that is fully transparent. Rows outside the image or the range are kept whole.
ShapeMask ShapeFromColorKey(const Image& image, Color key, Rect bounds, int row_begin, int row_end);

// The whole image minus its key-coloured (or transparent) pixels.
inline ShapeMask ShapeFromColorKey(const Image& image, Color key) {
  return ShapeFromColorKey(image, key, image.Bounds(), 0, image.Height());
}

}  // namespace ui
