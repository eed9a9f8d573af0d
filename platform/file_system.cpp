// SPDX-License-Identifier: MIT
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/file_backend.hpp"

namespace platform {

// Turns path queries and changes into plain answers. The functions up to StatFile ask the current
// backend afresh on each call and fold its error codes into false, -1 or kMissing, so a path that
// may not be reached reads like a missing one. RemoveTree, MakeTempDirectory, CurrentDirectory and
// WriteFileNoFollow make their own system calls and see nothing of what an in-memory backend
// holds.
PathKind GetPathKind(const std::string& path) {
  PathInfo info;
  if (CurrentFileBackend().Stat(path, info)) return PathKind::kMissing;
  return info.kind;
}

// Mode 0444 is read-only and 0644 is not; the write bits of group and others do not count.
bool IsReadOnly(const std::string& path) {
  PathInfo info;
  if (CurrentFileBackend().Stat(path, info)) return false;
  return (info.mode & S_IWUSR) == 0;
}

bool MakeDirectory(const std::string& path) {
  const std::error_code error = CurrentFileBackend().MakeDirectory(path);
  if (!error) return true;
  // Making first and checking afterwards lets two threads race for one folder and both get true.
  return error == std::errc::file_exists && GetPathKind(path) == PathKind::kDirectory;
}

bool RemoveFile(const std::string& path) { return !CurrentFileBackend().Unlink(path); }

bool RenamePath(const std::string& from, const std::string& to) { return !CurrentFileBackend().Rename(from, to); }

std::int64_t FileSizeOf(const std::string& path) {
  PathInfo info;
  if (CurrentFileBackend().Stat(path, info)) return -1;
  return info.size;
}

bool StatFile(const std::string& path, std::int64_t* size, std::int64_t* modified_ns) {
  PathInfo info;
  if (CurrentFileBackend().Stat(path, info) || info.kind != PathKind::kFile) return false;
  if (size != nullptr) *size = info.size;
  if (modified_ns != nullptr) *modified_ns = info.modified_ns;
  return true;
}

// The calls below serve tests and the process itself: they stay on the real system whatever
// backend is current.
namespace {
bool RemoveTreeAt(int parent_fd, const char* name) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name, 0) == 0;
  // O_NOFOLLOW fails the open if a link took the folder's place after fstatat looked at it.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // Names are gathered before anything is removed, because deleting during a readdir walk can make
  // it miss entries on some file systems.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  bool ok = true;
  // The call stands left of &&, so the remaining entries are still removed after one has failed.
  for (const std::string& n : names) ok = RemoveTreeAt(::dirfd(dir), n.c_str()) && ok;
  ::closedir(dir);
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 && ok;
}
}  // namespace

bool RemoveTree(const std::string& path) { return RemoveTreeAt(AT_FDCWD, path.c_str()); }

std::string MakeTempDirectory(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the six X, so it needs a writable, terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return {};
  return std::string(buf.data());
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data());
}

bool WriteFileNoFollow(const std::string& path, const void* data, std::size_t size) {
  int fd;
  do {
    // O_NONBLOCK: a FIFO standing at the name fails the open instead of waiting for a reader.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // Only a regular file is written: not a device that stands at the name.
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const char* at = static_cast<const char*>(data);
  while (ok && size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, which keeps the loop from spinning without progress.
    if (n <= 0) {
      ok = false;
      break;
    }
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  // close stands first, so the descriptor is released even when ok is already false.
  return ::close(fd) == 0 && ok;
}

}  // namespace platform
