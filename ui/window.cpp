// SPDX-License-Identifier: MIT
#include "ui/window.hpp"

#include <algorithm>

namespace ui {
namespace {

// Past this many separate rectangles the dirty list collapses into their bounding box.
constexpr std::size_t kMaxDirtyRects = 8;

// Routes a backend's input to child controls, collects the areas to repaint and passes state
// changes on to the attached host, if there is one. Mouse input goes to the captured control or is
// hit-tested, and what no control takes reaches the window's own handlers. capture_, hover_ and
// focus_ are plain pointers to controls, so hiding or disabling a control has to clear them.
// Setters store the new state before they notify the host, which can therefore read it back during
// the call.
bool Usable(const Control* c) { return c && c->IsVisible() && c->IsEnabled(); }

}  // namespace

Window::Window(int width, int height) : width_(std::max(0, width)), height_(std::max(0, height)) {}

Window::~Window() {
  if (host_) host_->OnWindowGone();
}

void Window::SetSize(int width, int height) {
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  // Pending areas are cut to the new size first, so the host never finds one outside the window:
  // at a new height of 307, an area covering rows 300 to 340 keeps only rows 300 to 307.
  dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [&](const Rect& r) { return !r.Intersects(Bounds()); }),
               dirty_.end());
  for (auto& r : dirty_) r = r.Intersect(Bounds());
  if (host_) host_->OnSizeChanged(width_, height_);
  InvalidateAll();
}

Control* Window::AddControl(std::unique_ptr<Control> control) {
  Control* raw = control.get();
  raw->window_ = this;
  controls_.push_back(std::move(control));
  if (raw->IsVisible()) Invalidate(raw->GetRect());
  return raw;
}

Control* Window::FindControl(int id) const {
  for (const auto& c : controls_)
    if (c->Id() == id) return c.get();
  return nullptr;
}

Control* Window::ControlAt(Point p) const {
  // Searched backwards because later controls are painted over earlier ones. A control whose
  // HitTest refuses the point lets it through to those beneath.
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
    Control* c = it->get();
    if (c->IsVisible() && c->GetRect().Contains(p) && c->HitTest(p)) return c;
  }
  return nullptr;
}

void Window::SetHover(Control* control) {
  if (control == hover_) return;
  Control* old = hover_;
  // Updated before the callbacks, so a control that asks for Hovered() while being left or entered
  // sees the new state.
  hover_ = control;
  if (old) old->OnMouseLeave();
  if (control) control->OnMouseEnter();
}

void Window::UpdateHover() {
  // Hover is frozen during a capture; ReleaseCapture brings it up to date.
  if (capture_) return;
  Control* under = pointer_ ? ControlAt(*pointer_) : nullptr;
  SetHover(Usable(under) ? under : nullptr);
}

bool Window::MouseDown(const MouseEvent& event) {
  pointer_ = event.point;
  Control* target = capture_ ? capture_ : ControlAt(event.point);
  if (target) {
    if (!target->IsEnabled()) return false;  // a disabled control swallows the press
    // Focus moves first, so the previous control has heard of its loss before the press is
    // handled.
    if (target->TakesFocus()) SetFocus(target);
    target->OnMouseDown(event);
    return false;
  }
  // A press that starts a drag does not reach the mouse handler.
  if (event.button == MouseButton::kLeft && drag_band_ && drag_band_->Contains(event.point)) return true;
  if (mouse_handler_) mouse_handler_(event, true);
  return false;
}

void Window::MouseUp(const MouseEvent& event) {
  pointer_ = event.point;
  Control* target = capture_ ? capture_ : ControlAt(event.point);
  if (target) {
    if (target->IsEnabled()) target->OnMouseUp(event);
    return;
  }
  if (mouse_handler_) mouse_handler_(event, false);
}

void Window::MouseMove(Point p) {
  pointer_ = p;
  MouseEvent event;
  event.point = p;
  if (capture_) {
    capture_->OnMouseMove(event);
    return;
  }
  UpdateHover();
  if (hover_) hover_->OnMouseMove(event);
}

void Window::MouseWheel(const MouseEvent& event) {
  pointer_ = event.point;
  Control* target = capture_ ? capture_ : ControlAt(event.point);
  // Without a usable control under the pointer, the wheel falls back to the focused one.
  if (!Usable(target)) target = focus_;
  if (Usable(target)) target->OnMouseWheel(event);
}

void Window::MouseLeft() {
  // Forgetting the position matters even during a capture: when that ends, UpdateHover finds no
  // pointer and clears the hover.
  pointer_.reset();
  if (!capture_) SetHover(nullptr);
}

void Window::KeyEvent(const ui::KeyEvent& event) {
  if (Usable(focus_) && focus_->OnKey(event)) return;
  if (key_handler_) key_handler_(event);
}

void Window::SetCapture(Control* control) { capture_ = control; }

void Window::ReleaseCapture() {
  if (!capture_) return;
  capture_ = nullptr;
  // The pointer may have moved off the control while it held the capture.
  UpdateHover();
}

void Window::SetFocus(Control* control) {
  if (control == focus_) return;
  Control* old = focus_;
  // Stored before the callbacks, so a nested SetFocus with the same control returns at once.
  focus_ = control;
  if (old) old->OnFocusChanged(false);
  if (control) control->OnFocusChanged(true);
}

void Window::ControlHidden(Control* control) {
  // Cleared directly rather than through ReleaseCapture, which would recompute the hover at once.
  // Whatever lies beneath is entered on a later hover update, such as the next mouse move.
  if (capture_ == control) capture_ = nullptr;
  if (hover_ == control) {
    hover_ = nullptr;
    control->OnMouseLeave();
  }
  if (focus_ == control) SetFocus(nullptr);
}

// The control loses capture, hover and focus as if hidden, but it stays visible and goes on
// swallowing presses.
void Window::ControlDisabled(Control* control) { ControlHidden(control); }

void Window::Invalidate(Rect rect) {
  rect = rect.Intersect(Bounds());
  if (rect.IsEmpty()) return;
  for (const auto& r : dirty_)
    if (r.Intersect(rect) == rect) return;  // already covered
  // Older areas that lie wholly inside the new one add nothing and would only use up the limit.
  dirty_.erase(std::remove_if(dirty_.begin(), dirty_.end(), [&](const Rect& r) { return rect.Intersect(r) == r; }),
               dirty_.end());
  dirty_.push_back(rect);
  // The ninth area triggers the merge, leaving a single box that may include clean pixels. The
  // host is still told only of the new area.
  if (dirty_.size() > kMaxDirtyRects) {
    Rect all;
    for (const auto& r : dirty_) all = all.Union(r);
    dirty_.assign(1, all);
  }
  if (host_) host_->OnInvalidated(rect);
}

std::vector<Rect> Window::TakeDirtyRects() {
  std::vector<Rect> out;
  out.swap(dirty_);
  return out;
}

void Window::Paint(Canvas& canvas, Rect area) {
  area = area.Intersect(Bounds());
  if (area.IsEmpty()) return;
  ClipScope clip(canvas, area);
  if (paint_handler_) paint_handler_(canvas, area);
  for (const auto& c : controls_) {
    if (!c->IsVisible() || !c->GetRect().Intersects(area)) continue;
    // Set inside the area's clip, so a control that is only partly in the area cannot draw over
    // its neighbours.
    ClipScope control_clip(canvas, c->GetRect());
    c->Paint(canvas);
  }
}

void Window::Command(int id) {
  if (command_handler_) command_handler_(id);
}

void Window::CloseRequested() {
  if (close_handler_) close_handler_();
}

void Window::SetShape(std::optional<ShapeMask> shape) {
  shape_ = std::move(shape);
  if (host_) host_->OnShapeChanged();
}

void Window::Show() {
  show_state_ = ShowState::kShown;
  if (host_) host_->OnShowStateChanged(show_state_);
}

void Window::Hide() {
  show_state_ = ShowState::kHidden;
  pointer_.reset();
  // A capturing control keeps its hover until the capture is released; with the position
  // forgotten, it is then left.
  if (!capture_) SetHover(nullptr);
  if (host_) host_->OnShowStateChanged(show_state_);
}

void Window::Minimize() {
  show_state_ = ShowState::kMinimized;
  if (host_) host_->OnShowStateChanged(show_state_);
}

void Window::Restore() { Show(); }

void Window::BringToForeground() {
  if (host_) host_->OnForeground();
}

void Window::SetTooltip(Rect area, std::string text) {
  // Removing the old entry first also moves a replaced text to the end, where TooltipAt, searching
  // backwards, prefers it to overlapping areas.
  std::erase_if(tooltips_, [&](const Tooltip& t) { return t.area == area; });
  if (!text.empty()) tooltips_.push_back({area, std::move(text)});
}

std::optional<Window::Tooltip> Window::TooltipAt(Point p) const {
  for (auto it = tooltips_.rbegin(); it != tooltips_.rend(); ++it)
    if (it->area.Contains(p)) return *it;
  return std::nullopt;
}

void Window::SetTitle(std::string title) {
  title_ = std::move(title);
  if (host_) host_->OnTitleChanged();
}

void Window::SetIcon(Image icon) {
  icon_ = std::move(icon);
  if (host_) host_->OnIconChanged();
}

}  // namespace ui
