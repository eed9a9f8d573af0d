// SPDX-License-Identifier: MIT
#include "engine/base/byte_buffer.hpp"

#include <cstring>
#include <limits>
#include <new>

#include "engine/base/mapped_file.hpp"
#include "platform/atomic_file.hpp"

namespace engine::base {

QByteBuffer::~QByteBuffer() { Release(); }

void QByteBuffer::Release() {
  delete[] data_;
  data_ = nullptr;
  used_ = 0;
  capacity_ = 0;
}

std::int64_t QByteBuffer::Append(const void* bytes, std::int64_t n) {
  if (bytes == nullptr || n < 1) return 0;
  if (used_ > std::numeric_limits<std::int64_t>::max() / 2 - n) throw std::bad_alloc();
  if (data_ == nullptr || capacity_ - used_ < n) {
    std::int64_t capacity = capacity_ + n + (n < 2048 ? 2048 : 0);
    // Grow by half at least, so that many small appends stay linear overall.
    if (capacity < capacity_ + capacity_ / 2) capacity = capacity_ + capacity_ / 2;
    char* grown = new char[static_cast<std::size_t>(capacity) + 1];
    if (data_ != nullptr && used_ > 0) std::memcpy(grown, data_, static_cast<std::size_t>(used_));
    // The bytes may lie inside the old block: copy them before it goes.
    std::memcpy(grown + used_, bytes, static_cast<std::size_t>(n));
    delete[] data_;
    data_ = grown;
    capacity_ = capacity;
  } else {
    std::memmove(data_ + used_, bytes, static_cast<std::size_t>(n));
  }
  used_ += n;
  data_[used_] = '\0';
  return n;
}

std::int64_t QByteBuffer::Reserve(std::int64_t n, bool keep) {
  if (n <= 0 || n == capacity_) return capacity_;
  char* block = new char[static_cast<std::size_t>(n) + 1];
  std::int64_t used = 0;
  if (keep && data_ != nullptr) {
    used = used_ < n ? used_ : n;
    std::memcpy(block, data_, static_cast<std::size_t>(used));
  }
  delete[] data_;
  data_ = block;
  capacity_ = n;
  used_ = used;
  data_[n] = '\0';
  data_[used_] = '\0';
  return capacity_;
}

bool QByteBuffer::LoadFile(const char* path, std::int64_t n) {
  Release();
  QMappedFile file;
  if (!file.Open(path, true)) return false;
  const std::int64_t size = file.Size();
  if (size < 1) return size == 0;
  const std::int64_t count = n > 0 && n < size ? n : size;
  // One read carries a 32-bit count; a larger file is refused whole, never cut short.
  if (count > std::numeric_limits<std::int32_t>::max()) return false;
  char* block = new (std::nothrow) char[static_cast<std::size_t>(count) + 1];
  if (block == nullptr) return false;
  if (file.ReadAt(block, static_cast<std::int32_t>(count), 0) != count) {
    delete[] block;
    return false;
  }
  block[count] = '\0';
  data_ = block;
  used_ = count;
  capacity_ = count;
  return true;
}

bool QByteBuffer::SaveToFile(const char* path, bool release_after) {
  // State files go through here: a crash during the save must leave the old file or the new one.
  if (path == nullptr || platform::WriteFileAtomically(path, Data(), Length())) return false;
  if (release_after) Release();
  return true;
}

}  // namespace engine::base
