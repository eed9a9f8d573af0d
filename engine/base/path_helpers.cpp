// SPDX-License-Identifier: MIT
#include "engine/base/path_helpers.hpp"

#include <string>

#include "platform/file_system.hpp"

namespace engine::base {

int FileAccess(const char* path, int mode) {
  if (path == nullptr) return -1;
  const std::string p(path);
  if (platform::GetPathKind(p) == platform::PathKind::kMissing) return -1;
  if ((mode & kAccessWrite) != 0 && platform::IsReadOnly(p)) return -1;
  return 0;
}

int MakeDirectory(const char* path) {
  if (path == nullptr) return -1;
  return platform::MakeDirectory(path) ? 0 : -1;
}

bool CreateDirectoryPath(std::string_view path, bool include_last) {
  // A NUL would cut the C text each step hands to the file system: another path would be made.
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  std::string work;
  work.reserve(path.size() + 1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    work.push_back(path[i]);
    // The root "/" always stands; every later prefix that ends in '/' is a folder to make.
    if (path[i] != '/' || i == 0) continue;
    if (FileAccess(work.c_str(), 0) != 0 && MakeDirectory(work.c_str()) != 0) return false;
  }
  if (path.back() == '/' || !include_last) return true;
  work.push_back('/');
  return FileAccess(work.c_str(), 0) == 0 || MakeDirectory(work.c_str()) == 0;
}

}  // namespace engine::base
