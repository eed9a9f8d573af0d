// SPDX-License-Identifier: MIT
#pragma once
// `QByteBuffer`: a growable byte buffer, always NUL-terminated after its content.
//
// It carries the output of the bencode writer and whole files that are read into memory or written
// out at once (torrents, side-info files, the node cache). One owner at a time; no lock.
#include <cstdint>

namespace engine::base {

class QByteBuffer {
 public:
  QByteBuffer() = default;
  ~QByteBuffer();
  QByteBuffer(const QByteBuffer&) = delete;
  QByteBuffer& operator=(const QByteBuffer&) = delete;

  void Release();
  std::int64_t Length() const { return data_ != nullptr ? used_ : 0; }
  // The content, or four zero bytes when there is none: an empty buffer reads as an empty text.
  const char* Data() const { return data_ != nullptr ? data_ : inline_; }
  char* MutableData() { return data_; }
  std::int64_t Capacity() const { return capacity_; }

  // Appends n bytes; returns n, or 0 for a null pointer or n < 1.
  std::int64_t Append(const void* bytes, std::int64_t n);
  // Makes the data block exactly n bytes (plus the NUL); keeps the first min(n, used) bytes when
  // `keep` is set, else drops the content. Returns the capacity.
  std::int64_t Reserve(std::int64_t n, bool keep);

  // The file's content, or its first n bytes when 0 < n < its size. An empty file gives true and
  // an empty buffer; any failure leaves the buffer empty and gives false.
  [[nodiscard]] bool LoadFile(const char* path, std::int64_t n = 0);
  // Writes the content to a new file that replaces an existing one atomically
  // (`WriteFileAtomically`): after a crash the file holds the old content or the new one. False
  // for a null path or any failed step. Releases the buffer after a complete save when asked.
  [[nodiscard]] bool SaveToFile(const char* path, bool release_after = false);

 private:
  char* data_ = nullptr;
  std::int64_t used_ = 0;
  std::int64_t capacity_ = 0;
  char inline_[4] = {0, 0, 0, 0};
};

}  // namespace engine::base
