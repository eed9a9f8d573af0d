// SPDX-License-Identifier: MIT
#pragma once
// `WriteFileAtomically`: how the program replaces its state files (side-info, partial-piece
// cache, torrents, the node cache, profile files), so that after a crash or a power cut the file
// holds either its old content or its new content, never a mix and never nothing.
//
// Steps, all through the current file backend:
//   1. create a new temporary file in the target's folder, "." + name + ".tmp-" + 16 hex digits
//      (hidden and suffixed, so nothing takes it for the target or another state file);
//   2. write the bytes;  3. fsync it;  4. rename it over the target;  5. fsync the folder;
//   6. remove the stale leftovers of earlier writes of the target (see below).
// An error in steps 1-4 leaves the target as it was and removes the temporary file (it stays
// only when even that removal fails, or when the process dies halfway). An error in step 5 is
// returned although the new content is in place: it may not survive a power cut.
// The new file gets mode 0666 less the umask; a symbolic link at the target is replaced, not
// followed.
//
// Leftovers: a process killed in steps 1-4 leaves its temporary file behind. Step 6 takes away
// the regular files of the folder named exactly as a temporary file of this target whose last
// write came `kStaleTemporaryAge` or more before the folder's last change (the rename just made,
// by the file system's own clock): a younger one may be another process's write in flight.
// `RemoveAtomicFile` takes them away whatever their age: a write in flight then fails (its
// rename finds nothing) and the target stays removed. Nothing else is touched; a folder
// that cannot be listed keeps its leftovers, and neither changes the result. A target whose name
// is cut in the temporary name (over 200 bytes) gets no clean-up: those names may be another's.
//
// Stateless and thread-safe; two writers of one target leave one of the two contents.
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace platform {

inline constexpr std::chrono::seconds kStaleTemporaryAge{60};

// `length` bytes from `bytes` (null only with length 0). EINVAL for a negative length, a null
// buffer or a path without a file name; otherwise the errno of the failing step.
[[nodiscard]] std::error_code WriteFileAtomically(const std::string& path, const void* bytes, std::int64_t length);

// Removes a file that `WriteFileAtomically` writes, and every leftover of its writes. True when
// the file was removed.
bool RemoveAtomicFile(const std::string& path);

}  // namespace platform
