// SPDX-License-Identifier: MIT
#include "tools/skin_gen/skin_art.hpp"

#include <pango/pangocairo.h>

#include <cmath>
#include <cstdint>
#include <functional>

namespace skin_gen {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kKey = 0xE805F6;  // RGB(232, 5, 246)

struct Rgb {
  double r, g, b;
};
constexpr Rgb Hex(std::uint32_t v) {
  return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// The palette: dark slate with one light-blue accent, matching the window's text colours
// (white, 114/130/145 grey-blue, 79/193/255 blue) and the list's near-black rows.
constexpr Rgb kBand = Hex(0x171C22);    // title band and bottom strip
constexpr Rgb kBody = Hex(0x1E252C);    // behind the picture area
constexpr Rgb kPanel = Hex(0x181E24);   // information panel: texts, bars and buttons sit on it
constexpr Rgb kLine = Hex(0x2A333C);    // separators and borders
constexpr Rgb kMuted = Hex(0x72828F);   // the window's grey-blue
constexpr Rgb kAccent = Hex(0x4FC1FF);  // the window's blue
constexpr Rgb kCaption = Hex(0xC8D2DC);
constexpr Rgb kListBack = Hex(0x0C0C0C);

constexpr int kWidth = 411;
constexpr int kClosedHeight = 307;
constexpr int kOpenHeight = 385;
constexpr int kBottomRadius = 7;  // within rows 283..306, where the closed window's region is cut

void SetColor(cairo_t* cr, Rgb c, double alpha = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha); }

Rgb Mix(Rgb a, Rgb b, double t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -kPi / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, kPi / 2);
  cairo_arc(cr, x + r, y + h - r, r, kPi / 2, kPi);
  cairo_arc(cr, x + r, y + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

// Square top, rounded bottom corners.
void BottomRoundedRect(cairo_t* cr, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_move_to(cr, 0, 0);
  cairo_line_to(cr, w, 0);
  cairo_arc(cr, w - r, h - r, r, 0, kPi / 2);
  cairo_arc(cr, r, h - r, r, kPi / 2, kPi);
  cairo_close_path(cr);
}

cairo_surface_t* NewSurface(int w, int h, cairo_format_t format = CAIRO_FORMAT_RGB24) {
  return cairo_image_surface_create(format, w, h);
}

// Pixels that `shape` leaves wholly uncovered become the colour key; partly covered edge pixels keep
// their blend with the backdrop they were drawn over, which is what shows through the cut region.
void KeyOutside(cairo_surface_t* target, const std::function<void(cairo_t*)>& shape) {
  const int w = cairo_image_surface_get_width(target);
  const int h = cairo_image_surface_get_height(target);
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(mask);
  shape(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(mask);
  cairo_surface_flush(target);
  const unsigned char* m = cairo_image_surface_get_data(mask);
  const int mstride = cairo_image_surface_get_stride(mask);
  unsigned char* t = cairo_image_surface_get_data(target);
  const int tstride = cairo_image_surface_get_stride(target);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(t + y * tstride);
    for (int x = 0; x < w; ++x)
      if (m[y * mstride + x] == 0) row[x] = 0xFF000000u | kKey;
  }
  cairo_surface_mark_dirty(target);
  cairo_surface_destroy(mask);
}

// Text in a fixed-size CJK face with fixed font options, so the output does not follow the
// desktop's settings.
class TextPainter {
 public:
  explicit TextPainter(cairo_t* cr) : layout_(pango_cairo_create_layout(cr)) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    PangoContext* context = pango_layout_get_context(layout_);
    pango_cairo_context_set_font_options(context, options);
    pango_cairo_context_set_resolution(context, 96);
    pango_layout_context_changed(layout_);
    cairo_font_options_destroy(options);
  }
  ~TextPainter() { g_object_unref(layout_); }
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  // Draws `text` centred on (cx, cy); false when the face lacks one of its glyphs.
  bool Centered(cairo_t* cr, const char* text, const char* face, int px, double cx, double cy) {
    Set(text, face, px);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout_, &ink, &logical);
    cairo_move_to(cr, std::round(cx - logical.width / 2.0), std::round(cy - logical.height / 2.0));
    pango_cairo_show_layout(cr, layout_);
    return pango_layout_get_unknown_glyphs_count(layout_) == 0;
  }
  // Draws `text` with its left edge at x, centred vertically on cy.
  bool Left(cairo_t* cr, const char* text, const char* face, int px, double x, double cy) {
    Set(text, face, px);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(layout_, &ink, &logical);
    cairo_move_to(cr, x, std::round(cy - logical.height / 2.0));
    pango_cairo_show_layout(cr, layout_);
    return pango_layout_get_unknown_glyphs_count(layout_) == 0;
  }
  // The family that `face` resolves to.
  std::string Family(const char* face, int px) {
    Set("开", face, px);
    PangoFontDescription* desc = pango_font_description_from_string(face);
    pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
    PangoFont* font = pango_context_load_font(pango_layout_get_context(layout_), desc);
    pango_font_description_free(desc);
    if (!font) return {};
    PangoFontDescription* got = pango_font_describe(font);
    std::string family = pango_font_description_get_family(got) ? pango_font_description_get_family(got) : "";
    pango_font_description_free(got);
    g_object_unref(font);
    return family;
  }

 private:
  void Set(const char* text, const char* face, int px) {
    PangoFontDescription* desc = pango_font_description_from_string(face);
    pango_font_description_set_absolute_size(desc, px * PANGO_SCALE);
    pango_layout_set_font_description(layout_, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout_, text, -1);
  }
  PangoLayout* layout_;
};

constexpr const char* kFace = "Noto Sans CJK SC";
constexpr const char* kBoldFace = "Noto Sans CJK SC Bold";

// The download mark of the icon, also drawn small in the title band: a rounded square in the accent
// gradient with an arrow onto a tray.
void DrawMark(cairo_t* cr, double x, double y, double s) {
  cairo_save(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, s / 48.0, s / 48.0);
  RoundedRect(cr, 2, 2, 44, 44, 10);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 2, 0, 46);
  cairo_pattern_add_color_stop_rgb(g, 0, 0x5A / 255.0, 0xC8 / 255.0, 1.0);
  cairo_pattern_add_color_stop_rgb(g, 1, 0x1F / 255.0, 0x6F / 255.0, 0xB5 / 255.0);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, 5);
  cairo_move_to(cr, 24, 11);
  cairo_line_to(cr, 24, 29);
  cairo_stroke(cr);
  cairo_move_to(cr, 15, 21);
  cairo_line_to(cr, 24, 30);
  cairo_line_to(cr, 33, 21);
  cairo_stroke(cr);
  cairo_move_to(cr, 13, 37);
  cairo_line_to(cr, 35, 37);
  cairo_stroke(cr);
  cairo_restore(cr);
}

// Rows 0..282, the same in both backgrounds: partial repaints take any area from the open one.
bool DrawMainArea(cairo_t* cr, TextPainter& text) {
  SetColor(cr, kBody);
  cairo_paint(cr);

  // Title band, the drag band of the window.
  SetColor(cr, kBand);
  cairo_rectangle(cr, 0, 0, kWidth, 38);
  cairo_fill(cr);
  SetColor(cr, kLine);
  cairo_rectangle(cr, 0, 38, kWidth, 1);
  cairo_fill(cr);
  DrawMark(cr, 12, 10, 18);
  SetColor(cr, kCaption);
  bool ok = text.Left(cr, "沃尔纳高速下载器", kFace, 13, 38, 19);

  // The picture: calm layered waves under a soft sky.
  cairo_save(cr);
  cairo_rectangle(cr, 0, 39, kWidth, 156);
  cairo_clip(cr);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 39, 0, 195);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0x24 / 255.0, 0x36 / 255.0, 0x46 / 255.0);
  cairo_pattern_add_color_stop_rgb(sky, 1, kBody.r, kBody.g, kBody.b);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  struct Wave {
    double base, amplitude, length, phase, alpha;
  };
  const Wave waves[] = {
      {118, 9, 260, 0.4, 0.10},
      {136, 12, 340, 1.9, 0.14},
      {156, 8, 210, 3.1, 0.20},
      {174, 10, 300, 4.6, 0.28},
  };
  for (const Wave& w : waves) {
    cairo_move_to(cr, 0, 195);
    for (int x = 0; x <= kWidth; x += 3)
      cairo_line_to(cr, x, w.base + w.amplitude * std::sin(2 * kPi * x / w.length + w.phase));
    cairo_line_to(cr, kWidth, 195);
    cairo_close_path(cr);
    SetColor(cr, Mix(kBody, kAccent, 0.35), w.alpha);
    cairo_fill(cr);
  }
  // A faint large mark on the right, the picture's only figure.
  cairo_push_group(cr);
  DrawMark(cr, 300, 56, 84);
  cairo_pop_group_to_source(cr);
  cairo_paint_with_alpha(cr, 0.16);
  cairo_restore(cr);

  // Information panel for the texts, the bars and the buttons; flat, so that the button faces,
  // drawn over this very colour, meet it without a seam.
  SetColor(cr, kLine);
  cairo_rectangle(cr, 0, 195, kWidth, 1);
  cairo_fill(cr);
  SetColor(cr, kPanel);
  cairo_rectangle(cr, 0, 196, kWidth, 87);
  cairo_fill(cr);
  SetColor(cr, kLine);
  cairo_rectangle(cr, 9, 236, 392, 1);
  cairo_fill(cr);
  return ok;
}

// The strip below the panel with the list toggle (x 186..217, y 278..307) pointing down when the
// list is closed, up when it is open.
void DrawToggleStrip(cairo_t* cr, bool list_open) {
  SetColor(cr, kBand);
  cairo_rectangle(cr, 0, 283, kWidth, 24);
  cairo_fill(cr);
  SetColor(cr, kLine);
  cairo_rectangle(cr, 0, 283, kWidth, 1);
  cairo_fill(cr);
  const double cx = 201.5, cy = 294.5;
  SetColor(cr, kMuted);
  cairo_set_line_width(cr, 2);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  const double d = list_open ? -3 : 3;
  cairo_move_to(cr, cx - 6, cy - d);
  cairo_line_to(cr, cx, cy + d);
  cairo_line_to(cr, cx + 6, cy - d);
  cairo_stroke(cr);
}

cairo_surface_t* DrawBackground(bool list_open, bool* ok) {
  const int h = list_open ? kOpenHeight : kClosedHeight;
  cairo_surface_t* s = NewSurface(kWidth, h);
  cairo_t* cr = cairo_create(s);
  TextPainter text(cr);
  *ok = DrawMainArea(cr, text) && *ok;
  DrawToggleStrip(cr, list_open);
  if (list_open) {
    // The part list fills everything below the toggle strip.
    SetColor(cr, kListBack);
    cairo_rectangle(cr, 0, kClosedHeight, kWidth, h - kClosedHeight);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  KeyOutside(s, [&](cairo_t* m) { BottomRoundedRect(m, kWidth, h, kBottomRadius); });
  return s;
}

enum class Face { kNormal, kHover, kPressed, kDisabled };

Rgb Shade(Rgb c, Face f) {
  switch (f) {
    case Face::kHover:
      return Mix(c, Hex(0xFFFFFF), 0.14);
    case Face::kPressed:
      return Mix(c, Hex(0x000000), 0.18);
    case Face::kDisabled:
      return Hex(0x353C44);
    case Face::kNormal:
      break;
  }
  return c;
}

// An 85 x 32 action button with a label, on the panel colour.
cairo_surface_t* DrawActionButton(const char* label, Rgb base, Face face, bool* ok) {
  const int w = 85, h = 32;
  cairo_surface_t* s = NewSurface(w, h);
  cairo_t* cr = cairo_create(s);
  SetColor(cr, kPanel);
  cairo_paint(cr);
  const Rgb fill = Shade(base, face);
  RoundedRect(cr, 0, 0, w, h, 5);
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, h);
  const Rgb top = face == Face::kPressed ? fill : Mix(fill, Hex(0xFFFFFF), 0.08);
  const Rgb bottom = face == Face::kPressed ? Mix(fill, Hex(0xFFFFFF), 0.05) : Mix(fill, Hex(0x000000), 0.10);
  cairo_pattern_add_color_stop_rgb(g, 0, top.r, top.g, top.b);
  cairo_pattern_add_color_stop_rgb(g, 1, bottom.r, bottom.g, bottom.b);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  if (face != Face::kPressed && face != Face::kDisabled) {
    // A one-pixel light edge along the top.
    SetColor(cr, Hex(0xFFFFFF), 0.18);
    cairo_rectangle(cr, 5, 1, w - 10, 1);
    cairo_fill(cr);
  }
  TextPainter text(cr);
  SetColor(cr, face == Face::kDisabled ? Hex(0x7A838C) : Hex(0xFFFFFF));
  const double dy = face == Face::kPressed ? 1 : 0;
  *ok = text.Centered(cr, label, kBoldFace, 15, w / 2.0, h / 2.0 + dy) && *ok;
  cairo_destroy(cr);
  KeyOutside(s, [&](cairo_t* m) { RoundedRect(m, 0, 0, w, h, 5); });
  return s;
}

enum class Glyph { kSettings, kMinimise, kClose, kFolder };

void DrawGlyph(cairo_t* cr, Glyph glyph, double cx, double cy) {
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  switch (glyph) {
    case Glyph::kSettings:
      cairo_set_line_width(cr, 2);
      cairo_arc(cr, cx, cy, 4.5, 0, 2 * kPi);
      cairo_stroke(cr);
      for (int i = 0; i < 8; ++i) {
        const double a = i * kPi / 4;
        cairo_move_to(cr, cx + 6.5 * std::cos(a), cy + 6.5 * std::sin(a));
        cairo_line_to(cr, cx + 8 * std::cos(a), cy + 8 * std::sin(a));
      }
      cairo_stroke(cr);
      break;
    case Glyph::kMinimise:
      cairo_set_line_width(cr, 2);
      cairo_move_to(cr, cx - 5, cy + 3);
      cairo_line_to(cr, cx + 5, cy + 3);
      cairo_stroke(cr);
      break;
    case Glyph::kClose:
      cairo_set_line_width(cr, 2);
      cairo_move_to(cr, cx - 4.5, cy - 4.5);
      cairo_line_to(cr, cx + 4.5, cy + 4.5);
      cairo_move_to(cr, cx + 4.5, cy - 4.5);
      cairo_line_to(cr, cx - 4.5, cy + 4.5);
      cairo_stroke(cr);
      break;
    case Glyph::kFolder:
      cairo_set_line_width(cr, 1.6);
      cairo_move_to(cr, cx - 7, cy + 5.5);
      cairo_line_to(cr, cx - 7, cy - 5.5);
      cairo_line_to(cr, cx - 2.5, cy - 5.5);
      cairo_line_to(cr, cx - 0.5, cy - 3.5);
      cairo_line_to(cr, cx + 7, cy - 3.5);
      cairo_line_to(cr, cx + 7, cy + 5.5);
      cairo_close_path(cr);
      cairo_stroke(cr);
      cairo_move_to(cr, cx - 7, cy - 1);
      cairo_line_to(cr, cx + 7, cy - 1);
      cairo_stroke(cr);
      break;
  }
}

// A small square button: on its backdrop (title band or panel) the normal face is flat, hover and
// pressed get a rounded plate.
cairo_surface_t* DrawSmallButton(Glyph glyph, int size, Rgb backdrop, Face face) {
  cairo_surface_t* s = NewSurface(size, size);
  cairo_t* cr = cairo_create(s);
  SetColor(cr, backdrop);
  cairo_paint(cr);
  Rgb plate = backdrop;
  Rgb ink = glyph == Glyph::kFolder ? kAccent : Hex(0x9AA7B3);
  switch (face) {
    case Face::kHover:
      plate = glyph == Glyph::kClose ? Hex(0xB8463C) : Mix(backdrop, Hex(0xFFFFFF), 0.09);
      ink = glyph == Glyph::kFolder ? Mix(kAccent, Hex(0xFFFFFF), 0.3) : Hex(0xF0F4F7);
      break;
    case Face::kPressed:
      plate = glyph == Glyph::kClose ? Hex(0x8E342C) : Mix(backdrop, Hex(0x000000), 0.3);
      ink = glyph == Glyph::kFolder ? kAccent : Hex(0xF0F4F7);
      break;
    case Face::kDisabled:
      ink = Hex(0x4A525A);
      break;
    case Face::kNormal:
      break;
  }
  RoundedRect(cr, 0, 0, size, size, 4);
  SetColor(cr, plate);
  cairo_fill(cr);
  SetColor(cr, ink);
  DrawGlyph(cr, glyph, size / 2.0, size / 2.0 + (face == Face::kPressed ? 0.5 : 0));
  cairo_destroy(cr);
  // No colour key: the dialog draws these faces opaque (no region, no transparency), so keyed
  // corners would show; the backdrop painted first is the colour behind them in the window.
  return s;
}

// Progress bars, 286 x 12: the fills carry the track's ends so that their left columns, drawn over
// the empty bar, look like the same bar filled.
cairo_surface_t* DrawBar(const Rgb* from, const Rgb* to) {
  const int w = 286, h = 12;
  cairo_surface_t* s = NewSurface(w, h);
  cairo_t* cr = cairo_create(s);
  SetColor(cr, kPanel);
  cairo_paint(cr);
  RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, 5.5);
  SetColor(cr, Hex(0x0E1317));
  cairo_fill_preserve(cr);
  SetColor(cr, kLine);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  if (from) {
    RoundedRect(cr, 1, 1, w - 2, h - 2, 5);
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, w, 0);
    cairo_pattern_add_color_stop_rgb(g, 0, from->r, from->g, from->b);
    cairo_pattern_add_color_stop_rgb(g, 1, to->r, to->g, to->b);
    cairo_set_source(cr, g);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    SetColor(cr, Hex(0xFFFFFF), 0.22);
    cairo_rectangle(cr, 5, 2, w - 10, 1);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  return s;
}

// Scroll bar: the track (3 x 1) and the thumb (3 x 49), both clearly lighter than the list's rows
// (12, 12, 12 and 24, 28, 31), so that a user sees the list goes on below its last whole row.
cairo_surface_t* DrawTrack() {
  cairo_surface_t* s = NewSurface(3, 1);
  cairo_t* cr = cairo_create(s);
  SetColor(cr, Hex(0x2C353E));
  cairo_paint(cr);
  cairo_destroy(cr);
  return s;
}

cairo_surface_t* DrawThumb() {
  cairo_surface_t* s = NewSurface(3, 49);
  cairo_t* cr = cairo_create(s);
  SetColor(cr, Hex(0x2C353E));
  cairo_paint(cr);
  RoundedRect(cr, 0, 0, 3, 49, 1.5);
  SetColor(cr, Hex(0x8A98A6));
  cairo_fill(cr);
  SetColor(cr, Hex(0xA9B6C2));
  cairo_rectangle(cr, 1, 2, 1, 45);
  cairo_fill(cr);
  cairo_destroy(cr);
  return s;
}

cairo_surface_t* DrawIcon(int size) {
  cairo_surface_t* s = NewSurface(size, size, CAIRO_FORMAT_ARGB32);
  cairo_t* cr = cairo_create(s);
  DrawMark(cr, 0, 0, size);
  cairo_destroy(cr);
  return s;
}

}  // namespace

std::vector<Art> DrawSkin(std::string* error) {
  std::vector<Art> art;
  bool ok = true;
  {
    cairo_surface_t* probe = NewSurface(1, 1);
    cairo_t* cr = cairo_create(probe);
    TextPainter text(cr);
    const std::string family = text.Family(kFace, 14);
    cairo_destroy(cr);
    cairo_surface_destroy(probe);
    if (family.rfind("Noto Sans CJK", 0) != 0) {
      if (error)
        *error = "the CJK face \"" + std::string(kFace) + "\" resolves to \"" + family +
                 "\": install the Debian package fonts-noto-cjk";
      return {};
    }
  }
  auto add = [&](int id, cairo_surface_t* s) { art.push_back({std::to_string(id), id, 0, s}); };

  add(140, DrawBackground(true, &ok));
  add(186, DrawBackground(false, &ok));
  const Rgb blue_from = Hex(0x2A84C9), blue_to = kAccent;
  const Rgb green_from = Hex(0x23895A), green_to = Hex(0x5DD39E);
  add(170, DrawBar(nullptr, nullptr));
  add(171, DrawBar(&blue_from, &blue_to));
  add(172, DrawBar(&green_from, &green_to));
  add(156, DrawThumb());
  add(163, DrawTrack());

  struct Action {
    int first;  // normal; hover, pressed and disabled follow
    const char* label;
    Rgb base;
  };
  const Action actions[] = {
      {198, "开始", Hex(0x2F8FD8)},
      {202, "暂停", Hex(0x4A5663)},
      {210, "继续", Hex(0x2F8FD8)},
      {231, "安装", Hex(0x2E9E68)},
  };
  const Face faces[] = {Face::kNormal, Face::kHover, Face::kPressed, Face::kDisabled};
  for (const Action& a : actions)
    for (int i = 0; i < 4; ++i) add(a.first + i, DrawActionButton(a.label, a.base, faces[i], &ok));

  // Modify and view share one folder face; its disabled form is 235.
  const int folder_ids[] = {214, 215, 216, 235};
  for (int i = 0; i < 4; ++i) add(folder_ids[i], DrawSmallButton(Glyph::kFolder, 26, kPanel, faces[i]));
  struct Small {
    int first;
    Glyph glyph;
  };
  for (const Small& b : {Small{218, Glyph::kMinimise}, Small{222, Glyph::kClose}, Small{228, Glyph::kSettings}})
    for (int i = 0; i < 3; ++i) add(b.first + i, DrawSmallButton(b.glyph, 25, kBand, faces[i]));

  for (int size : {16, 32, 48}) art.push_back({"icon" + std::to_string(size), 0, size, DrawIcon(size)});

  if (!ok) {
    for (Art& a : art) cairo_surface_destroy(a.surface);
    if (error) *error = "a label glyph is missing from " + std::string(kFace) + ": install fonts-noto-cjk";
    return {};
  }
  return art;
}

}  // namespace skin_gen
