// SPDX-License-Identifier: MIT
// A skin override file is outside input: whatever it holds, the reader ends, and what it accepts
// has the size its header claims, within the limits, with every pixel opaque.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ui/bmp_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Small limits keep each run fast; the checks do not depend on them.
  const ui::BmpLimits limits{.max_width = 512, .max_height = 512};
  const ui::BmpResult result = ui::DecodeBmp(std::span(data, size), limits);
  if (result.error != ui::BmpError::kNone) {
    if (!result.image.pixels.empty() || result.error_offset > size) std::abort();
    return 0;
  }
  const ui::BmpPixels& image = result.image;
  if (image.width <= 0 || image.height <= 0 || image.width > limits.max_width || image.height > limits.max_height)
    std::abort();
  if (image.stride != image.width * 4) std::abort();
  if (image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height))
    std::abort();
  for (std::uint32_t p : image.pixels)
    if ((p >> 24) != 0xFF) std::abort();
  return 0;
}
