// SPDX-License-Identifier: MIT
#pragma once
// Comparing a painted frame with a golden image, with a per-pixel tolerance.
#include <string>

#include "ui/geometry.hpp"
#include "ui/image.hpp"

namespace ui {

struct ImageDiff {
  bool same_size = false;
  int differing_pixels = 0;  // pixels where some channel differs by more than the tolerance
  int max_channel_delta = 0;
  Point first_difference;  // valid when differing_pixels > 0
  bool Matches() const { return same_size && differing_pixels == 0; }
};

// Channels (straight RGBA) are compared one by one; a pixel differs when any channel is off by more
// than `tolerance` (0..255).
ImageDiff CompareImages(const Image& actual, const Image& expected, int tolerance);

// A short description for a failed assertion.
std::string DescribeDiff(const ImageDiff& diff);

}  // namespace ui
