// SPDX-License-Identifier: MIT
#include "platform/file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "platform/file_backend.hpp"

namespace platform {
namespace {

// Implements File on top of a FileBackend, with errors returned as values. Open stores the backend
// together with the handle it issued, and later calls go to that backend even if the current one
// has changed. Reads and writes run through Transfer, which repeats single backend steps until all
// bytes are moved. For ordinary files the position is kept in the object and each step gets an
// explicit offset; for streams the offset is -1 and the position stays unused.
std::error_code ErrnoCode(int error) { return std::error_code(error, std::system_category()); }

// Repeats one backend step (at `offset` + the bytes done; -1: a stream) until n bytes moved, the
// end of the input or an error.
template <typename Step>
FileResult Transfer(int handle, std::size_t n, std::int64_t offset, Step step) {
  FileResult result;
  // Checked before the first step, because a closed File has a null backend that must not be
  // called.
  if (handle < 0) {
    result.error = ErrnoCode(EBADF);
    return result;
  }
  // Keeps offset + done from overflowing: at 10 below the largest offset, 11 bytes are refused.
  // Streams are left out, as their offset of -1 is only a marker.
  if (offset >= 0 && n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - offset)) {
    result.error = ErrnoCode(EINVAL);
    return result;
  }
  std::size_t done = 0;
  while (done < n) {
    const FileResult moved = step(done, offset < 0 ? -1 : offset + static_cast<std::int64_t>(done));
    if (moved.error) {
      result.error = moved.error;
      break;
    }
    // Zero bytes without an error is the end of the input, so a short count is a success.
    // WriteSteps turns this case into EIO before it gets here.
    if (moved.value == 0) break;
    done += static_cast<std::size_t>(moved.value);
  }
  // Set after an error too, so the caller learns how many bytes were moved before it.
  result.value = static_cast<std::int64_t>(done);
  return result;
}

FileResult ReadSteps(FileBackend* backend, int handle, void* buffer, std::size_t n, std::int64_t offset) {
  char* bytes = static_cast<char*>(buffer);
  return Transfer(handle, n, offset, [&](std::size_t done, std::int64_t at) {
    return backend->ReadAt(handle, bytes + done, n - done, at);
  });
}

FileResult WriteSteps(FileBackend* backend, int handle, const void* buffer, std::size_t n, std::int64_t offset) {
  const char* bytes = static_cast<const char*>(buffer);
  return Transfer(handle, n, offset, [&](std::size_t done, std::int64_t at) {
    FileResult moved = backend->WriteAt(handle, bytes + done, n - done, at);
    if (!moved.error && moved.value == 0) moved.error = ErrnoCode(EIO);  // never loop on a writer that takes nothing
    return moved;
  });
}

}  // namespace

File::~File() { Close(); }

// Leaves the source in the closed state, so its destructor does not close the handle that now
// belongs here.
File::File(File&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)),
      handle_(std::exchange(other.handle_, -1)),
      position_(std::exchange(other.position_, 0)),
      stream_(std::exchange(other.stream_, false)),
      flags_(std::exchange(other.flags_, FileFlags::kNone)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test a move onto itself would close the file and lose the handle.
  if (this != &other) {
    Close();
    backend_ = std::exchange(other.backend_, nullptr);
    handle_ = std::exchange(other.handle_, -1);
    position_ = std::exchange(other.position_, 0);
    stream_ = std::exchange(other.stream_, false);
    flags_ = std::exchange(other.flags_, FileFlags::kNone);
  }
  return *this;
}

std::error_code File::Open(const std::string& path, FileAccess access, Disposition disposition, FileFlags flags) {
  // Comes first, so a failed open leaves the object closed and not on its earlier file.
  Close();
  if (path.empty()) return ErrnoCode(ENOENT);
  FileBackend& backend = CurrentFileBackend();
  OpenedFile opened;
  if (const std::error_code error = backend.Open(path, access, disposition, flags, opened)) return error;
  // The members are set only after success, so handle_ >= 0 always goes with a backend.
  backend_ = &backend;
  handle_ = opened.handle;
  stream_ = opened.stream;
  flags_ = flags;
  return {};
}

void File::Close() {
  if (handle_ >= 0) backend_->Close(handle_);
  backend_ = nullptr;
  handle_ = -1;
  position_ = 0;
  stream_ = false;
  flags_ = FileFlags::kNone;
}

int File::NativeHandle() const { return handle_ >= 0 ? backend_->NativeHandle(handle_) : -1; }

FileResult File::Read(void* buffer, std::size_t n) {
  const FileResult result = ReadSteps(backend_, handle_, buffer, n, stream_ ? -1 : position_);
  // Moves by the bytes really transferred, also when an error cut the read short.
  if (!stream_) position_ += result.value;
  return result;
}

FileResult File::Write(const void* buffer, std::size_t n) {
  const FileResult result = WriteSteps(backend_, handle_, buffer, n, stream_ ? -1 : position_);
  if (!stream_) position_ += result.value;
  return result;
}

FileResult File::ReadAt(void* buffer, std::size_t n, std::int64_t offset) {
  // A negative offset must be stopped here, since Transfer would take it for a stream.
  if (offset < 0) return FileResult{0, ErrnoCode(EINVAL)};
  return ReadSteps(backend_, handle_, buffer, n, offset);
}

FileResult File::WriteAt(const void* buffer, std::size_t n, std::int64_t offset) {
  if (offset < 0) return FileResult{0, ErrnoCode(EINVAL)};
  return WriteSteps(backend_, handle_, buffer, n, offset);
}

FileResult File::Seek(std::int64_t offset, SeekOrigin origin) {
  if (!IsOpen()) return FileResult{0, ErrnoCode(EBADF)};
  if (stream_) return FileResult{0, ErrnoCode(ESPIPE)};
  std::int64_t base = 0;
  if (origin == SeekOrigin::kCurrent) base = position_;
  if (origin == SeekOrigin::kEnd) {
    const FileResult size = Size();
    if (!size) return size;
    base = size.value;
  }
  std::int64_t position = 0;
  // Caught before position_ is touched, so a failed seek leaves the position where it was. A
  // position past the end of the file is accepted.
  if (__builtin_add_overflow(base, offset, &position)) return FileResult{0, ErrnoCode(EOVERFLOW)};
  if (position < 0) return FileResult{0, ErrnoCode(EINVAL)};
  position_ = position;
  return FileResult{position, {}};
}

FileResult File::Size() const {
  if (!IsOpen()) return FileResult{0, ErrnoCode(EBADF)};
  return backend_->Size(handle_);
}

std::error_code File::DataSync() {
  if (!IsOpen()) return ErrnoCode(EBADF);
  return backend_->DataSync(handle_);
}

std::error_code File::Sync() {
  if (!IsOpen()) return ErrnoCode(EBADF);
  return backend_->Sync(handle_);
}

void File::StartWriteback() {
  const int fd = NativeHandle();
  // Offset 0 with length 0 means the whole file up to its end.
  if (fd >= 0) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

std::error_code File::SetSize(std::int64_t size) {
  if (!IsOpen()) return ErrnoCode(EBADF);
  if (size < 0) return ErrnoCode(EINVAL);
  const FileResult current = Size();
  if (!current) return current.error;
  if (size == current.value) return {};
  if (size < current.value) return backend_->Truncate(handle_, size);
  // Only the new part is allocated: growing from 4096 to 10000 bytes asks for 5904 bytes at offset
  // 4096.
  if (const std::error_code error = backend_->Allocate(handle_, current.value, size - current.value)) {
    // A partial allocation may have moved the end; give the file back its size.
    (void)backend_->Truncate(handle_, current.value);
    return error;
  }
  return {};
}

std::error_code CreatePipe(File& read_end, File& write_end) {
  read_end.Close();
  write_end.Close();
  int read_handle = -1;
  int write_handle = -1;
  // Both files are closed by now, so they stay closed when no pipe can be made.
  if (const std::error_code error = OpenSystemPipe(read_handle, write_handle)) return error;
  for (auto [file, handle] : {std::pair{&read_end, read_handle}, std::pair{&write_end, write_handle}}) {
    // The system backend, not the current one, because these handles come from OpenSystemPipe.
    file->backend_ = &SystemFileBackend();
    file->handle_ = handle;
    file->stream_ = true;
  }
  return {};
}

// Compares the bare errno value and does not look at the error's category.
bool IsDiskFullError(const std::error_code& error) { return error.value() == ENOSPC || error.value() == EDQUOT; }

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
  // Cleared first, so values of an earlier query do not survive a failure.
  info = VolumeInfo{};
  return CurrentFileBackend().QueryVolume(path, info);
}

}  // namespace platform
