// SPDX-License-Identifier: MIT
#pragma once
// A push button drawn from bitmaps: one face for each of normal, pressed, mouse over, clicked
// (pressed or released while the button keeps the focus) and disabled.
//
//   mouse enter -> hover          left down -> pressed, clicked      focus lost -> pressed, clicked off
//   mouse leave -> hover off      left up   -> pressed off, clicked  disabled   -> all off but disabled
//
// The face is chosen at paint time by the first rule that applies:
//   clicked and pressed          -> pressed face
//   clicked, not pressed or over -> clicked face
//   over, not pressed            -> hover face
//   disabled                     -> disabled face
//   otherwise                    -> normal face
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "app/window/skin_bitmap_cache.hpp"
#include "ui/control.hpp"
#include "ui/shape_mask.hpp"

namespace app::window {

enum class ButtonFace { kNormal = 0, kPressed = 1, kHover = 2, kClicked = 3, kDisabled = 4 };

struct PictureButtonFlags {
  bool hover = false;
  bool tracking = false;
  bool pressed = false;
  bool clicked = false;
  bool disabled = false;
  bool operator==(const PictureButtonFlags&) const = default;
};

// The paint-time step: drops pressed and clicked without the focus, takes the disabled state, and
// chooses the face.
ButtonFace ChooseButtonFace(PictureButtonFlags& flags, bool focused, bool disabledState);

class CPictureButton final : public ui::Control {
 public:
  CPictureButton(int id, ui::Rect rect, std::string text, SkinBitmapCache& bitmaps);

  // Stores the face ids; a zero hover, clicked or disabled id stands for the normal one (the pressed
  // id is kept as given). With `resize` the button takes the normal bitmap's size, its top left kept.
  void SetBitmaps(std::uint32_t normal, std::uint32_t pressed, std::uint32_t hover, std::uint32_t clicked,
                  std::uint32_t disabled, bool resize);
  // `color` 0 means the colour of each face's top-left pixel.
  void SetTransparency(std::uint32_t color, bool on);
  // Cuts the button's shape out of bitmap `id`: its pixels of colour `key` fall outside the button
  // for painting and clicks.
  void SetRegionFromBitmap(std::uint32_t id, ui::Color key);

  const std::string& Text() const { return text_; }
  const PictureButtonFlags& Flags() const { return flags_; }
  std::uint32_t FaceId(ButtonFace face) const { return ids_[static_cast<int>(face)]; }
  // The face the last paint drew.
  ButtonFace LastFace() const { return last_face_; }

  void Paint(ui::Canvas& canvas) override;
  bool HitTest(ui::Point p) const override;
  void OnMouseEnter() override;
  void OnMouseLeave() override;
  void OnMouseDown(const ui::MouseEvent& e) override;
  void OnMouseUp(const ui::MouseEvent& e) override;
  void OnFocusChanged(bool focused) override;

 private:
  // The face bitmap as drawn: keyed when the button is transparent.
  const ui::Image* FaceImage(std::uint32_t id);

  std::string text_;
  SkinBitmapCache& bitmaps_;
  PictureButtonFlags flags_;
  bool strip_mode_ = true;
  bool transparent_ = true;
  std::uint32_t transparent_color_ = 0;
  std::array<std::uint32_t, 5> ids_{};
  std::optional<ui::ShapeMask> region_;  // in button pixels
  std::map<std::uint32_t, ui::Image> keyed_;
  ButtonFace last_face_ = ButtonFace::kNormal;
};

}  // namespace app::window
