// SPDX-License-Identifier: MIT
#pragma once
// `QBlockPool`: byte blocks that the engine allocates and frees at a high rate (UDP transport
// packets, socket buffers, 16 KiB message and piece blocks, SHA-1 contexts, request records),
// handed out again by size.
//
// Contract:
// - `Alloc` (n) gives a block of at least max(n, 1) bytes with a NUL at n: a free block of exactly
//   that size, else a free block of d bytes with n < d and d - n < min(n, 1024) (the smallest such),
//   else a new block of n + 1 bytes. A reused block keeps its own size d.
// - `Free` takes back a block of this pool; a block it does not know (or one freed already) is
//   ignored.
// - Blocks are deleted only by `Trim` and by the destructor's Trim (0). Blocks still in use at
//   destruction are left to their holders.
//
// Threading: every operation holds the pool's `QSMutex`, a leaf lock. A new block is allocated
// outside it, so a slow heap never holds up other users; heap exhaustion propagates.
//
// Cost: in steady state `Alloc` and `Free` allocate nothing and take time logarithmic in the number
// of distinct free sizes, constant in the number of blocks in use (a hash table of the blocks in
// use, free blocks grouped by size).
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/locks.hpp"
#include "engine/base/q_ptr_array.hpp"

namespace engine::base {

class QBlockPool {
 public:
  // The most by which a reused block may exceed the request.
  static constexpr std::uint32_t kSlackLimit = 1024;

  QBlockPool();
  ~QBlockPool();
  QBlockPool(const QBlockPool&) = delete;
  QBlockPool& operator=(const QBlockPool&) = delete;

  char* Alloc(std::int32_t n);
  void Free(void* block);
  // Frees every block held in the array and empties it.
  void FreeAll(QPtrArray& array);
  // Keeps free blocks up to a running total of `limit` bytes (smaller blocks first) and deletes
  // the rest. Blocks in use stay untouched.
  void Trim(std::int64_t limit);

  // Bytes held (in use plus free), and in `in_use` (when not null) the bytes in use. Sizes are
  // the blocks' own sizes.
  std::int64_t GetUsage(std::int64_t* in_use);
  // The same without waiting: 0 (and 0 in use) when the lock is busy.
  std::int64_t TryGetUsage(std::int64_t* in_use);
  // Blocks handed out again.
  std::uint32_t GetReuseCount();

  // The pool's lock (a leaf), for a caller that holds it around several calls.
  QSMutex& GetLock() { return lock_; }

 private:
  // The blocks in use: open addressing with linear probing, pointer -> size. Capacity is a power
  // of two, at most half full.
  class InUseTable {
   public:
    InUseTable();
    // Makes room for one more entry; may allocate (throws on exhaustion), changes nothing else.
    void ReserveOne();
    // Adds a block that is not in the table; needs room from `ReserveOne`.
    void Insert(char* block, std::uint32_t size);
    // The size of a block in the table, or nothing.
    std::optional<std::uint32_t> Find(const void* block) const;
    // Removes a block known to be in the table.
    void Erase(const void* block);
    // Shrinks a table left mostly empty after a peak; keeps it as it is when memory is short.
    void Compact();

   private:
    struct Slot {
      char* block = nullptr;
      std::uint32_t size = 0;
    };
    std::size_t Home(const void* block) const;
    std::size_t IndexOf(const void* block) const;  // the slot holding it, or capacity_
    void Rehash(std::unique_ptr<Slot[]> slots, std::size_t capacity);

    std::unique_ptr<Slot[]> slots_;
    std::size_t capacity_ = 0;
    std::size_t count_ = 0;
  };

  using FreeMap = std::map<std::uint32_t, std::vector<char*>>;

  // Returns an empty size group's node (with its vector's storage) to the spares.
  FreeMap::iterator Recycle(FreeMap::iterator group);

  InUseTable in_use_;
  // Free blocks by size. A group whose last block is taken goes to `spare_groups_`, so a size that
  // comes and goes reuses the node instead of allocating one; the spares' capacity always covers
  // every node there is, so parking one never allocates.
  FreeMap free_;
  std::vector<FreeMap::node_type> spare_groups_;
  QSMutex lock_;
  std::uint32_t reuses_ = 0;
  std::int64_t total_bytes_ = 0;
  std::int64_t in_use_bytes_ = 0;
};

// The five pools of the engine, one per process each, made on first use and destroyed at exit
// (after the engine has stopped its threads).
QBlockPool& UdpPacketPool();      // UDP transport packet buffers
QBlockPool& SocketBufferPool();   // send and receive buffers of the stream sockets
QBlockPool& MessageBlockPool();   // 16 KiB piece blocks, message batches, disk buffers
QBlockPool& HashContextPool();    // 108-byte running SHA-1 contexts of pieces
QBlockPool& RequestRecordPool();  // 12-byte block request records

enum class PoolKind { kUdpPacket, kSocketBuffer, kMessageBlock, kHashContext, kRequestRecord };

// The trim policy of each pool, from its usage: the limit to pass to `QBlockPool::Trim`, or
// nothing when the pool is left as it is. Shares are computed on KiB counts in integers (used
// KiB * 100 / total KiB).
// - kUdpPacket: over 2 MiB held and at most 35 % in use: one fifth of the bytes in use. (When to
//   ask, every 300 s, and the emptying when the server drops all connections are the server's.)
// - kSocketBuffer: over 1 MiB free and under 35 % in use: one fifth of the bytes in use.
// - kMessageBlock: 2 MiB.  kHashContext: 10,240 bytes.
// - kRequestRecord: over 1 MiB held and under 15 % in use: one fifth of the bytes in use.
std::optional<std::int64_t> PoolTrimLimit(PoolKind pool, std::int64_t total_bytes, std::int64_t in_use_bytes);

}  // namespace engine::base
