// SPDX-License-Identifier: MIT
#pragma once
// A top-level window of the layer: its child controls, input routing, invalidation and state.
// Backends (GTK, offscreen) feed it input and paint it; the dialogs build on it without a toolkit.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/canvas.hpp"
#include "ui/control.hpp"
#include "ui/geometry.hpp"
#include "ui/image.hpp"
#include "ui/shape_mask.hpp"

namespace ui {

enum class ShowState { kHidden, kShown, kMinimized };

// What a backend is told when the window's state changes; every call comes on the UI thread.
class NativeWindowHost {
 public:
  virtual ~NativeWindowHost() = default;
  virtual void OnInvalidated(Rect rect) = 0;
  virtual void OnSizeChanged(int width, int height) = 0;
  virtual void OnShapeChanged() = 0;
  virtual void OnShowStateChanged(ShowState state) = 0;
  virtual void OnForeground() = 0;
  virtual void OnTitleChanged() = 0;
  virtual void OnIconChanged() = 0;
  // The window is being destroyed; the host must drop its pointer.
  virtual void OnWindowGone() = 0;
};

// Single-threaded: every member is called on the UI thread (other threads post to the UiLoop).
//
// Input routing, as Win32 does it for child windows:
//   - a mouse button press goes to the captured control if any, else to the topmost visible control
//     under the point (the last added wins); a disabled control swallows it; a press on no control
//     inside the drag band asks the backend to move the window;
//   - moves synthesise OnMouseEnter/OnMouseLeave on the control under the pointer (the captured
//     control keeps getting moves but no enter/leave for others while capture is held);
//   - keys go to the focused control, then to the key handler.
class Window {
 public:
  Window(int width, int height);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  Rect Bounds() const { return {0, 0, width_, height_}; }
  // Resizes (the part list opens and closes); the whole window is invalidated.
  void SetSize(int width, int height);

  // Controls: owned, painted in the order added, found by id (ids are unique per window).
  template <class T, class... Args>
  T* Emplace(Args&&... args) {
    auto control = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = control.get();
    AddControl(std::move(control));
    return raw;
  }
  Control* AddControl(std::unique_ptr<Control> control);
  Control* FindControl(int id) const;
  template <class T>
  T* Find(int id) const {
    return dynamic_cast<T*>(FindControl(id));
  }
  const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
  // The topmost visible control whose HitTest accepts `p`, or null.
  Control* ControlAt(Point p) const;

  // Input from the backend. MouseDown returns true when the backend should start moving the window.
  bool MouseDown(const MouseEvent& event);
  void MouseUp(const MouseEvent& event);
  void MouseMove(Point p);
  void MouseWheel(const MouseEvent& event);
  // The pointer left the window.
  void MouseLeft();
  void KeyEvent(const ui::KeyEvent& event);

  void SetCapture(Control* control);
  void ReleaseCapture();
  Control* Capture() const { return capture_; }
  Control* Hovered() const { return hover_; }
  Control* Focused() const { return focus_; }
  void SetFocus(Control* control);

  // The top band by which the borderless window is dragged.
  void SetDragBand(std::optional<Rect> band) { drag_band_ = band; }
  std::optional<Rect> DragBand() const { return drag_band_; }

  // Repaint requests: merged into a short list of rectangles, clipped to the window.
  void Invalidate(Rect rect);
  void InvalidateAll() { Invalidate(Bounds()); }
  const std::vector<Rect>& DirtyRects() const { return dirty_; }
  std::vector<Rect> TakeDirtyRects();

  // Paints `area`: the paint handler first (background, texts), then every visible control that
  // meets the area, each clipped to its rectangle. The canvas is clipped to `area` meanwhile.
  void Paint(Canvas& canvas, Rect area);
  void SetPaintHandler(std::function<void(Canvas&, Rect area)> handler) { paint_handler_ = std::move(handler); }

  // The button clicks of the controls (WM_COMMAND).
  void SetCommandHandler(std::function<void(int id)> handler) { command_handler_ = std::move(handler); }
  void Command(int id);
  // Keys no control used.
  void SetKeyHandler(std::function<void(const ui::KeyEvent&)> handler) { key_handler_ = std::move(handler); }
  // Presses and releases that reached no control (the window's own OnLButtonUp).
  void SetMouseHandler(std::function<void(const MouseEvent&, bool down)> handler) {
    mouse_handler_ = std::move(handler);
  }
  // The window manager asked to close (Alt+F4); without a handler nothing happens.
  void SetCloseHandler(std::function<void()> handler) { close_handler_ = std::move(handler); }
  void CloseRequested();

  // The window's shape; none means the full rectangle.
  void SetShape(std::optional<ShapeMask> shape);
  const std::optional<ShapeMask>& Shape() const { return shape_; }

  ShowState GetShowState() const { return show_state_; }
  void Show();
  void Hide();
  void Minimize();
  // Shows a hidden or minimised window again.
  void Restore();
  void BringToForeground();

  // A text shown while the pointer rests on `area` (a tooltip), e.g. the whole of a text drawn cut
  // there. One text per area: setting an area again replaces its text, an empty text removes it.
  struct Tooltip {
    Rect area;
    std::string text;
  };
  void SetTooltip(Rect area, std::string text);
  // The tooltip of an area that holds `p` (the one set last when areas overlap).
  std::optional<Tooltip> TooltipAt(Point p) const;

  const std::string& Title() const { return title_; }
  void SetTitle(std::string title);
  const Image& Icon() const { return icon_; }
  void SetIcon(Image icon);

  // Backends attach here; null detaches.
  void AttachHost(NativeWindowHost* host) { host_ = host; }
  NativeWindowHost* Host() const { return host_; }

 private:
  friend class Control;
  void ControlHidden(Control* control);
  void ControlDisabled(Control* control);
  void SetHover(Control* control);
  void UpdateHover();

  int width_;
  int height_;
  std::vector<std::unique_ptr<Control>> controls_;
  Control* capture_ = nullptr;
  Control* hover_ = nullptr;
  Control* focus_ = nullptr;
  std::optional<Rect> drag_band_;
  std::optional<Point> pointer_;  // last known pointer position inside the window
  std::vector<Rect> dirty_;
  std::optional<ShapeMask> shape_;
  ShowState show_state_ = ShowState::kHidden;
  std::vector<Tooltip> tooltips_;
  std::string title_;
  Image icon_;
  NativeWindowHost* host_ = nullptr;
  std::function<void(Canvas&, Rect)> paint_handler_;
  std::function<void(int)> command_handler_;
  std::function<void(const ui::KeyEvent&)> key_handler_;
  std::function<void(const MouseEvent&, bool)> mouse_handler_;
  std::function<void()> close_handler_;
};

}  // namespace ui
