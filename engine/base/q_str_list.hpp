// SPDX-License-Identifier: MIT
#pragma once
// `QStrList`: a list that owns its `QStr` entries, with a line splitter.
#include <cstdint>

#include "engine/base/q_ptr_array.hpp"
#include "engine/base/q_str.hpp"

namespace engine::base {

class QStrList {
 public:
  QStrList() = default;
  ~QStrList();
  QStrList(const QStrList&) = delete;
  QStrList& operator=(const QStrList&) = delete;

  void DeleteAll();
  std::int32_t GetCount() const { return items_.GetCount(); }

  // Appends a copy of n bytes (n < 0: a C text) and returns the new entry.
  QStr* Add(const void* bytes, std::int64_t n);
  // The entry, or an empty fallback string for an index outside the list; never null.
  const QStr& GetAt(std::int32_t i) const;
  QStr& GetAt(std::int32_t i);
  // Index of the first entry equal to the text by the list's comparison; -1 for null or none.
  std::int32_t IndexOf(const char* text) const;
  std::int32_t IndexOfEntry(const QStr& entry) const;
  int CompareText(const char* a, const char* b) const;

  // Appends one entry per line; CR, LF and CR LF end a line. Returns the number of lines added.
  std::int32_t AddLines(const char* text);
  std::int32_t TrimAll();

  void set_case_insensitive(bool on) { case_insensitive_ = on; }

 private:
  QPtrArray items_;
  QStr fallback_;
  bool case_insensitive_ = false;
};

}  // namespace engine::base
