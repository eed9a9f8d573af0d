// SPDX-License-Identifier: MIT
#include "platform/file_backend.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Linux caps one transfer a little below 2 GiB; stay well under it.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }
std::error_code LastError() { return ErrnoCode(errno); }

// Every access other than kRead opens for both reading and writing. O_CLOEXEC keeps the descriptor
// out of programs this process starts.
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
    // O_EXCL makes an existing name fail with EEXIST in the same step as the creation, so two
    // callers cannot both create the file.
    case Disposition::kCreateNew:
      flags |= O_CREAT | O_EXCL;
      break;
  }
  return flags;
}

// Repeats the call while a signal interrupts it before any byte has moved. The first other result
// ends the loop, so a short count goes back as it is and the caller has to ask again for the rest;
// 0 passes as a success.
template <typename Call>
FileResult Retried(Call call) {
  ssize_t moved;
  do {
    moved = call();
  } while (moved < 0 && errno == EINTR);
  if (moved < 0) return FileResult{0, LastError()};
  return FileResult{static_cast<std::int64_t>(moved), {}};
}

std::error_code Checked(int rc) { return rc == 0 ? std::error_code() : LastError(); }

class SystemBackend final : public FileBackend {
 public:
  std::error_code Open(const std::string& path, FileAccess access, Disposition disposition, FileFlags flags,
                       OpenedFile& opened) override {
    int fd;
    do {
      fd = ::open(path.c_str(), OpenFlagsFor(access, disposition), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    // CreateFile refuses a folder; so do we, rather than failing at the first read.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      // The code is picked before close, which may overwrite errno. When fstat itself failed, st
      // is still zeroed, so the folder test is false and errno is used.
      const int error = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      return ErrnoCode(error);
    }
    if (HasFlag(flags, FileFlags::kSequentialScan)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    opened.handle = fd;
    // Pipes, sockets and terminals refuse lseek, which marks them as streams. Asking for the
    // current position moves nothing in a file that can seek.
    opened.stream = ::lseek(fd, 0, SEEK_CUR) < 0;
    return {};
  }

  void Close(int handle) override { ::close(handle); }  // Linux frees the descriptor even on EINTR

  FileResult ReadAt(int handle, void* buffer, std::size_t n, std::int64_t offset) override {
    // A request for 3 GiB moves at most 1 GiB here; the returned count tells the caller where to
    // go on.
    const std::size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    return Retried([&] {
      // A negative offset takes plain read, which consumes from the stream; pread neither uses nor
      // moves the descriptor's own position.
      return offset < 0 ? ::read(handle, buffer, chunk) : ::pread(handle, buffer, chunk, static_cast<off_t>(offset));
    });
  }

  FileResult WriteAt(int handle, const void* buffer, std::size_t n, std::int64_t offset) override {
    const std::size_t chunk = n < kMaxChunk ? n : kMaxChunk;
    return Retried([&] {
      return offset < 0 ? ::write(handle, buffer, chunk) : ::pwrite(handle, buffer, chunk, static_cast<off_t>(offset));
    });
  }

  FileResult Size(int handle) override {
    struct stat st {};
    if (::fstat(handle, &st) != 0) return FileResult{0, LastError()};
    return FileResult{static_cast<std::int64_t>(st.st_size), {}};
  }

  std::error_code Truncate(int handle, std::int64_t size) override {
    return Checked(::ftruncate(handle, static_cast<off_t>(size)));
  }

  std::error_code Allocate(int handle, std::int64_t offset, std::int64_t length) override {
    // posix_fallocate asks the file system for real blocks (and writes them where it cannot).
    int error;
    do {
      // posix_fallocate returns its error number and does not set errno, so neither Checked nor
      // Retried fits here.
      error = ::posix_fallocate(handle, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (error == EINTR);
    return error == 0 ? std::error_code() : ErrnoCode(error);
  }

  std::error_code DataSync(int handle) override { return Checked(::fdatasync(handle)); }
  std::error_code Sync(int handle) override { return Checked(::fsync(handle)); }
  int NativeHandle(int handle) const override { return handle; }

  std::error_code SyncDirectory(const std::string& path) override {
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return LastError();
    const std::error_code error = Checked(::fsync(fd));
    ::close(fd);
    return error;
  }

  std::error_code Rename(const std::string& from, const std::string& to) override {
    return Checked(::rename(from.c_str(), to.c_str()));
  }

  std::error_code Unlink(const std::string& path) override { return Checked(::unlink(path.c_str())); }

  std::error_code MakeDirectory(const std::string& path) override { return Checked(::mkdir(path.c_str(), 0755)); }

  std::error_code Stat(const std::string& path, PathInfo& info) override {
    // Reset first, so a failed lookup leaves kMissing and not the values of an earlier call.
    info = PathInfo{};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return LastError();
    info.kind = S_ISREG(st.st_mode) ? PathKind::kFile : S_ISDIR(st.st_mode) ? PathKind::kDirectory : PathKind::kOther;
    info.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
    info.size = static_cast<std::int64_t>(st.st_size);
    // The seconds are widened to 64 bits before the multiplication; 5 s and 7 ns give 5000000007.
    info.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return {};
  }

  std::error_code ListDirectory(const std::string& path, std::vector<std::string>& names) override {
    names.clear();
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), &::closedir);
    if (folder == nullptr) return LastError();
    for (;;) {
      errno = 0;  // readdir tells the end from an error only by it
      const dirent* entry = ::readdir(folder.get());
      if (entry == nullptr) break;
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
    }
    const int error = errno;
    if (error == 0) return {};
    // A partial list is dropped, so the caller cannot take it for the whole folder.
    names.clear();
    return ErrnoCode(error);
  }

  std::error_code QueryVolume(const std::string& path, VolumeInfo& info) override {
    info = VolumeInfo{};
    struct statfs st {};
    int rc;
    do {
      rc = ::statfs(path.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return LastError();
    info.type = static_cast<std::uint64_t>(st.f_type);
    info.supports_sparse_files = SupportsSparseFiles(info.type);
    // The block counts are in fragment units (f_frsize, as statvfs reads them).
    const std::uint64_t unit = static_cast<std::uint64_t>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
    // f_bavail counts the blocks open to unprivileged users, which is less than all free ones
    // where some are reserved for root. 1000 blocks of 4096 bytes give 4096000.
    info.free_bytes = static_cast<std::uint64_t>(st.f_bavail) * unit;
    return {};
  }
};

// Null stands for the system backend. The constant initial value is in place before dynamic
// initialisers run, so those may already open files.
std::atomic<FileBackend*> current_backend{nullptr};

}  // namespace

FileBackend& SystemFileBackend() {
  // Never destroyed: files closed by static destructors at exit still reach it.
  static FileBackend& backend = *new SystemBackend;
  return backend;
}

// The release store pairs with the acquire load in CurrentFileBackend, so a thread that sees the
// new pointer also sees what was written to the object before the switch. It does not wait for
// calls still running on the old backend.
void SetFileBackend(FileBackend* backend) { current_backend.store(backend, std::memory_order_release); }

FileBackend& CurrentFileBackend() {
  // Loaded once, so a switch between the test and the use cannot turn a checked pointer into null.
  FileBackend* backend = current_backend.load(std::memory_order_acquire);
  return backend != nullptr ? *backend : SystemFileBackend();
}

std::error_code OpenSystemPipe(int& read_handle, int& write_handle) {
  int fds[2];
  // pipe2 sets close-on-exec at creation, leaving no gap in which another thread could start a
  // program that inherits the ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return LastError();
  read_handle = fds[0];
  write_handle = fds[1];
  return {};
}

}  // namespace platform
