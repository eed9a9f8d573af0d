// SPDX-License-Identifier: MIT
#pragma once
// `CreateDataFile`: how the engine opens its files (payload files through `QMappedFile`, the
// driver probe, the allocated-size query).
//
// Before each open the volume of the current directory is queried. When it cannot be queried,
// nothing is opened. When it can hold sparse files (every usual Linux file system), the file is
// opened write-through: here that means the handle remembers the flag and `SyncData` flushes it
// (fdatasync) at the owner's save points; single writes are never made synchronous. Otherwise the
// flags stay as given and `SyncData` does nothing.
//
// Stateless and thread-safe; the handle belongs to the caller.
#include <optional>
#include <system_error>

#include "platform/file.hpp"

namespace engine::base {

// The flags an open gets from the volume query: none (no open) when the volume is unknown;
// write-through added on a volume with sparse-file support.
std::optional<platform::FileFlags> DataFileFlags(bool volume_known, bool sparse_files, platform::FileFlags flags);

// Opens `path` into `file` (closing what it held). The error is the volume query's or the open's
// errno; on any error `file` is closed.
[[nodiscard]] std::error_code CreateDataFile(const char* path, platform::FileAccess access,
                                             platform::Disposition disposition, platform::FileFlags flags,
                                             platform::File& file);

// The save-point flush: fdatasync for a write-through handle, nothing for any other (success).
[[nodiscard]] std::error_code SyncData(platform::File& file);

}  // namespace engine::base
