// SPDX-License-Identifier: MIT
// The main dialog's skin: background, text areas, progress bars, the part list panel and the
// window's shape.
#include "app/window/tolvane_ui_dlg.hpp"

namespace app::window {
namespace {

// Paints the skin from fields filled beforehand, in layers: background, then texts, then bars.
// UpdateProgressBars, SavePathChanged and RepaintArea only store values and invalidate rectangles,
// so a change shows at the next paint. Painting and bar updates both branch on dialog_state_,
// which therefore has to be set before new percentages are handed over. ShowPartList and
// HidePartList switch the window's size, shape, list and collapsed_ together, and must be called
// alternately because they change the height by a relative amount.
const ui::FontStyle& AreaFont() {
  static const ui::FontStyle kFont{"微软雅黑, Noto Sans CJK SC, sans-serif", 18, false};
  return kFont;
}

ui::Rect ToRect(const DialogRect& r) { return {r.left, r.top, r.right, r.bottom}; }

}  // namespace

std::string CzqpTolvaneUIDlg::BackgroundFile(const char* name) const {
  // An empty directory becomes "." so that the path stays relative: "./res/bg.bmp" instead of
  // "/res/bg.bmp" at the file system's root.
  std::string dir = options_.current_directory.empty() ? std::string(".") : options_.current_directory;
  return dir + "/res/" + name;
}

const ui::Image* CzqpTolvaneUIDlg::Background(bool open) {
  return open ? bitmaps_.FileOr(BackgroundFile("bg.bmp"), kBitmapBackgroundOpen)
              : bitmaps_.FileOr(BackgroundFile("bg2.bmp"), kBitmapBackgroundClosed);
}

void CzqpTolvaneUIDlg::DrawTextInRect(ui::Canvas& canvas, const std::string& text, int area) {
  const TextAreaLayout& layout = AreaLayout(area);
  const ui::Rect rect = ToRect(layout.rect);
  if (text.empty() || rect.IsEmpty()) return;
  const ui::Align align = layout.align == AreaAlign::kCentre  ? ui::Align::kCenter
                          : layout.align == AreaAlign::kRight ? ui::Align::kRight
                                                              : ui::Align::kLeft;
  canvas.Text(rect, text, AreaFont(), ui::Color::Rgb(layout.red, layout.green, layout.blue),
              ui::TextOptions{align, layout.elide});
}

void CzqpTolvaneUIDlg::DrawBars(ui::Canvas& canvas) {
  const ui::Rect area = ToRect(AreaLayout(kAreaBars).rect);
  const bool verifying = IsVerifyingState(dialog_state_);
  // Only the empty bar is stretched to the area's width; it keeps its image's own height. While
  // verifying it is left out.
  if (!verifying) {
    if (const ui::Image* empty = bitmaps_.Resource(kBitmapBarEmpty))
      canvas.Stretch(*empty, empty->Bounds(), ui::Rect::FromSize(area.left, area.top, area.Width(), empty->Height()));
  }
  // Crops the bar image instead of scaling it: its leftmost w pixels land at the area's top left
  // corner, so the pattern keeps its size while the bar grows.
  auto fill = [&](std::uint32_t id, int percent) {
    const ui::Image* image = bitmaps_.Resource(id);
    const int w = BarFillWidth(area.Width(), percent);
    if (image && w > 0) canvas.Blit(*image, ui::Rect{0, 0, w, image->Height()}, area.TopLeft());
  };
  if (drawn_download_percent_ != 0) fill(kBitmapBarDownload, drawn_download_percent_);
  // Both fills start at the same left edge, so the verify fill has to come second to lie over the
  // download fill.
  if (verifying && drawn_verify_percent_ != 0) fill(kBitmapBarVerify, drawn_verify_percent_);
}

void CzqpTolvaneUIDlg::PaintSkin(ui::Canvas& canvas) {
  if (const ui::Image* bg = Background(!collapsed_))
    canvas.Blit(*bg, ui::Rect{0, 0, window_.Width(), window_.Height()}, {0, 0});
  // The completion text takes the place of the speed, label and percent texts. While it is unset,
  // none of the four is drawn.
  if (ShowsCompletionText(dialog_state_)) {
    if (completion_text_) DrawTextInRect(canvas, *completion_text_, kAreaCompletion);
  } else {
    DrawTextInRect(canvas, speed_area_text_, kAreaSpeed);
    DrawTextInRect(canvas, progress_label_, kAreaProgressLabel);
    DrawTextInRect(canvas, percent_text_, kAreaPercent);
  }
  if (remaining_text_) DrawTextInRect(canvas, *remaining_text_, kAreaRemaining);
  DrawTextInRect(canvas, version_text_, kAreaVersion);
  DrawTextInRect(canvas, size_text_, kAreaSize);
  DrawTextInRect(canvas, save_path_, kAreaSavePath);
  DrawBars(canvas);
  DrawTextInRect(canvas, "保存位置:", kAreaSaveLabel);
  // The part list paints itself as a control after this.
}

void CzqpTolvaneUIDlg::RepaintArea(int area) {
  const ui::Rect rect = ToRect(AreaLayout(area).rect);
  if (!rect.IsEmpty()) window_.Invalidate(rect);
}

void CzqpTolvaneUIDlg::SavePathChanged() {
  window_.SetTooltip(ToRect(AreaLayout(kAreaSavePath).rect), save_path_);
  RepaintArea(kAreaSavePath);
}

void CzqpTolvaneUIDlg::UpdateProgressBars(std::int32_t download, std::int32_t verify) {
  const bool verifying = IsVerifyingState(dialog_state_);
  const int downloadPercent = WholePercent(download);
  bool draw = true;
  if (verifying) {
    const int verifyPercent = WholePercent(verify);
    // A repaint is skipped only when state and percent are unchanged and the raw value is in
    // range. The division drops the remainder: 10099 / 100 gives 100 and may skip, while 10100 /
    // 100 gives 101 and repaints on every call.
    if (verify / 100 <= 100 && dialog_state_ == drawn_bar_state_ && verifyPercent == drawn_verify_percent_)
      draw = false;
    drawn_verify_percent_ = verifyPercent;
  } else if (download / 100 <= 100 && dialog_state_ == drawn_bar_state_ && downloadPercent == drawn_download_percent_) {
    draw = false;
  }
  drawn_bar_state_ = dialog_state_;
  drawn_download_percent_ = downloadPercent;
  if (draw) RepaintArea(kAreaBars);
}

void CzqpTolvaneUIDlg::ApplyClosedShape() {
  // The outline comes from whichever picture is the closed background, so a replacement bg2.bmp
  // also decides the window's shape.
  const ui::Image* closed = Background(false);
  if (!closed) {
    window_.SetShape(std::nullopt);
    return;
  }
  window_.SetShape(ui::ShapeFromColorKey(*closed, ui::Color::Rgb(kKeyRed, kKeyGreen, kKeyBlue),
                                         ui::Rect{0, 0, window_.Width(), window_.Height()}, kClosedShapeFirstRow,
                                         kClosedShapeLastRow + 1));
}

void CzqpTolvaneUIDlg::ShowPartList() {
  collapsed_ = false;
  list_->SetVisible(true);
  list_->Place(ToRect(kPartListShownRect), true);
  // The height grows from its current value: 307 + 78 = 385. A second call without HidePartList
  // between them would make it 463.
  window_.SetSize(window_.Width(), window_.Height() + kPartListExtraHeight);
  // The closed outline was cut for the smaller window, so it has to go or the added rows would
  // stay outside the shape.
  window_.SetShape(std::nullopt);
  window_.InvalidateAll();
}

void CzqpTolvaneUIDlg::HidePartList() {
  collapsed_ = true;
  window_.InvalidateAll();
  // The size must shrink before ApplyClosedShape, which reads the window's height to bound the
  // outline.
  window_.SetSize(window_.Width(), window_.Height() - kPartListExtraHeight);
  ApplyClosedShape();
  list_->Place(ToRect(kPartListHiddenRect), false);
  list_->SetVisible(false);
}

}  // namespace app::window
