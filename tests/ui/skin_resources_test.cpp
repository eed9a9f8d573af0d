// SPDX-License-Identifier: MIT
#include "ui/skin_resources.hpp"

#include <gtest/gtest.h>
#include <map>
#include <set>

#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "ui/image.hpp"

namespace {

// Checks the built-in skin pictures pixel by pixel: that the expected ids exist at their sizes,
// and that the key colour appears only where a shape is to be cut. Most tests decode a bitmap
// through Load and scan it with IsKey or KeyMask. The last test runs the generator tool twice and
// compares its output with itself and with the built-in bytes.
constexpr ui::Color kKey = ui::Color::Rgb(232, 5, 246);

// A bitmap that cannot be decoded is reported here and replaced by an empty image. The check is
// non-fatal because googletest's fatal ones need a function returning void.
ui::Image Load(int id) {
  std::string error;
  auto image = ui::Image::FromPng(ui::SkinBitmapPng(id), &error);
  EXPECT_TRUE(image) << id << ": " << error;
  return image ? *image : ui::Image();
}

// Alpha is ignored, so a pixel with the key's red, green and blue counts whatever its
// transparency.
bool IsKey(const ui::Image& image, int x, int y) {
  ui::Color c = image.Pixel(x, y);
  return c.r == kKey.r && c.g == kKey.g && c.b == kKey.b;
}

// Which pixels are the key: the shape the colour key cuts.
std::vector<bool> KeyMask(const ui::Image& image) {
  // One flag per pixel, row by row, so two masks can be equal only if the pixel counts agree too.
  std::vector<bool> mask;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) mask.push_back(IsKey(image, x, y));
  return mask;
}

struct Expected {
  int id, width, height;
};
// The resource ids the dialogs name, with the sizes of the places they are drawn into.
const Expected kExpected[] = {
    {140, 411, 385}, {186, 411, 307}, {156, 3, 49},  {163, 3, 1},   {170, 286, 12}, {171, 286, 12},
    {172, 286, 12},  {198, 85, 32},   {199, 85, 32}, {200, 85, 32}, {201, 85, 32},  {202, 85, 32},
    {203, 85, 32},   {204, 85, 32},   {205, 85, 32}, {210, 85, 32}, {211, 85, 32},  {212, 85, 32},
    {213, 85, 32},   {231, 85, 32},   {232, 85, 32}, {233, 85, 32}, {234, 85, 32},  {214, 26, 26},
    {215, 26, 26},   {216, 26, 26},   {235, 26, 26}, {218, 25, 25}, {219, 25, 25},  {220, 25, 25},
    {222, 25, 25},   {223, 25, 25},   {224, 25, 25}, {228, 25, 25}, {229, 25, 25},  {230, 25, 25},
};

TEST(SkinResources, every_named_bitmap_is_there_at_its_size) {
  std::set<int> listed;
  for (const ui::SkinBitmap& b : ui::SkinBitmaps()) listed.insert(b.id);
  // Equal counts plus the lookup of each id below mean the two sets are the same, so a bitmap
  // added to the skin needs an entry in the table as well.
  EXPECT_EQ(listed.size(), std::size(kExpected));
  for (const Expected& e : kExpected) {
    SCOPED_TRACE(e.id);
    EXPECT_TRUE(listed.count(e.id));
    ui::Image image = Load(e.id);
    EXPECT_EQ(image.Width(), e.width);
    EXPECT_EQ(image.Height(), e.height);
  }
  // Unknown ids, including zero, a negative one and gaps between used ranges, give empty bytes.
  for (int id : {0, 128, 197, 206, 217, 221, 236, -1}) EXPECT_TRUE(ui::SkinBitmapPng(id).empty()) << id;
  for (int size : ui::kIconSizes) {
    auto icon = ui::Image::FromPng(ui::SkinIconPng(size));
    ASSERT_TRUE(icon) << size;
    EXPECT_EQ(icon->Width(), size);
    EXPECT_EQ(icon->Height(), size);
    EXPECT_EQ(icon->Pixel(0, 0).a, 0) << "the icon's corners are transparent";
    EXPECT_EQ(icon->Pixel(size / 2, size / 2).a, 255);
  }
  EXPECT_TRUE(ui::SkinIconPng(24).empty());
}

TEST(SkinResources, backgrounds_share_the_main_area_and_key_only_their_bottom_corners) {
  ui::Image open = Load(140);
  ui::Image closed = Load(186);
  // Rows 0..282 must be identical, so switching between the open and closed window leaves this
  // area unchanged. Below that the two pictures may differ.
  for (int y = 0; y < 283; ++y)
    for (int x = 0; x < 411; ++x) {
      ASSERT_EQ(open.Pixel(x, y), closed.Pixel(x, y)) << x << "," << y;
      ASSERT_FALSE(IsKey(closed, x, y)) << x << "," << y;
    }
  // The closed window's region is cut from rows 283..308 only: its keyed pixels must lie there.
  for (const ui::Image* image : {&closed, &open}) {
    const int h = image->Height();
    int keyed = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < 411; ++x)
        if (IsKey(*image, x, y)) {
          ++keyed;
          // Allows an 8x8 square in each bottom corner. For the closed picture, 307 rows high,
          // that is rows 299..306 with columns 0..7 or 403..410.
          EXPECT_TRUE(y >= h - 8 && (x < 8 || x >= 411 - 8)) << x << "," << y;
        }
    // Without this a picture with no key at all would pass the loop above. The next checks pin
    // both outermost corners as cut and the middle of the bottom row as kept.
    EXPECT_GT(keyed, 0);
    EXPECT_TRUE(IsKey(*image, 0, h - 1));
    EXPECT_TRUE(IsKey(*image, 410, h - 1));
    EXPECT_FALSE(IsKey(*image, 205, h - 1));
  }
}

TEST(SkinResources, button_faces_are_keyed_outside_one_shape_per_button) {
  // normal, hover, pressed[, disabled]; regions and transparency come from the normal face.
  const std::vector<std::vector<int>> buttons = {
      {198, 199, 200, 201}, {202, 203, 204, 205}, {210, 211, 212, 213}, {231, 232, 233, 234}};
  for (const auto& faces : buttons) {
    ui::Image normal = Load(faces[0]);
    const auto shape = KeyMask(normal);
    for (int id : faces) {
      SCOPED_TRACE(id);
      ui::Image face = Load(id);
      EXPECT_TRUE(IsKey(face, 0, 0)) << "the top-left pixel is the transparent colour";
      // Since one shape serves all faces of a button, a face keyed differently would show
      // key-coloured pixels or lose some of its own.
      EXPECT_EQ(KeyMask(face), shape);
      // Only the rounded corners are cut: the labels' smoothing never lands on the key.
      for (int y = 0; y < face.Height(); ++y)
        for (int x = 0; x < face.Width(); ++x)
          if (IsKey(face, x, y)) {
            // The corners are 5x5 squares: on an 85x32 face, columns 0..4 or 80..84 together with
            // rows 0..4 or 27..31.
            const bool corner = (x < 5 || x >= face.Width() - 5) && (y < 5 || y >= face.Height() - 5);
            EXPECT_TRUE(corner) << x << "," << y;
          }
    }
  }
}

TEST(SkinResources, faces_drawn_opaque_carry_no_colour_key) {
  // The folder, settings, minimise and close buttons are drawn without transparency (view) or without
  // any key at all: a keyed pixel would show as the key colour in the window.
  for (int id : {214, 215, 216, 235, 218, 219, 220, 222, 223, 224, 228, 229, 230}) {
    SCOPED_TRACE(id);
    const ui::Image face = Load(id);
    for (int y = 0; y < face.Height(); ++y)
      for (int x = 0; x < face.Width(); ++x) ASSERT_FALSE(IsKey(face, x, y)) << x << "," << y;
  }
}

TEST(SkinResources, the_fills_differ_from_the_empty_bar_across_its_width) {
  ui::Image empty = Load(170);
  for (int id : {171, 172}) {
    ui::Image fill = Load(id);
    // Row 6 runs through the middle of the 12-row bar. Each column from 2 to 283 must differ,
    // otherwise progress ending there could not be seen; the two columns at either end are left
    // out.
    for (int x = 2; x < 284; ++x) EXPECT_NE(fill.Pixel(x, 6), empty.Pixel(x, 6)) << id << " column " << x;
  }
}

TEST(SkinResources, the_tool_draws_the_same_bytes_every_run) {
  // Separate folders keep the second run from overwriting the first, so the comparison really is
  // between two outputs.
  test_support::TempDir a, b;
  test_support::RunChecked({SKIN_GEN_TOOL, a.path(), a / "skin.cpp"});
  test_support::RunChecked({SKIN_GEN_TOOL, b.path(), b / "skin.cpp"});
  EXPECT_EQ(test_support::ReadFile(a / "skin.cpp"), test_support::ReadFile(b / "skin.cpp"));
  for (const ui::SkinBitmap& bitmap : ui::SkinBitmaps()) {
    // Compares the first run's PNG files, named by id, with the bytes compiled into the program; a
    // change in the tool's drawing that is not built in shows up here.
    const std::string png = test_support::ReadFile(a / (std::to_string(bitmap.id) + ".png"));
    EXPECT_EQ(png, std::string(bitmap.png.begin(), bitmap.png.end())) << bitmap.id << " differs from the built-in one";
  }
}

}  // namespace
