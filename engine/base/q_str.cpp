// SPDX-License-Identifier: MIT
#include "engine/base/q_str.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

#include "engine/base/number_text.hpp"
#include "platform/code_page.hpp"

namespace engine::base {
namespace {
// Holds a byte string with its length, in a buffer inside the object when it is short and on the
// heap otherwise, and builds assignment, appending, trimming, caseless comparison and code page
// conversion on it. New contents mostly pass through AssignBytes or AppendBytes, which take
// storage from Allocate, copy, and only then release the old heap buffer. That order lets a source
// lie inside the string's own text. An emptied string has a null text_, which the readers turn
// into "". The slack lets a heap text grow a little in place.
constexpr std::int32_t kHeapSlack = 32;

// Leaves room for the slack and the terminator, so the sums in Allocate stay within 32 bits. A
// negative n is not caught; callers replace it with the measured length first.
std::int32_t CheckedLength(std::int64_t n) {
  if (n > std::numeric_limits<std::int32_t>::max() - kHeapSlack - 1) throw std::length_error("QStr too long");
  return static_cast<std::int32_t>(n);
}

// Only A to Z change; bytes above 127 compare by their plain value, whatever character they belong
// to.
unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const int d = FoldAscii(static_cast<unsigned char>(a[i])) - FoldAscii(static_cast<unsigned char>(b[i]));
    if (d != 0) return d;
  }
  // With an equal common part the shorter text comes first: "ab" against "ABC" gives -1.
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool IsTrimByte(char c) {
  const signed char s = static_cast<signed char>(c);
  // Covers bytes 1 to 32. NUL is left out, and bytes from 128 up are negative as signed char, so
  // parts of non-ASCII characters are not trimmed.
  return s > 0 && s <= 32;
}
}  // namespace

QStr::~QStr() { Clear(); }

// The assignment starts with Clear, which reads text_, so this relies on the members having their
// empty defaults.
QStr::QStr(QStr&& other) noexcept { *this = std::move(other); }

QStr& QStr::operator=(QStr&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  tag_ = other.tag_;
  if (other.text_ == nullptr) return *this;
  if (other.IsInline(other.text_)) {
    // Inline text must be copied and text_ aimed at this object's own buffer; the other's pointer
    // would dangle once that object is gone.
    std::memcpy(inline_, other.inline_, sizeof inline_);
    text_ = inline_;
  } else {
    text_ = other.text_;
  }
  length_ = other.length_;
  capacity_ = other.capacity_;
  // Ownership of a heap buffer has passed over, so the source must forget it or both would delete
  // it.
  other.text_ = nullptr;
  other.length_ = 0;
  other.capacity_ = 0;
  return *this;
}

QStr QStr::InitText(const char* text) {
  QStr s;
  s.Assign(text);
  return s;
}

QStr QStr::InitBytes(const void* bytes, std::int64_t n) {
  QStr s;
  s.AssignBytes(bytes, n);
  return s;
}

// Leaves tag_ as it is.
void QStr::Clear() {
  if (text_ != nullptr && !IsInline(text_)) delete[] text_;
  text_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

const char* QStr::GetText() const { return text_ != nullptr ? text_ : ""; }

const char* QStr::Text() const { return (text_ != nullptr && length_ > 0) ? text_ : ""; }

// Positions count from 1. Nothing is checked, so the caller must know that there is text and that
// the position lies in it.
const char* QStr::CharAt(std::int32_t position) const { return text_ + (position - 1); }

// Sets length and capacity but leaves text_ and the old buffer alone: the caller copies, writes
// the terminator, sets text_ and deletes the old heap buffer. A 1000-byte text that goes to the
// heap gets capacity 1032 in 1033 bytes.
char* QStr::Allocate(std::int32_t n) {
  length_ = n;
  if (n <= kInlineCapacity) {
    capacity_ = kInlineCapacity;
    return inline_;
  }
  capacity_ = n + kHeapSlack;
  return new char[static_cast<std::size_t>(capacity_) + 1];
}

// A negative n means the source ends at its NUL; with a positive n, NUL bytes inside are kept.
void QStr::AssignBytes(const void* bytes, std::int64_t n) {
  const char* src = static_cast<const char*>(bytes);
  if (src == nullptr || n == 0 || (n < 0 && src[0] == '\0')) {
    Clear();
    return;
  }
  if (n < 0) n = static_cast<std::int64_t>(std::strlen(src));
  const std::int32_t len = CheckedLength(n);
  char* old = text_;
  const bool old_on_heap = old != nullptr && !IsInline(old);
  // The source may lie inside the old buffer: copy before the old heap buffer goes.
  char* dst = Allocate(len);
  // Source and target can both be the inline buffer, as when Trim shortens an inline text, so the
  // ranges may overlap.
  std::memmove(dst, src, static_cast<std::size_t>(len));
  dst[len] = '\0';
  text_ = dst;
  if (old_on_heap && old != dst) delete[] old;
}

void QStr::Assign(const char* text) {
  if (text != nullptr && text == text_) return;
  if (text == nullptr || text[0] == '\0') {
    Clear();
    return;
  }
  const std::size_t n = std::strlen(text);
  // Reuses the present buffer when the text fits; the source may be a later part of this same
  // text, hence memmove.
  if (text_ != nullptr && n <= static_cast<std::size_t>(capacity_)) {
    std::memmove(text_, text, n);
    text_[n] = '\0';
    length_ = static_cast<std::int32_t>(n);
    return;
  }
  AssignBytes(text, static_cast<std::int64_t>(n));
}

void QStr::AssignStr(const QStr& other) {
  if (&other == this) return;
  if (other.IsEmpty()) {
    Clear();
    return;
  }
  AssignBytes(other.text_, other.length_);
}

// Unlike AssignStr, this takes over tag_ as well.
void QStr::CopyFrom(const QStr& other) {
  if (&other == this) return;
  tag_ = other.tag_;
  AssignStr(other);
}

// Takes ownership of a NUL-terminated buffer, which must come from new char[] because Clear uses
// delete[].
void QStr::AttachText(char* heap_text) {
  Clear();
  if (heap_text == nullptr) return;
  text_ = heap_text;
  length_ = CheckedLength(static_cast<std::int64_t>(std::strlen(heap_text)));
  // The buffer's real size is unknown, so only the text itself counts as capacity and the next
  // append moves to new storage.
  capacity_ = length_;
}

void QStr::AssignInt(std::int32_t value) {
  char buf[kNumberTextSize];
  Assign(FormatDecimal(buf, value));
}

void QStr::AssignUInt(std::uint32_t value) {
  char buf[kNumberTextSize];
  Assign(FormatUnsigned(buf, value));
}

void QStr::AppendBytes(const void* bytes, std::int64_t n) {
  const char* src = static_cast<const char*>(bytes);
  if (src == nullptr || n == 0) return;
  if (n < 0) n = static_cast<std::int64_t>(std::strlen(src));
  if (n == 0) return;
  if (IsEmpty()) {
    AssignBytes(src, n);
    return;
  }
  const std::int32_t add = CheckedLength(n);
  // Allocate overwrites length_, so the old length is saved first.
  const std::int32_t old_len = length_;
  // Added in 64 bits, so the sum cannot wrap before it is checked.
  const std::int32_t new_len = CheckedLength(static_cast<std::int64_t>(old_len) + add);
  if (new_len > capacity_) {
    char* old = text_;
    const bool old_on_heap = !IsInline(old);
    char* dst = Allocate(new_len);
    std::memmove(dst, old, static_cast<std::size_t>(old_len));
    std::memcpy(dst + old_len, src, static_cast<std::size_t>(add));
    dst[new_len] = '\0';
    text_ = dst;
    // Deleted only now, because src may point into the old buffer.
    if (old_on_heap) delete[] old;
  } else {
    std::memmove(text_ + old_len, src, static_cast<std::size_t>(add));
    text_[new_len] = '\0';
    length_ = new_len;
  }
}

void QStr::AppendText(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  AppendBytes(text, -1);
}

void QStr::AppendStr(const QStr& other) {
  if (other.IsEmpty()) return;
  if (&other == this) {
    // Appending a string to itself: take the bytes before the buffer may move.
    QStr copy = InitBytes(other.text_, other.length_);
    AppendBytes(copy.text_, copy.length_);
    return;
  }
  AppendBytes(other.text_, other.length_);
}

// The result starts as a new string, so tag_ is not carried over.
QStr QStr::Concat(const QStr& other) const {
  QStr out = InitBytes(text_, IsEmpty() ? 0 : length_);
  out.AppendStr(other);
  return out;
}

QStr QStr::ConcatText(const char* text) const {
  QStr out = InitBytes(text_, IsEmpty() ? 0 : length_);
  out.AppendText(text);
  return out;
}

void QStr::Trim() {
  if (text_ == nullptr || length_ <= 0) return;
  std::int32_t front = 0;
  while (front < length_ && IsTrimByte(text_[front])) ++front;
  std::int32_t back = length_;
  while (back > front && IsTrimByte(text_[back - 1])) --back;
  if (front == 0 && back == length_) return;
  if (front == back) {
    Clear();
    return;
  }
  // For "  ab " front is 2 and back is 4, so the two bytes from offset 2 become the new text.
  AssignBytes(text_ + front, back - front);
}

int QStr::CompareNoCase(const QStr& other) const {
  if (&other == this) return 0;
  return CompareFolded(View(), other.View());
}

namespace {
bool AllPrintableAscii(std::string_view bytes) {
  for (char c : bytes) {
    // Bytes from 128 up fail whether char is signed (below 32) or unsigned (above 126).
    if (c < 32 || c > 126) return false;
  }
  return true;
}

// A null or empty source, one that starts with NUL and a failed conversion all give an empty
// string, so callers cannot tell them apart. Printable ASCII is copied unchanged without calling
// the converter.
QStr Convert(const void* bytes, std::int64_t length, int from, int to) {
  const char* src = static_cast<const char*>(bytes);
  if (src == nullptr || length == 0 || (length < 0 && src[0] == '\0')) return QStr();
  if (length < 0) length = static_cast<std::int64_t>(std::strlen(src));
  if (length > 0 && src[0] == '\0') return QStr();
  const std::string_view in(src, static_cast<std::size_t>(length));
  if (AllPrintableAscii(in)) return QStr::InitBytes(in.data(), length);
  std::optional<std::string> out = platform::ConvertCodePage(in, from, to);
  if (!out) return QStr();
  return QStr::InitBytes(out->data(), static_cast<std::int64_t>(out->size()));
}
}  // namespace

QStr QStr::FromCodePage(const void* bytes, std::int64_t length, std::int32_t code_page) {
  return Convert(bytes, length, code_page, 0);
}

QStr QStr::ToCodePage(const void* bytes, std::int64_t length, std::int32_t code_page) {
  return Convert(bytes, length, 0, code_page);
}

// Both sides end at their first NUL, and a null text counts as empty.
int MbsiCompare(const char* text, const QStr& str) {
  return CompareFolded(text != nullptr ? std::string_view(text) : std::string_view(), std::string_view(str.GetText()));
}

// Looks at no more than n bytes of each side, so a buffer of n bytes needs no terminator.
// "HTTP/1.1" against "http" with n = 4 gives 0.
int MbsnbiCompare(const char* text, const char* literal, std::size_t n) {
  std::string_view a = text != nullptr ? std::string_view(text, strnlen(text, n)) : std::string_view();
  std::string_view b = literal != nullptr ? std::string_view(literal, strnlen(literal, n)) : std::string_view();
  return CompareFolded(a, b);
}

}  // namespace engine::base
