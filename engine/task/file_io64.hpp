// SPDX-License-Identifier: MIT
#pragma once
// 64-bit file helpers over a payload file's `QMappedFile` (used without its mapped window).
//
// Results follow the engine's file calls: transfers give the bytes moved, -1 for a null buffer,
// n <= 0, a closed file or a write on a read-only file, and -3 when the seek to the offset fails.
// A negative offset means the current position. No locking here: the piece store takes the global
// pieces lock around them.
#include <cstdint>
#include <system_error>

#include "engine/base/mapped_file.hpp"

namespace engine::task {

[[nodiscard]] std::int32_t FileReadAt64(engine::base::QMappedFile& file, void* bytes, std::int32_t n,
                                        std::int64_t offset);
[[nodiscard]] std::int32_t FileWriteAt64(engine::base::QMappedFile& file, const void* bytes, std::int32_t n,
                                         std::int64_t offset);
[[nodiscard]] bool FileSeek64(engine::base::QMappedFile& file, std::int64_t offset);
// -1 on failure (a closed file).
std::int64_t FileCurrentPosition64(engine::base::QMappedFile& file);
[[nodiscard]] bool FileSeekEnd(engine::base::QMappedFile& file);
// Moves by n bytes; n = 0 only tests that the file is open.
[[nodiscard]] bool FileSeekRelative(engine::base::QMappedFile& file, std::int64_t n);
// -1 when the file is not open.
std::int64_t FileSize64(engine::base::QMappedFile& file);
// -1 when the path cannot be opened read-only.
std::int64_t FileSizeByPath(const char* path);
// Sets the size: shrinking cuts the file, growing allocates the new blocks (never a sparse hole).
// Without room the file keeps its size and the error is ENOSPC.
[[nodiscard]] std::error_code SetFileSize64(engine::base::QMappedFile& file, std::int64_t size);
// Cuts the file at `path` (which must exist) to `length` bytes.
[[nodiscard]] bool TruncateFileByPath(const char* path, std::int64_t length);

}  // namespace engine::task
