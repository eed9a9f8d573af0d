// SPDX-License-Identifier: MIT
#include "app/window/skin_verticle_scrollbar.hpp"

#include "app/window/main_dialog_rules.hpp"
#include "app/window/skin_list_ctrl.hpp"
#include "ui/window.hpp"

namespace app::window {

// Converts between the list's scroll position in rows and the thumb's position in pixels, and
// turns pointer input into list scrolling. The list holds the real position; `thumb_top_` is
// worked out from it in UpdateThumb, except during a drag, when it follows the pointer. A press
// takes the capture and may start a drag, moves scroll by whole rows, and the release snaps the
// thumb to its row or pages the list.
int ClampThumbTop(int top, int clientHeight) {
  if (clientHeight < top + kScrollThumbHeight) top = clientHeight - kScrollThumbHeight;
  if (top < 0) top = 0;
  return top;
}

// The ratio divides by the scroll limit: a list whose rows all fit has none, and then no thumb to
// place or drag.
int ThumbTopForScroll(int clientHeight, int scrollLimit, int scrollPos) {
  if (scrollLimit <= 0) return 0;
  const double ratio = static_cast<double>(clientHeight - kScrollThumbHeight) / scrollLimit;
  return ClampThumbTop(static_cast<int>(ratio * scrollPos), clientHeight);
}

int DragScrollRows(int clientHeight, int scrollLimit, int scrollPos, int y) {
  if (scrollLimit <= 0 || clientHeight <= kScrollThumbHeight) return 0;
  const double ratio = static_cast<double>(clientHeight - kScrollThumbHeight) / scrollLimit;
  const int thumbTop = y - kScrollThumbHeight / 2;
  // The added pixel makes up for the fraction that ThumbTopForScroll cuts off: with 200 free
  // pixels and a limit of 30, thumb top 6 gives 7 / 6.67 = 1.05, which reaches row 1, where 6
  // would give 0.9. The cast cuts toward zero, so less than a whole row either way gives 0.
  return static_cast<int>((thumbTop + 1) / ratio - scrollPos);
}

CSkinVerticleScrollbar::CSkinVerticleScrollbar(ui::Rect rect, SkinBitmapCache& bitmaps)
    : ui::Control(kScrollBarId, rect), bitmaps_(bitmaps) {}

void CSkinVerticleScrollbar::UpdateThumb() {
  if (list_) thumb_top_ = ThumbTopForScroll(GetRect().Height(), list_->ScrollLimit(), list_->ScrollPos());
  Invalidate();
}

void CSkinVerticleScrollbar::Paint(ui::Canvas& canvas) {
  const ui::Rect r = GetRect();
  if (const ui::Image* track = bitmaps_.Resource(kBitmapScrollTrack))
    canvas.Stretch(*track, track->Bounds(), ui::Rect::FromSize(r.left, r.top, kScrollBarWidth, r.Height()));
  if (list_ && list_->ScrollLimit() != 0)
    if (const ui::Image* thumb = bitmaps_.Resource(kBitmapScrollThumb))
      canvas.Blit(*thumb, thumb->Bounds(), {r.left, r.top + thumb_top_});
}

void CSkinVerticleScrollbar::OnMouseDown(const ui::MouseEvent& e) {
  if (e.button != ui::MouseButton::kLeft) return;
  // Taken for a press on the track too, so that the release reaches OnMouseUp even off the bar.
  if (ui::Window* w = GetWindow()) w->SetCapture(this);
  const int x = e.point.x - GetRect().left;
  const int y = e.point.y - GetRect().top;
  if (x >= 0 && x < kScrollBarWidth && y >= thumb_top_ && y < thumb_top_ + kScrollThumbHeight) dragging_ = true;
}

void CSkinVerticleScrollbar::OnMouseMove(const ui::MouseEvent& e) {
  if (!dragging_ || !list_) return;
  const int height = GetRect().Height();
  const int y = e.point.y - GetRect().top;
  if (list_->ScrollLimit() <= 0) return;
  thumb_top_ = y - kScrollThumbHeight / 2;
  const int rows = DragScrollRows(height, list_->ScrollLimit(), list_->ScrollPos(), y);
  if (rows != 0) list_->ScrollRows(rows);
  thumb_top_ = ClampThumbTop(thumb_top_, height);
  Invalidate();
}

void CSkinVerticleScrollbar::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button != ui::MouseButton::kLeft) return;
  // Puts the thumb back on the list's row first, as the hit test below uses its place.
  UpdateThumb();
  if (ui::Window* w = GetWindow(); w && w->Capture() == this) w->ReleaseCapture();
  const int y = e.point.y - GetRect().top;
  const bool inThumb = y >= thumb_top_ && y < thumb_top_ + kScrollThumbHeight;
  if (!dragging_ && !inThumb && list_) {
    list_->ScrollPage(thumb_top_ < y);
    UpdateThumb();
  }
  // Cleared last: the test above needs it to keep the end of a drag from paging.
  dragging_ = false;
}

}  // namespace app::window
