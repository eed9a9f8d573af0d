// SPDX-License-Identifier: MIT
#include "app/window/skin_list_ctrl.hpp"

#include <algorithm>

#include "ui/window.hpp"

namespace app::window {
namespace {

// Draws a striped table of text rows with one selected row, and scrolls it by whole rows. `top_`
// is the first row drawn and `selected_` the chosen row or -1; mouse and key input changes them
// through Select() and ScrollRows(), and the handlers then let the scroll bar update its thumb.
// The bar is a separate control of the same window, created by Init(), which therefore has to run
// once the list is in a window. Until then the list works without a bar.
constexpr int kCellInset = 10;

const ui::FontStyle& CellFont() {
  static const ui::FontStyle kFont{"微软雅黑, Noto Sans CJK SC, sans-serif", 18, false};
  return kFont;
}

}  // namespace

ui::Color CellBackground(bool selected, bool focused, int row) {
  if (selected) return focused ? ui::Color::Rgb(11, 75, 127) : ui::Color::Rgb(54, 54, 54);
  // The stripe goes by item number, not by place on the screen, so a row keeps its colour while
  // the list scrolls.
  return row % 2 == 0 ? ui::Color::Rgb(12, 12, 12) : ui::Color::Rgb(24, 28, 31);
}

CSkinListCtrl::CSkinListCtrl(int id, ui::Rect rect) : ui::Control(id, rect) {}

void CSkinListCtrl::Init(SkinBitmapCache& bitmaps) {
  ui::Window* window = GetWindow();
  // A call without a window does nothing and can be repeated later; a call after the bar exists
  // does not create a second one.
  if (!window || bar_) return;
  const ui::Rect r = GetRect();
  bar_ =
      window->Emplace<CSkinVerticleScrollbar>(ui::Rect{r.right, r.top, r.right + kScrollBarWidth, r.bottom}, bitmaps);
  bar_->SetList(this);
  bar_->SetVisible(IsVisible());
  bar_->UpdateThumb();
}

void CSkinListCtrl::Place(ui::Rect rect, bool barShown) {
  SetRect(rect);
  if (bar_) {
    // The bar stands outside the list's rectangle: a list that ends at x = 408 has its bar start
    // there.
    bar_->SetRect({rect.right, rect.top, rect.right + kScrollBarWidth, rect.bottom});
    bar_->SetVisible(barShown);
    bar_->UpdateThumb();
  }
  // A taller list has a smaller scroll limit. With 10 items, going from 3 to 5 visible rows lowers
  // it from 7 to 5, so a `top_` of 7 becomes 5.
  top_ = std::clamp(top_, 0, ScrollLimit());
}

void CSkinListCtrl::SetColumns(std::vector<SkinListColumn> columns) {
  columns_ = std::move(columns);
  // Fewer columns drop the texts at the end of each row; more columns add empty ones.
  for (auto& item : items_) item.resize(columns_.size());
  Invalidate();
}

int CSkinListCtrl::InsertItem(const std::string& text) {
  // At least one cell is made, so that the text has a place even before SetColumns().
  items_.emplace_back(std::max<std::size_t>(columns_.size(), 1));
  items_.back()[0] = text;
  Invalidate();
  if (bar_) bar_->UpdateThumb();
  return ItemCount() - 1;
}

void CSkinListCtrl::SetItemText(int item, int column, const std::string& text) {
  if (item < 0 || item >= ItemCount() || column < 0) return;
  auto& row = items_[item];
  // A column beyond the row widens it. Paint() goes by the column list, so such a text shows only
  // once that column exists.
  if (static_cast<std::size_t>(column) >= row.size()) row.resize(column + 1);
  if (row[column] == text) return;
  row[column] = text;
  Invalidate();
}

std::string CSkinListCtrl::ItemText(int item, int column) const {
  if (item < 0 || item >= ItemCount() || column < 0 || static_cast<std::size_t>(column) >= items_[item].size())
    return {};
  return items_[item][column];
}

void CSkinListCtrl::DeleteAllItems() {
  items_.clear();
  // Both values index into the items and would point past the end of the emptied list.
  selected_ = -1;
  top_ = 0;
  Invalidate();
  if (bar_) bar_->UpdateThumb();
}

void CSkinListCtrl::Select(int item) {
  // An item out of range clears the selection.
  selected_ = (item >= 0 && item < ItemCount()) ? item : -1;
  if (selected_ >= 0) EnsureVisible(selected_);
  Invalidate();
}

// A row cut by the bottom edge does not count. The minimum of 1 lets a page step move even in a
// list lower than one row.
int CSkinListCtrl::VisibleRows() const { return std::max(1, GetRect().Height() / kSkinListRowHeight); }

// The highest `top_` that still fills the view: 10 items with 3 visible give 7, and a list that
// fits gives 0.
int CSkinListCtrl::ScrollLimit() const { return std::max(0, ItemCount() - VisibleRows()); }

void CSkinListCtrl::ScrollRows(int rows) {
  const int top = std::clamp(top_ + rows, 0, ScrollLimit());
  if (top == top_) return;
  top_ = top;
  Invalidate();
}

void CSkinListCtrl::ScrollPage(bool down) { ScrollRows(down ? VisibleRows() : -VisibleRows()); }

// Scrolls no further than needed. With `top_` 2 and 3 visible rows, item 6 scrolls by 6 - 5 + 1 =
// 2, so rows 4 to 6 show.
void CSkinListCtrl::EnsureVisible(int item) {
  if (item < top_)
    ScrollRows(item - top_);
  else if (item >= top_ + VisibleRows())
    ScrollRows(item - (top_ + VisibleRows()) + 1);
}

void CSkinListCtrl::DrawCell(ui::Canvas& canvas, ui::Rect cell, const std::string& text, bool rightAligned,
                             bool selected, bool focused, int row) {
  if (cell.Width() <= 0) return;
  // Filled before the text is looked at, so that empty cells and the stripes below the items get
  // their background too.
  canvas.FillRect(cell, CellBackground(selected, focused, row));
  if (selected) canvas.FillRect({cell.left, cell.bottom - 1, cell.right, cell.bottom}, kSelectedLine);
  // A text's trailing blanks are not drawn: right-aligned, they would move each text's end by
  // their own count (the status texts carry one to four) and leave the column's right edge ragged.
  const std::size_t end = text.find_last_not_of(' ');
  if (end == std::string::npos) return;
  // Right-aligned texts keep the inset of the left edge from the right one, where the scroll bar
  // stands.
  ui::Rect textRect = cell;
  textRect.left += kCellInset;
  if (rightAligned) textRect.right -= kCellInset;
  canvas.Text(textRect, std::string_view(text).substr(0, end + 1), CellFont(), kCellText,
              ui::TextOptions{rightAligned ? ui::Align::kRight : ui::Align::kLeft, true});
}

void CSkinListCtrl::Paint(ui::Canvas& canvas) {
  const ui::Rect r = GetRect();
  const bool focused = HasFocus();
  int y = r.top;
  // Only rows that fit whole show their texts: a row cut by the list's bottom would show the top
  // half of its texts.
  int i = top_;
  for (; i < ItemCount() && y + kSkinListRowHeight <= r.bottom; ++i, y += kSkinListRowHeight) {
    int x = r.left;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const ui::Rect cell{x, y, x + columns_[c].width, y + kSkinListRowHeight};
      // ItemText() gives an empty string for a cell the row lacks, so a short row is still painted
      // across all columns.
      DrawCell(canvas, cell, ItemText(i, static_cast<int>(c)), columns_[c].right_aligned, i == selected_, focused, i);
      x += columns_[c].width;
    }
  }
  // Below them the stripes go on, their parity continuing the items' row numbers.
  for (int row = i; y < r.bottom; ++row, y += kSkinListRowHeight) {
    int x = r.left;
    for (const SkinListColumn& column : columns_) {
      DrawCell(canvas, {x, y, x + column.width, y + kSkinListRowHeight}, {}, false, false, false, row);
      x += column.width;
    }
  }
}

void CSkinListCtrl::OnMouseDown(const ui::MouseEvent& e) {
  if (e.button != ui::MouseButton::kLeft) return;
  const int row = (e.point.y - GetRect().top) / kSkinListRowHeight + top_;
  // A click below the last item keeps the selection. One on a row cut by the bottom edge selects
  // it, and Select() scrolls it into view.
  if (row < ItemCount()) Select(row);
  if (bar_) bar_->UpdateThumb();
}

void CSkinListCtrl::OnMouseWheel(const ui::MouseEvent& e) {
  // Each event moves one row, whatever its step count; only the sign matters.
  if (e.wheel_steps > 0)
    ScrollRows(-1);
  else if (e.wheel_steps < 0)
    ScrollRows(1);
  if (bar_) bar_->UpdateThumb();
}

bool CSkinListCtrl::OnKey(const ui::KeyEvent& e) {
  bool used = false;
  // Key releases, and any key in an empty list, are reported as not used.
  if (e.down && ItemCount() > 0) {
    const int last = ItemCount() - 1;
    // With nothing selected, -1 makes Down choose row 0, and Up is held at row 0 as well.
    const int from = selected_ < 0 ? -1 : selected_;
    switch (e.key) {
      case ui::Key::kUp:
        Select(std::max(0, from - 1));
        used = true;
        break;
      case ui::Key::kDown:
        Select(std::min(last, from + 1));
        used = true;
        break;
      case ui::Key::kHome:
        Select(0);
        used = true;
        break;
      case ui::Key::kEnd:
        Select(last);
        used = true;
        break;
      case ui::Key::kPageUp:
        Select(std::max(0, from - VisibleRows()));
        used = true;
        break;
      case ui::Key::kPageDown:
        // Without a selection the page counts from row 0, not from -1: with 3 visible rows and 10
        // items it selects row 3.
        Select(std::min(last, std::max(0, from) + VisibleRows()));
        used = true;
        break;
      default:
        break;
    }
  }
  if (bar_) bar_->UpdateThumb();
  return used;
}

// The selected row has a different colour with and without the focus.
void CSkinListCtrl::OnFocusChanged(bool) { Invalidate(); }

}  // namespace app::window
