// SPDX-License-Identifier: MIT
#include "tests/support/x_shown_pixels.hpp"

namespace test_support {

// Copies what a widget's window shows into an image, pixel by pixel, through a temporary pixbuf
// that is released before returning. A missing widget, window, area or capture each end in an
// empty image.
ui::Image ShownPixels(GtkWidget* widget, std::optional<ui::Rect> rect) {
  GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!window) return {};
  const ui::Rect area = rect.value_or(ui::Rect{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)});
  if (area.IsEmpty()) return {};
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, area.left, area.top, area.Width(), area.Height());
  if (!shot) return {};
  const int width = gdk_pixbuf_get_width(shot), height = gdk_pixbuf_get_height(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  ui::Image image(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // Rows may be padded, so they are stepped by the stride, not by width times channels. A
      // fourth channel, if present, is skipped.
      const guchar* p = px + y * stride + x * channels;
      image.SetPixel(x, y, ui::Color::Rgb(p[0], p[1], p[2]));
    }
  g_object_unref(shot);
  return image;
}

}  // namespace test_support
