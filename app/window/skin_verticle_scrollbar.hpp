// SPDX-License-Identifier: MIT
#pragma once
// The part list's thin vertical scroll bar: a 3-pixel track with a 49-pixel thumb and no arrows.
// Dragging the thumb scrolls the list by whole rows; a click on the track pages up or down.
#include <cstdint>

#include "app/window/skin_bitmap_cache.hpp"
#include "ui/control.hpp"

namespace app::window {

class CSkinListCtrl;

inline constexpr int kScrollBarWidth = 3;
inline constexpr int kScrollThumbHeight = 49;
inline constexpr int kScrollBarId = 0xFFFF;

// The thumb's top kept inside a bar `clientHeight` high.
int ClampThumbTop(int top, int clientHeight);
// The thumb's top for the list's scroll position (in rows) out of `scrollLimit`. A list that does
// not scroll (limit 0) has no thumb; its top stays 0.
int ThumbTopForScroll(int clientHeight, int scrollLimit, int scrollPos);
// Rows to scroll while the thumb is dragged to pointer row `y` (bar pixels); 0 when the list does
// not scroll.
int DragScrollRows(int clientHeight, int scrollLimit, int scrollPos, int y);

class CSkinVerticleScrollbar final : public ui::Control {
 public:
  CSkinVerticleScrollbar(ui::Rect rect, SkinBitmapCache& bitmaps);

  void SetList(CSkinListCtrl* list) { list_ = list; }
  // Recomputes the thumb from the list and redraws.
  void UpdateThumb();
  int ThumbTop() const { return thumb_top_; }
  bool Dragging() const { return dragging_; }

  void Paint(ui::Canvas& canvas) override;
  bool TakesFocus() const override { return false; }
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseMove(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;

 private:
  SkinBitmapCache& bitmaps_;
  CSkinListCtrl* list_ = nullptr;
  bool dragging_ = false;
  int thumb_top_ = 0;
};

}  // namespace app::window
