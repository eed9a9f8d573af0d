// SPDX-License-Identifier: MIT
#pragma once
// `PieceChecker`: the SHA-1 check of complete pieces off the task's thread, so that a fast
// download goes on receiving while its pieces are hashed.
//
// The task's thread submits a piece whose bytes are all in its buffer and later takes the
// outcomes, in the order the pieces were submitted, and applies them itself: nothing about the
// piece changes on the checker's thread. The buffer must stay as it is until the piece's outcome
// was taken; the store keeps a piece under check from every change (see pieces.hpp).
//
// A submitted piece waits for a thread to check it: the task's thread itself (`CheckOneHere`,
// when it would pause with nothing to read), or the checker's thread, which sleeps until it is
// set to work and then works until the queue is empty. It is set to work by `Wake` (the store
// calls it when the task's thread has data waiting at its pause, and at each round's application
// of outcomes, so that no piece waits longer than a round), by `WaitIdle`, and by `Submit` once
// kWakeCheckerBytes wait or the next piece would pass kMaxPendingBytes. The thread that received
// the bytes hashes them cheapest while it has nothing else to do; waking the checker's thread for
// each piece costs more than it saves.
//
// Ownership: the store owns its checker. Destroying the checker waits for the check under way and
// joins the thread; checks still queued are dropped with their outcomes.
// Threading: Submit, CheckOneHere, Wake, TakeFinished and WaitIdle belong to one thread (the
// task's); the checker's thread only reads the submitted bytes, context and hash. One check runs
// at a time, on either thread, so that the outcomes keep the order of submission.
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
  // Waiting bytes that wake the checker's thread without being asked: a long round of receiving
  // goes on while they are hashed.
  static constexpr std::int64_t kWakeCheckerBytes = kMaxPendingBytes / 2;

  PieceChecker();
  ~PieceChecker();
  PieceChecker(const PieceChecker&) = delete;
  PieceChecker& operator=(const PieceChecker&) = delete;

  // Queues a check (waking the checker's thread and waiting while kMaxPendingBytes are pending).
  void Submit(const Check& check);
  // Runs the oldest queued check on the calling thread when the checker's thread is not at work;
  // false when it did not (nothing queued, or the thread is at work).
  bool CheckOneHere();
  // Sets the checker's thread to work through the queue (nothing when it is empty).
  void Wake();
  // Whether checks wait that no thread has started.
  [[nodiscard]] bool HasQueued() const;
  // Appends the outcomes finished so far, oldest first, without waiting.
  void TakeFinished(std::vector<Outcome>* out);
  // Waits until every submitted check has finished (its outcome waits to be taken), waking the
  // checker's thread for those queued.
  void WaitIdle();

 private:
  void Run();
  // With lock_ held.
  void WakeLocked();
  // Runs the oldest queued check with `hold` (on lock_) let go meanwhile, and records its outcome.
  void CheckFront(std::unique_lock<std::mutex>& hold);

  mutable std::mutex lock_;
  std::condition_variable work_;  // a check was queued, or the thread is to end
  std::condition_variable done_;  // a check finished
  std::deque<Check> queued_;
  std::vector<Outcome> finished_;
  bool checking_ = false;           // a thread works on a check taken off the queue
  bool thread_on_ = false;          // the checker's thread works until the queue is empty
  std::int64_t pending_bytes_ = 0;  // of the queued checks and the one under way
  bool stop_ = false;
  std::thread thread_;
};

// Whether the check's bytes, fed on from its context, give its hash (false at a missing unit).
[[nodiscard]] bool PassesCheck(PieceChecker::Check check);

}  // namespace engine::task
