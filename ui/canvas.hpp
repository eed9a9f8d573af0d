// SPDX-License-Identifier: MIT
#pragma once
// What the dialogs draw with: bitmaps, filled rectangles, single-line text, clipping.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/geometry.hpp"
#include "ui/image.hpp"

typedef struct _cairo cairo_t;

namespace ui {

enum class Align { kLeft, kCenter, kRight };

// `family` is a fontconfig family list ("Microsoft YaHei, Noto Sans CJK SC"); a missing family falls
// back to what fontconfig picks. `pixel_height` is the cell height in pixels, like a GDI font height.
struct FontStyle {
  std::string family;
  int pixel_height = 12;
  bool bold = false;
  friend bool operator==(const FontStyle&, const FontStyle&) = default;
};

struct TextOptions {
  Align align = Align::kLeft;
  // Cut between characters and ended with "..." when the text is wider than its rectangle (else it
  // is clipped at the rectangle's edge).
  bool end_ellipsis = false;
};

// Coordinates are window pixels. Calls are made on the UI thread only. Text is always one line,
// centred vertically in its rectangle and drawn with a transparent background.
class Canvas {
 public:
  virtual ~Canvas() = default;
  // Copies `src` of `image` (clipped to the image) with its top left at `dst`, alpha blended.
  virtual void Blit(const Image& image, Rect src, Point dst) = 0;
  // Scales `src` of `image` to fill `dst`.
  virtual void Stretch(const Image& image, Rect src, Rect dst) = 0;
  virtual void FillRect(Rect rect, Color color) = 0;
  virtual void Text(Rect rect, std::string_view utf8, const FontStyle& font, Color color, TextOptions options = {}) = 0;
  // Narrows drawing to `rect` (intersected with the current clip) until the matching PopClip.
  virtual void PushClip(Rect rect) = 0;
  virtual void PopClip() = 0;
};

// Scoped PushClip/PopClip.
class ClipScope {
 public:
  ClipScope(Canvas& canvas, Rect rect) : canvas_(canvas) { canvas_.PushClip(rect); }
  ~ClipScope() { canvas_.PopClip(); }
  ClipScope(const ClipScope&) = delete;
  ClipScope& operator=(const ClipScope&) = delete;

 private:
  Canvas& canvas_;
};

// Draws with Cairo and Pango, onto an Image (offscreen frames) or onto a cairo_t it is given (the
// GTK draw handler's). Does not own the cairo_t it is given; owns the surface it makes for an Image,
// which must outlive the canvas.
class CairoCanvas final : public Canvas {
 public:
  explicit CairoCanvas(Image& target);
  explicit CairoCanvas(cairo_t* cr);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  // With false, Text() draws nothing: golden images then do not depend on the machine's fonts.
  void SetDrawText(bool draw) { draw_text_ = draw; }

  void Blit(const Image& image, Rect src, Point dst) override;
  void Stretch(const Image& image, Rect src, Rect dst) override;
  void FillRect(Rect rect, Color color) override;
  void Text(Rect rect, std::string_view utf8, const FontStyle& font, Color color, TextOptions options) override;
  void PushClip(Rect rect) override;
  void PopClip() override;

 private:
  cairo_t* cr_ = nullptr;
  bool owns_cr_ = false;
  bool draw_text_ = true;
  int clip_depth_ = 0;
};

// One call on a RecordingCanvas.
struct CanvasCall {
  enum class Kind { kBlit, kStretch, kFill, kText, kPushClip, kPopClip };
  Kind kind = Kind::kFill;
  std::string image_label;  // Blit, Stretch
  Rect src;                 // Blit, Stretch
  Rect rect;                // Stretch: destination; Fill, Text, PushClip: the rectangle; Blit: destination
  Color color;              // Fill, Text
  std::string text;         // Text
  FontStyle font;           // Text
  TextOptions options;      // Text
};

// Logs every call and passes it on to `inner` (when not null), so a test can assert what a paint
// drew: its texts, which images went where.
class RecordingCanvas final : public Canvas {
 public:
  explicit RecordingCanvas(Canvas* inner = nullptr) : inner_(inner) {}

  void Blit(const Image& image, Rect src, Point dst) override;
  void Stretch(const Image& image, Rect src, Rect dst) override;
  void FillRect(Rect rect, Color color) override;
  void Text(Rect rect, std::string_view utf8, const FontStyle& font, Color color, TextOptions options) override;
  void PushClip(Rect rect) override;
  void PopClip() override;

  const std::vector<CanvasCall>& Calls() const { return calls_; }
  void Clear() { calls_.clear(); }
  // The texts drawn, in order.
  std::vector<std::string> Texts() const;
  // The last text call drawn into exactly `rect`, or null.
  const CanvasCall* TextAt(Rect rect) const;
  // The labels of the images blitted or stretched, in order.
  std::vector<std::string> ImageLabels() const;

 private:
  Canvas* inner_;
  std::vector<CanvasCall> calls_;
};

}  // namespace ui
