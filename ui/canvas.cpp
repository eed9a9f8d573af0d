// SPDX-License-Identifier: MIT
#include "ui/canvas.hpp"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

namespace ui {
namespace {

void SetColor(cairo_t* cr, Color c) { cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0); }

// A Cairo surface over an Image's pixels, without a copy. Cairo never writes through a source
// surface, so the const_cast does not lead to a write.
cairo_surface_t* WrapImage(const Image& image) {
  return cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(image.Data())),
                                             CAIRO_FORMAT_ARGB32, image.Width(), image.Height(), image.Stride());
}

// Sets `layout` to the longest start of its text that fits `width` pixels followed by "...", cut
// where a cursor may stand (never inside a character or a cluster), or to "..." alone.
void ElideEnd(PangoLayout* layout, int width) {
  // The layout's own copy: Pango has already replaced any invalid UTF-8 in it.
  const std::string whole = pango_layout_get_text(layout);
  std::vector<std::size_t> cuts;  // byte offsets
  int attr_count = 0;
  const PangoLogAttr* attrs = pango_layout_get_log_attrs_readonly(layout, &attr_count);
  for (int i = 1; i + 1 < attr_count; ++i)
    if (attrs[i].is_cursor_position)
      cuts.push_back(static_cast<std::size_t>(g_utf8_offset_to_pointer(whole.c_str(), i) - whole.c_str()));
  auto set = [&](std::size_t count) {
    const std::string text = whole.substr(0, count == 0 ? 0 : cuts[count - 1]) + "...";
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  };
  // The width grows with the cut, so the longest start that fits is found by halving.
  std::size_t lo = 0;
  std::size_t hi = cuts.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    set(mid);
    int w = 0;
    pango_layout_get_pixel_size(layout, &w, nullptr);
    if (w <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  set(lo);
}

}  // namespace

CairoCanvas::CairoCanvas(Image& target) : owns_cr_(true) {
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(target.Data()), CAIRO_FORMAT_ARGB32,
                                          target.Width(), target.Height(), target.Stride());
  cr_ = cairo_create(surface);
  cairo_surface_destroy(surface);  // the context holds its own reference
}

CairoCanvas::CairoCanvas(cairo_t* cr) : cr_(cr) {}

CairoCanvas::~CairoCanvas() {
  while (clip_depth_ > 0) PopClip();
  if (owns_cr_) {
    cairo_surface_flush(cairo_get_target(cr_));
    cairo_destroy(cr_);
  }
}

void CairoCanvas::Blit(const Image& image, Rect src, Point dst) {
  src = src.Intersect(image.Bounds());
  if (src.IsEmpty()) return;
  cairo_surface_t* surface = WrapImage(image);
  cairo_save(cr_);
  cairo_rectangle(cr_, dst.x, dst.y, src.Width(), src.Height());
  cairo_clip(cr_);
  cairo_set_source_surface(cr_, surface, dst.x - src.left, dst.y - src.top);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(surface);
}

void CairoCanvas::Stretch(const Image& image, Rect src, Rect dst) {
  src = src.Intersect(image.Bounds());
  if (src.IsEmpty() || dst.IsEmpty()) return;
  cairo_surface_t* surface = WrapImage(image);
  cairo_save(cr_);
  cairo_rectangle(cr_, dst.left, dst.top, dst.Width(), dst.Height());
  cairo_clip(cr_);
  cairo_translate(cr_, dst.left, dst.top);
  cairo_scale(cr_, static_cast<double>(dst.Width()) / src.Width(), static_cast<double>(dst.Height()) / src.Height());
  cairo_set_source_surface(cr_, surface, -src.left, -src.top);
  // Nearest neighbour and padded edges: a stretched 1-px strip stays one solid colour, as StretchBlt does.
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_NEAREST);
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  cairo_surface_destroy(surface);
}

void CairoCanvas::FillRect(Rect rect, Color color) {
  if (rect.IsEmpty()) return;
  cairo_save(cr_);
  SetColor(cr_, color);
  cairo_rectangle(cr_, rect.left, rect.top, rect.Width(), rect.Height());
  cairo_fill(cr_);
  cairo_restore(cr_);
}

void CairoCanvas::Text(Rect rect, std::string_view utf8, const FontStyle& font, Color color, TextOptions options) {
  if (!draw_text_ || rect.IsEmpty() || utf8.empty()) return;
  cairo_save(cr_);
  cairo_rectangle(cr_, rect.left, rect.top, rect.Width(), rect.Height());
  cairo_clip(cr_);
  PangoLayout* layout = pango_cairo_create_layout(cr_);
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.empty() ? "Sans" : font.family.c_str());
  pango_font_description_set_absolute_size(desc, font.pixel_height * PANGO_SCALE);
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_layout_set_font_description(layout, desc);
  // One line always: a newline is shown, not broken on, and the layout gets no width to wrap at
  // unless it must ellipsize (then Pango cuts the one line instead of wrapping it). A text wider
  // than its rectangle is clipped at the rectangle's edge.
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  pango_layout_set_text(layout, utf8.data(), static_cast<int>(utf8.size()));
  // The height is the line's cell height (ascent plus descent), as a font height of the dialogs
  // means: measured at that size, then scaled so that the line is that tall.
  int line_w = 0;
  int line_h = 0;
  pango_layout_get_pixel_size(layout, &line_w, &line_h);
  if (line_h > font.pixel_height) {
    pango_font_description_set_absolute_size(
        desc, static_cast<double>(font.pixel_height) * font.pixel_height / line_h * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
  }
  pango_font_description_free(desc);
  pango_layout_set_width(layout, -1);
  int text_w = 0;
  int text_h = 0;
  pango_layout_get_pixel_size(layout, &text_w, &text_h);
  if (options.end_ellipsis && text_w > rect.Width()) {
    ElideEnd(layout, rect.Width());
    pango_layout_get_pixel_size(layout, &text_w, &text_h);
  }
  // Aligned by hand, since a layout without a width has nothing to align within; a centred text
  // that overflows is cut on both sides, a right-aligned one on its left.
  int x = rect.left;
  if (options.align == Align::kCenter) x += (rect.Width() - text_w) / 2;
  if (options.align == Align::kRight) x += rect.Width() - text_w;
  SetColor(cr_, color);
  cairo_move_to(cr_, x, rect.top + (rect.Height() - text_h) / 2);
  pango_cairo_show_layout(cr_, layout);
  g_object_unref(layout);
  cairo_restore(cr_);
}

void CairoCanvas::PushClip(Rect rect) {
  cairo_save(cr_);
  cairo_rectangle(cr_, rect.left, rect.top, std::max(0, rect.Width()), std::max(0, rect.Height()));
  cairo_clip(cr_);
  ++clip_depth_;
}

void CairoCanvas::PopClip() {
  if (clip_depth_ == 0) return;
  cairo_restore(cr_);
  --clip_depth_;
}

void RecordingCanvas::Blit(const Image& image, Rect src, Point dst) {
  CanvasCall call;
  call.kind = CanvasCall::Kind::kBlit;
  call.image_label = image.Label();
  call.src = src;
  call.rect = Rect::FromSize(dst.x, dst.y, src.Width(), src.Height());
  calls_.push_back(std::move(call));
  if (inner_) inner_->Blit(image, src, dst);
}

void RecordingCanvas::Stretch(const Image& image, Rect src, Rect dst) {
  CanvasCall call;
  call.kind = CanvasCall::Kind::kStretch;
  call.image_label = image.Label();
  call.src = src;
  call.rect = dst;
  calls_.push_back(std::move(call));
  if (inner_) inner_->Stretch(image, src, dst);
}

void RecordingCanvas::FillRect(Rect rect, Color color) {
  CanvasCall call;
  call.kind = CanvasCall::Kind::kFill;
  call.rect = rect;
  call.color = color;
  calls_.push_back(std::move(call));
  if (inner_) inner_->FillRect(rect, color);
}

void RecordingCanvas::Text(Rect rect, std::string_view utf8, const FontStyle& font, Color color, TextOptions options) {
  CanvasCall call;
  call.kind = CanvasCall::Kind::kText;
  call.rect = rect;
  call.text = std::string(utf8);
  call.font = font;
  call.color = color;
  call.options = options;
  calls_.push_back(std::move(call));
  if (inner_) inner_->Text(rect, utf8, font, color, options);
}

void RecordingCanvas::PushClip(Rect rect) {
  CanvasCall call;
  call.kind = CanvasCall::Kind::kPushClip;
  call.rect = rect;
  calls_.push_back(std::move(call));
  if (inner_) inner_->PushClip(rect);
}

void RecordingCanvas::PopClip() {
  CanvasCall call;
  call.kind = CanvasCall::Kind::kPopClip;
  calls_.push_back(std::move(call));
  if (inner_) inner_->PopClip();
}

std::vector<std::string> RecordingCanvas::Texts() const {
  std::vector<std::string> texts;
  for (const auto& c : calls_)
    if (c.kind == CanvasCall::Kind::kText) texts.push_back(c.text);
  return texts;
}

const CanvasCall* RecordingCanvas::TextAt(Rect rect) const {
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (it->kind == CanvasCall::Kind::kText && it->rect == rect) return &*it;
  return nullptr;
}

std::vector<std::string> RecordingCanvas::ImageLabels() const {
  std::vector<std::string> labels;
  for (const auto& c : calls_)
    if (c.kind == CanvasCall::Kind::kBlit || c.kind == CanvasCall::Kind::kStretch) labels.push_back(c.image_label);
  return labels;
}

}  // namespace ui

#if defined(__SANITIZE_ADDRESS__)
// Fontconfig keeps its configuration and font cache for the life of the process and frees it only
// in FcFini, which Pango never calls: LeakSanitizer would report it in every program that draws
// text. The hook is picked up from any executable that links this file.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
#endif

#if defined(__SANITIZE_THREAD__)
// Pango starts fontconfig on a helper thread of its own and hands the result over with GLib's
// locks, which ThreadSanitizer cannot see into in the uninstrumented libraries.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libfontconfig.so\nrace:libpangoft2-1.0.so\nrace:libpango-1.0.so\n";
}
#endif
