// SPDX-License-Identifier: MIT
#pragma once
// Files: the stand-in for the Windows file calls of the engine (CreateFile, ReadFile, WriteFile,
// SetFilePointer, GetFileSize, FlushFileBuffers, SetEndOfFile, GetVolumeInformation).
//
// `File` is an RAII handle of the file backend that was current when it was opened (the system
// calls unless a test put another in place; see file_backend.hpp): with the real one a descriptor
// opened with open(2), always close-on-exec. It is move-only; the destructor closes it. One owner
// at a time; no lock. The position of `Read`, `Write` and `Seek` is kept in the object.
//
// Errors are values: every call that can fail returns a `std::error_code` in the system category
// whose value is the errno of the failing call (empty on success), or a `FileResult` carrying
// both the number and the error. Calls on a closed file fail with EBADF.
//
// Windows share modes have no counterpart here and are not emulated.
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace platform {

class FileBackend;

enum class FileAccess { kRead, kReadWrite };

// The creation dispositions of CreateFile.
enum class Disposition {
  kOpenExisting,  // fails with ENOENT when missing
  kOpenAlways,    // creates when missing
  kCreateAlways,  // creates, or truncates an existing file to 0
  kCreateNew,     // creates; fails with EEXIST when it exists
};

// Flags added to an open.
enum class FileFlags : std::uint32_t {
  kNone = 0,
  // The caller reads the file from start to end (posix_fadvise SEQUENTIAL).
  kSequentialScan = 1u << 0,
  // The data must reach the disk. Not O_DSYNC: a synchronous write per block would cost most of
  // the disk's speed. The handle only remembers the flag (`File::IsWriteThrough`) and its owner
  // calls `File::DataSync` at its save points.
  kWriteThrough = 1u << 1,
};

constexpr FileFlags operator|(FileFlags a, FileFlags b) {
  return static_cast<FileFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr FileFlags operator&(FileFlags a, FileFlags b) {
  return static_cast<FileFlags>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}
constexpr bool HasFlag(FileFlags set, FileFlags flag) { return (set & flag) != FileFlags::kNone; }

// The outcome of a transfer, a seek or a size query.
struct FileResult {
  std::int64_t value = 0;  // bytes transferred, the new position or the size
  std::error_code error;   // errno of the failing call; empty on success
  explicit operator bool() const { return !error; }
};

enum class SeekOrigin { kBegin, kCurrent, kEnd };

class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Closes the current descriptor, then opens `path`. Created files get mode 0666 less the umask.
  [[nodiscard]] std::error_code Open(const std::string& path, FileAccess access, Disposition disposition,
                                     FileFlags flags = FileFlags::kNone);
  void Close();

  bool IsOpen() const { return handle_ >= 0; }
  bool IsWriteThrough() const { return HasFlag(flags_, FileFlags::kWriteThrough); }
  FileFlags Flags() const { return flags_; }
  // The descriptor, for the other platform facilities (mappings); -1 when closed or when the file
  // belongs to a backend without real descriptors. Still owned here.
  int NativeHandle() const;

  // Transfers at the current position and moves it. They loop over EINTR and short transfers, so
  // a read returns fewer than n bytes only at the end of the file (or of a pipe's input).
  [[nodiscard]] FileResult Read(void* buffer, std::size_t n);
  [[nodiscard]] FileResult Write(const void* buffer, std::size_t n);
  // Transfers at an offset; the current position does not move.
  [[nodiscard]] FileResult ReadAt(void* buffer, std::size_t n, std::int64_t offset);
  [[nodiscard]] FileResult WriteAt(const void* buffer, std::size_t n, std::int64_t offset);

  // The new position from the start. A pipe fails with ESPIPE.
  [[nodiscard]] FileResult Seek(std::int64_t offset, SeekOrigin origin = SeekOrigin::kBegin);
  // The 64-bit size.
  [[nodiscard]] FileResult Size() const;

  // fdatasync: the data and what is needed to read it back are on the disk.
  [[nodiscard]] std::error_code DataSync();
  // fsync: the data and all of the file's own metadata. Its name needs a sync of its folder.
  [[nodiscard]] std::error_code Sync();
  // Asks the system to start writing the file's dirty pages and returns at once, so that a later
  // sync finds little left to write (sync_file_range). A hint: a failure only leaves the work to
  // that sync, and a file of a backend without real descriptors is left alone.
  void StartWriteback();
  // Shrinks the file, or grows it by allocating the new blocks (fallocate, not a sparse hole);
  // without room the file keeps its size and ENOSPC is returned. The position does not move.
  [[nodiscard]] std::error_code SetSize(std::int64_t size);

 private:
  friend std::error_code CreatePipe(File& read_end, File& write_end);
  FileBackend* backend_ = nullptr;
  int handle_ = -1;
  std::int64_t position_ = 0;
  bool stream_ = false;  // a pipe: no position here, transfers at the stream's own
  FileFlags flags_ = FileFlags::kNone;
};

// A pipe as two files (close-on-exec; always the real system's); replaces whatever both files
// held. For a descriptor that cannot seek.
[[nodiscard]] std::error_code CreatePipe(File& read_end, File& write_end);

// What GetVolumeInformation tells of the volume that holds a path.
struct VolumeInfo {
  std::uint64_t type = 0;  // statfs f_type
  bool supports_sparse_files = false;
  std::uint64_t free_bytes = 0;  // what an unprivileged writer may still use (f_bavail)
};

// Through the current file backend.
[[nodiscard]] std::error_code QueryVolume(const std::string& path, VolumeInfo& info);

// The write or the allocation failed for want of room: the volume is full or the writer's quota is
// used up.
bool IsDiskFullError(const std::error_code& error);

// Whether a file system of this statfs type can hold sparse files: all of the usual Linux ones;
// not FAT, exFAT, HFS or the CD/DVD formats.
bool SupportsSparseFiles(std::uint64_t file_system_type);

}  // namespace platform
