// SPDX-License-Identifier: MIT
#pragma once
// The skin bitmaps and the application icon built into the program, as PNG bytes by resource id.
// tools/skin_gen draws them at build time; the build embeds its output. The data is constant and
// lives as long as the program: the spans never dangle and may be read from any thread.
//
// Sizes (width x height). Button faces are the size of their button; pixels outside a face's shape,
// and the rounded bottom corners of both backgrounds, are the colour key kSkinColorKey, so a face's
// top-left pixel is always the key.
//
//   140  background, part list open     411 x 385     156  scroll bar thumb    3 x 49
//   186  background, part list closed   411 x 307     163  scroll bar track    3 x 1
//   170  progress bar, empty            286 x 12      171  download fill     286 x 12
//   172  verification fill              286 x 12
//
//   button            normal hover pressed disabled   size
//   start              198    199    200     201      85 x 32
//   pause              202    203    204     205      85 x 32
//   continue           210    211    212     213      85 x 32
//   install            231    232    233     234      85 x 32
//   modify / view      214    215    216     235      26 x 26   (one folder face serves both)
//   minimise           218    219    220      -       25 x 25
//   close              222    223    224      -       25 x 25
//   settings           228    229    230      -       25 x 25
//
//   128  application icon, as three PNGs of 16, 32 and 48 pixels square (SkinIconPng)
#include <cstdint>
#include <span>

namespace ui {

// RGB of the colour key, 0xRRGGBB.
inline constexpr std::uint32_t kSkinColorKey = 0xE805F6;  // RGB(232, 5, 246)

inline constexpr int kIconResource = 128;
inline constexpr int kIconSizes[] = {16, 32, 48};

struct SkinBitmap {
  int id = 0;
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> png;
};

// The PNG of skin bitmap `id`; an empty span for an id that has none (0, 221, 128, ...).
std::span<const std::uint8_t> SkinBitmapPng(int id);
// The PNG of the application icon at `size_px` x `size_px` (one of kIconSizes); empty otherwise.
std::span<const std::uint8_t> SkinIconPng(int size_px);
// Every skin bitmap in ascending id order (not the icon).
std::span<const SkinBitmap> SkinBitmaps();

}  // namespace ui
