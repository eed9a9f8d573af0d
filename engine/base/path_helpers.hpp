// SPDX-License-Identifier: MIT
#pragma once
// Folder creation and file-access tests of the piece store and the DHT node cache. Paths use '/'.
#include <string_view>

namespace engine::base {

inline constexpr int kAccessWrite = 2;

// 0 when the path exists (and, with mode bit 2, may be written); else -1.
int FileAccess(const char* path, int mode);
// 0 when the folder was made or already exists; else -1.
int MakeDirectory(const char* path);
// Creates every missing folder along the path. A last part after the final '/' names a file and
// is left alone unless `include_last` is set. Stops at the first folder that cannot be made
// (false), leaving the folders made so far. An empty path or one that holds a NUL gives false.
bool CreateDirectoryPath(std::string_view path, bool include_last);

}  // namespace engine::base
