// SPDX-License-Identifier: MIT
#pragma once
// What the piece store needs of the file system beyond file.hpp and file_system.hpp: moving a
// finished file to its final name without replacing what stands there (the MoveFile semantics;
// rename(2) would replace it), clearing the read-only attribute, and the allocated size of a
// file. Thread-safe; stateless.
#include <cstdint>
#include <string>
#include <system_error>

namespace platform {

// Moves `from` to `to`; EEXIST (and nothing moved) when `to` exists. On the real system it is one
// step (renameat2 RENAME_NOREPLACE, or link and unlink where the file system lacks that, which
// never replaces either); on another file backend the target is looked up first and the backend's
// rename runs only when it is missing.
[[nodiscard]] std::error_code MovePathNoReplace(const std::string& from, const std::string& to);

// Gives the owner write permission on an existing file (the read-only attribute cleared). Success
// when it already has it.
[[nodiscard]] std::error_code ClearReadOnly(const std::string& path);

// Bytes allocated to the file at `path` on the real system (st_blocks * 512), -1 when it cannot be
// read. A sparse file allocates less than its size; a grown one (fallocate) at least its size.
std::int64_t AllocatedBytesOf(const std::string& path);

}  // namespace platform
