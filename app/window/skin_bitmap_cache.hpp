// SPDX-License-Identifier: MIT
#pragma once
// The dialog's bitmap caches: skin bitmaps by resource id, and background pictures from files
// (the "res/bg.bmp" override). A bitmap is loaded once and kept until Clear(); one that fails to
// load is not cached and is tried again at its next use. UI thread only.
#include <cstdint>
#include <map>
#include <string>

#include "ui/image.hpp"

namespace app::window {

class SkinBitmapCache {
 public:
  // The built-in bitmap `id`, labelled "bitmap:<id>"; null when the skin has none.
  const ui::Image* Resource(std::uint32_t id);
  // The Windows bitmap file at `path`, labelled with the path; null when it cannot be read.
  const ui::Image* File(const std::string& path);
  // The file when it loads, else the built-in bitmap.
  const ui::Image* FileOr(const std::string& path, std::uint32_t id);
  void Clear();

 private:
  std::map<std::uint32_t, ui::Image> resources_;
  std::map<std::string, ui::Image> files_;
};

}  // namespace app::window
