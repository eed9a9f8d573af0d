// SPDX-License-Identifier: MIT
#pragma once
// Memory mappings: the stand-in for CreateFileMapping / MapViewOfFile / UnmapViewOfFile.
//
// `MappedView` is one mmap window over an open `File`, starting at the wanted offset rounded down
// to the allocation granularity of 65,536 bytes. The view does not own the file; the file may be
// closed while a view exists (the mapping keeps the pages). Touching bytes of the view that lie
// past the file's current end raises SIGBUS: the owner keeps the file from shrinking under it.
//
// `NamedMapping` is a named shared region: a file under the run-time folder, mapped shared, so a
// second process (or a second object) that opens the same name sees the same bytes. Like a Windows
// named mapping it lives as long as someone holds it: every holder keeps a shared flock on the
// file, and whoever finds no other holder starts afresh with zeroed bytes, even when a crashed
// process left the file behind.
//
// Both are RAII and move-only; one owner at a time, no lock. Errors are values (errno in the
// system category).
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "platform/file.hpp"

namespace platform {

constexpr std::int64_t kMapGranularity = 65536;

enum class MapAccess { kRead, kReadWrite };

class MappedView {
 public:
  MappedView() = default;
  ~MappedView();
  MappedView(MappedView&& other) noexcept;
  MappedView& operator=(MappedView&& other) noexcept;
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;

  // Unmaps the current window, then maps file bytes [offset rounded down, offset + n). Fails with
  // EINVAL for n = 0 or a negative offset, ENODEV for a file without a real descriptor (see
  // `File::NativeHandle`). kReadWrite needs a file open for reading and writing.
  [[nodiscard]] std::error_code Map(const File& file, std::int64_t offset, std::size_t n, MapAccess access);
  void Unmap();

  bool IsMapped() const { return base_ != nullptr; }
  // The first byte of the window and its file offset (a multiple of kMapGranularity).
  char* Data() const { return base_; }
  std::int64_t Offset() const { return offset_; }
  std::size_t Size() const { return size_; }

 private:
  char* base_ = nullptr;
  std::int64_t offset_ = -1;
  std::size_t size_ = 0;
};

// The folder for run-time objects of this user: $XDG_RUNTIME_DIR when it names an absolute
// folder, else a folder of its own under /tmp made with mode 0700 (refused when it exists but is
// not a folder of this user closed to others). "" when neither can be had.
std::string RuntimeDirectory();

// The file name a mapping name becomes: every byte outside [A-Za-z0-9._-] turns into '_' and a
// prefix keeps "." and ".." from being names of their own, so the file never leaves the folder.
// "" for an empty name or one longer than 200 bytes.
std::string SafeMappingFileName(const std::string& name);

class NamedMapping {
 public:
  NamedMapping() = default;
  ~NamedMapping();
  NamedMapping(NamedMapping&& other) noexcept;
  NamedMapping& operator=(NamedMapping&& other) noexcept;
  NamedMapping(const NamedMapping&) = delete;
  NamedMapping& operator=(const NamedMapping&) = delete;

  // Creates the region `name` of `size` bytes (zeroed), or opens it when another holder has it
  // (then `AlreadyExisted` is true and its bytes are shared; a region smaller than `size` grows).
  // Fails with EINVAL for a bad name or size 0.
  [[nodiscard]] std::error_code CreateOrOpen(const std::string& name, std::size_t size);
  void Close();

  bool IsOpen() const { return data_ != nullptr; }
  bool AlreadyExisted() const { return existed_; }
  void* Data() const { return data_; }
  std::size_t Size() const { return size_; }
  // The file that backs the region.
  const std::string& Path() const { return path_; }

 private:
  int fd_ = -1;  // holds the shared flock for as long as the region is open
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool existed_ = false;
  std::string path_;
};

}  // namespace platform
