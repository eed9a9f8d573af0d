// SPDX-License-Identifier: MIT
#include "platform/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {
namespace {

// Linux caps one transfer a little below 2 GiB; stay well under it.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }
std::error_code LastError() { return ErrnoCode(errno); }

int OpenFlagsFor(FileAccess access, Disposition disposition) {
  int flags = O_CLOEXEC | (access == FileAccess::kRead ? O_RDONLY : O_RDWR);
  switch (disposition) {
    case Disposition::kOpenExisting:
      break;
    case Disposition::kOpenAlways:
      flags |= O_CREAT;
      break;
    case Disposition::kCreateAlways:
      flags |= O_CREAT | O_TRUNC;
      break;
    case Disposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  return flags;
}

// Runs one read or write step (offset < 0: at the current position) until n bytes moved, the end
// of the input or an error.
template <typename Step>
FileResult Transfer(int fd, std::size_t n, Step step) {
  FileResult result;
  if (fd < 0) {
    result.error = ErrnoCode(EBADF);
    return result;
  }
  std::size_t done = 0;
  while (done < n) {
    const std::size_t chunk = n - done < kMaxChunk ? n - done : kMaxChunk;
    const ssize_t moved = step(done, chunk);
    if (moved < 0) {
      if (errno == EINTR) continue;
      result.error = LastError();
      break;
    }
    if (moved == 0) break;
    done += static_cast<std::size_t>(moved);
  }
  result.value = static_cast<std::int64_t>(done);
  return result;
}

}  // namespace

File::~File() { Close(); }

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), flags_(std::exchange(other.flags_, FileFlags::kNone)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    flags_ = std::exchange(other.flags_, FileFlags::kNone);
  }
  return *this;
}

std::error_code File::Open(const std::string& path, FileAccess access, Disposition disposition, FileFlags flags) {
  Close();
  if (path.empty()) return ErrnoCode(ENOENT);
  int fd;
  do {
    fd = ::open(path.c_str(), OpenFlagsFor(access, disposition), 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return LastError();
  // CreateFile refuses a folder; so do we, rather than failing at the first read.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return ErrnoCode(error);
  }
  if (HasFlag(flags, FileFlags::kSequentialScan)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fd_ = fd;
  flags_ = flags;
  return {};
}

void File::Close() {
  if (fd_ >= 0) ::close(fd_);  // Linux frees the descriptor even when close reports EINTR
  fd_ = -1;
  flags_ = FileFlags::kNone;
}

FileResult File::Read(void* buffer, std::size_t n) {
  char* bytes = static_cast<char*>(buffer);
  return Transfer(fd_, n, [&](std::size_t done, std::size_t chunk) { return ::read(fd_, bytes + done, chunk); });
}

FileResult File::Write(const void* buffer, std::size_t n) {
  const char* bytes = static_cast<const char*>(buffer);
  FileResult result = Transfer(fd_, n, [&](std::size_t done, std::size_t chunk) {
    const ssize_t moved = ::write(fd_, bytes + done, chunk);
    if (moved == 0) errno = EIO;  // never loop on a writer that takes nothing
    return moved == 0 ? ssize_t{-1} : moved;
  });
  return result;
}

FileResult File::ReadAt(void* buffer, std::size_t n, std::int64_t offset) {
  if (offset < 0) return FileResult{0, ErrnoCode(EINVAL)};
  char* bytes = static_cast<char*>(buffer);
  return Transfer(fd_, n, [&](std::size_t done, std::size_t chunk) {
    return ::pread(fd_, bytes + done, chunk, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
}

FileResult File::WriteAt(const void* buffer, std::size_t n, std::int64_t offset) {
  if (offset < 0) return FileResult{0, ErrnoCode(EINVAL)};
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(fd_, n, [&](std::size_t done, std::size_t chunk) {
    const ssize_t moved =
        ::pwrite(fd_, bytes + done, chunk, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (moved == 0) errno = EIO;
    return moved == 0 ? ssize_t{-1} : moved;
  });
}

FileResult File::Seek(std::int64_t offset, SeekOrigin origin) {
  if (fd_ < 0) return FileResult{0, ErrnoCode(EBADF)};
  const int whence = origin == SeekOrigin::kBegin ? SEEK_SET : origin == SeekOrigin::kCurrent ? SEEK_CUR : SEEK_END;
  const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (position < 0) return FileResult{0, LastError()};
  return FileResult{static_cast<std::int64_t>(position), {}};
}

FileResult File::Size() const {
  if (fd_ < 0) return FileResult{0, ErrnoCode(EBADF)};
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return FileResult{0, LastError()};
  return FileResult{static_cast<std::int64_t>(st.st_size), {}};
}

std::error_code File::DataSync() {
  if (fd_ < 0) return ErrnoCode(EBADF);
  if (::fdatasync(fd_) != 0) return LastError();
  return {};
}

std::error_code File::SetSize(std::int64_t size) {
  if (fd_ < 0) return ErrnoCode(EBADF);
  if (size < 0) return ErrnoCode(EINVAL);
  const FileResult current = Size();
  if (!current) return current.error;
  if (size == current.value) return {};
  if (size < current.value) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return LastError();
    return {};
  }
  // posix_fallocate asks the file system for real blocks (and writes them where it cannot).
  int error;
  do {
    error = ::posix_fallocate(fd_, static_cast<off_t>(current.value), static_cast<off_t>(size - current.value));
  } while (error == EINTR);
  if (error != 0) {
    // A partial allocation may have moved the end; give the file back its size.
    (void)::ftruncate(fd_, static_cast<off_t>(current.value));
    return ErrnoCode(error);
  }
  return {};
}

std::error_code CreatePipe(File& read_end, File& write_end) {
  read_end.Close();
  write_end.Close();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return LastError();
  read_end.fd_ = fds[0];
  write_end.fd_ = fds[1];
  return {};
}

bool SupportsSparseFiles(std::uint64_t file_system_type) {
  switch (file_system_type) {
    case 0x4d44:      // FAT (msdos, vfat)
    case 0x2011BAB0:  // exFAT
    case 0x4244:      // HFS
    case 0x482b:      // HFS+
    case 0x9660:      // ISO 9660
      return false;
    default:
      return true;
  }
}

std::error_code QueryVolume(const std::string& path, VolumeInfo& info) {
  info = VolumeInfo{};
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return LastError();
  info.type = static_cast<std::uint64_t>(st.f_type);
  info.supports_sparse_files = SupportsSparseFiles(info.type);
  return {};
}

}  // namespace platform
