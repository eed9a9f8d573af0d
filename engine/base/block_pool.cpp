// SPDX-License-Identifier: MIT
#include "engine/base/block_pool.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

namespace engine::base {
namespace {

// Hands out byte blocks from free lists grouped by size and records blocks in use in a hash table,
// so Free can find a block's size from its pointer alone. Alloc moves a block from a free group
// into the table or makes a new one, Free moves it back, and Trim deletes free blocks, all under
// one lock. PoolTrimLimit works on usage figures alone. The table capacity must stay a power of
// two, because probing wraps with capacity - 1 as a mask.
constexpr std::size_t kMinTableCapacity = 64;

}  // namespace

// ---- the table of blocks in use

QBlockPool::InUseTable::InUseTable()
    : slots_(std::make_unique<Slot[]>(kMinTableCapacity)), capacity_(kMinTableCapacity) {}

std::size_t QBlockPool::InUseTable::Home(const void* block) const {
  // Heap blocks share their low bits; mix the whole address (the 64-bit finaliser of MurmurHash3).
  std::uint64_t h = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block));
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h) & (capacity_ - 1);
}

std::size_t QBlockPool::InUseTable::IndexOf(const void* block) const {
  // Null marks an empty slot, so without this test a null block would match the first empty slot
  // and count as found.
  if (block == nullptr) return capacity_;
  // The probe ends because the table is at most half full, so it must reach an empty slot.
  for (std::size_t i = Home(block);; i = (i + 1) & (capacity_ - 1)) {
    if (slots_[i].block == block) return i;
    if (slots_[i].block == nullptr) return capacity_;
  }
}

void QBlockPool::InUseTable::Rehash(std::unique_ptr<Slot[]> slots, std::size_t capacity) {
  std::unique_ptr<Slot[]> old = std::exchange(slots_, std::move(slots));
  // Home masks with capacity_, so the new capacity must be set before any entry is placed again.
  const std::size_t old_capacity = std::exchange(capacity_, capacity);
  for (std::size_t i = 0; i < old_capacity; ++i) {
    if (old[i].block == nullptr) continue;
    std::size_t j = Home(old[i].block);
    while (slots_[j].block != nullptr) j = (j + 1) & (capacity_ - 1);
    slots_[j] = old[i];
  }
}

void QBlockPool::InUseTable::ReserveOne() {
  // With 64 slots the 32nd entry still fits (32 * 2 = 64); the 33rd needs 66 and doubles the table
  // to 128.
  if ((count_ + 1) * 2 <= capacity_) return;
  Rehash(std::make_unique<Slot[]>(capacity_ * 2), capacity_ * 2);
}

void QBlockPool::InUseTable::Insert(char* block, std::uint32_t size) {
  std::size_t i = Home(block);
  while (slots_[i].block != nullptr) i = (i + 1) & (capacity_ - 1);
  slots_[i] = Slot{block, size};
  ++count_;
}

std::optional<std::uint32_t> QBlockPool::InUseTable::Find(const void* block) const {
  const std::size_t i = IndexOf(block);
  if (i == capacity_) return std::nullopt;
  return slots_[i].size;
}

void QBlockPool::InUseTable::Erase(const void* block) {
  std::size_t hole = IndexOf(block);
  if (hole == capacity_) return;
  // Backward-shift deletion: no tombstones, so probe runs stay as short as the load allows.
  const std::size_t mask = capacity_ - 1;
  // With the hole at 5 and j at 7, an entry whose home is 6 stays, as a probe from 6 does not
  // cross slot 5; one whose home is 5 moves into the hole, which then becomes slot 7.
  for (std::size_t j = (hole + 1) & mask; slots_[j].block != nullptr; j = (j + 1) & mask) {
    const std::size_t home = Home(slots_[j].block);
    // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{};
  --count_;
}

void QBlockPool::InUseTable::Compact() {
  std::size_t capacity = kMinTableCapacity;
  while (capacity < count_ * 4) capacity *= 2;
  // For 100 blocks the target is 512 slots, and the table shrinks only from 1024 or more. It is
  // then at most a quarter full, so the next insert does not make it grow straight back.
  if (capacity * 2 > capacity_) return;
  std::unique_ptr<Slot[]> slots(new (std::nothrow) Slot[capacity]);
  if (slots) Rehash(std::move(slots), capacity);
}

// ---- QBlockPool

QBlockPool::QBlockPool() = default;

QBlockPool::~QBlockPool() { Trim(0); }

QBlockPool::FreeMap::iterator QBlockPool::Recycle(FreeMap::iterator group) {
  const FreeMap::iterator next = std::next(group);
  spare_groups_.push_back(free_.extract(group));  // capacity reserved when the node was made
  return next;
}

char* QBlockPool::Alloc(std::int32_t n) {
  const std::uint32_t size = n < 1 ? 1u : static_cast<std::uint32_t>(n);
  {
    QAutoLock lock(&lock_);
    const std::uint32_t slack = std::min(size, kSlackLimit);
    // The smallest free size >= n is the exact fit when there is one, else the tightest larger one.
    FreeMap::iterator group = free_.lower_bound(size);
    while (group != free_.end() && group->second.empty()) group = Recycle(group);
    // A request for 100 bytes takes a free block of up to 199, one for 5000 up to 6023, and one
    // for 1 byte only an exact fit.
    if (group != free_.end() && group->first - size < slack) {
      // This may throw, so it runs while the block is still in its free group.
      in_use_.ReserveOne();
      char* block = group->second.back();
      group->second.pop_back();
      const std::uint32_t own_size = group->first;
      if (group->second.empty()) Recycle(group);
      in_use_.Insert(block, own_size);
      in_use_bytes_ += own_size;
      ++reuses_;
      block[size] = '\0';
      return block;
    }
  }
  char* block = new char[static_cast<std::size_t>(size) + 1];
  block[size] = '\0';
  QAutoLock lock(&lock_);
  try {
    in_use_.ReserveOne();
  } catch (...) {
    delete[] block;
    throw;
  }
  in_use_.Insert(block, size);
  total_bytes_ += size;
  in_use_bytes_ += size;
  return block;
}

void QBlockPool::Free(void* block) {
  QAutoLock lock(&lock_);
  const std::optional<std::uint32_t> size = in_use_.Find(block);
  if (!size) return;
  // The block joins its size group before it leaves the table: should that allocation fail, it
  // is still a block in use, not a lost one.
  FreeMap::iterator group = free_.find(*size);
  if (group == free_.end()) {
    if (!spare_groups_.empty()) {
      FreeMap::node_type node = std::move(spare_groups_.back());
      spare_groups_.pop_back();
      node.key() = *size;
      group = free_.insert(std::move(node)).position;
    } else {
      const std::size_t nodes = free_.size() + 1;
      // No spares exist here, so free_ holds every node, and nodes counts them plus the new one.
      // Recycle relies on this capacity to push without allocating.
      if (spare_groups_.capacity() < nodes) spare_groups_.reserve(std::max(nodes, spare_groups_.capacity() * 2));
      group = free_.emplace(*size, std::vector<char*>()).first;
    }
  }
  // If this throws, a newly added group stays behind empty, which is why Alloc skips empty groups
  // before it takes a block.
  group->second.push_back(static_cast<char*>(block));
  in_use_.Erase(block);
  in_use_bytes_ -= *size;
}

void QBlockPool::FreeAll(QPtrArray& array) {
  const std::int32_t count = array.GetCount();
  if (count == 0) return;
  for (std::int32_t i = 0; i < count; ++i) Free(array.GetAt(i));
  array.Clear();
}

void QBlockPool::Trim(std::int64_t limit) {
  QAutoLock lock(&lock_);
  std::int64_t kept = 0;
  for (FreeMap::iterator group = free_.begin(); group != free_.end();) {
    std::vector<char*>& blocks = group->second;
    const std::int64_t size = group->first;
    std::size_t keep = 0;
    for (char* block : blocks) {
      // Groups come in ascending size: with a limit of 1000 and free blocks of 300, 400 and 400,
      // the first two are kept (700) and the third is deleted, as 1100 is over.
      if (kept + size <= limit) {
        kept += size;
        blocks[keep++] = block;
      } else {
        delete[] block;
        total_bytes_ -= size;
      }
    }
    blocks.resize(keep);
    group = blocks.empty() ? free_.erase(group) : std::next(group);
  }
  spare_groups_.clear();
  // The spares' storage is given back only when no group is left, since each remaining node must
  // still be parkable without an allocation.
  if (free_.empty()) spare_groups_.shrink_to_fit();
  in_use_.Compact();
}

std::int64_t QBlockPool::GetUsage(std::int64_t* in_use) {
  QAutoLock lock(&lock_);
  if (in_use != nullptr) *in_use = in_use_bytes_;
  return total_bytes_;
}

std::int64_t QBlockPool::TryGetUsage(std::int64_t* in_use) {
  if (!lock_.TryLock()) {
    if (in_use != nullptr) *in_use = 0;
    return 0;
  }
  if (in_use != nullptr) *in_use = in_use_bytes_;
  const std::int64_t total = total_bytes_;
  lock_.Unlock();
  return total;
}

std::uint32_t QBlockPool::GetReuseCount() {
  QAutoLock lock(&lock_);
  return reuses_;
}

// ---- the engine's pools

QBlockPool& UdpPacketPool() {
  static QBlockPool pool;
  return pool;
}

QBlockPool& SocketBufferPool() {
  static QBlockPool pool;
  return pool;
}

QBlockPool& MessageBlockPool() {
  static QBlockPool pool;
  return pool;
}

QBlockPool& HashContextPool() {
  static QBlockPool pool;
  return pool;
}

QBlockPool& RequestRecordPool() {
  static QBlockPool pool;
  return pool;
}

// ---- trim policies

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

// used KiB * 100 / total KiB, in integers as the counts are.
std::int64_t PercentInUse(std::int64_t total_bytes, std::int64_t in_use_bytes) {
  const std::int64_t total_kib = total_bytes / 1024;
  // 3072 KiB held and 1024 in use give 102400 / 3072 = 33; under 1 KiB held the answer is 0, which
  // avoids dividing by zero.
  return total_kib > 0 ? in_use_bytes / 1024 * 100 / total_kib : 0;
}

}  // namespace

std::optional<std::int64_t> PoolTrimLimit(PoolKind pool, std::int64_t total_bytes, std::int64_t in_use_bytes) {
  switch (pool) {
    case PoolKind::kUdpPacket:
      if (total_bytes > 2 * kMiB && PercentInUse(total_bytes, in_use_bytes) <= 35) return in_use_bytes / 5;
      return std::nullopt;
    case PoolKind::kSocketBuffer:
      if (total_bytes - in_use_bytes > kMiB && PercentInUse(total_bytes, in_use_bytes) < 35) return in_use_bytes / 5;
      return std::nullopt;
    case PoolKind::kMessageBlock:
      return 2 * kMiB;
    case PoolKind::kHashContext:
      return 10240;
    case PoolKind::kRequestRecord:
      if (total_bytes > kMiB && PercentInUse(total_bytes, in_use_bytes) < 15) return in_use_bytes / 5;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace engine::base
