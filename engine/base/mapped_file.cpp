// SPDX-License-Identifier: MIT
#include "engine/base/mapped_file.hpp"

#include <cstring>
#include <utility>

#include "engine/base/data_file.hpp"

namespace engine::base {

// Reads and writes a file at given offsets, either by seek and transfer or by copying through a
// mapped window. With mapping switched on, ReadAt and WriteAt try the window first: MapRange fixes
// the mapping size and places the window, WindowAt checks the file's present size, and memcpy
// moves the bytes. When MapRange refuses, they fall back to Seek, Read and Write, which drop the
// mapping and its recorded size. Opening or attaching a file closes the previous one first.
QMappedFile::~QMappedFile() { Close(); }

void QMappedFile::Close() {
  CloseMapping();
  file_.Close();
  read_only_ = false;
}

bool QMappedFile::Open(const char* path, bool read_only) { return OpenEx(path, read_only, false); }

bool QMappedFile::Create(const char* path) { return OpenEx(path, false, true); }

bool QMappedFile::OpenEx(const char* path, bool read_only, bool create_always) {
  Close();
  // create_always overrides read_only. Without it, read_only opens an existing file for reading,
  // and a read-write open creates a missing file but keeps the content of an existing one.
  const bool open_read_only = read_only && !create_always;
  const platform::Disposition disposition = create_always    ? platform::Disposition::kCreateAlways
                                            : open_read_only ? platform::Disposition::kOpenExisting
                                                             : platform::Disposition::kOpenAlways;
  const platform::FileAccess access = open_read_only ? platform::FileAccess::kRead : platform::FileAccess::kReadWrite;
  // A true result here means an error. The previous file is closed by then, so a failed open does
  // not bring it back.
  if (CreateDataFile(path, access, disposition, extra_flags_, file_)) return false;
  read_only_ = open_read_only;
  return IsOpen();
}

void QMappedFile::Attach(platform::File file, bool read_only) {
  Close();
  file_ = std::move(file);
  read_only_ = read_only;
}

std::int64_t QMappedFile::Size() {
  if (!IsOpen()) return -1;
  if (mapping_) return mapped_size_;
  CloseMapping();
  const platform::FileResult size = file_.Size();
  return size ? size.value : -1;
}

bool QMappedFile::Seek(std::int64_t offset) {
  CloseMapping();
  if (!IsOpen()) return false;
  return static_cast<bool>(file_.Seek(offset));
}

std::int32_t QMappedFile::Read(void* buffer, std::int32_t n) {
  CloseMapping();
  if (buffer == nullptr || n < 0 || !IsOpen()) return kFailed;
  const platform::FileResult moved = file_.Read(buffer, static_cast<std::size_t>(n));
  return moved ? static_cast<std::int32_t>(moved.value) : kFailed;
}

std::int32_t QMappedFile::Write(const void* buffer, std::int32_t n) {
  CloseMapping();
  if (buffer == nullptr || n < 0 || !IsOpen() || read_only_) return kFailed;
  const platform::FileResult moved = file_.Write(buffer, static_cast<std::size_t>(n));
  return moved ? static_cast<std::int32_t>(moved.value) : kFailed;
}

std::int32_t QMappedFile::ReadAt(void* buffer, std::int32_t n, std::int64_t offset) {
  if (buffer == nullptr || n <= 0 || !IsOpen()) return kFailed;
  std::int64_t position = 0;
  // A range past the mapped size is refused here and takes the seek path: with 100 bytes mapped, a
  // read of 20 bytes at offset 90 seeks to 90 and returns the 10 that are left.
  if (use_mapping_ && offset >= 0 && MapRange(offset, n, &position)) {
    char* at = WindowAt(n, position);
    if (at == nullptr) return kCopyFault;
    std::memcpy(buffer, at, static_cast<std::size_t>(n));
    return n;
  }
  if (offset >= 0 && !Seek(offset)) return kSeekFailed;
  return Read(buffer, n);
}

std::int32_t QMappedFile::WriteAt(const void* buffer, std::int32_t n, std::int64_t offset) {
  if (buffer == nullptr || n <= 0 || !IsOpen() || read_only_) return kFailed;
  std::int64_t position = 0;
  if (use_mapping_ && offset >= 0 && MapRange(offset, n, &position)) {
    char* at = WindowAt(n, position);
    if (at == nullptr) return kCopyFault;
    std::memcpy(at, buffer, static_cast<std::size_t>(n));
    return n;
  }
  // The window cannot grow the file, so a write past the mapped size arrives here. Seek drops the
  // mapping, and the next mapped access takes the new size.
  if (offset >= 0 && !Seek(offset)) return kSeekFailed;
  return Write(buffer, n);
}

char* QMappedFile::WindowAt(std::int32_t n, std::int64_t position) {
  // Touching a page past the file's end raises SIGBUS; a file cut short by another handle since
  // the mapping was made is the way that happens, so test for it instead of faulting.
  const platform::FileResult size = file_.Size();
  if (!size || size.value < view_.Offset() + position + n) return nullptr;
  return view_.Data() + position;
}

bool QMappedFile::CreateMapping() {
  CloseMapping();
  if (!IsOpen()) return false;
  const platform::FileResult size = file_.Size();
  // As with a Windows file mapping, an empty file cannot be mapped.
  if (!size || size.value <= 0) return false;
  // Only the size is recorded here; MapRange makes the window when a range is first needed.
  mapping_ = true;
  mapped_size_ = size.value;
  return true;
}

bool QMappedFile::MapRange(std::int64_t offset, std::int32_t n, std::int64_t* position) {
  if (!mapping_ && !CreateMapping()) return false;
  // Subtracting n avoids overflow for huge offsets, and makes offset + n below at most
  // mapped_size_. With 100 bytes mapped and n = 20, the last accepted offset is 80.
  if (n < 1 || offset < 0 || offset > mapped_size_ - n) return false;
  if (!view_.IsMapped() || offset < view_.Offset() ||
      offset + n > view_.Offset() + static_cast<std::int64_t>(view_.Size())) {
    const platform::MapAccess access = read_only_ ? platform::MapAccess::kRead : platform::MapAccess::kReadWrite;
    if (view_.Map(file_, offset, static_cast<std::size_t>(n), access)) return false;
  }
  // For a window that starts at 4096, file offset 5000 is at position 904.
  if (position != nullptr) *position = offset - view_.Offset();
  return true;
}

// Keeps mapping_ and mapped_size_, so the next MapRange makes a new window under the size taken
// earlier; CloseMapping resets both.
void QMappedFile::Unmap() { view_.Unmap(); }

void QMappedFile::CloseMapping() {
  Unmap();
  mapping_ = false;
  mapped_size_ = 0;
}

}  // namespace engine::base
