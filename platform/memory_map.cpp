// SPDX-License-Identifier: MIT
#include "platform/memory_map.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

namespace platform {
namespace {

std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }
std::error_code LastError() { return ErrnoCode(errno); }

int Flock(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int OpenPrivate(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A folder that only this user can enter: not a link, ours, closed to group and others.
bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

// ---- MappedView

MappedView::~MappedView() { Unmap(); }

MappedView::MappedView(MappedView&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      offset_(std::exchange(other.offset_, -1)),
      size_(std::exchange(other.size_, 0)) {}

MappedView& MappedView::operator=(MappedView&& other) noexcept {
  if (this != &other) {
    Unmap();
    base_ = std::exchange(other.base_, nullptr);
    offset_ = std::exchange(other.offset_, -1);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::error_code MappedView::Map(const File& file, std::int64_t offset, std::size_t n, MapAccess access) {
  Unmap();
  if (!file.IsOpen()) return ErrnoCode(EBADF);
  // A file of a backend without descriptors (an in-memory test disk) cannot be mapped.
  if (file.NativeHandle() < 0) return ErrnoCode(ENODEV);
  if (n == 0 || offset < 0) return ErrnoCode(EINVAL);
  const std::int64_t start = offset - offset % kMapGranularity;
  const std::size_t lead = static_cast<std::size_t>(offset - start);
  if (n > std::numeric_limits<std::size_t>::max() - lead ||
      static_cast<std::uint64_t>(offset) + n > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return ErrnoCode(EOVERFLOW);
  }
  const std::size_t length = n + lead;
  const int protection = access == MapAccess::kRead ? PROT_READ : PROT_READ | PROT_WRITE;
  void* base = ::mmap(nullptr, length, protection, MAP_SHARED, file.NativeHandle(), static_cast<off_t>(start));
  if (base == MAP_FAILED) return LastError();
  base_ = static_cast<char*>(base);
  offset_ = start;
  size_ = length;
  return {};
}

void MappedView::Unmap() {
  if (base_ != nullptr) ::munmap(base_, size_);
  base_ = nullptr;
  offset_ = -1;
  size_ = 0;
}

// ---- names and the run-time folder

std::string RuntimeDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    struct stat st {};
    if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) return runtime;
  }
  // Another user could have made this name first: use it only when it is ours and private.
  const std::string own = "/tmp/engine-runtime-" + std::to_string(::getuid());
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateFolder(own) ? own : std::string();
}

std::string SafeMappingFileName(const std::string& name) {
  if (name.empty() || name.size() > 200) return {};
  std::string safe = "map-";
  safe.reserve(safe.size() + name.size());
  for (const char c : name) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    safe += plain ? c : '_';
  }
  return safe;
}

// ---- NamedMapping

NamedMapping::~NamedMapping() { Close(); }

NamedMapping::NamedMapping(NamedMapping&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      existed_(std::exchange(other.existed_, false)),
      path_(std::move(other.path_)) {}

NamedMapping& NamedMapping::operator=(NamedMapping&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    existed_ = std::exchange(other.existed_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::error_code NamedMapping::CreateOrOpen(const std::string& name, std::size_t size) {
  Close();
  const std::string file_name = SafeMappingFileName(name);
  if (file_name.empty() || size == 0 || size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
    return ErrnoCode(EINVAL);
  }
  const std::string folder = RuntimeDirectory();
  if (folder.empty()) return ErrnoCode(EACCES);
  const std::string path = folder + "/" + file_name;

  // Whoever decides between "first holder" and "later holder" holds the guard, so no one can slip
  // between the test for other holders and the shared lock that makes this object one of them.
  // The guard file stays: removing it would let two processes hold two different guards.
  const int guard = OpenPrivate(path + ".lock");
  if (guard < 0) return LastError();
  if (Flock(guard, LOCK_EX) != 0) {
    const std::error_code error = LastError();
    ::close(guard);
    return error;
  }

  std::error_code error;
  bool existed = false;
  const int fd = OpenPrivate(path);
  struct stat st {};
  if (fd < 0) {
    error = LastError();
  } else if (::fstat(fd, &st) != 0) {
    error = LastError();
  } else if (!S_ISREG(st.st_mode)) {
    error = ErrnoCode(EINVAL);
  } else if (Flock(fd, LOCK_EX | LOCK_NB) == 0) {
    // No other holder: whatever the file holds was left by an ended process. Start zeroed.
    if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 || Flock(fd, LOCK_SH) != 0) {
      error = LastError();
    }
  } else if (errno != EWOULDBLOCK) {
    error = LastError();
  } else {
    existed = true;
    if (Flock(fd, LOCK_SH) != 0) {
      error = LastError();
    } else if (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      error = LastError();
    }
  }
  void* data = MAP_FAILED;
  if (!error) {
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) error = LastError();
  }
  ::close(guard);
  if (error) {
    if (fd >= 0) ::close(fd);
    return error;
  }
  fd_ = fd;
  data_ = data;
  size_ = size;
  existed_ = existed;
  path_ = path;
  return {};
}

void NamedMapping::Close() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  data_ = nullptr;
  size_ = 0;
  existed_ = false;
  path_.clear();
}

}  // namespace platform
