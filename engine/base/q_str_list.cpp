// SPDX-License-Identifier: MIT
#include "engine/base/q_str_list.hpp"

#include <cstring>

namespace engine::base {

// Owns heap-allocated strings through an array of untyped pointers and frees them when the list is
// cleared or destroyed. Text enters through `Add`, which `AddLines` calls for each line it splits
// off; searches read entries through `GetAt` and test them with `CompareText`.
QStrList::~QStrList() { DeleteAll(); }

void QStrList::DeleteAll() {
  items_.ForEachAndFree(
      [](void* item, std::int32_t, void*) {
        delete static_cast<QStr*>(item);
        return true;
      },
      nullptr);
}

QStr* QStrList::Add(const void* bytes, std::int64_t n) {
  auto* s = new QStr();
  // An empty line arrives here with n = 0 and still becomes an entry, left empty.
  if (bytes != nullptr && n != 0) s->AssignBytes(bytes, n);
  items_.Add(s);
  return s;
}

const QStr& QStrList::GetAt(std::int32_t i) const {
  const auto* s = static_cast<const QStr*>(items_.GetAt(i));
  return s != nullptr ? *s : fallback_;
}

QStr& QStrList::GetAt(std::int32_t i) {
  auto* s = static_cast<QStr*>(items_.GetAt(i));
  if (s != nullptr) return *s;
  // A caller may have written into the fallback through an earlier reference, so it is emptied
  // before reuse.
  fallback_.Clear();
  return fallback_;
}

int QStrList::CompareText(const char* a, const char* b) const {
  // The cast gives the largest size, so only a NUL ends the comparison.
  if (case_insensitive_) return MbsnbiCompare(a, b, static_cast<std::size_t>(-1));
  return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : "");
}

std::int32_t QStrList::IndexOf(const char* text) const {
  if (text == nullptr) return -1;
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    if (CompareText(GetAt(i).GetText(), text) == 0) return i;
  }
  return -1;
}

std::int32_t QStrList::IndexOfEntry(const QStr& entry) const { return IndexOf(entry.GetText()); }

std::int32_t QStrList::AddLines(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  std::int32_t added = 0;
  const char* line = text;
  const char* p = text;
  for (; *p != '\0'; ++p) {
    if (*p != '\r' && *p != '\n') continue;
    Add(line, p - line);
    ++added;
    // Skipping the LF keeps "a\r\nb" at two entries; otherwise an empty one would appear between
    // them.
    if (*p == '\r' && p[1] == '\n') ++p;
    line = p + 1;
  }
  // Takes a last line without a line end; "a\n" adds one entry, not two.
  if (*line != '\0') {
    Add(line, p - line);
    ++added;
  }
  return added;
}

std::int32_t QStrList::TrimAll() {
  for (std::int32_t i = 0; i < GetCount(); ++i) GetAt(i).Trim();
  return GetCount();
}

}  // namespace engine::base
