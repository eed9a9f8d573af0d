// SPDX-License-Identifier: MIT
#include "ui/image_compare.hpp"

#include <algorithm>
#include <cstdlib>

namespace ui {

// Compares two images pixel by pixel in straight RGBA and words the outcome for a test message. A
// size mismatch ends the comparison at once, leaving the other fields at their defaults, which is
// why the description looks at the size first.
ImageDiff CompareImages(const Image& actual, const Image& expected, int tolerance) {
  ImageDiff diff;
  diff.same_size = actual.Width() == expected.Width() && actual.Height() == expected.Height();
  if (!diff.same_size) return diff;
  for (int y = 0; y < actual.Height(); ++y) {
    for (int x = 0; x < actual.Width(); ++x) {
      const Color a = actual.Pixel(x, y);
      const Color e = expected.Pixel(x, y);
      const int delta = std::max({std::abs(a.r - e.r), std::abs(a.g - e.g), std::abs(a.b - e.b), std::abs(a.a - e.a)});
      // Taken before the tolerance test, so matching images can still report a difference: with
      // tolerance 3, a delta of 2 is recorded but not counted.
      diff.max_channel_delta = std::max(diff.max_channel_delta, delta);
      if (delta > tolerance) {
        // Rows are scanned from the top, so this is the topmost differing pixel, and the leftmost
        // in its row.
        if (diff.differing_pixels == 0) diff.first_difference = {x, y};
        ++diff.differing_pixels;
      }
    }
  }
  return diff;
}

std::string DescribeDiff(const ImageDiff& diff) {
  if (!diff.same_size) return "images differ in size";
  if (diff.differing_pixels == 0)
    return "images match (largest channel difference " + std::to_string(diff.max_channel_delta) + ")";
  return std::to_string(diff.differing_pixels) + " pixels differ, first at (" +
         std::to_string(diff.first_difference.x) + "," + std::to_string(diff.first_difference.y) +
         "), largest channel difference " + std::to_string(diff.max_channel_delta);
}

}  // namespace ui
