// SPDX-License-Identifier: MIT
#pragma once
// Names in the file system: what a path is, folders, removal and renaming.
//
// All but `RemoveTree`, `MakeTempDirectory` and `CurrentDirectory` go through the current file
// backend (file_backend.hpp); those three always use the real system. Thread-safe.
#include <cstdint>
#include <string>

namespace platform {

enum class PathKind { kMissing, kFile, kDirectory, kOther };

PathKind GetPathKind(const std::string& path);

// True when the path exists and its owner may not write it (the read-only attribute of Windows;
// decided by the mode bits, not by access(2), which answers yes to root for every file).
bool IsReadOnly(const std::string& path);

// mkdir with mode 0755. True when it was made or a folder already stands there.
bool MakeDirectory(const std::string& path);

bool RemoveFile(const std::string& path);
// Replaces `to` when it exists, as one step.
bool RenamePath(const std::string& from, const std::string& to);

// Removes a folder with everything under it; symbolic links are removed, never followed.
bool RemoveTree(const std::string& path);

// A new, empty folder under $TMPDIR (default /tmp) whose name starts with `prefix`; "" on failure.
std::string MakeTempDirectory(const std::string& prefix);

std::string CurrentDirectory();

// Size in bytes, -1 when the path cannot be read.
std::int64_t FileSizeOf(const std::string& path);

}  // namespace platform
