// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/shape_mask.hpp"

namespace {

using ui::Color;
using ui::Image;
using ui::Rect;

// Checks how an image and a key colour become a window shape made of rectangles. Small images are
// written as rows of letters, turned into a mask by ShapeFromColorKey and drawn back as rows of
// '#', so a failure can be read as a picture. The rectangle count is checked apart from the
// picture, because the same area can be covered by more rectangles than needed.
constexpr Color kKey = Color::Rgb(232, 5, 246);

// Rows of 'k' (key), 't' (transparent) and '.' (kept).
Image FromRows(const std::vector<std::string>& rows) {
  // The width comes from the first row, so there must be at least one row and all must be equally
  // long. Pixels start out opaque in a colour other than the key, which is what '.' means.
  Image image(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), Color::Rgb(1, 2, 3));
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) {
      if (rows[y][x] == 'k') image.SetPixel(x, y, kKey);
      if (rows[y][x] == 't') image.SetPixel(x, y, Color{0, 0, 0, 0});
    }
  return image;
}

// The mask drawn back as rows of '#' (inside) and '.'.
std::vector<std::string> Draw(const ui::ShapeMask& mask, int w, int h) {
  std::vector<std::string> rows(h, std::string(w, '.'));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (mask.Contains({x, y})) rows[y][x] = '#';
  return rows;
}

TEST(ShapeFromColorKey, cuts_key_and_transparent_pixels_in_the_chosen_rows_only) {
  struct Case {
    const char* name;
    std::vector<std::string> image;
    int row_begin;
    int row_end;
    std::vector<std::string> shape;
    // Runs in one row count separately, and equal runs in adjoining rows count once. In the
    // rounded case the two full rows make one rectangle, ".##." makes another and the empty row
    // none, giving 2.
    std::size_t rects;
  };
  const Case cases[] = {
      {"no key", {"....", "...."}, 0, 2, {"####", "####"}, 1},
      {"rounded bottom corners", {"....", "....", "k..k", "kkkk"}, 0, 4, {"####", "####", ".##.", "...."}, 2},
      {"key outside the rows stays", {"k..k", "k..k"}, 1, 2, {"####", ".##."}, 2},
      {"a hole splits a row into runs", {".k.k.", "....."}, 0, 2, {"#.#.#", "#####"}, 4},
      {"transparent counts as cut", {"t...", "...t"}, 0, 2, {".###", "###."}, 2},
      {"equal runs merge into one rectangle", {"k..k", "k..k", "k..k"}, 0, 3, {".##.", ".##.", ".##."}, 1},
      {"rows past the image are kept whole", {"kkkk"}, 0, 5, {"...."}, 0},
  };
  for (const auto& c : cases) {
    const Image image = FromRows(c.image);
    const ui::ShapeMask mask = ui::ShapeFromColorKey(image, kKey, image.Bounds(), c.row_begin, c.row_end);
    EXPECT_EQ(Draw(mask, image.Width(), image.Height()), c.shape) << c.name;
    EXPECT_EQ(mask.Rects().size(), c.rects) << c.name;
  }
}

TEST(ShapeFromColorKey, a_window_taller_than_its_bitmap_keeps_the_extra_rows) {
  // The closed background is keyed in rows 283..308 of a 307-row window: the rows beyond either
  // end must neither crash nor be cut.
  const Image image = FromRows({"k..k", "k..k"});
  // The window is 4 rows high over a 2-row image, and rows 1..9 are searched. Row 0 is before the
  // range and keeps its key pixels, row 1 is cut, and rows 2 and 3 have no image pixels and stay
  // whole.
  const ui::ShapeMask mask = ui::ShapeFromColorKey(image, kKey, Rect{0, 0, 4, 4}, 1, 10);
  EXPECT_EQ(Draw(mask, 4, 4), (std::vector<std::string>{"####", ".##.", "####", "####"}));
  EXPECT_EQ(mask.Bounds(), (Rect{0, 0, 4, 4}));
}

TEST(ShapeFromColorKey, keyed_image_after_color_key_gives_the_same_shape) {
  Image image = FromRows({"k..", ".k.", "..k"});
  const ui::ShapeMask before = ui::ShapeFromColorKey(image, kKey);
  // After this the former key pixels must still be cut, so the shape can be taken before or after
  // keying.
  image.ApplyColorKey(kKey);
  EXPECT_EQ(ui::ShapeFromColorKey(image, kKey), before);
  // An image without pixels gives an empty shape, not one covering everything.
  EXPECT_EQ(ui::ShapeFromColorKey(Image(), kKey).Rects().size(), 0u);
}

}  // namespace
