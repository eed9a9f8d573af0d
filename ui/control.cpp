// SPDX-License-Identifier: MIT
#include "ui/control.hpp"

#include "ui/window.hpp"

namespace ui {

// Applies state changes to a control and passes the effects on to its window; before a window is
// attached, the state still changes but nothing is repainted or reported.
void Control::SetRect(Rect rect) {
  if (rect == rect_) return;
  // Must come before the assignment, because Invalidate reads rect_ as it stands.
  Invalidate();
  rect_ = rect;
  Invalidate();
}

void Control::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  if (window_) {
    if (!visible) window_->ControlHidden(this);
    window_->Invalidate(rect_);
  }
}

void Control::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  if (!enabled && window_) window_->ControlDisabled(this);
  OnEnabledChanged(enabled);
  Invalidate();
}

bool Control::HasFocus() const { return window_ && window_->Focused() == this; }

void Control::Invalidate() {
  if (window_) window_->Invalidate(rect_);
}

void Control::NotifyCommand() {
  if (window_) window_->Command(id_);
}

}  // namespace ui
