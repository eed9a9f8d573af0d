// SPDX-License-Identifier: MIT
#include "app/window/skin_bitmap_cache.hpp"

#include <optional>

#include "ui/skin_resources.hpp"

namespace app::window {

// Loads images on first use and then serves them from two maps, one keyed by resource id and one
// by path. The returned pointers lead into the maps, whose entries stay in place as others are
// added.
const ui::Image* SkinBitmapCache::Resource(std::uint32_t id) {
  if (auto it = resources_.find(id); it != resources_.end()) return &it->second;
  std::optional<ui::Image> image = ui::Image::FromPng(ui::SkinBitmapPng(static_cast<int>(id)));
  if (!image) return nullptr;
  image->SetLabel("bitmap:" + std::to_string(id));
  return &resources_.emplace(id, std::move(*image)).first->second;
}

const ui::Image* SkinBitmapCache::File(const std::string& path) {
  if (auto it = files_.find(path); it != files_.end()) return &it->second;
  std::optional<ui::Image> image = ui::Image::FromBmpFile(path);
  if (!image) return nullptr;
  image->SetLabel(path);
  return &files_.emplace(path, std::move(*image)).first->second;
}

const ui::Image* SkinBitmapCache::FileOr(const std::string& path, std::uint32_t id) {
  // A file that fails to load is tried again on each call before the built-in bitmap is used.
  if (const ui::Image* file = File(path)) return file;
  return Resource(id);
}

// Pointers handed out earlier are invalid after this.
void SkinBitmapCache::Clear() {
  resources_.clear();
  files_.clear();
}

}  // namespace app::window
