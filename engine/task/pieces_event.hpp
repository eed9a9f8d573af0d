// SPDX-License-Identifier: MIT
#pragma once
// `TPiecesEvent`: what a piece store (and its metainfo) tells its task, and `PiecesOwner`, the
// narrow view of the task that the store needs.
//
// Threading: the store calls its owner only on the task's own thread, from inside its operations
// (never while it holds the global pieces lock). An event's `bytes` are valid for the duration of
// the call only: the owner copies what it keeps.
#include <cstdint>
#include <string_view>

namespace engine::peers {
class TPeerId;
}

namespace engine::task {

// Event types and their contents.
enum PiecesEventType : std::int32_t {
  // A piece's have bit changed: value = now had, length_or_kind = kPiecesKindIndex, index = piece.
  kPiecesEventHave = 1,
  // Every piece was set at once (assume-complete preparation): value 1.
  kPiecesEventAllSet = 2,
  // Preparation began, the resume data was read or a take-over succeeded: value 1; the task
  // publishes its status.
  kPiecesEventStatus = 3,
  // The pieces are built: value 1, length_or_kind = kPiecesKindIndex, index = piece count.
  kPiecesEventBuilt = 100,
  // A new file-selection list: value 1, length_or_kind = length, bytes.
  kPiecesEventFileSelection = 1000,
  // A new resume dictionary: value 1, length_or_kind = length, bytes; sent first with length 0
  // (and null bytes) so that the task forgets the old one.
  kPiecesEventResume = 1001,
  // A file cannot grow for want of disk space; sent once, then the store waits.
  kPiecesEventDiskFull = 1002,
  // The space came free after a kPiecesEventDiskFull.
  kPiecesEventDiskFree = 1003,
  // A payload file could not be opened or sized.
  kPiecesEventFileError = 1004,
};

// The sub-kind of the events whose `index` is a number (have bit, piece count).
inline constexpr std::int32_t kPiecesKindIndex = 4;

struct TPiecesEvent {
  std::int32_t type = 0;
  std::uint8_t value = 0;
  // The sub-kind (kPiecesKindIndex or 0), or the length of `bytes`.
  std::int32_t length_or_kind = 0;
  // The data of events 1000 and 1001 (null when there are none).
  const char* bytes = nullptr;
  // The piece index or the piece count.
  std::int32_t index = 0;
};

// Implemented by the task (its piece layer). The store holds a plain pointer: the task outlives
// its store's use (it resets and releases the store before it ends).
class PiecesOwner {
 public:
  virtual ~PiecesOwner() = default;

  // Slot 34 of the task: the store's events, in the order they happen.
  virtual void OnPiecesEvent(const TPiecesEvent& event) = 0;
  // Whether the task thread has been asked to stop: long operations (file check, disk-space
  // wait, take-over) test it and give up.
  virtual bool IsStopping() = 0;
  // The task's target file (a single-file task's own path), empty when the task has none. The
  // view stays valid while the store is in use.
  virtual std::string_view GetTargetFilePath() = 0;
  // The task's state (3 while metainfo is read, 4 afterwards) and status code (20211 and so on);
  // used by the metainfo.
  virtual void SetTaskState(std::int32_t state) = 0;
  virtual void SetTaskStatusCode(std::int32_t code) = 0;
  // Asks the task thread to stop (IsStopping then answers true).
  virtual void RequestTaskStop() = 0;
  // A piece checked off the task's thread failed its check and was dropped; `source` (may be
  // null) sent its last bytes, and `whole` says it sent all of them. A check on the task's thread
  // answers the block that completed the piece instead (kPieceBadData).
  virtual void OnPieceCheckFailed(std::int32_t index, engine::peers::TPeerId* source, bool whole) {
    (void)index;
    (void)source;
    (void)whole;
  }
};

}  // namespace engine::task
