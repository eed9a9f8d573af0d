// SPDX-License-Identifier: MIT
#pragma once
// The one seam under every file operation of the program: `File` and the functions of
// file_system.hpp call the process-wide current `FileBackend`. The real one is the system calls;
// tests put an in-memory one in its place (a disk that loses what was not synced, a full disk).
//
// Handles are small numbers that mean something only to the backend that issued them. A `File`
// remembers the backend it was opened with, so a switch of the current backend never sends a
// handle to the wrong one; whoever switches keeps the old backend alive until its files are closed.
//
// Threading: the backend pointer is atomic; every backend must be safe to call from any thread
// (calls on one handle are serialised by the handle's owner).
// Errors: errno values in the system category, as the real calls give them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file.hpp"
#include "platform/file_system.hpp"

namespace platform {

// What stat(2) tells of a path (links followed).
struct PathInfo {
  PathKind kind = PathKind::kMissing;
  std::uint32_t mode = 0;  // the permission bits (07777)
  std::int64_t size = 0;
  // Last write, nanoseconds since 1970 (0 from a backend that keeps no times).
  std::int64_t modified_ns = 0;
};

struct OpenedFile {
  int handle = -1;
  // The handle has no position of its own that can move (a pipe, a terminal): its transfers go
  // at offset -1 and `File::Seek` refuses it.
  bool stream = false;
};

class FileBackend {
 public:
  virtual ~FileBackend() = default;

  // Opens a file (never a folder: EISDIR). Created files get mode 0666 less the umask.
  [[nodiscard]] virtual std::error_code Open(const std::string& path, FileAccess access, Disposition disposition,
                                             FileFlags flags, OpenedFile& opened) = 0;
  virtual void Close(int handle) = 0;
  // One step of a transfer at `offset` (-1: at a stream's own position): up to n bytes, fewer
  // when the backend takes less at once; a read of 0 bytes is the end of the file. EINTR is
  // retried inside.
  [[nodiscard]] virtual FileResult ReadAt(int handle, void* buffer, std::size_t n, std::int64_t offset) = 0;
  [[nodiscard]] virtual FileResult WriteAt(int handle, const void* buffer, std::size_t n, std::int64_t offset) = 0;
  [[nodiscard]] virtual FileResult Size(int handle) = 0;
  // Sets the size (ftruncate).
  [[nodiscard]] virtual std::error_code Truncate(int handle, std::int64_t size) = 0;
  // Allocates real blocks for [offset, offset + length), growing the file (posix_fallocate).
  [[nodiscard]] virtual std::error_code Allocate(int handle, std::int64_t offset, std::int64_t length) = 0;
  // fdatasync and fsync.
  [[nodiscard]] virtual std::error_code DataSync(int handle) = 0;
  [[nodiscard]] virtual std::error_code Sync(int handle) = 0;
  // The descriptor the system knows, for mappings; -1 for a handle that is not a real descriptor.
  virtual int NativeHandle(int handle) const {
    (void)handle;
    return -1;
  }

  // fsync of a folder: the names made, renamed or removed in it are on the disk.
  [[nodiscard]] virtual std::error_code SyncDirectory(const std::string& path) = 0;
  // Replaces `to` when it exists, as one step.
  [[nodiscard]] virtual std::error_code Rename(const std::string& from, const std::string& to) = 0;
  [[nodiscard]] virtual std::error_code Unlink(const std::string& path) = 0;
  // mkdir with mode 0755.
  [[nodiscard]] virtual std::error_code MakeDirectory(const std::string& path) = 0;
  [[nodiscard]] virtual std::error_code Stat(const std::string& path, PathInfo& info) = 0;
  // The names of the entries of a folder, without "." and "..", in no set order.
  [[nodiscard]] virtual std::error_code ListDirectory(const std::string& path, std::vector<std::string>& names) = 0;
  // The volume that holds `path`: its type, sparse-file support and free space.
  [[nodiscard]] virtual std::error_code QueryVolume(const std::string& path, VolumeInfo& info) = 0;
};

// The system calls. Stateless; lives as long as the process.
FileBackend& SystemFileBackend();

// Makes `backend` the one that later opens and path calls use; null puts the real one back. The
// caller keeps `backend` alive for as long as it is current and any file opened on it is open.
void SetFileBackend(FileBackend* backend);
FileBackend& CurrentFileBackend();

// pipe2 (close-on-exec): two stream handles of `SystemFileBackend`, whatever backend is current.
[[nodiscard]] std::error_code OpenSystemPipe(int& read_handle, int& write_handle);

}  // namespace platform
