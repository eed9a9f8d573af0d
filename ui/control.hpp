// SPDX-License-Identifier: MIT
#pragma once
// A child control of a Window: a rectangle that paints itself and takes mouse and key input.
#include <cstdint>

#include "ui/canvas.hpp"
#include "ui/geometry.hpp"

namespace ui {

class Window;

enum class MouseButton { kNone, kLeft, kMiddle, kRight };

struct MouseEvent {
  Point point;  // window pixels
  MouseButton button = MouseButton::kNone;
  // Wheel: one notch is +1 (away from the user, scroll up) or -1.
  int wheel_steps = 0;
};

enum class Key { kOther, kEscape, kEnter, kTab, kSpace, kUp, kDown, kLeft, kRight, kPageUp, kPageDown, kHome, kEnd };

struct KeyEvent {
  Key key = Key::kOther;
  bool down = true;             // false: released
  std::uint32_t codepoint = 0;  // the character typed, when there is one
};

// Controls live in a Window, which owns them and calls them on the UI thread. Rectangles and event
// points are in window pixels. A disabled or hidden control gets no input; a hidden one is not painted.
class Control {
 public:
  Control(int id, Rect rect) : id_(id), rect_(rect) {}
  virtual ~Control() = default;
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  int Id() const { return id_; }
  Rect GetRect() const { return rect_; }
  // Moves the control; both the old and the new place are repainted.
  void SetRect(Rect rect);
  bool IsVisible() const { return visible_; }
  void SetVisible(bool visible);
  bool IsEnabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  bool HasFocus() const;
  // Null until the control is added to a window.
  Window* GetWindow() const { return window_; }

  // Asks for a repaint of the control's rectangle.
  void Invalidate();

  // Draws the control; the canvas is clipped to its rectangle.
  virtual void Paint(Canvas& canvas) = 0;
  // Whether `p` (inside the rectangle) belongs to the control; a shaped button answers from its mask.
  virtual bool HitTest(Point p) const { return rect_.Contains(p); }
  // Whether a click gives the control the keyboard focus.
  virtual bool TakesFocus() const { return true; }

  virtual void OnMouseEnter() {}
  virtual void OnMouseLeave() {}
  virtual void OnMouseDown(const MouseEvent&) {}
  virtual void OnMouseUp(const MouseEvent&) {}
  virtual void OnMouseMove(const MouseEvent&) {}
  virtual void OnMouseWheel(const MouseEvent&) {}
  // True when the key was used (else the window's key handler sees it).
  virtual bool OnKey(const KeyEvent&) { return false; }
  virtual void OnFocusChanged(bool /*focused*/) {}
  virtual void OnEnabledChanged(bool /*enabled*/) {}

 protected:
  // Reports a command (a click of a button) to the window's command handler.
  void NotifyCommand();

 private:
  friend class Window;
  int id_;
  Rect rect_;
  bool visible_ = true;
  bool enabled_ = true;
  Window* window_ = nullptr;
};

}  // namespace ui
