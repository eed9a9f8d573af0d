// SPDX-License-Identifier: MIT
#pragma once
// The drawings of the skin: every bitmap by resource id, and the icon, as Cairo image surfaces.
// Same input, same pixels: no clock, no randomness, the font options fixed. The sizes and ids are
// those of ui/skin_resources.hpp.
#include <cairo.h>

#include <string>
#include <vector>

namespace skin_gen {

struct Art {
  std::string name;                    // "140", "icon16", ...: the PNG's file stem
  int id = 0;                          // resource id; 0 for the icon sizes
  int icon_size = 0;                   // icon only
  cairo_surface_t* surface = nullptr;  // owned
};

// Draws everything. On failure (no CJK font, a glyph missing) an empty list and the reason in
// *error; the surfaces of a good result are the caller's to destroy.
std::vector<Art> DrawSkin(std::string* error);

}  // namespace skin_gen
