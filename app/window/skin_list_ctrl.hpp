// SPDX-License-Identifier: MIT
#pragma once
// The part list: a two-column report list drawn with dark striped 17-pixel rows, one selected row,
// no header and no native scroll bars; its own thin bar (CSkinVerticleScrollbar) sits at its right
// edge. The striping goes on below the last item down to the bottom of the list.
#include <string>
#include <vector>

#include "app/window/skin_verticle_scrollbar.hpp"
#include "ui/control.hpp"

namespace app::window {

inline constexpr int kSkinListRowHeight = 17;

// The background of a row: selected rows by whether the list has the focus, others striped by the
// parity of `row`.
ui::Color CellBackground(bool selected, bool focused, int row);
// The line along the bottom of a selected row.
inline constexpr ui::Color kSelectedLine = ui::Color::Rgb(153, 144, 93);
inline constexpr ui::Color kCellText = ui::Color::Rgb(114, 130, 145);

struct SkinListColumn {
  int width = 0;
  bool right_aligned = false;
};

class CSkinListCtrl final : public ui::Control {
 public:
  explicit CSkinListCtrl(int id, ui::Rect rect);

  // Creates the scroll bar in the list's window, at the list's right edge. Call once, after the list
  // is in its window.
  void Init(SkinBitmapCache& bitmaps);
  CSkinVerticleScrollbar* ScrollBar() const { return bar_; }
  // Moves the list, and its bar with it; `barShown` shows or hides the bar.
  void Place(ui::Rect rect, bool barShown);

  void SetColumns(std::vector<SkinListColumn> columns);
  const std::vector<SkinListColumn>& Columns() const { return columns_; }
  int InsertItem(const std::string& text);
  void SetItemText(int item, int column, const std::string& text);
  std::string ItemText(int item, int column) const;
  int ItemCount() const { return static_cast<int>(items_.size()); }
  void DeleteAllItems();

  int Selected() const { return selected_; }
  void Select(int item);

  // Vertical scrolling in whole rows.
  int VisibleRows() const;
  int ScrollLimit() const;
  int ScrollPos() const { return top_; }
  void ScrollRows(int rows);
  void ScrollPage(bool down);

  void Paint(ui::Canvas& canvas) override;
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseWheel(const ui::MouseEvent& e) override;
  bool OnKey(const ui::KeyEvent& e) override;
  void OnFocusChanged(bool focused) override;

 private:
  void DrawCell(ui::Canvas& canvas, ui::Rect cell, const std::string& text, bool rightAligned, bool selected,
                bool focused, int row);
  void EnsureVisible(int item);

  std::vector<SkinListColumn> columns_;
  std::vector<std::vector<std::string>> items_;
  int selected_ = -1;
  int top_ = 0;
  CSkinVerticleScrollbar* bar_ = nullptr;
};

}  // namespace app::window
