// SPDX-License-Identifier: MIT
#pragma once
// `QStr`: the engine's byte string with a small inline buffer.
//
// The bytes are the program's texts (UTF-8 inside the program; other code pages are converted at
// the edges with `QStr::FromCodePage`) or binary values (hashes, bitfields). A string is always
// NUL-terminated at its length, so its text can be passed as a C string; binary contents may hold
// NUL bytes anywhere, and `QStr::Length` (never a scan for NUL) says how long they are.
//
// Copies are explicit (`QStr::CopyFrom`, `QStr::AssignStr`); strings move.
#include <cstdint>
#include <string_view>

namespace engine::base {

class QStr {
 public:
  static constexpr std::int32_t kInlineCapacity = 15;

  QStr() = default;
  ~QStr();
  QStr(const QStr&) = delete;
  QStr& operator=(const QStr&) = delete;
  QStr(QStr&& other) noexcept;
  QStr& operator=(QStr&& other) noexcept;

  // Constructors of the named forms.
  static QStr InitText(const char* text);
  static QStr InitBytes(const void* bytes, std::int64_t n);

  void Clear();

  // The text, or a static empty text when there is none; never null.
  const char* GetText() const;
  // The text, or "" when it is missing or the length is not above 0.
  const char* Text() const;
  bool HasText() const { return text_ != nullptr && length_ > 0; }
  std::int32_t Length() const { return text_ != nullptr ? length_ : 0; }
  std::int64_t BitLength() const { return 8 * static_cast<std::int64_t>(Length()); }
  // No bytes. A first byte of 0 is data: a binary value that begins with 0 is not empty.
  bool IsEmpty() const { return text_ == nullptr || length_ <= 0; }
  std::int32_t Capacity() const { return capacity_; }
  // The character at a 1-based position; the position must lie within 1..Length().
  const char* CharAt(std::int32_t position) const;
  std::string_view View() const { return {GetText(), static_cast<std::size_t>(Length())}; }

  std::int32_t tag() const { return tag_; }
  void set_tag(std::int32_t tag) { tag_ = tag; }

  // A C text. Its own text (the same pointer) changes nothing.
  void Assign(const char* text);
  // n bytes, copied whatever they are; n < 0 means the C-text length of `bytes`. A null pointer
  // or n = 0 makes the string empty, as does a C text (n < 0) that begins with NUL.
  void AssignBytes(const void* bytes, std::int64_t n);
  void AssignStr(const QStr& other);
  // Copies the tag too.
  void CopyFrom(const QStr& other);
  // Adopts a buffer allocated with new char[]: frees the current text; the length is the
  // buffer's C-text length.
  void AttachText(char* heap_text);
  void AssignInt(std::int32_t value);
  void AssignUInt(std::uint32_t value);

  void AppendText(const char* text);
  void AppendStr(const QStr& other);
  void AppendBytes(const void* bytes, std::int64_t n);
  QStr Concat(const QStr& other) const;
  QStr ConcatText(const char* text) const;

  // Removes the bytes 1 to 32 (controls and the blank) from both ends.
  void Trim();

  // ASCII case-insensitive order of the two texts.
  int CompareNoCase(const QStr& other) const;

  // Code-page conversion: from `code_page` into the program's texts, and back. A text of only
  // printable ASCII is taken as it is; otherwise a conversion that fails anywhere leaves the
  // string empty. Code page 0 is the program's own.
  static QStr FromCodePage(const void* bytes, std::int64_t length, std::int32_t code_page);
  static QStr ToCodePage(const void* bytes, std::int64_t length, std::int32_t code_page);

 private:
  // Makes room for n characters (plus the NUL) and sets the length to n. The old buffer is left
  // to the caller (it may be the source of a copy); `Release` frees it.
  char* Allocate(std::int32_t n);
  static void Release(char* buffer, const QStr& owner_before);
  bool IsInline(const char* p) const { return p == inline_; }

  char* text_ = nullptr;
  std::int32_t length_ = 0;
  std::int32_t tag_ = 0;
  char inline_[kInlineCapacity + 1] = {};
  std::int32_t capacity_ = 0;
};

// ASCII case-insensitive order of a C text and a string, and of the first n bytes of two C texts
// (stopping at a NUL, as the scheme and key tests of the parsers expect).
int MbsiCompare(const char* text, const QStr& str);
int MbsnbiCompare(const char* text, const char* literal, std::size_t n);

}  // namespace engine::base
