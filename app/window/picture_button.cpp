// SPDX-License-Identifier: MIT
#include "app/window/picture_button.hpp"

#include "ui/window.hpp"

namespace app::window {

// Turns mouse and focus events into flags, and at paint time turns the flags into one of five skin
// bitmaps. The event handlers record state and ask for a repaint; Paint() then passes the flags to
// ChooseButtonFace(), which corrects them in place before it picks the face. FaceImage() fetches
// that face's bitmap and keeps a colour-keyed copy when the button is transparent or has a region.
// The region also narrows HitTest(), which decides whether a release counts as a click.
ButtonFace ChooseButtonFace(PictureButtonFlags& f, bool focused, bool disabledState) {
  if (!focused) {
    f.clicked = false;
    f.pressed = false;
  }
  if (disabledState) {
    f.disabled = true;
    // With these three off, the rules below fall through to the disabled face.
    f.clicked = f.pressed = f.hover = false;
  } else {
    f.disabled = false;
  }
  if (f.clicked && f.pressed) return ButtonFace::kPressed;
  // Right after a release the pointer is normally still over the button, so the hover face wins;
  // this one appears once the pointer has left.
  if (f.clicked && !f.pressed && !f.hover) return ButtonFace::kClicked;
  if (f.hover && !f.pressed) return ButtonFace::kHover;
  if (f.disabled) return ButtonFace::kDisabled;
  return ButtonFace::kNormal;
}

CPictureButton::CPictureButton(int id, ui::Rect rect, std::string text, SkinBitmapCache& bitmaps)
    : ui::Control(id, rect), text_(std::move(text)), bitmaps_(bitmaps) {}

void CPictureButton::SetBitmaps(std::uint32_t normal, std::uint32_t pressed, std::uint32_t hover, std::uint32_t clicked,
                                std::uint32_t disabled, bool resize) {
  // The order matches the values of ButtonFace, since Paint() and FaceId() use the face as index.
  // Ids 231, 233, 232, 0, 234 are stored as 231, 233, 232, 231, 234.
  ids_ = {normal, pressed, hover ? hover : normal, clicked ? clicked : normal, disabled ? disabled : normal};
  strip_mode_ = false;
  if (resize) {
    if (const ui::Image* image = bitmaps_.Resource(normal)) {
      const ui::Rect r = GetRect();
      SetRect(ui::Rect::FromSize(r.left, r.top, image->Width(), image->Height()));
    }
  }
  Invalidate();
}

void CPictureButton::SetTransparency(std::uint32_t color, bool on) {
  transparent_color_ = color;
  transparent_ = on;
  // The keyed copies were made with the former colour, and FaceImage() would go on returning them.
  keyed_.clear();
  Invalidate();
}

void CPictureButton::SetRegionFromBitmap(std::uint32_t id, ui::Color key) {
  const ui::Image* image = bitmaps_.Resource(id);
  if (!image) {
    // Without the bitmap the whole rectangle takes clicks again.
    region_.reset();
    return;
  }
  region_ = ui::ShapeFromColorKey(*image, key);
}

bool CPictureButton::HitTest(ui::Point p) const {
  if (!GetRect().Contains(p)) return false;
  if (!region_) return true;
  // The region counts from the button's corner: for a button at (318, 244), a click at (320, 250)
  // tests (2, 6).
  return region_->Contains({p.x - GetRect().left, p.y - GetRect().top});
}

const ui::Image* CPictureButton::FaceImage(std::uint32_t id) {
  const ui::Image* image = bitmaps_.Resource(id);
  if (!image) return nullptr;
  // A region cuts the keyed pixels away just as transparency does; drawing them keyed gives the
  // same picture without a shaped clip.
  if (!transparent_ && !region_) return image;
  if (auto it = keyed_.find(id); it != keyed_.end()) return &it->second;
  ui::Image keyed = *image;
  ui::Color key = image->Pixel(0, 0);
  // The low byte is red: 0xF605E8 gives RGB(232, 5, 246).
  if (transparent_ && transparent_color_ != 0)
    key =
        ui::Color::Rgb(transparent_color_ & 0xFF, (transparent_color_ >> 8) & 0xFF, (transparent_color_ >> 16) & 0xFF);
  if (region_ && !transparent_) key = ui::Color::Rgb(232, 5, 246);
  keyed.ApplyColorKey(key);
  // Map entries stay in place when others are added, so the pointer holds until SetTransparency()
  // clears the map.
  return &keyed_.emplace(id, std::move(keyed)).first->second;
}

void CPictureButton::Paint(ui::Canvas& canvas) {
  last_face_ = ChooseButtonFace(flags_, HasFocus(), !IsEnabled());
  if (strip_mode_) return;  // no bitmaps given yet
  const ui::Image* image = FaceImage(ids_[static_cast<int>(last_face_)]);
  if (!image) return;
  const ui::Rect r = GetRect();
  canvas.Blit(*image, ui::Rect{0, 0, r.Width(), r.Height()}, r.TopLeft());
}

void CPictureButton::OnMouseEnter() {
  // The hover notice follows the pointer's entry after 1 ms; the layer reports the entry itself.
  flags_.tracking = true;
  flags_.hover = true;
  Invalidate();
}

void CPictureButton::OnMouseLeave() {
  flags_.hover = false;
  flags_.tracking = false;
  Invalidate();
}

void CPictureButton::OnMouseDown(const ui::MouseEvent& e) {
  if (e.button != ui::MouseButton::kLeft) return;
  flags_.pressed = true;
  flags_.clicked = true;
  // With the capture, a release outside the button still arrives here and ends the press.
  if (ui::Window* w = GetWindow()) w->SetCapture(this);
  Invalidate();
}

void CPictureButton::OnMouseUp(const ui::MouseEvent& e) {
  if (e.button != ui::MouseButton::kLeft) return;
  // Read before it is cleared, because the click test at the end needs it.
  const bool wasPressed = flags_.pressed;
  flags_.pressed = false;
  flags_.clicked = true;
  ui::Window* w = GetWindow();
  if (w && w->Capture() == this) w->ReleaseCapture();
  Invalidate();
  // A button reports its click when the release comes over it after a press on it.
  if (wasPressed && HitTest(e.point)) NotifyCommand();
}

void CPictureButton::OnFocusChanged(bool focused) {
  if (!focused) {
    flags_.clicked = false;
    // A release that comes after the focus was lost mid-press thus sends no command.
    flags_.pressed = false;
  }
  Invalidate();
}

}  // namespace app::window
