// SPDX-License-Identifier: MIT
#pragma once
// `TPieces`: the piece store of one task — its payload files (`FileEntry`), its pieces
// (`PieceObject`, piece_object.hpp), the have-bitfield and the totals — with the disk side (files
// opened, grown and written under the global pieces lock, the write-back cache) and the
// preparation that finds out which pieces are already on disk.
//
// Life: empty (constructed or reset) -> built (files and pieces exist: `IsReady`) -> prepared
// (check position = total length: `IsPrepared`) -> complete (every piece had: `IsComplete`).
// A piece counts as had only once its bytes are written to its files and verified.
//
// Ownership: reference counted (`TRefObject`). The store holds a counted reference to its
// `TTorrent` (a store made without one makes `new TTorrent(this, owner, nullptr)`, which refers
// back to the store); the task breaks that cycle at its reset with `TPieces::DropTorrent`. The
// owner (`PiecesOwner`) is a plain pointer and must outlive the store's use. The store owns its
// file entries and pieces.
// Threading: only the owning task's thread calls a store. Payload-file I/O of all stores is
// serialised by the global pieces lock (disk_lock.hpp), taken per operation. With checks off the
// task's thread (`TPieces::SetCheckOffThread`) a piece whose last block came is queued for the
// store's checker (piece_checker.hpp) and hashed by the task's thread at its pause
// (`TPieces::CheckQueuedPieces`) or on the checker's thread, which only reads its bytes; the
// outcome is applied on the task's thread by `TPieces::ApplyFinishedChecks`. Every step that
// writes, drops, saves or closes waits for the checks under way and applies them first, so that
// what is held, written and named in the resume files is what a check on the task's thread would
// have made; and a piece's own steps that would change its bytes settle it first whoever calls
// them, so that the checker's thread never reads bytes that change.
// Errors: boolean and integer results as documented per call; nothing throws except allocation
// failure. Requests from outside (block numbers, offsets, lengths) that do not fit the store give
// -1 (or false) and change nothing.
//
// Paths use '/'. Every file the store creates lies under its save folder or is the task's target
// file (or that path followed by ".tvtmp"); an entry whose path is anything else is refused when
// it is opened.
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/base/byte_block.hpp"
#include "engine/base/byte_buffer.hpp"
#include "engine/base/mapped_file.hpp"
#include "engine/base/q_ptr_array.hpp"
#include "engine/base/q_str.hpp"
#include "engine/base/ref_object.hpp"
#include "engine/task/piece_object.hpp"
#include "engine/task/pieces_event.hpp"

namespace engine::base {
class QElement;
}
namespace engine::peers {
class TPeerId;
}

namespace engine::task {

class TTorrent;
class DiskLockGuard;

// The suffix of a payload file's name while it is incomplete.
inline constexpr std::string_view kTemporarySuffix = ".tvtmp";
// One cache unit: 256 KiB.
inline constexpr std::int32_t kCacheUnitBytes = 262144;
inline constexpr std::int32_t kCacheUnitsMin = 4;
inline constexpr std::int32_t kCacheUnitsMax = 8000;
inline constexpr std::int32_t kCacheUnitsDefault = 32;
// The cache time base T (seconds) and the steps derived from it.
inline constexpr std::int64_t kCacheTimeBase = 3600;
// One step of the wait for disk space (ms), and the growth margin of a file without whole-file
// pre-allocation.
inline constexpr std::uint32_t kDiskWaitStepMs = 2000;
inline constexpr std::int64_t kGrowthMargin = 1048576;
// A failed free-space query counts as this many bytes free.
inline constexpr std::int64_t kUnknownFreeSpace = 2147483647;

// The piece of global block `block` (block n covers bytes n * 16384 onward) and the offset in it.
// False for a piece length of 0 or less or a negative block.
[[nodiscard]] bool GlobalBlockToPiece(std::int64_t block, std::int32_t piece_length, std::int64_t* piece,
                                      std::int32_t* offset);

// The number of pieces of length L that a file of n bytes at torrent offset o touches.
std::int32_t ComputePieceSpan(std::int64_t piece_length, std::int64_t offset, std::int64_t length);

// The chunk size of the preparation's file check: 8 pieces, or one piece when 8 would exceed
// 4 MiB.
std::int32_t CheckChunkSize(std::int32_t piece_length);

// The cache size in bytes: units * 256 KiB (one unit when that is not positive).
std::int64_t CacheSizeOfUnits(std::int32_t units);

// The held-piece limit of a 5 s step: half the cache while the buffers hold less than half of
// it, else a fifth.
std::int64_t HeldPieceLimit(std::int64_t cache_size, std::int64_t buffered_bytes);

// The open-file count at which `TPieces::LimitOpenFiles` closes every file.
std::int32_t OpenFileLimit(std::int32_t piece_length);

// One payload file.
struct FileEntry {
  engine::base::QMappedFile file;
  std::int32_t index = 0;
  // -2..2; below -2 (the store uses -3) the file is skipped.
  std::int32_t priority = 0;
  // The name on disk (the temporary name while one is in use).
  engine::base::QStr path;
  // The name inside the torrent.
  engine::base::QStr name;
  // Non-empty while a temporary name is in use.
  engine::base::QStr final_path;
  bool temporary_name = false;
  std::int64_t length = 0;
  // Offset of the file's first byte in the torrent.
  std::int64_t offset = 0;
  std::int32_t first_piece = -1;  // -1 = not computed
  std::int32_t piece_span = -1;   // -1 = not computed
  // The file was written since its data was last synced to the disk (the save points sync it
  // before the resume data is made).
  bool written_since_sync = false;
  // Bytes written since the system was last asked to start writing the file's dirty pages.
  std::int64_t unflushed_bytes = 0;
  // The file's name and the folders above it were synced once after its first write, so that a
  // power cut cannot lose a new file the resume data names.
  bool name_synced = false;

  bool IsSkipped() const { return priority < -2 && length >= 0; }
  // first_piece and piece_span for piece length L.
  void ComputePieceSpan(std::int32_t piece_length);
  // The temporary name: a file whose path does not exist yet is written under its path followed
  // by ".tvtmp" (the final path is kept); an existing file is used as it is; an entry that already
  // uses a temporary name keeps it.
  void ApplyTemporaryName();
};

class TPieces final : public engine::base::TRefObject {
 public:
  // A null `torrent` makes a new `TTorrent` that refers back to this store. Cache units 32,
  // whole-file pre-allocation on, assume-complete off, resume on, force recheck off.
  TPieces(PiecesOwner* owner, TTorrent* torrent);

  // ---- Settings (task thread, before the store is built) ----
  // Stored with a trailing '/'.
  void SetSaveFolder(std::string_view folder);
  // Clamped to 4..8000.
  void SetCacheUnits(std::int32_t units);
  void SetPreallocateWhole(bool on) { preallocate_whole_ = on; }
  void SetAssumeComplete(bool on) { assume_complete_ = on; }
  void SetReadResume(bool on) { read_resume_ = on; }
  void SetCacheFilePath(std::string_view path);
  // Complete pieces received through ReceiveBlock are checked on a thread of the store's own (off
  // by default: the check runs inside ReceiveBlock).
  void SetCheckOffThread(bool on) { check_off_thread_ = on; }
  void SetCacheActivityTime(std::int64_t uptime) { cache_activity_time_ = uptime; }
  // The task's side-info values "part" (file selection) and "bits" (resume dictionary), read at
  // preparation.
  engine::base::QByteBuffer& FileSelectionBytes() { return file_selection_; }
  engine::base::QByteBuffer& ResumeBytes() { return resume_bytes_; }

  PiecesOwner* GetOwner() const { return owner_; }
  TTorrent* GetTorrent() const { return torrent_; }
  // Releases the store's reference to its `TTorrent` (the task's reset, to break the cycle).
  void DropTorrent();
  // Makes `torrent` this store's metainfo (referenced), releasing any other.
  void SetTorrent(TTorrent* torrent);

  // ---- Metainfo (implemented in pieces_info.cpp) ----
  // Fills the store from an "info" dictionary and builds it.
  [[nodiscard]] bool ParseInfo(const engine::base::QElement* info, TPieces* previous);
  // Fills the store from an info-hash descriptor text and builds it.
  [[nodiscard]] bool LoadInfoHashDescriptor(std::string_view text);
  // Why the last of those two failed ("" after a success).
  const char* GetInfoErrorText() const { return info_error_text_; }
  // ---- end of the metainfo block ----

  // ---- Building: the fields that ParseInfo and LoadInfoHashDescriptor fill ----
  void SetName(std::string_view name) { name_.AssignBytes(name.data(), static_cast<std::int64_t>(name.size())); }
  void SetPieceLength(std::int32_t length) { piece_length_ = length; }
  // The piece hashes, 20 bytes each; the piece count becomes n / 20. False (nothing kept) unless
  // n is a positive multiple of 20.
  [[nodiscard]] bool SetPieceHashes(const void* bytes, std::int64_t n);
  // The piece count of a store without hashes.
  void SetPieceCount(std::int64_t count) { piece_count_ = count; }
  // Whether pieces are checked by SHA-1 (set when the metainfo carries hashes).
  void SetChecking(bool on) { checking_ = on; }
  // Appends a file: index = the count so far, offset = the total so far (which grows by its
  // length). Its piece span and temporary name are applied once the piece length is set.
  FileEntry* AddFileEntry(std::string_view path, std::string_view name, std::int64_t length);
  // Builds the pieces from the fields above; when they cover exactly the total length, applies the
  // file selection, prepares the store (`TPieces::Prepare`) and creates the files
  // (`TPieces::OpenAllFiles`). True only when all of it succeeded and the task is not stopping.
  [[nodiscard]] bool BuildPieces(TPieces* previous);
  // Closes the files with finishing, writes the file-selection list, then frees every piece and
  // file entry and empties every list, counter and text.
  void Reset();

  // ---- State ----
  // Pieces built, piece count > 0, a file, total > 0, piece length > 0 (a multiple of 16384), and
  // piece hashes present unless the store takes pieces without checking.
  bool IsReady() const;
  bool IsPrepared() const;
  bool IsComplete() const;

  // ---- Queries (false or -1 for an index outside the pieces or a piece of size 0) ----
  bool HasPiece(std::int64_t index) const;
  bool IsPieceNeeded(std::int64_t index) const;
  // Complete in memory and verified (or its check under way), not yet on the disk (still needed
  // until it is written).
  bool IsPieceHeld(std::int64_t index) const;
  bool HasBlock(std::int64_t index, std::int32_t offset, std::int32_t length) const;
  bool HasGlobalBlock(std::int64_t block) const;
  std::int32_t GetPieceBytesReceived(std::int64_t index) const;
  // The piece size, with *part = its "Part"; -1 and *part = 0 for an invalid index.
  std::int32_t GetPieceState(std::int64_t index, std::int32_t* part) const;
  // Drops the buffer of a piece that is not had and resets it.
  void ReleasePiece(std::int64_t index);

  // ---- Data ----
  // A received block (1..16384 bytes, clipped to the piece end; a block that is not the
  // sub-block's full length is refused): the length taken (*stored = whether the bytes were
  // kept: not for a piece that is not needed, held or under check, nor for a copy of a block
  // present already), -1 for an invalid block, kPieceBadData when the piece completed and failed
  // its check (*sender_at_fault, when given, says whether `source` sent all of it). A piece
  // checked off the task's thread answers its last block as stored; its failure comes later,
  // through PiecesOwner::OnPieceCheckFailed.
  [[nodiscard]] std::int32_t ReceiveBlock(std::int64_t block, std::int32_t length, const char* bytes,
                                          engine::peers::TPeerId* source, bool* stored,
                                          bool* sender_at_fault = nullptr);
  // Applies the outcomes of the checks finished off the task's thread, without waiting: a passed
  // piece is held (the last one in writes the cache, as ReceiveBlock does), a failed one is
  // dropped and its owner told; pieces still queued go to the checker's thread. The task calls it
  // every round.
  void ApplyFinishedChecks();
  // Waits for the checks under way and applies them (also when called while outcomes are being
  // applied). Every step that writes, drops, saves or closes calls it first, and so does each
  // step of a piece under check that would change its buffer or context.
  void SettleChecks();
  // The task's thread is about to pause: it checks the queued pieces itself while `busy` answers
  // false and hands the rest to the checker's thread. The outcomes are applied by the next
  // ApplyFinishedChecks.
  void CheckQueuedPieces(const std::function<bool()>& busy);
  // Serves a block for upload: the bytes copied, 0 when the piece cannot serve them yet, -1 for
  // an invalid request.
  [[nodiscard]] std::int32_t ReadBlock(std::int64_t block, std::int32_t length, char* out, std::int32_t hint,
                                       bool also_unhad);
  // Sets or clears a have bit, keeping the totals; a change sends event 1. Returns whether the
  // index was valid.
  bool SetPieceHave(std::int64_t index, bool had);
  bool SetFileSkipped(FileEntry* entry, bool skipped);
  void SelectAllFiles(bool skipped);

  // ---- Disk I/O and the write-back cache ----
  // Makes the entry's file usable up to `position` (opening, creating, cutting an oversized file,
  // awaiting disk space and growing it unless `no_grow`). `guard` (may be null) is released while
  // the store waits for disk space and taken for the growth.
  [[nodiscard]] bool OpenFile(FileEntry* entry, std::int64_t position, bool for_write, DiskLockGuard* guard,
                              bool no_grow);
  // Every 20 s and at finishing: writes every held piece. The no-wait flag holds `no_wait` during
  // the step.
  bool FlushComplete(bool no_wait);
  // Every piece is had, excluded, or complete in the cache.
  bool IsEverythingHadOrHeld() const;
  // Every 5 s: the cache rules of the pieces in progress and the held pieces, then CheckTrim.
  void PeriodicFlush();
  // Trims when the buffers reach the cache size or 6 T passed since the last trim; returns the
  // cache units in use.
  std::int32_t CheckTrim();
  void TrimCache();
  // Closes every file when too many are open.
  void LimitOpenFiles();
  // Closes the files (finishing: writes held pieces first, moves complete files to their final
  // names and drops the saved contexts of a complete store); with write resume, syncs the files
  // written since the last save point and writes the resume dictionary. Returns the files closed.
  std::int32_t CloseFiles(bool write_resume, bool finish);
  // Moves a file from its temporary name to its final path; never replaces an existing file.
  bool MoveToFinalName(FileEntry* entry);
  // The task's save point: writes every held piece, syncs every payload file written since the
  // last save point, and only then writes the resume dictionary (event 1001). False when a write
  // or a sync failed (the resume dictionary is then not rewritten).
  bool SaveResumePoint();
  // fdatasync of every payload file written since the last sync; false when one failed.
  [[nodiscard]] bool SyncWrittenFiles();
  // The first file of positive length that holds piece `index` and the piece's position in it.
  [[nodiscard]] bool FilesOfPiece(std::int64_t index, std::int32_t* first_file, std::int64_t* position);
  std::int32_t CountOpenFiles() const;

  // ---- Preparation ----
  [[nodiscard]] bool Prepare(TPieces* previous);
  [[nodiscard]] bool TransferState(TPieces* previous);
  [[nodiscard]] bool AssumeCompleteCheck();
  [[nodiscard]] bool OpenAllFiles();
  // Writes pieces first..last from their buffers; returns the bytes still buffered in the pieces
  // walked that are not had. Closes every file at the end.
  std::int64_t FlushRange(std::int64_t first, std::int64_t last);
  // The SHA-1 check of every file (reading each to its end).
  [[nodiscard]] bool CheckFiles();

  // ---- Resume files (implemented in pieces_resume.cpp) ----
  bool WriteResumeData();
  bool ReadResumeData();
  bool WriteFileSelection();
  bool ReadFileSelection();
  bool WritePartialCache();
  bool ReadPartialCache();
  // ---- end of the resume block ----

  // ---- Accessors ----
  bool IsChecking() const { return checking_; }
  const engine::base::QStr& GetCacheFilePath() const { return cache_file_path_; }
  const engine::base::ByteBlock& GetHaveBitfield() const { return have_; }
  const engine::base::QByteBuffer& GetPieceHashes() const { return hashes_; }
  const engine::base::QStr& GetSaveFolder() const { return save_folder_; }
  const engine::base::QStr& GetName() const { return name_; }
  std::int64_t GetTotalLength() const { return total_length_; }
  std::int32_t GetPieceLength() const { return piece_length_; }
  std::int64_t GetPieceCount() const { return piece_count_; }
  PieceObject* GetPiece(std::int64_t index) const;
  // Indexes of partly stored pieces restored from the resume data (the pickers try them first).
  engine::base::QPtrArray& SavedContexts() { return saved_contexts_; }
  std::int32_t GetFileCount() const { return static_cast<std::int32_t>(files_.size()); }
  FileEntry* GetFile(std::int32_t index) const;
  std::int64_t GetCheckPosition() const { return check_position_; }
  std::int64_t GetDoneBytes() const { return done_bytes_; }
  std::int64_t GetRemainingBytes() const { return remaining_bytes_; }
  std::int64_t GetRemainingPieces() const { return remaining_pieces_; }
  std::int32_t GetDonePieces() const { return done_pieces_; }
  // Bytes held in piece buffers: complete pieces not yet written plus upload read-ahead.
  std::int32_t GetBufferedBytes() const { return buffered_bytes_; }
  std::int32_t GetLastCompleted() const { return last_completed_; }
  std::int64_t GetCacheActivityTime() const { return cache_activity_time_; }
  std::int64_t GetLastTrimTime() const { return last_trim_time_; }
  // Bytes held by complete pieces not yet written.
  std::int32_t GetHeldCompleteBytes() const { return held_complete_bytes_; }
  std::int32_t GetCacheUnits() const { return cache_units_; }
  std::int64_t CacheSize() const { return CacheSizeOfUnits(cache_units_); }

 private:
  friend class PieceObject;
  ~TPieces() override;

  void SendEvent(std::int32_t type, std::uint8_t value, std::int32_t length_or_kind, const char* bytes,
                 std::int32_t index);
  bool IsStopping() const;
  // The store's scratch buffer of one piece length (made on first use).
  char* Scratch();
  // Whether a path may be created or written by this store (under the save folder, or the task's
  // target file or its temporary name), lexically: no "..", no NUL.
  bool IsPathAllowed(std::string_view path) const;
  // Waits for `need` bytes of disk space on the entry's folder; false when the wait gave up.
  bool AwaitDiskSpace(FileEntry* entry, std::int64_t need, DiskLockGuard* guard);
  // Whether the file still needs pieces (some piece it touches is needed).
  bool FileNeedsPieces(const FileEntry& entry) const;
  // Closes every open payload file; returns how many were open and whether one was open for write.
  std::int32_t CloseOpenFiles(bool* had_writer);
  // Where bytes [position, position + n) of a file lie on disk: a skipped file keeps only the
  // pieces it shares with kept files (see piece_files.cpp). -1 for bytes it does not keep.
  std::int64_t StoredPosition(FileEntry& entry, std::int64_t position, std::int64_t n);
  // Reads a file of the check into `buffer` behind the `carried` bytes of piece `piece`, checking
  // each piece completed; see pieces_prepare.cpp.
  void CheckOneFile(FileEntry& entry, char* buffer, std::int32_t chunk, std::int64_t& carried, std::int64_t& piece,
                    std::int64_t& verified);
  // A complete piece joined the held pieces: keep memory within the cache size.
  void OnPieceHeld(PieceObject& piece);
  // Hands a complete piece to the checker thread; false when it is to be checked here (checks on
  // the task's thread, or a piece the checker cannot check).
  bool CheckOffThread(PieceObject& piece);
  // What one check's outcome does to its piece (see ApplyFinishedChecks).
  void ApplyOutcome(PieceChecker::Outcome outcome);
  // Past the cache size, held pieces and those under check together, writes the oldest held
  // pieces down to it.
  void LimitHeldBytes();
  // Writes the oldest held pieces until the bytes held by complete pieces are at most `limit`.
  void WriteOldestHeld(std::int64_t limit);
  void RecountDonePieces();

  PiecesOwner* owner_;
  TTorrent* torrent_ = nullptr;  // counted reference
  bool checking_ = false;
  engine::base::QStr cache_file_path_;
  engine::base::QByteBuffer file_selection_;
  engine::base::QByteBuffer resume_bytes_;
  std::unique_ptr<char[]> scratch_;
  engine::base::ByteBlock have_;
  engine::base::QByteBuffer hashes_;
  engine::base::QStr save_folder_;
  engine::base::QStr name_;
  std::int64_t total_length_ = 0;
  std::int32_t piece_length_ = 0;
  std::vector<std::unique_ptr<PieceObject>> pieces_;
  std::int64_t piece_count_ = 0;
  engine::base::QPtrArray saved_contexts_;
  std::vector<std::unique_ptr<FileEntry>> files_;
  std::int64_t check_position_ = 0;
  std::int64_t done_bytes_ = 0;
  std::int64_t remaining_bytes_ = 0;
  std::int64_t remaining_pieces_ = 0;
  std::int32_t done_pieces_ = 0;
  std::int32_t buffered_bytes_ = 0;
  std::int32_t last_completed_ = -1;
  std::int64_t cache_activity_time_ = 0;
  std::int64_t last_trim_time_ = 0;
  std::int32_t held_complete_bytes_ = 0;
  bool no_wait_ = false;
  std::int32_t cache_units_ = kCacheUnitsDefault;
  bool preallocate_whole_ = true;
  bool assume_complete_ = false;
  bool read_resume_ = true;
  bool force_recheck_ = false;

  // The held pieces in the order they became held (entries of pieces that stopped being held are
  // skipped when met), so that the oldest are written first when memory runs short; and the
  // scratch buffer's size.
  std::vector<std::int32_t> held_order_;
  std::size_t held_order_head_ = 0;
  std::int32_t scratch_size_ = 0;

  // Checks off the task's thread: the switch, the checker (made at the first check; declared
  // after the pieces, so that its thread ends before they go), and the outcomes taken from it
  // with the next one to apply.
  bool check_off_thread_ = false;
  std::unique_ptr<PieceChecker> checker_;
  std::vector<PieceChecker::Outcome> outcomes_;
  std::size_t next_outcome_ = 0;
  std::int64_t checking_bytes_ = 0;  // buffered bytes of the pieces under check

  // ---- Metainfo: private members of pieces_info.cpp ----
  const char* info_error_text_ = "";
  // ---- end of the metainfo members ----

  // ---- Resume files: private members of pieces_resume.cpp ----
  // The metainfo's info-hash; null when the store has no metainfo (no torrent, or a hash of
  // zeros).
  const std::uint8_t* InfoHashOrNull() const;
  // ---- end of the resume members ----
};

}  // namespace engine::task
