// SPDX-License-Identifier: MIT
#pragma once
// Names in the file system: what a path is, folders, removal and renaming.
//
// All but `RemoveTree`, `MakeTempDirectory`, `CurrentDirectory` and `WriteFileNoFollow` go through
// the current file backend (file_backend.hpp); those four always use the real system. Thread-safe.
#include <cstddef>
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

// Creates `path` (mode 0644 less the umask) or truncates the file standing there, and writes
// `size` bytes. A symbolic link as the last component is refused, never followed. False on any
// failure; a failed write may leave the file short.
bool WriteFileNoFollow(const std::string& path, const void* data, std::size_t size);

// Size in bytes, -1 when the path cannot be read.
std::int64_t FileSizeOf(const std::string& path);

// Size and last write (nanoseconds since 1970, UTC) of a file, links followed; false when the
// path is missing or is not a file.
bool StatFile(const std::string& path, std::int64_t* size, std::int64_t* modified_ns);

}  // namespace platform
