// SPDX-License-Identifier: MIT
#pragma once
// `QMappedFile`: the file object under every engine file (piece files, side-info, torrent, resume
// and cache files, the node cache). One file handle with positioned reads and writes and an
// optional memory-mapped window.
//
// Ownership: the object owns its handle (opened here or given to `QMappedFile::Attach`) and
// closes it in `QMappedFile::Close` and in its destructor.
// Threading: none of its own; one owner at a time (its owner's lock guards it).
// Errors: results only, no error state. Opens return whether the file is open; transfers return
// the bytes moved or one of the negative codes below.
//
// Offsets are 64-bit; a negative offset means the current file position. Counts are 32-bit.
//
// The mapped window is used only while `QMappedFile::SetUseMapping` is on (it is off after
// construction, and the engine's files leave it off). The mapping is taken over the file as it is
// when the mapping is made; `Seek`, `Read`, `Write` and the transfers that do not go through the
// window close it, so the next mapped access maps the file again at its current size.
#include <cstdint>

#include "platform/file.hpp"
#include "platform/memory_map.hpp"

namespace engine::base {

class QMappedFile {
 public:
  // Bad arguments, a closed file, a write on a read-only file, or the transfer failed.
  static constexpr std::int32_t kFailed = -1;
  // The seek to the offset failed.
  static constexpr std::int32_t kSeekFailed = -3;
  // A copy through the window would have faulted: the file no longer covers the window.
  static constexpr std::int32_t kCopyFault = -5;

  QMappedFile() = default;
  ~QMappedFile();
  QMappedFile(const QMappedFile&) = delete;
  QMappedFile& operator=(const QMappedFile&) = delete;

  // Unmaps, closes the mapping and the file. The extra flags and the use-mapping switch stay.
  void Close();

  // Read-only: an existing file, read only. Else: read-write, created when missing.
  [[nodiscard]] bool Open(const char* path, bool read_only);
  // Read-write; an existing file is replaced by an empty one.
  [[nodiscard]] bool Create(const char* path);
  // Closes the current file and opens `path` through `CreateDataFile`. The file is read-only only
  // when `read_only` is set and `create_always` is not.
  [[nodiscard]] bool OpenEx(const char* path, bool read_only, bool create_always);
  // Closes the current file and adopts `file`.
  void Attach(platform::File file, bool read_only);

  bool IsOpen() const { return file_.IsOpen(); }
  bool IsReadOnly() const { return read_only_; }
  // The handle (closed when the object is): for the 64-bit helpers of the piece store.
  platform::File& GetHandle() { return file_; }
  bool HasMapping() const { return mapping_; }

  // Flags added when a file is opened (the piece store's sequential-scan hint).
  void SetExtraFlags(platform::FileFlags flags) { extra_flags_ = flags; }
  platform::FileFlags GetExtraFlags() const { return extra_flags_; }
  void SetUseMapping(bool on) { use_mapping_ = on; }
  bool UsesMapping() const { return use_mapping_; }

  // -1 when closed; the size taken at mapping time while a mapping exists; else the current size.
  std::int64_t Size();
  // Closes the mapping and moves the position to `offset` from the start.
  [[nodiscard]] bool Seek(std::int64_t offset);
  // Close the mapping, then transfer at the current position: the bytes moved (fewer only at the
  // end of the file), or -1 (null buffer, n < 0, closed or read-only for writes, failure).
  [[nodiscard]] std::int32_t Read(void* buffer, std::int32_t n);
  [[nodiscard]] std::int32_t Write(const void* buffer, std::int32_t n);
  // n bytes at `offset` (negative: at the current position): through the window when mapping is
  // on and the window can cover them, else seek and transfer. Returns n, the count moved,
  // kFailed, kSeekFailed or kCopyFault. The seek-and-transfer path leaves the position after the
  // bytes moved; the window does not move it.
  [[nodiscard]] std::int32_t ReadAt(void* buffer, std::int32_t n, std::int64_t offset);
  [[nodiscard]] std::int32_t WriteAt(const void* buffer, std::int32_t n, std::int64_t offset);

  // The mapped window.
  // Closes any mapping and makes one over the whole file as it is now (read-write unless the file
  // is read-only); no window yet. False for a closed or empty file.
  [[nodiscard]] bool CreateMapping();
  // Makes bytes [offset, offset + n) reachable in the window (making the mapping when there is
  // none), reusing the current window when it covers them, and gives their position inside it.
  // False for n < 1, a negative offset or a range past the size taken at mapping time.
  [[nodiscard]] bool MapRange(std::int64_t offset, std::int32_t n, std::int64_t* position);
  void Unmap();
  void CloseMapping();

 private:
  // The window's bytes at `position` when the file still covers n bytes there, else null.
  [[nodiscard]] char* WindowAt(std::int32_t n, std::int64_t position);

  bool mapping_ = false;
  platform::MappedView view_;
  std::int64_t mapped_size_ = 0;  // the file size taken when the mapping was made
  bool use_mapping_ = false;
  platform::File file_;
  bool read_only_ = false;
  platform::FileFlags extra_flags_ = platform::FileFlags::kNone;
};

}  // namespace engine::base
