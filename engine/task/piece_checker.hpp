// SPDX-License-Identifier: MIT
#pragma once
// `PieceChecker`: the SHA-1 check of complete pieces on a thread of its own, so that a task's
// thread goes on receiving while a piece is hashed (the hash took about half of that thread's
// time on a fast download).
//
// The task's thread submits a piece whose bytes are all in its buffer and later takes the
// outcomes, in the order the pieces were submitted, and applies them itself: nothing about the
// piece changes on the checker's thread. The buffer must stay as it is until the piece's outcome
// was taken; the store keeps a piece under check from every change (see pieces.hpp).
//
// Ownership: the store owns its checker. Destroying the checker waits for the check under way and
// joins the thread; checks still queued are dropped with their outcomes.
// Threading: Submit, TakeFinished and WaitIdle belong to one thread (the task's); the checker's
// thread only reads the submitted bytes, context and hash.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/sha1.hpp"
#include "engine/task/piece_block_buffer.hpp"

namespace engine::task {

// Feeds bytes [from, to) of a piece of `piece_size` bytes held in `buffer` to `context`, unit by
// unit. False at a unit that holds no block.
[[nodiscard]] bool FeedPieceBytes(const PieceBlockBuffer& buffer, std::int32_t piece_size, std::int32_t from,
                                  std::int32_t to, engine::base::SHA1Context* context);

class PieceChecker {
 public:
  struct Check {
    std::int32_t index = -1;
    const PieceBlockBuffer* buffer = nullptr;
    std::int32_t piece_size = 0;
    // The bytes fed: from the piece's "Part" to its end, continuing `context`.
    std::int32_t from = 0;
    engine::base::SHA1Context context{};
    const std::uint8_t* hash = nullptr;  // the 20 bytes the digest must match
  };
  struct Outcome {
    std::int32_t index = -1;
    bool passed = false;
  };

  // At most this many bytes of pieces wait for or undergo their check (one piece always may): a
  // thread that cannot keep up holds the submitter back rather than let complete pieces pile up
  // in memory.
  static constexpr std::int64_t kMaxPendingBytes = std::int64_t{4} << 20;

  PieceChecker();
  ~PieceChecker();
  PieceChecker(const PieceChecker&) = delete;
  PieceChecker& operator=(const PieceChecker&) = delete;

  // Queues a check (waiting while kMaxPendingBytes are pending).
  void Submit(const Check& check);
  // Appends the outcomes finished so far, oldest first, without waiting.
  void TakeFinished(std::vector<Outcome>* out);
  // Waits until every submitted check has finished (its outcome waits to be taken).
  void WaitIdle();

 private:
  void Run();

  mutable std::mutex lock_;
  std::condition_variable work_;  // a check was queued, or the thread is to end
  std::condition_variable done_;  // a check finished
  std::deque<Check> queued_;
  std::vector<Outcome> finished_;
  bool checking_ = false;           // the thread works on a check taken off the queue
  std::int64_t pending_bytes_ = 0;  // of the queued checks and the one under way
  bool stop_ = false;
  std::thread thread_;
};

// Whether the check's bytes, fed on from its context, give its hash (false at a missing unit).
[[nodiscard]] bool PassesCheck(PieceChecker::Check check);

}  // namespace engine::task
