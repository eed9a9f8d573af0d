// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "ui/canvas.hpp"
#include "ui/image.hpp"
#include "ui/image_compare.hpp"

namespace {

using ui::Color;
using ui::Image;
using ui::Point;
using ui::Rect;

// Draws into small in-memory images and reads single pixels back to check colour keys, blits,
// stretches, clips, text, image files and image comparison. The drawing tests typically build an
// Image, draw on it through a Cairo canvas in an inner block, and look at the pixels after that
// block closes. Glyph shapes depend on the font, so the text tests count ink, find the rows it
// covers, or compare one drawing with another instead of naming exact pixels. The file tests write
// to a sandbox folder and load the result back, then feed the loaders cut or missing input.
constexpr Color kRed = Color::Rgb(200, 10, 10);
constexpr Color kBlue = Color::Rgb(10, 10, 200);
constexpr Color kKey = Color::Rgb(232, 5, 246);

TEST(Image, colour_key_makes_exactly_the_key_pixels_transparent_and_blits_show_through) {
  Image face(3, 1, kRed);
  face.SetPixel(1, 0, kKey);
  face.SetPixel(2, 0, Color::Rgb(232, 5, 245));  // one off the key: stays
  face.ApplyColorKey(kKey);
  EXPECT_EQ(face.Pixel(0, 0), kRed);
  EXPECT_EQ(face.Pixel(1, 0).a, 0);
  EXPECT_EQ(face.Pixel(2, 0), Color::Rgb(232, 5, 245));

  // The 3x1 face lands on columns 1..3 of row 1, so (0,1) and (1,0) are its left and upper
  // neighbours and must stay blue.
  Image target(5, 3, kBlue);
  {
    // The inner block ends the canvas before the pixels are read, so the checks do not depend on
    // when it hands over its drawing.
    ui::CairoCanvas canvas(target);
    canvas.Blit(face, face.Bounds(), Point{1, 1});
  }
  EXPECT_EQ(target.Pixel(1, 1), kRed);
  EXPECT_EQ(target.Pixel(2, 1), kBlue);  // the keyed pixel shows the background
  EXPECT_EQ(target.Pixel(0, 1), kBlue);
  EXPECT_EQ(target.Pixel(1, 0), kBlue);
}

TEST(CairoCanvas, blit_copies_only_the_source_rectangle_clipped_to_the_image) {
  Image source(4, 4, kBlue);
  for (int x = 0; x < 4; ++x) source.SetPixel(x, 2, kRed);  // row 2 red
  Image target(10, 10, Color::Rgb(0, 0, 0));
  {
    ui::CairoCanvas canvas(target);
    // Rows 2..5 of a 4-row image: only rows 2 and 3 exist, columns 1..2.
    canvas.Blit(source, Rect{1, 2, 3, 6}, Point{5, 5});
  }
  // Source (1,2) lands on (5,5), so red source row 2 shows in target row 5 and blue row 3 in
  // target row 6.
  EXPECT_EQ(target.Pixel(5, 5), kRed);
  EXPECT_EQ(target.Pixel(6, 5), kRed);
  EXPECT_EQ(target.Pixel(5, 6), kBlue);
  EXPECT_EQ(target.Pixel(7, 5), Color::Rgb(0, 0, 0));  // width 2 only
  EXPECT_EQ(target.Pixel(5, 7), Color::Rgb(0, 0, 0));  // nothing past the image's last row
  EXPECT_EQ(target.Pixel(4, 5), Color::Rgb(0, 0, 0));
}

TEST(CairoCanvas, stretch_of_a_one_pixel_strip_fills_the_destination_in_one_colour) {
  Image strip(1, 3);
  strip.SetPixel(0, 0, kRed);
  strip.SetPixel(0, 1, kBlue);
  strip.SetPixel(0, 2, kRed);
  Image target(20, 6, Color::Rgb(0, 0, 0));
  {
    ui::CairoCanvas canvas(target);
    // Right and bottom edges are exclusive, so the source is the single blue pixel at (0,1). Its
    // red neighbours above and below would tint the result if scaling sampled outside the source
    // rectangle.
    canvas.Stretch(strip, Rect{0, 1, 1, 2}, Rect{2, 1, 18, 5});
  }
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) {
      // Testing the whole target, edges included, also catches a border that is blended instead of
      // filled solidly.
      const bool inside = x >= 2 && x < 18 && y >= 1 && y < 5;
      EXPECT_EQ(target.Pixel(x, y), inside ? kBlue : Color::Rgb(0, 0, 0)) << x << "," << y;
    }
}

TEST(CairoCanvas, clips_nest_and_pop_back) {
  Image target(10, 1, Color::Rgb(0, 0, 0));
  {
    ui::CairoCanvas canvas(target);
    canvas.PushClip(Rect{2, 0, 8, 1});
    canvas.PushClip(Rect{0, 0, 4, 1});  // intersected: 2..4
    // The fill spans the full width, so the clips alone decide that just columns 2 and 3 turn red.
    canvas.FillRect(Rect{0, 0, 10, 1}, kRed);
    canvas.PopClip();
    // Columns 8 and 9 staying black shows that the pop restored the outer clip and did not remove
    // clipping altogether.
    canvas.FillRect(Rect{6, 0, 10, 1}, kBlue);  // 6..8 inside the outer clip
    canvas.PopClip();
    canvas.PopClip();  // one too many: ignored
  }
  const Color expected[] = {Color::Rgb(0, 0, 0), Color::Rgb(0, 0, 0), kRed,  kRed,
                            Color::Rgb(0, 0, 0), Color::Rgb(0, 0, 0), kBlue, kBlue,
                            Color::Rgb(0, 0, 0), Color::Rgb(0, 0, 0)};
  for (int x = 0; x < 10; ++x) EXPECT_EQ(target.Pixel(x, 0), expected[x]) << x;
}

// Returns how many pixels within `inside` differ from the background and stores the count of the
// others in `*outside`. That pointer must not be null; its old value is discarded.
int ChangedPixels(const Image& image, Color background, Rect inside, int* outside) {
  int in = 0;
  *outside = 0;
  // The conditional picks one of the two counters as an lvalue, so the increment changes the
  // chosen counter itself.
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (image.Pixel(x, y) != background) (inside.Contains({x, y}) ? in : *outside)++;
  return in;
}

TEST(CairoCanvas, text_draws_cjk_inside_its_rectangle_and_nothing_in_no_text_mode) {
  const ui::FontStyle font{"Noto Sans CJK SC", 18, false};
  const Rect box{10, 10, 60, 30};
  const Color white = Color::Rgb(255, 255, 255);
  // The pass with text switched off runs the same call, so any ink found there would come from
  // something other than permitted text.
  for (bool draw : {true, false}) {
    Image target(100, 40, Color::Rgb(0, 0, 0));
    {
      ui::CairoCanvas canvas(target);
      canvas.SetDrawText(draw);
      // Longer than the box: it must be cut at the box's edge.
      canvas.Text(box, "开始下载开始下载开始下载", font, white, {});
    }
    int outside = 0;
    const int inside = ChangedPixels(target, Color::Rgb(0, 0, 0), box, &outside);
    EXPECT_EQ(outside, 0);
    if (draw) {
      // A low bound is enough to prove that glyphs appeared, without tying the test to one
      // rendering of the font.
      EXPECT_GT(inside, 20);
    } else {
      EXPECT_EQ(inside, 0);
    }
  }
}

// Rows [first, last] that hold any pixel other than `background`; {-1, -1} when none do.
std::pair<int, int> InkRows(const Image& image, Color background) {
  std::pair<int, int> rows{-1, -1};
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (image.Pixel(x, y) != background) {
        // Rows are scanned downwards, so the first is set once while the last is overwritten. Ink
        // in rows 3 and 5 gives {3, 5} even if row 4 is blank.
        if (rows.first < 0) rows.first = y;
        rows.second = y;
        break;
      }
  return rows;
}

TEST(CairoCanvas, text_wider_than_a_tall_narrow_box_stays_one_line_in_every_alignment) {
  // A version line and a save path as the main dialog shows them: spaces and CJK give Pango places
  // to break, so a layout that wraps at the box's width would go down several lines.
  const ui::FontStyle font{"Noto Sans CJK SC", 12, false};
  const Color black = Color::Rgb(0, 0, 0);
  const Color white = Color::Rgb(255, 255, 255);
  const Rect box{10, 0, 70, 120};  // 60 wide, high enough to show any wrapped lines
  const std::string text = "版本：2015.01.06.10 当前进度: 保存位置 /home/user/下载/一个很长的目录";
  const ui::TextOptions cases[] = {
      {ui::Align::kLeft, false}, {ui::Align::kCenter, false}, {ui::Align::kRight, false}, {ui::Align::kLeft, true}};
  for (const auto& options : cases) {
    SCOPED_TRACE("align " + std::to_string(static_cast<int>(options.align)) +
                 (options.end_ellipsis ? " ellipsis" : ""));
    // The same text in a box wide enough for all of it: the height of one line.
    Image wide(1200, 120, black);
    {
      ui::CairoCanvas canvas(wide);
      canvas.Text(Rect{0, 0, 1200, 120}, text, font, white, {});
    }
    const auto one_line = InkRows(wide, black);
    // Without ink the reference would be {-1, -1}, and the lower bound checked further down would
    // then hold for any result.
    ASSERT_GE(one_line.first, 0);

    // Image and box have the same height as the wide reference, so a vertically centred line falls
    // on the same rows and the row numbers compare directly.
    Image narrow(80, 120, black);
    {
      ui::CairoCanvas canvas(narrow);
      canvas.Text(box, text, font, white, options);
    }
    int outside = 0;
    EXPECT_GT(ChangedPixels(narrow, black, box, &outside), 20);
    EXPECT_EQ(outside, 0);
    // Wrapped lines would spread over more rows than the reference and break at least one of the
    // two bounds below.
    const auto rows = InkRows(narrow, black);
    ASSERT_GE(rows.first, 0);
    // Within the one line's rows (a clipped part may hold fewer tall glyphs), still centred.
    EXPECT_GE(rows.first, one_line.first);
    EXPECT_LE(rows.second, one_line.second);
  }
}

// `text` drawn into `box` of a black image as wide as `width`.
Image DrawText(int width, Rect box, const std::string& text, bool elide) {
  Image image(width, 30, Color::Rgb(0, 0, 0));
  ui::CairoCanvas canvas(image);
  canvas.Text(box, text, ui::FontStyle{"Noto Sans CJK SC", 18, false}, Color::Rgb(255, 255, 255),
              {ui::Align::kLeft, elide});
  return image;
}

TEST(CairoCanvas, an_elided_text_is_a_start_of_it_cut_between_characters_and_three_full_stops) {
  const Rect box{0, 0, 112, 30};
  // A save path and a CJK one, both wider than the box.
  const std::string texts[] = {"/tmp/demo-clone/a-long-folder/VORNA150108",
                               "/home/用户/下载/一个很长的目录/VORNA150108"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const Image elided = DrawText(200, box, text, true);
    // The picture of one start of the text, cut where a character begins, with "...".
    std::size_t matched = 0;
    // Each candidate start is drawn with the dots added and elision off, then compared at
    // tolerance 0. `matched` keeps the byte offset of the last cut that gives the same picture, or
    // 0 if none does.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      // UTF-8 continuation bytes have the form 10xxxxxx. In 用 (E7 94 A8) the cuts before 94 and A8
      // are skipped, since substr would split the character there.
      if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
      if (ui::CompareImages(elided, DrawText(200, box, text.substr(0, cut) + "...", false), 0).Matches()) matched = cut;
    }
    EXPECT_GT(matched, 4u);
    // Nothing outside the box, and the box used up to about one character.
    int outside = 0;
    // Called for `outside`; the inside count is not needed.
    ChangedPixels(elided, Color::Rgb(0, 0, 0), box, &outside);
    EXPECT_EQ(outside, 0);
    int right = 0;
    for (int y = 0; y < elided.Height(); ++y)
      for (int x = 0; x < elided.Width(); ++x)
        if (elided.Pixel(x, y) != Color::Rgb(0, 0, 0)) right = std::max(right, x + 1);
    // `right` is one past the last inked column, so with box.right at 112 the ink must reach at
    // least column 91.
    EXPECT_GE(right, box.right - 20);
  }
  // A text that fits is drawn as it stands.
  EXPECT_TRUE(ui::CompareImages(DrawText(200, box, "VORNA150108", true), DrawText(200, box, "VORNA150108", false), 0)
                  .Matches());
}

TEST(RecordingCanvas, logs_every_call_in_order_and_passes_it_on) {
  Image target(20, 20, Color::Rgb(0, 0, 0));
  ui::CairoCanvas inner(target);
  // `inner` is declared first and is therefore destroyed after the recorder that points to it.
  ui::RecordingCanvas rec(&inner);
  Image bar(4, 2, kRed);
  bar.SetLabel("170");
  const ui::FontStyle font{"Sans", 18, true};
  rec.FillRect(Rect{0, 0, 2, 2}, kBlue);
  {
    // The scope object pushes the clip here and pops it when the block ends, which accounts for
    // kPushClip and kPopClip in the expected log.
    ui::ClipScope clip(rec, Rect{0, 0, 10, 10});
    rec.Blit(bar, Rect{0, 0, 4, 2}, Point{3, 4});
    rec.Text(Rect{1, 2, 3, 4}, "12.5%", font, kRed, {ui::Align::kCenter, false});
  }
  rec.Stretch(bar, bar.Bounds(), Rect{0, 10, 20, 12});
  // Uses the same rectangle as the earlier text, so the lookup by rectangle below has two
  // candidates.
  rec.Text(Rect{1, 2, 3, 4}, "13.0%", font, kRed, {});

  using K = ui::CanvasCall::Kind;
  std::vector<K> kinds;
  for (const auto& c : rec.Calls()) kinds.push_back(c.kind);
  EXPECT_EQ(kinds, (std::vector<K>{K::kFill, K::kPushClip, K::kBlit, K::kText, K::kPopClip, K::kStretch, K::kText}));
  EXPECT_EQ(rec.Texts(), (std::vector<std::string>{"12.5%", "13.0%"}));
  ASSERT_NE(rec.TextAt(Rect{1, 2, 3, 4}), nullptr);
  EXPECT_EQ(rec.TextAt(Rect{1, 2, 3, 4})->text, "13.0%");  // the last one drawn there
  EXPECT_EQ(rec.TextAt(Rect{0, 0, 1, 1}), nullptr);
  // The one bitmap was drawn twice, by Blit and by Stretch, and the list keeps the duplicate.
  EXPECT_EQ(rec.ImageLabels(), (std::vector<std::string>{"170", "170"}));
  // Index 2 is the blit. Its logged rectangle is the destination: point (3,4) plus the 4x2 source
  // size gives {3, 4, 7, 6}.
  EXPECT_EQ(rec.Calls()[2].rect, (Rect{3, 4, 7, 6}));
  EXPECT_EQ(rec.Calls()[3].font, font);
  EXPECT_EQ(target.Pixel(0, 0), kBlue);  // forwarded to the Cairo canvas
  EXPECT_EQ(target.Pixel(3, 4), kRed);
}

class ImageFiles : public test_support::SandboxedTest {};

TEST_F(ImageFiles, png_round_trip_keeps_pixels_and_alpha) {
  Image image(3, 2, kRed);
  image.SetPixel(1, 1, Color{10, 20, 30, 0});
  image.SetPixel(2, 1, Color{100, 150, 200, 128});
  ASSERT_TRUE(image.SavePng(sandbox_ / "a.png"));
  std::string error;
  auto back = Image::FromPngFile(sandbox_ / "a.png", &error);
  ASSERT_TRUE(back) << error;
  // Tolerance 1 accepts a rounding step per channel; the fully transparent pixel's alpha is then
  // checked exactly.
  EXPECT_TRUE(ui::CompareImages(*back, image, 1).Matches()) << ui::DescribeDiff(ui::CompareImages(*back, image, 1));
  EXPECT_EQ(back->Pixel(1, 1).a, 0);
}

TEST_F(ImageFiles, broken_png_and_short_pixel_data_are_errors) {
  Image image(8, 8, kBlue);
  ASSERT_TRUE(image.SavePng(sandbox_ / "b.png"));
  std::ifstream in(sandbox_ / "b.png", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 40u);
  std::string error;
  // The complete bytes must load first, so that the failure below can be put down to the cut.
  ASSERT_TRUE(Image::FromPng(bytes, &error)) << error;

  // The PNG signature (8 bytes) and header chunk (25) fit in 40 bytes, but the remaining 7 cannot
  // hold another whole chunk, so the pixel data is lost.
  const std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + 40);
  error.clear();
  EXPECT_FALSE(Image::FromPng(truncated, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Image::FromPng({}, &error));
  EXPECT_FALSE(Image::FromPngFile(sandbox_ / "missing.png", &error));

  // 15 bytes are one short of a 2x2 image. A 1x1 image needs 4, so the same buffer also shows that
  // surplus bytes are accepted.
  const std::vector<std::uint8_t> rgba(2 * 2 * 4 - 1, 0xFF);
  EXPECT_FALSE(Image::FromRgba(2, 2, rgba));
  EXPECT_TRUE(Image::FromRgba(1, 1, rgba));
}

// A 24-bit bottom-up BMP: the first stored row is the bottom one.
std::vector<std::uint8_t> TwoRowBmp(Color top, Color bottom) {
  std::vector<std::uint8_t> b;
  // BMP fields are little-endian, so the low byte goes first; `u32` likewise writes its low half
  // first.
  auto u16 = [&](std::uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  b.push_back('B');
  b.push_back('M');
  // File size: 14 bytes of file header, 40 of info header and two 4-byte rows, 62 in all. The
  // pixel offset written below is the 54 bytes before the rows.
  u32(14 + 40 + 8);
  u32(0);
  u32(14 + 40);
  u32(40);
  u32(1);   // width
  u32(2);   // height, bottom-up
  u16(1);   // planes
  u16(24);  // bits
  // The info header has 16 bytes so far; six zero fields of 4 bytes bring it to the declared 40.
  // The first zero marks the pixels as uncompressed.
  for (int i = 0; i < 6; ++i) u32(0);
  for (Color c : {bottom, top}) {
    // 24-bit BMP pixels are stored blue, green, red.
    b.push_back(c.b);
    b.push_back(c.g);
    b.push_back(c.r);
    b.push_back(0);  // row padding to 4 bytes
  }
  return b;
}

TEST_F(ImageFiles, bmp_file_is_read_through_the_checked_reader) {
  const auto bytes = TwoRowBmp(kRed, kBlue);
  {
    // The block closes the stream, so the file is fully written before it is loaded.
    std::ofstream out(sandbox_ / "bg.bmp", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string error;
  auto image = Image::FromBmpFile(sandbox_ / "bg.bmp", &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->Width(), 1);
  // Red was stored second, so finding it in row 0 proves the rows were flipped to top-down order.
  EXPECT_EQ(image->Pixel(0, 0), kRed);
  EXPECT_EQ(image->Pixel(0, 1), kBlue);

  {
    std::ofstream out(sandbox_ / "short.bmp", std::ios::binary);
    // 20 bytes hold the whole file header but just 6 bytes of the info header.
    out.write(reinterpret_cast<const char*>(bytes.data()), 20);
  }
  EXPECT_FALSE(Image::FromBmpFile(sandbox_ / "short.bmp", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(Image::FromBmpFile(sandbox_ / "missing.bmp", &error));
}

TEST(CompareImages, counts_pixels_off_by_more_than_the_tolerance) {
  struct Case {
    int delta;
    int tolerance;
    int differing;
  };
  // The pairs sit on both sides of the limit: a delta of 3 at tolerance 3 passes, 4 at tolerance 3
  // counts as different.
  const Case cases[] = {{0, 0, 0}, {3, 3, 0}, {4, 3, 1}, {4, 0, 1}, {255, 254, 1}};
  for (const auto& c : cases) {
    Image expected(4, 4, Color::Rgb(0, 0, 0));
    Image actual = expected;
    actual.SetPixel(2, 3, Color::Rgb(0, static_cast<std::uint8_t>(c.delta), 0));
    const ui::ImageDiff diff = ui::CompareImages(actual, expected, c.tolerance);
    EXPECT_EQ(diff.differing_pixels, c.differing) << c.delta << " " << c.tolerance;
    // The largest delta is reported even when the tolerance absorbs it, as with 3 at tolerance 3.
    EXPECT_EQ(diff.max_channel_delta, c.delta);
    if (c.differing) {
      EXPECT_EQ(diff.first_difference, (Point{2, 3}));
    }
  }
  // Tolerance 255 covers the largest possible channel delta, so the different heights alone must
  // prevent a match.
  EXPECT_FALSE(ui::CompareImages(Image(4, 4), Image(4, 5), 255).Matches());
}

}  // namespace
