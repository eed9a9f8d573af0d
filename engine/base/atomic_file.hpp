// SPDX-License-Identifier: MIT
#pragma once
// `WriteFileAtomically`: how the engine replaces its state files (side-info, partial-piece cache,
// torrents, the node cache), so that after a crash or a power cut the file holds either its old
// content or its new content, never a mix and never nothing.
//
// Steps, all through the current file backend:
//   1. create a new temporary file in the target's folder, "." + name + ".tmp-" + 16 hex digits
//      (hidden and suffixed, so nothing takes it for the target or another state file);
//   2. write the bytes;  3. fsync it;  4. rename it over the target;  5. fsync the folder.
// An error in steps 1-4 leaves the target as it was and removes the temporary file (it stays
// only when even that removal fails, or when the process dies halfway). An error in step 5 is
// returned although the new content is in place: it may not survive a power cut.
// The new file gets mode 0666 less the umask; a symbolic link at the target is replaced, not
// followed.
//
// Stateless and thread-safe; two writers of one target leave one of the two contents.
#include <cstdint>
#include <string>
#include <system_error>

namespace engine::base {

// `length` bytes from `bytes` (null only with length 0). EINVAL for a negative length, a null
// buffer or a path without a file name; otherwise the errno of the failing step.
[[nodiscard]] std::error_code WriteFileAtomically(const std::string& path, const void* bytes, std::int64_t length);

}  // namespace engine::base
