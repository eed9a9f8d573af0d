// SPDX-License-Identifier: MIT
#include "ui/image.hpp"

#include <cairo.h>

#include <algorithm>
#include <cstring>

namespace ui {
namespace {

// Converts between straight RGBA colours and the premultiplied ARGB32 words an Image stores, and
// moves PNG data in and out through Cairo. Both PNG loaders hand their Cairo surface to one
// helper, which checks it, repaints it into a new Image's buffer and destroys it. Fills, RGBA
// import and single-pixel writes share one premultiply rounding, which Pixel reverses as far as
// the rounding allows. Colour keying skips the conversion and compares stored words directly.
std::uint32_t Premultiply(Color c) {
  auto mul = [&](std::uint8_t v) { return static_cast<std::uint32_t>((v * c.a + 127) / 255); };
  return (static_cast<std::uint32_t>(c.a) << 24) | (mul(c.r) << 16) | (mul(c.g) << 8) | mul(c.b);
}

// Low alpha loses precision on the way through: a channel of 200 at alpha 3 is stored as 2 and
// comes back as 170. The clamp covers words whose channel exceeds their alpha, which would not fit
// in a byte.
Color Unpremultiply(std::uint32_t p) {
  const std::uint32_t a = p >> 24;
  if (a == 0) return Color{0, 0, 0, 0};
  auto div = [&](std::uint32_t v) {
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
  };
  return Color{div((p >> 16) & 0xFF), div((p >> 8) & 0xFF), div(p & 0xFF), static_cast<std::uint8_t>(a)};
}

struct PngSource {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

// Cairo calls this repeatedly and needs exactly `length` bytes each time, so a short remainder is
// an error, not a partial read. `pos` never passes the size, so the subtraction cannot wrap.
cairo_status_t ReadPng(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  if (src->bytes.size() - src->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->bytes.data() + src->pos, length);
  src->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

// Copies an image surface of any 32/24-bit format into an Image; nothing for a failed surface.
std::optional<Image> FromSurface(cairo_surface_t* surface, std::string* error) {
  // Cairo reports a failed load through the returned surface's status, so this comes before its
  // size is used. The surface is consumed here on both paths.
  const cairo_status_t status = cairo_surface_status(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error) *error = std::string("cannot decode PNG: ") + cairo_status_to_string(status);
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  const int w = cairo_image_surface_get_width(surface);
  const int h = cairo_image_surface_get_height(surface);
  Image image(w, h);
  // Paint whatever format the PNG decoded to onto our ARGB32 buffer.
  cairo_surface_t* target = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(image.Data()),
                                                                CAIRO_FORMAT_ARGB32, w, h, image.Stride());
  // The target borrows the image's own buffer, so the context and the target are both released
  // before the image is returned.
  cairo_t* cr = cairo_create(target);
  // SOURCE copies colour and alpha as they are instead of blending them.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  cairo_surface_destroy(surface);
  return image;
}

}  // namespace

Image::Image(int width, int height, Color fill)
    : width_(std::max(0, width)),
      height_(std::max(0, height)),
      pixels_(static_cast<std::size_t>(width_) * height_, Premultiply(fill)) {}

std::optional<Image> Image::FromPng(std::span<const std::uint8_t> png, std::string* error) {
  PngSource src{png};
  return FromSurface(cairo_image_surface_create_from_png_stream(&ReadPng, &src), error);
}

std::optional<Image> Image::FromPngFile(const std::string& path, std::string* error) {
  return FromSurface(cairo_image_surface_create_from_png(path.c_str()), error);
}

std::optional<Image> Image::FromRgba(int width, int height, std::span<const std::uint8_t> rgba) {
  if (width < 0 || height < 0) return std::nullopt;
  // Widened before multiplying: 50000 x 50000 x 4 would overflow a 32-bit int. Bytes beyond `need`
  // are ignored.
  const std::size_t need = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  if (rgba.size() < need) return std::nullopt;
  Image image(width, height);
  for (std::size_t i = 0; i < need / 4; ++i)
    image.pixels_[i] = Premultiply(Color{rgba[i * 4], rgba[i * 4 + 1], rgba[i * 4 + 2], rgba[i * 4 + 3]});
  return image;
}

Color Image::Pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color{0, 0, 0, 0};
  return Unpremultiply(pixels_[static_cast<std::size_t>(y) * width_ + x]);
}

void Image::SetPixel(int x, int y, Color c) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  pixels_[static_cast<std::size_t>(y) * width_ + x] = Premultiply(c);
}

void Image::ApplyColorKey(Color key) {
  // At alpha 255 premultiplying changes nothing, so the key can be compared as a stored word:
  // 255,0,255 becomes 0xFFFF00FF. The key's own alpha is ignored.
  const std::uint32_t keyed = 0xFF000000u | (std::uint32_t{key.r} << 16) | (std::uint32_t{key.g} << 8) | key.b;
  for (auto& p : pixels_)
    if (p == keyed) p = 0;
}

bool Image::SavePng(const std::string& path, std::string* error) const {
  if (IsEmpty()) {
    if (error) *error = "empty image";
    return false;
  }
  // Cairo only reads the buffer here; the cast does not lead to a write.
  cairo_surface_t* surface =
      cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pixels_.data())),
                                          CAIRO_FORMAT_ARGB32, width_, height_, Stride());
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    if (error) *error = "cannot write " + path + ": " + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace ui
