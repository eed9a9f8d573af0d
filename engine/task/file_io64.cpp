// SPDX-License-Identifier: MIT
#include "engine/task/file_io64.hpp"

#include <cerrno>

#include "engine/base/data_file.hpp"

namespace engine::task {

using engine::base::QMappedFile;

std::int32_t FileReadAt64(QMappedFile& file, void* bytes, std::int32_t n, std::int64_t offset) {
  // Refused before any seek, so a bad call leaves the file position where it was.
  if (bytes == nullptr || n <= 0 || !file.IsOpen()) return QMappedFile::kFailed;
  return file.ReadAt(bytes, n, offset);
}

std::int32_t FileWriteAt64(QMappedFile& file, const void* bytes, std::int32_t n, std::int64_t offset) {
  // Has the same guards as the read, plus the read-only test, so a write to such a file fails here
  // without reaching the handle.
  if (bytes == nullptr || n <= 0 || !file.IsOpen() || file.IsReadOnly()) return QMappedFile::kFailed;
  return file.WriteAt(bytes, n, offset);
}

// A negative offset is an error here, whereas the transfers above take it as the current position.
bool FileSeek64(QMappedFile& file, std::int64_t offset) { return offset >= 0 && file.Seek(offset); }

std::int64_t FileCurrentPosition64(QMappedFile& file) {
  if (!file.IsOpen()) return -1;
  // Seeking by zero from the current position moves nothing and yields the position as its result.
  const platform::FileResult position = file.GetHandle().Seek(0, platform::SeekOrigin::kCurrent);
  return position ? position.value : -1;
}

bool FileSeekEnd(QMappedFile& file) {
  if (!file.IsOpen()) return false;
  return static_cast<bool>(file.GetHandle().Seek(0, platform::SeekOrigin::kEnd));
}

// A negative n moves backwards; the handle's seek decides whether the target is acceptable.
bool FileSeekRelative(QMappedFile& file, std::int64_t n) {
  if (!file.IsOpen()) return false;
  if (n == 0) return true;
  return static_cast<bool>(file.GetHandle().Seek(n, platform::SeekOrigin::kCurrent));
}

std::int64_t FileSize64(QMappedFile& file) { return file.Size(); }

std::int64_t FileSizeByPath(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  platform::File file;
  // Open answers with an error, so a true value means failure. Opening only an existing file keeps
  // a size query from creating one.
  if (file.Open(path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting)) return -1;
  const platform::FileResult size = file.Size();
  return size ? size.value : -1;
}

std::error_code SetFileSize64(QMappedFile& file, std::int64_t size) {
  // The size is checked before the file, so a negative size on a closed file gives EINVAL, not
  // EBADF. Zero is valid and empties the file.
  if (size < 0) return std::error_code(EINVAL, std::system_category());
  if (!file.IsOpen()) return std::error_code(EBADF, std::system_category());
  if (file.IsReadOnly()) return std::error_code(EBADF, std::system_category());
  return file.GetHandle().SetSize(size);
}

bool TruncateFileByPath(const char* path, std::int64_t length) {
  if (path == nullptr || *path == '\0' || length < 0) return false;
  platform::File file;
  if (engine::base::CreateDataFile(path, platform::FileAccess::kReadWrite, platform::Disposition::kOpenExisting,
                                   platform::FileFlags::kNone, file)) {
    return false;
  }
  // SetSize returns an error code that is false on success, hence the negation.
  return !file.SetSize(length);
}

}  // namespace engine::task
