// SPDX-License-Identifier: MIT
#include "ui/shape_mask.hpp"

#include <algorithm>

namespace ui {

// Holds a window's shape as a list of rectangles and builds that list by cutting the key colour
// out of an image. The builder splits each row into uncut runs and grows a rectangle downwards
// while the same run repeats; point tests and bounds then just scan the list.
bool ShapeMask::Contains(Point p) const {
  return std::any_of(rects_.begin(), rects_.end(), [&](const Rect& r) { return r.Contains(p); });
}

Rect ShapeMask::Bounds() const {
  Rect bounds;
  for (const auto& r : rects_) bounds = bounds.Union(r);
  return bounds;
}

ShapeMask ShapeFromColorKey(const Image& image, Color key, Rect bounds, int row_begin, int row_end) {
  std::vector<Rect> rects;
  if (bounds.IsEmpty()) return ShapeMask{};
  // Runs of the row above still open for merging with equal runs of the next row.
  std::vector<std::size_t> open;
  std::vector<std::size_t> next_open;
  for (int y = bounds.top; y < bounds.bottom; ++y) {
    next_open.clear();
    // Rows outside the given range or the image are not cut and keep their full width.
    const bool keyed_row = y >= row_begin && y < row_end && y >= 0 && y < image.Height();
    auto add_run = [&](int x0, int x1) {
      for (std::size_t i : open) {
        Rect& r = rects[i];
        // Equal runs on touching rows share one rectangle: 2..8 on rows 0 and 1 gives {2, 0, 8,
        // 2}.
        if (r.left == x0 && r.right == x1 && r.bottom == y) {
          r.bottom = y + 1;
          next_open.push_back(i);
          return;
        }
      }
      rects.push_back({x0, y, x1, y + 1});
      next_open.push_back(rects.size() - 1);
    };
    if (!keyed_row) {
      add_run(bounds.left, bounds.right);
    } else {
      int run_start = -1;
      for (int x = bounds.left; x < bounds.right; ++x) {
        const Color c = image.Pixel(x, y);
        // Pixel() returns transparent outside the image, so without this check those columns would
        // be cut.
        const bool inside_image = x >= 0 && x < image.Width();
        const bool cut = inside_image && (c.a == 0 || (c.r == key.r && c.g == key.g && c.b == key.b));
        if (!cut && run_start < 0) run_start = x;
        if (cut && run_start >= 0) {
          add_run(run_start, x);
          run_start = -1;
        }
      }
      // A run reaching the right edge has no cut pixel to close it.
      if (run_start >= 0) add_run(run_start, bounds.right);
    }
    open.swap(next_open);
  }
  return ShapeMask{std::move(rects)};
}

}  // namespace ui
