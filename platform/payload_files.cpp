// SPDX-License-Identifier: MIT
#include "platform/payload_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_backend.hpp"

namespace platform {
namespace {

// Moves files without overwriting, makes them writable and measures the disk space they take. The
// move and the permission change first ask which file backend is current and make direct system
// calls only on the real one; the size query goes to the system regardless.
std::error_code Errno(int error) { return std::error_code(error, std::system_category()); }

}  // namespace

std::error_code MovePathNoReplace(const std::string& from, const std::string& to) {
  FileBackend& backend = CurrentFileBackend();
  if (&backend != &SystemFileBackend()) {
    PathInfo info;
    if (!backend.Stat(to, info)) return Errno(EEXIST);
    return backend.Rename(from, to);
  }
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return Errno(error);
  // No RENAME_NOREPLACE here: link(2) fails with EEXIST as well.
  if (::link(from.c_str(), to.c_str()) != 0) return Errno(errno);
  // For a moment both names point to the same file. If the old one cannot be removed, the new one
  // is withdrawn, and the error is saved first because that second unlink can change errno.
  if (::unlink(from.c_str()) != 0) {
    const int unlink_error = errno;
    (void)::unlink(to.c_str());
    return Errno(unlink_error);
  }
  return {};
}

std::error_code ClearReadOnly(const std::string& path) {
  FileBackend& backend = CurrentFileBackend();
  PathInfo info;
  if (const std::error_code error = backend.Stat(path, info)) return error;
  if ((info.mode & S_IWUSR) != 0) return {};
  // Only the real system has permission bits that can be changed.
  if (&backend != &SystemFileBackend()) return Errno(EPERM);
  // The mask drops the file type bits from the mode: 0100444 becomes 0644.
  if (::chmod(path.c_str(), static_cast<mode_t>((info.mode & 07777) | S_IWUSR)) != 0) return Errno(errno);
  return {};
}

std::int64_t AllocatedBytesOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_blocks) * 512;
}

}  // namespace platform
