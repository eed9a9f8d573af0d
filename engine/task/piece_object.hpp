// SPDX-License-Identifier: MIT
#pragma once
// `PieceObject`: one piece of a `TPieces` store — its bytes, its running SHA-1, its state in the
// write-back cache.
//
// A piece moves: empty -> buffered (blocks arrive) -> [under check on the store's checker thread]
// -> held (complete and verified in memory, not yet written) -> written and had; or back to empty
// on a failed check, on a skip or when its buffer is dropped. While under check its buffer and
// context do not change: it takes no blocks, and each step that would change them (DropBuffer,
// Reset, Flush, CompleteFromBuffer) first waits for the check and applies its outcome
// (`TPieces::SettleChecks`), whoever calls it. "Part" counts the bytes from the piece start that
// are on disk and fed to the piece's SHA-1 context; the buffer holds what lies beyond.
//
// Ownership: a `PieceObject` belongs to its `TPieces` (which deletes it); its buffer's blocks come
// from `MessageBlockPool`, its SHA-1 context from `HashContextPool`, and both go back there. The
// source (`TPeerId`) is a counted reference.
// Threading: only the owning task's thread uses a piece; file I/O takes the global pieces lock.
// Errors: results as documented per call; invalid offsets and lengths give -1 without a change.
#include <cstdint>

#include "engine/base/sha1.hpp"
#include "engine/task/piece_block_buffer.hpp"
#include "engine/task/piece_checker.hpp"

namespace engine::peers {
class TPeerId;
}

namespace engine::task {

class TPieces;

// Results of the piece operations.
inline constexpr std::int32_t kPieceInvalid = -1;
// A piece's bytes failed their check, or a flush failed: the piece was reset.
inline constexpr std::int32_t kPieceBadData = -99;
// A whole-piece write failed its check.
inline constexpr std::int32_t kPieceWriteCheckFailed = -100;

class PieceObject {
 public:
  // `hash` points at the piece's 20 bytes in the store's hash buffer (null without hashes).
  PieceObject(TPieces* pieces, std::int32_t index, std::int32_t size, const std::uint8_t* hash);
  ~PieceObject();
  PieceObject(const PieceObject&) = delete;
  PieceObject& operator=(const PieceObject&) = delete;

  // A block for this piece at `offset` (see `TPieces::ReceiveBlock`): the length taken (the bytes
  // dropped for a piece that is not needed and for a block present already, *stored = 0), -1 for a
  // bad block (no change), or kPieceBadData when the piece completed and failed its check (the
  // piece is reset; *sender_at_fault, when given, says whether `source` sent all of it).
  [[nodiscard]] std::int32_t ReceiveData(const char* bytes, std::int32_t length, std::int32_t offset, bool* stored,
                                         engine::peers::TPeerId* source, bool* sender_at_fault = nullptr);

  // Counts a piece's outcome for its source when that source delivered all of it: a checked
  // piece, and for kPieceWriteCheckFailed from a web source a hash failure.
  void CountSourceResult(std::int32_t result);
  // Reports a piece that failed its check ("11500102" for a peer, "11500101" for a web source).
  void ReportBadPiece();

  // SHA-1 of the piece's size in bytes against its hash (true without checking).
  [[nodiscard]] bool Verify(const void* bytes, std::int64_t length) const;
  // Sets the have bit to (trusted or verified) and returns it.
  bool VerifyAndMark(const void* bytes, std::int64_t length, bool trusted);

  // Serves [offset, offset + length) (clipped to the piece end) into `out`: from the buffer, or
  // read from disk with read-ahead by `hint` bytes. The bytes served, 0 when the piece cannot
  // serve them yet, -1 for an invalid request (no change). `time` <= 0 means now. With
  // `also_unhad` a piece that is not had may be served; such a read never marks the piece
  // complete.
  [[nodiscard]] std::int32_t ReadForUpload(char* out, std::int32_t length, std::int32_t offset, std::int64_t time,
                                           std::int32_t hint, bool also_unhad);

  // Lays bytes [offset, offset + n) of the piece over its files (growing them as needed). The
  // bytes written, -1 for bad arguments or no file list, kPieceWriteCheckFailed when the whole
  // piece was written and failed its check. A write that reaches the piece end sets the have bit.
  [[nodiscard]] std::int32_t WriteToFiles(const char* bytes, std::int32_t n, std::int32_t offset, bool trusted);
  // Writes the whole contiguous units buffered from "Part" when there are at least `at_least`
  // bytes of them (or checks and holds the piece when they complete it): bytes written or
  // checked, 0 when there is not enough, kPieceBadData after a failure (the piece is reset).
  [[nodiscard]] std::int32_t Flush(std::int32_t at_least);
  // Writes a held piece from its buffer (trusted: it was checked): the piece size when it was
  // written, 0 when the piece is not held, -1 without a hash, kPieceBadData after a failure. The
  // piece is reset and its buffer freed in every case.
  [[nodiscard]] std::int32_t CompleteFromBuffer();

  // Frees the saved SHA-1 context, sets "Part" to 0 and leaves the saved-context list.
  void Reset();
  // Frees the buffer's blocks and takes its bytes out of the store's accounting.
  void DropBuffer();
  // Marks the piece complete and verified in memory (held), with the given time stamp, and adds
  // its buffered bytes to the store's cache accounting.
  void MarkHeld(std::int64_t time_stamp);
  // Checks the buffered bytes from "Part" to the end, continuing the saved context (from a fresh
  // context over the whole piece when there is none). True without checking.
  [[nodiscard]] bool CheckBuffered();
  // What the outcome of a complete piece's check does: a pass holds the piece (and may write it
  // when memory is short), answering 0; a failure reports it, drops its bytes, counts it against
  // its source and resets the piece, answering kPieceBadData, with *from_one_sender (when given)
  // set as IsFromOneSender was before the reset.
  std::int32_t ApplyCheck(bool passed, bool* from_one_sender = nullptr);
  // The check of this complete piece for the checker thread (the same bytes and context as
  // CheckBuffered); false when it is not checked that way (checking off, no hash, or no context
  // for bytes below "Part").
  [[nodiscard]] bool PrepareCheck(PieceChecker::Check* check) const;
  // Replaces the recorded source (releasing the old one; the byte count restarts at 0).
  void SetSource(engine::peers::TPeerId* source);
  void ReleaseSource();

  bool IsHeld() const { return held_; }
  // Handed to the store's checker, its outcome not applied yet.
  bool IsUnderCheck() const { return under_check_; }
  bool IsExcluded() const { return excluded_; }
  bool IsComplete() const { return complete_; }
  std::int32_t GetIndex() const { return index_; }
  std::int32_t GetSize() const { return size_; }
  std::int32_t GetPart() const { return part_; }
  std::int64_t GetTimeStamp() const { return time_stamp_; }
  void SetTimeStamp(std::int64_t t) { time_stamp_ = t; }
  const std::uint8_t* GetHash() const { return hash_; }
  PieceBlockBuffer& Buffer() { return buffer_; }
  const PieceBlockBuffer& Buffer() const { return buffer_; }
  // The running SHA-1 context (null until needed).
  engine::base::SHA1Context* GetContext() const { return context_; }
  engine::peers::TPeerId* GetSource() const { return source_; }
  std::int32_t GetSourceBytes() const { return source_bytes_; }
  // The recorded source sent every byte of the piece: only then is a bad piece its sender's fault
  // (a piece of blocks from several senders says nothing about any one of them).
  bool IsFromOneSender() const { return source_ != nullptr && source_bytes_ >= size_; }
  // Bytes of this piece counted in the store's bytes held in piece buffers.
  std::int32_t GetCachedBytes() const { return cached_bytes_; }

 private:
  friend class TPieces;

  // The buffer set up for this piece (on first use); false when it cannot be.
  bool EnsureBuffer();
  // A context from `HashContextPool`, reset; null when the pool gives none.
  engine::base::SHA1Context* NewContext();
  // Feeds buffered bytes [from, to) to `context`, unit by unit. False at a missing unit.
  bool HashBuffer(engine::base::SHA1Context* context, std::int32_t from, std::int32_t to) const;
  // Lays bytes [offset, offset + n) over the files without touching the piece's state: the bytes
  // written (fewer after a failure), -1 for bad arguments or no file list.
  std::int32_t WriteSpan(const char* bytes, std::int32_t n, std::int32_t offset);
  // Writes buffered bytes [from, to) to the files unit by unit (no copy): the bytes written.
  std::int32_t WriteBufferRange(std::int32_t from, std::int32_t to);
  // Reads piece bytes [offset, offset + n) from the files: the bytes read (fewer at a file that
  // cannot be opened or a short read).
  std::int32_t ReadFromFiles(char* out, std::int32_t n, std::int32_t offset);
  // Takes the piece out of the store's count of bytes held by complete pieces.
  void ClearHeld();
  // While the piece is under check: waits for the checks and applies their outcomes.
  void SettleCheck();

  bool held_ = false;
  bool under_check_ = false;
  bool excluded_ = false;
  std::int32_t index_;
  std::int32_t size_;
  std::int64_t file_position_ = -1;  // position of the piece in its first file
  std::int32_t first_file_ = -1;
  std::int32_t part_ = 0;
  bool complete_ = false;
  TPieces* pieces_;
  PieceBlockBuffer buffer_;
  engine::base::SHA1Context* context_ = nullptr;
  const std::uint8_t* hash_;
  std::int64_t time_stamp_ = 0;
  engine::peers::TPeerId* source_ = nullptr;
  std::int32_t source_bytes_ = 0;
  // Bytes of this piece counted in the store's bytes held in piece buffers and, while held, in
  // the bytes held by complete pieces: so that dropping a buffer takes out exactly what was put in.
  std::int32_t cached_bytes_ = 0;
  std::int32_t held_bytes_ = 0;
};

}  // namespace engine::task
