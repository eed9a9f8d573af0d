// SPDX-License-Identifier: MIT
#pragma once
// `QPtrArray`: an array of pointers with sixteen inline slots and a built-in cursor.
//
// The array does not own what its slots point to; owners delete their items, usually through
// `QPtrArray::ForEachAndFree`. The cursor is part of the array's state, so even two readers of one
// array must not walk it at the same time.
#include <cstdint>

namespace engine::base {

class QPtrArray {
 public:
  static constexpr std::int32_t kInlineSlots = 16;

  // Receives pointers to two slots; returns <0, 0 or >0.
  using CompareFn = int (*)(void* const* a, void* const* b);
  // Receives an item, its index and the user value; returning false stops the walk.
  using VisitFn = bool (*)(void* item, std::int32_t index, void* user);

  QPtrArray() = default;
  ~QPtrArray();
  QPtrArray(const QPtrArray&) = delete;
  QPtrArray& operator=(const QPtrArray&) = delete;

  void Free();
  void Clear();

  std::int32_t GetCount() const { return items_ != nullptr ? count_ : 0; }
  bool IsEmpty() const { return GetCount() == 0; }
  bool IsIndexValid(std::int32_t i) const { return items_ != nullptr && i >= 0 && i < count_; }
  void* GetAt(std::int32_t i) const { return IsIndexValid(i) ? items_[i] : nullptr; }
  void SetAt(std::int32_t i, void* item);
  std::int32_t Find(const void* item) const;

  std::int32_t Add(void* item);
  std::int32_t AddPtr(void* item) { return Add(item); }
  std::int32_t InsertAt(std::int32_t index, void* item);
  void RemoveAt(std::int32_t index);
  bool Remove(const void* item);
  std::int32_t RemoveValue(const void* item);
  void RemoveDuplicates();
  void CopyFrom(const QPtrArray& other);
  void Grow(std::int32_t n);
  std::int32_t Capacity() const { return capacity_; }

  void Sort(CompareFn compare);

  void ForEachAndFree(VisitFn visit, void* user);
  void ForEachAndClear(VisitFn visit, void* user);

  void ResetCursor(std::int32_t i);
  bool MoveNext();
  bool HasCurrent() const { return items_ != nullptr && cursor_ >= 1 && cursor_ <= count_; }
  void* Current() const { return HasCurrent() ? items_[cursor_ - 1] : nullptr; }
  // 1-based position of the current slot; 0 before the first.
  std::int32_t CursorPosition() const { return cursor_; }

 private:
  bool UsesInline() const { return items_ == inline_; }
  void ForEach(VisitFn visit, void* user);

  std::int32_t cursor_ = 0;
  std::int32_t count_ = 0;
  std::int32_t capacity_ = 0;
  void** items_ = nullptr;
  void* inline_[kInlineSlots] = {};
};

}  // namespace engine::base
