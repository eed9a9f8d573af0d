// SPDX-License-Identifier: MIT
#include "engine/base/q_ptr_array.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace engine::base {

// Keeps a growable list of untyped pointers, first in slots inside the object and later in a heap
// buffer, and searches, sorts and walks it. Add, InsertAt and CopyFrom get their room from Grow,
// the one place that allocates, and Free takes the array back to its slotless start. Clear only
// drops the items and keeps the buffer for reuse. The pointed-to objects are left to the visitors
// and the compare function.
QPtrArray::~QPtrArray() { Free(); }

void QPtrArray::Free() {
  if (items_ != nullptr && !UsesInline()) delete[] items_;
  items_ = nullptr;
  cursor_ = 0;
  count_ = 0;
  capacity_ = 0;
}

void QPtrArray::Clear() {
  count_ = 0;
  cursor_ = 0;
}

// With n of 0 or less the step is 15 for an array without items, else 256. So the first Add gets
// 15 inline slots, and the sixteenth moves everything to a heap buffer of 271.
void QPtrArray::Grow(std::int32_t n) {
  if (n <= 0) n = (items_ == nullptr || count_ == 0) ? 15 : 256;
  // Tested by subtraction, since capacity_ + n could itself overflow.
  if (capacity_ > std::numeric_limits<std::int32_t>::max() - n) throw std::length_error("QPtrArray too long");
  const std::int32_t capacity = capacity_ + n;
  // A heap buffer has at least 16 slots, so here the items are already inline, or there are none,
  // and nothing needs copying.
  if (capacity <= kInlineSlots - 1) {
    if (items_ == nullptr) items_ = inline_;
    capacity_ = capacity;
    return;
  }
  void** heap = new void*[static_cast<std::size_t>(capacity)];
  if (items_ != nullptr && count_ > 0) std::memcpy(heap, items_, sizeof(void*) * static_cast<std::size_t>(count_));
  if (items_ != nullptr && !UsesInline()) delete[] items_;
  items_ = heap;
  capacity_ = capacity;
}

void QPtrArray::SetAt(std::int32_t i, void* item) {
  if (IsIndexValid(i)) items_[i] = item;
}

std::int32_t QPtrArray::Find(const void* item) const {
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    if (items_[i] == item) return i;
  }
  return -1;
}

std::int32_t QPtrArray::Add(void* item) {
  if (items_ == nullptr || count_ >= capacity_) Grow(0);
  items_[count_] = item;
  return count_++;
}

std::int32_t QPtrArray::InsertAt(std::int32_t index, void* item) {
  if (items_ == nullptr || count_ >= capacity_) Grow(0);
  if (index < 0) index = 0;
  if (index > count_) index = count_;
  // The ranges overlap, hence memmove; the check above made sure of a free slot at the end.
  std::memmove(items_ + index + 1, items_ + index, sizeof(void*) * static_cast<std::size_t>(count_ - index));
  items_[index] = item;
  ++count_;
  return index;
}

// The cursor stays put: if the current slot is removed, the next item slides into it and MoveNext
// steps past that item.
void QPtrArray::RemoveAt(std::int32_t index) {
  if (!IsIndexValid(index)) return;
  std::memmove(items_ + index, items_ + index + 1, sizeof(void*) * static_cast<std::size_t>(count_ - index - 1));
  --count_;
}

bool QPtrArray::Remove(const void* item) {
  const std::int32_t i = Find(item);
  if (i < 0) return false;
  RemoveAt(i);
  return true;
}

std::int32_t QPtrArray::RemoveValue(const void* item) {
  std::int32_t removed = 0;
  // Runs backwards, so a removal shifts only slots that were already checked.
  for (std::int32_t i = GetCount() - 1; i >= 0; --i) {
    if (items_[i] == item) {
      RemoveAt(i);
      ++removed;
    }
  }
  return removed;
}

// The first of equal pointers stays, in its place: A, B, A, C, B becomes A, B, C.
void QPtrArray::RemoveDuplicates() {
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    for (std::int32_t j = GetCount() - 1; j > i; --j) {
      if (items_[j] == items_[i]) RemoveAt(j);
    }
  }
}

void QPtrArray::CopyFrom(const QPtrArray& other) {
  if (&other == this || (items_ != nullptr && items_ == other.items_)) return;
  if (other.IsEmpty()) {
    Free();
    return;
  }
  // Two spare slots are asked for: 13 items need 15 slots and stay inline, 14 need 16 and go to
  // the heap. The cursor returns to 0 only when the buffer is rebuilt.
  if (items_ == nullptr || other.count_ >= capacity_) {
    Free();
    Grow(other.count_ + 2);
  }
  std::memcpy(items_, other.items_, sizeof(void*) * static_cast<std::size_t>(other.count_));
  count_ = other.count_;
}

void QPtrArray::Sort(CompareFn compare) {
  if (GetCount() < 2 || compare == nullptr) return;
  // Iterative quicksort with an explicit stack of pending ranges; small ranges by selection sort.
  struct Range {
    std::int32_t low, high;
  };
  // The range worked on next is at most half of the one just split, so a 32-bit count cannot fill
  // 64 entries.
  Range stack[64];
  int depth = 0;
  std::int32_t low = 0, high = count_ - 1;
  void** a = items_;
  for (;;) {
    const std::int32_t size = high - low + 1;
    if (size <= 8) {
      for (std::int32_t end = high; end > low; --end) {
        std::int32_t largest = low;
        for (std::int32_t k = low + 1; k <= end; ++k) {
          if (compare(&a[k], &a[largest]) > 0) largest = k;
        }
        std::swap(a[largest], a[end]);
      }
    } else {
      std::swap(a[low], a[low + size / 2]);
      std::int32_t left = low, right = high + 1;
      for (;;) {
        do {
          ++left;
        } while (left <= high && compare(&a[left], &a[low]) <= 0);
        do {
          --right;
        } while (right > low && compare(&a[right], &a[low]) >= 0);
        if (right < left) break;
        std::swap(a[left], a[right]);
      }
      // The pivot lands in its final slot. Slots between right and left hold items equal to it, so
      // neither side includes them.
      std::swap(a[low], a[right]);
      // Push the larger side, go on with the smaller: the stack stays logarithmic.
      Range lower{low, right - 1}, upper{left, high};
      Range big = (lower.high - lower.low) > (upper.high - upper.low) ? lower : upper;
      Range small = (lower.high - lower.low) > (upper.high - upper.low) ? upper : lower;
      if (big.low < big.high) stack[depth++] = big;
      if (small.low < small.high) {
        low = small.low;
        high = small.high;
        continue;
      }
    }
    if (depth == 0) return;
    --depth;
    low = stack[depth].low;
    high = stack[depth].high;
  }
}

void QPtrArray::ForEach(VisitFn visit, void* user) {
  if (visit == nullptr) return;
  for (std::int32_t i = 0; i < GetCount(); ++i) {
    if (!visit(items_[i], i, user)) break;
  }
}

// The slots go even if the visitor stopped early, so a visitor that deletes items must return true
// to reach all of them.
void QPtrArray::ForEachAndFree(VisitFn visit, void* user) {
  ForEach(visit, user);
  Free();
}

void QPtrArray::ForEachAndClear(VisitFn visit, void* user) {
  ForEach(visit, user);
  Clear();
}

// A valid i puts the cursor just before that slot, so the next MoveNext lands on index i; another
// i puts it past the end.
void QPtrArray::ResetCursor(std::int32_t i) { cursor_ = (i >= 0 && i < GetCount()) ? i : GetCount() + 1; }

bool QPtrArray::MoveNext() {
  if (items_ == nullptr) return false;
  // Stops at count_ + 1, so further calls at the end keep returning false.
  if (cursor_ < count_ + 1) ++cursor_;
  return HasCurrent();
}

}  // namespace engine::base
