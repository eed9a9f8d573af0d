// SPDX-License-Identifier: MIT
// The skinned controls in a window of their own, driven through the offscreen backend and watched
// through a recording canvas.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/window/main_dialog_rules.hpp"
#include "app/window/picture_button.hpp"
#include "app/window/skin_list_ctrl.hpp"
#include "app/window/skin_verticle_scrollbar.hpp"
#include "ui/canvas.hpp"
#include "ui/offscreen_backend.hpp"
#include "ui/window.hpp"

namespace app::window {
namespace {

// The picture buttons' ids of one face set: normal, pressed, hover, clicked, disabled.
constexpr std::uint32_t kNormal = 198, kPressed = 200, kHover = 199, kDisabled = 201;

// A window with two picture buttons side by side. Tests drive it through the backend, then read
// the drawn face with Face() and the reported clicks from commands. The second button is there to
// take the focus away from the first.
class ButtonRig {
 public:
  ButtonRig() : window(200, 100) {
    EXPECT_TRUE(backend.CreateNativeWindow(window));
    button = window.Emplace<CPictureButton>(kIdStart, ui::Rect{10, 10, 95, 42}, "开始", bitmaps);
    // The order is normal, pressed, hover, clicked, disabled. The clicked id is 0, so that state
    // draws the normal bitmap.
    button->SetBitmaps(kNormal, kPressed, kHover, 0, kDisabled, true);
    other = window.Emplace<CPictureButton>(kIdPause, ui::Rect{110, 10, 195, 42}, "暂停", bitmaps);
    other->SetBitmaps(202, 204, 203, 0, 205, true);
    window.SetCommandHandler([this](int id) { commands.push_back(id); });
    window.Show();
  }
  // Runs before any member is destroyed, so the window and the backend are both still whole when
  // they are separated.
  ~ButtonRig() { backend.DestroyNativeWindow(window); }
  // The face label the button draws now.
  std::string Face() {
    // Each call repaints the whole window into a fresh recording, so the answer reflects the state
    // at that moment. The button's blit is found by its left edge, 10 against 110 for the other
    // one; "none" means that no bitmap was drawn there.
    ui::RecordingCanvas canvas;
    window.Paint(canvas, window.Bounds());
    for (const ui::CanvasCall& call : canvas.Calls())
      if (call.kind == ui::CanvasCall::Kind::kBlit && call.rect.left == button->GetRect().left) return call.image_label;
    return "none";
  }

  ui::OffscreenBackend backend;
  // Declared before the window so that it outlives the buttons, which were handed this cache when
  // they were made.
  SkinBitmapCache bitmaps;
  ui::Window window;
  CPictureButton* button = nullptr;
  CPictureButton* other = nullptr;
  std::vector<int> commands;
};

// Builds the label under which the recording canvas reports a bitmap resource: 198 gives
// "bitmap:198".
std::string Label(std::uint32_t id) { return "bitmap:" + std::to_string(id); }

TEST(PictureButton, face_follows_mouse_focus_and_enabled_state) {
  // The first point lies in the first button, the second in neither, the third in the other
  // button.
  const ui::Point on{50, 25}, off{100, 80}, on_other{150, 25};
  struct Case {
    const char* name;
    std::function<void(ButtonRig&)> act;
    std::uint32_t face;
    int clicks;
  };
  const Case cases[] = {
      {"untouched", [](ButtonRig&) {}, kNormal, 0},
      {"mouse over", [&](ButtonRig& r) { r.backend.MouseMove(r.window, on); }, kHover, 0},
      {"pressed", [&](ButtonRig& r) { r.backend.MouseDown(r.window, on); }, kPressed, 0},
      {"pressed and dragged off",
       [&](ButtonRig& r) {
         // The button stays down after the mouse has left it, so it keeps the pressed face and
         // reports no click yet.
         r.backend.MouseDown(r.window, on);
         r.backend.MouseMove(r.window, off);
       },
       kPressed, 0},
      {"released over it", [&](ButtonRig& r) { r.backend.Click(r.window, on); }, kHover, 1},
      // Clicked and left while it keeps the focus: the clicked face (the normal one here).
      {"clicked, mouse gone",
       [&](ButtonRig& r) {
         r.backend.Click(r.window, on);
         r.backend.MouseMove(r.window, off);
       },
       kNormal, 1},
      {"released off it",
       [&](ButtonRig& r) {
         // A click counts only when the release also falls on the button, so this press ends with
         // no command.
         r.backend.MouseDown(r.window, on);
         r.backend.MouseUp(r.window, off);
       },
       kNormal, 0},
      {"focus moved away",
       [&](ButtonRig& r) {
         // The normal face is expected both with and without the focus, because the clicked id is
         // 0. This row therefore can't tell the clicked face from the normal one; the next test
         // reads LastFace for that.
         r.backend.Click(r.window, on);
         r.backend.Click(r.window, on_other);
       },
       kNormal, 1},
      {"disabled", [](ButtonRig& r) { r.button->SetEnabled(false); }, kDisabled, 0},
      {"disabled under the mouse",
       [&](ButtonRig& r) {
         // The mouse is already over the button when it is disabled, which shows that disabled
         // wins over hover.
         r.backend.MouseMove(r.window, on);
         r.button->SetEnabled(false);
       },
       kDisabled, 0},
  };
  for (const Case& c : cases) {
    ButtonRig rig;
    c.act(rig);
    EXPECT_EQ(rig.Face(), Label(c.face)) << c.name;
    // Only the first button's id is counted, since one row clicks the other button too.
    EXPECT_EQ(std::count(rig.commands.begin(), rig.commands.end(), kIdStart), c.clicks) << c.name;
  }
}

TEST(PictureButton, flags_after_clicked_and_left) {
  ButtonRig rig;
  rig.backend.Click(rig.window, ui::Point{50, 25});
  rig.backend.MouseMove(rig.window, ui::Point{100, 80});
  // The returned label is dropped; the call is made for its paint, before LastFace is read.
  rig.Face();
  EXPECT_TRUE(rig.button->Flags().clicked);
  EXPECT_FALSE(rig.button->Flags().hover);
  EXPECT_EQ(rig.button->LastFace(), ButtonFace::kClicked);
}

TEST(PictureButton, zero_ids_stand_for_the_normal_face) {
  ButtonRig rig;
  // Only normal and pressed have ids of their own here. Hover, clicked and disabled are 0 and fall
  // back to 228, in FaceId as well as in what is painted.
  rig.button->SetBitmaps(228, 230, 0, 0, 0, false);
  EXPECT_EQ(rig.button->FaceId(ButtonFace::kHover), 228u);
  EXPECT_EQ(rig.button->FaceId(ButtonFace::kClicked), 228u);
  EXPECT_EQ(rig.button->FaceId(ButtonFace::kDisabled), 228u);
  EXPECT_EQ(rig.button->FaceId(ButtonFace::kPressed), 230u);
  rig.backend.MouseMove(rig.window, ui::Point{50, 25});
  EXPECT_EQ(rig.Face(), Label(228));
  rig.button->SetEnabled(false);
  EXPECT_EQ(rig.Face(), Label(228));
}

TEST(PictureButton, resize_takes_the_bitmap_size_and_keeps_the_corner) {
  SkinBitmapCache bitmaps;
  ui::Window window(200, 100);
  auto* b = window.Emplace<CPictureButton>(kIdClose, ui::Rect{5, 6, 100, 100}, "X", bitmaps);
  // The rect given above is 95 by 94 pixels. After this call the corner (5, 6) remains, while
  // width and height come from the normal bitmap.
  b->SetBitmaps(222, 224, 223, 0, 0, true);
  const ui::Image* face = bitmaps.Resource(222);
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(b->GetRect(), ui::Rect::FromSize(5, 6, face->Width(), face->Height()));
}

TEST(PictureButton, keyed_pixels_are_transparent_and_outside_the_region) {
  ui::OffscreenBackend backend;
  SkinBitmapCache bitmaps;
  ui::Window window(120, 60);
  ASSERT_TRUE(backend.CreateNativeWindow(window));
  const ui::Color ground = ui::Color::Rgb(1, 2, 3);
  // Fills the window beneath the button with a colour of its own, so that a see-through pixel can
  // be recognised in the rendered frame.
  window.SetPaintHandler([&](ui::Canvas& c, ui::Rect) { c.FillRect(window.Bounds(), ground); });
  auto* start = window.Emplace<CPictureButton>(kIdStart, ui::Rect{10, 10, 95, 42}, "开始", bitmaps);
  start->SetBitmaps(198, 200, 199, 0, 201, true);
  window.Show();
  const ui::Image* face = bitmaps.Resource(198);
  ASSERT_NE(face, nullptr);
  // The pixel checks below rest on this: without the key colour in the corner they would prove
  // nothing about transparency.
  ASSERT_EQ(face->Pixel(0, 0), ui::Color::Rgb(kKeyRed, kKeyGreen, kKeyBlue)) << "the skin keys its faces' corners";

  // Transparent with colour 0: the top-left pixel's colour shows the window beneath.
  ui::Image frame = backend.Render(window, false);
  // Pixel (10, 10) of the frame is pixel (0, 0) of the face, because the button's corner is at
  // (10, 10).
  EXPECT_EQ(frame.Pixel(10, 10), ground);
  // Without transparency the key colour is drawn as it is...
  start->SetTransparency(0, false);
  frame = backend.Render(window, false);
  EXPECT_EQ(frame.Pixel(10, 10), ui::Color::Rgb(kKeyRed, kKeyGreen, kKeyBlue));
  // ...unless the button's region cuts it away, which also keeps clicks there off the button.
  start->SetRegionFromBitmap(198, ui::Color::Rgb(kKeyRed, kKeyGreen, kKeyBlue));
  frame = backend.Render(window, false);
  EXPECT_EQ(frame.Pixel(10, 10), ground);
  EXPECT_FALSE(start->HitTest({10, 10}));
  // About the middle of the button's rect, which runs from 10 to 95 and from 10 to 42, so the
  // region must still contain it.
  EXPECT_TRUE(start->HitTest({52, 26}));
  backend.DestroyNativeWindow(window);
}

// ---- the part list and its bar

class ListRig {
 public:
  // The height decides how many 17-pixel rows fit, and with the item count it sets the scroll
  // limit. At 78 four whole rows fit: 7 items give a limit of 3, and 3 items give 0.
  explicit ListRig(int items, int height = 78) : window(420, 200) {
    EXPECT_TRUE(backend.CreateNativeWindow(window));
    list = window.Emplace<CSkinListCtrl>(kIdPartList, ui::Rect{0, 0, 408, height});
    list->Init(bitmaps);
    // The flag right-aligns a column: the second column's text is expected with Align::kRight.
    list->SetColumns({{kPartListColumn0Width, false}, {kPartListColumn1Width, true}});
    for (int i = 0; i < items; ++i) {
      const int item = list->InsertItem("part " + std::to_string(i));
      // The trailing blanks matter: the tests check that the item keeps them and that the drawn
      // text does not.
      list->SetItemText(item, 1, "未开始    ");
    }
    window.Show();
  }
  ~ListRig() { backend.DestroyNativeWindow(window); }
  // Repaints and returns the fills in drawing order. Tests pick them by index, so a change in the
  // order or number of fills per cell breaks them even if the picture looks the same.
  std::vector<ui::CanvasCall> Fills() {
    ui::RecordingCanvas canvas;
    window.Paint(canvas, window.Bounds());
    std::vector<ui::CanvasCall> out;
    for (const ui::CanvasCall& c : canvas.Calls())
      if (c.kind == ui::CanvasCall::Kind::kFill) out.push_back(c);
    return out;
  }
  std::vector<std::string> Images() {
    ui::RecordingCanvas canvas;
    window.Paint(canvas, window.Bounds());
    return canvas.ImageLabels();
  }

  ui::OffscreenBackend backend;
  SkinBitmapCache bitmaps;
  ui::Window window;
  CSkinListCtrl* list = nullptr;
};

TEST(SkinListCtrl, empty_list_is_striped_from_the_top_in_17_pixel_rows) {
  ListRig rig(0);
  const std::vector<ui::CanvasCall> fills = rig.Fills();
  // 78 pixels: four whole rows and a partial fifth, each cut at the column boundary.
  ASSERT_EQ(fills.size(), 10u);
  for (std::size_t i = 0; i < fills.size(); ++i) {
    // Fills come in pairs, one per column. Fill 7, for example, is row 3, second column, with its
    // top at 51.
    const int row = static_cast<int>(i / 2);
    EXPECT_EQ(fills[i].rect.top, row * kSkinListRowHeight);
    EXPECT_EQ(fills[i].rect.left, i % 2 == 0 ? 0 : kPartListColumn0Width);
    EXPECT_EQ(fills[i].color, row % 2 == 0 ? ui::Color::Rgb(12, 12, 12) : ui::Color::Rgb(24, 28, 31)) << row;
  }
}

TEST(SkinListCtrl, rows_carry_text_and_stripes_continue_below_the_items) {
  ListRig rig(3);
  ui::RecordingCanvas canvas;
  rig.window.Paint(canvas, rig.window.Bounds());
  // Inset from the cell's right edge as from its left one; drawn without its trailing blanks, which
  // the item keeps.
  const ui::CanvasCall* status = canvas.TextAt(ui::Rect{kPartListColumn0Width + 10, 17, 408 - 10, 34});
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text, "未开始");
  EXPECT_EQ(rig.list->ItemText(1, 1), "未开始    ");
  EXPECT_EQ(status->options.align, ui::Align::kRight);
  EXPECT_TRUE(status->options.end_ellipsis);
  EXPECT_EQ(status->color, ui::Color::Rgb(114, 130, 145));
  const ui::CanvasCall* name = canvas.TextAt(ui::Rect{10, 0, kPartListColumn0Width, 17});
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text, "part 0");
  const std::vector<ui::CanvasCall> fills = rig.Fills();
  ASSERT_GE(fills.size(), 8u);
  // With two fills per row, index 6 is the first cell of row 3, at 51 pixels, just below the three
  // items.
  EXPECT_EQ(fills[6].rect.top, 3 * kSkinListRowHeight);  // row 3 has no item: odd stripe
  EXPECT_EQ(fills[6].color, ui::Color::Rgb(24, 28, 31));
}

TEST(SkinListCtrl, selected_row_colour_depends_on_focus_and_has_a_bottom_line) {
  ListRig rig(3);
  // A click selects the row and focuses the list.
  rig.backend.Click(rig.window, ui::Point{50, 20});
  EXPECT_EQ(rig.list->Selected(), 1);
  // Repaints on every call and keeps the fills lying wholly within row 1, so it can be used again
  // after the focus changes.
  auto selected_fills = [&] {
    std::vector<ui::CanvasCall> out;
    for (const ui::CanvasCall& c : rig.Fills())
      if (c.rect.top >= 17 && c.rect.bottom <= 34) out.push_back(c);
    return out;
  };
  std::vector<ui::CanvasCall> row = selected_fills();
  ASSERT_EQ(row.size(), 4u);  // background and line in both cells
  EXPECT_EQ(row[0].color, ui::Color::Rgb(11, 75, 127));
  // Each cell draws its background and then its line, so index 1 is the first cell's line: one
  // pixel high, at the bottom of the row.
  EXPECT_EQ(row[1].color, kSelectedLine);
  EXPECT_EQ(row[1].rect, (ui::Rect{0, 33, kPartListColumn0Width, 34}));
  // Takes the focus away without touching the selection, so the row keeps its four fills and only
  // the background colour changes.
  rig.window.SetFocus(nullptr);
  row = selected_fills();
  ASSERT_EQ(row.size(), 4u);
  EXPECT_EQ(row[0].color, ui::Color::Rgb(54, 54, 54));
}

TEST(SkinListCtrl, keys_and_wheel_move_selection_and_scroll) {
  ListRig rig(7);
  ASSERT_EQ(rig.list->ScrollLimit(), 3);
  rig.backend.Click(rig.window, ui::Point{50, 5});
  EXPECT_EQ(rig.list->Selected(), 0);
  // Five steps from row 0 reach row 5. Four rows are visible, so the first one shown must be at
  // least 5 - 3 = 2.
  for (int i = 0; i < 5; ++i) rig.backend.Key(rig.window, ui::Key::kDown);
  EXPECT_EQ(rig.list->Selected(), 5);
  EXPECT_EQ(rig.list->ScrollPos(), 2);  // the selection stays visible
  rig.backend.Key(rig.window, ui::Key::kEnd);
  EXPECT_EQ(rig.list->Selected(), 6);
  EXPECT_EQ(rig.list->ScrollPos(), 3);
  // A positive step scrolls up by one row, from 3 to 2, and a negative one scrolls down. Of the
  // two steps down that follow, the second finds the list already at 3.
  rig.backend.Wheel(rig.window, ui::Point{50, 20}, 1);
  EXPECT_EQ(rig.list->ScrollPos(), 2);
  rig.backend.Wheel(rig.window, ui::Point{50, 20}, -1);
  rig.backend.Wheel(rig.window, ui::Point{50, 20}, -1);
  EXPECT_EQ(rig.list->ScrollPos(), 3);  // held at the limit
  rig.backend.Key(rig.window, ui::Key::kHome);
  EXPECT_EQ(rig.list->ScrollPos(), 0);
  EXPECT_EQ(rig.list->ScrollBar()->ThumbTop(), 0);
}

TEST(SkinVerticleScrollbar, list_without_range_shows_track_only_and_ignores_drags) {
  ListRig rig(3);
  ASSERT_EQ(rig.list->ScrollLimit(), 0);
  const std::vector<std::string> images = rig.Images();
  // 163 is the track, drawn with or without a range. 156 is the thumb, drawn only when there is
  // something to scroll.
  EXPECT_NE(std::find(images.begin(), images.end(), "bitmap:163"), images.end());
  EXPECT_EQ(std::find(images.begin(), images.end(), "bitmap:156"), images.end());
  CSkinVerticleScrollbar* bar = rig.list->ScrollBar();
  // The bar is 3 pixels wide and starts where the 408-pixel list ends, so the mouse points at x =
  // 409 hit the bar and not a row.
  EXPECT_EQ(bar->GetRect(), (ui::Rect{408, 0, 411, 78}));
  rig.backend.MouseDown(rig.window, ui::Point{409, 10});
  rig.backend.MouseMove(rig.window, ui::Point{409, 70});
  rig.backend.MouseUp(rig.window, ui::Point{409, 70});
  EXPECT_EQ(bar->ThumbTop(), 0);
  EXPECT_EQ(rig.list->ScrollPos(), 0);
}

TEST(SkinVerticleScrollbar, dragging_past_the_bottom_stops_at_the_end) {
  ListRig rig(7);
  CSkinVerticleScrollbar* bar = rig.list->ScrollBar();
  const std::vector<std::string> images = rig.Images();
  EXPECT_NE(std::find(images.begin(), images.end(), "bitmap:156"), images.end());
  // The thumb is 49 pixels high and starts at 0, so a press at 20 grabs it and begins a drag
  // instead of paging.
  rig.backend.MouseDown(rig.window, ui::Point{409, 20});
  EXPECT_TRUE(bar->Dragging());
  // Far below the 78-pixel bar, yet the drag goes on. The thumb stops at 78 - 49 = 29, which
  // matches the scroll limit of 3.
  rig.backend.MouseMove(rig.window, ui::Point{409, 190});
  EXPECT_EQ(bar->ThumbTop(), 78 - kScrollThumbHeight);
  EXPECT_EQ(rig.list->ScrollPos(), 3);
  rig.backend.MouseUp(rig.window, ui::Point{409, 190});
  EXPECT_FALSE(bar->Dragging());
  EXPECT_EQ(bar->ThumbTop(), 78 - kScrollThumbHeight);
}

TEST(SkinVerticleScrollbar, track_clicks_page_towards_the_point) {
  ListRig rig(12, 51);  // three rows visible, limit 9
  CSkinVerticleScrollbar* bar = rig.list->ScrollBar();
  ASSERT_EQ(rig.list->ScrollLimit(), 9);
  // The thumb (49 of 51 pixels) leaves one pixel of track below it at the top.
  rig.backend.Click(rig.window, ui::Point{409, 50});
  // A click on the track moves by one page, here the three visible rows, so the list goes from 0
  // to 3.
  EXPECT_EQ(rig.list->ScrollPos(), 3);
  EXPECT_EQ(bar->ThumbTop(), 0);  // (51 - 49) / 9 * 3 rounds down
}

TEST(ScrollbarMath, thumb_and_drag_by_table) {
  // A limit of 0 must give 0 without dividing by it.
  EXPECT_EQ(ThumbTopForScroll(78, 0, 0), 0);
  EXPECT_EQ(ThumbTopForScroll(78, 3, 3), 29);
  // The thumb can travel 78 - 49 = 29 pixels; one row of three is 29 / 3, rounded down to 9.
  EXPECT_EQ(ThumbTopForScroll(78, 3, 1), 9);
  EXPECT_EQ(ThumbTopForScroll(40, 3, 2), 0);  // a bar shorter than its thumb
  EXPECT_EQ(DragScrollRows(78, 0, 0, 60), 0);
  // 54 is more than the 29 pixels of travel, and the result stays at the limit of 3.
  EXPECT_EQ(DragScrollRows(78, 3, 0, 54), 3);
  EXPECT_EQ(ClampThumbTop(-5, 78), 0);
  // The top is held between 0 and 29, so that the whole thumb stays inside the 78-pixel bar.
  EXPECT_EQ(ClampThumbTop(70, 78), 29);
}

}  // namespace
}  // namespace app::window
