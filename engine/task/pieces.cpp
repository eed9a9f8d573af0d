// SPDX-License-Identifier: MIT
// `TPieces`, the store core: building the pieces, state and queries, receiving and serving
// blocks, have bits and the file selection. The disk side is in piece_files.cpp, preparation in
// pieces_prepare.cpp.
#include "engine/task/pieces.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/task/torrent.hpp"
#include "platform/file_system.hpp"

namespace engine::task {

// ---- Free arithmetic

bool GlobalBlockToPiece(std::int64_t block, std::int32_t piece_length, std::int64_t* piece, std::int32_t* offset) {
  if (piece_length <= 0 || block < 0 || block > INT64_MAX / kBlockSize) return false;
  const std::int64_t at = block * kBlockSize;
  if (piece != nullptr) *piece = at / piece_length;
  if (offset != nullptr) *offset = static_cast<std::int32_t>(at % piece_length);
  return true;
}

std::int32_t ComputePieceSpan(std::int64_t piece_length, std::int64_t offset, std::int64_t length) {
  if (length <= 0 || piece_length <= 0 || offset < 0) return 0;
  const std::int64_t d = offset % piece_length;
  const std::int64_t to_boundary = d == 0 ? 0 : piece_length - d;
  if (length <= to_boundary) return 1;
  const std::int64_t rest = length - to_boundary;
  return static_cast<std::int32_t>((rest + piece_length - 1) / piece_length + (d != 0 ? 1 : 0));
}

std::int32_t CheckChunkSize(std::int32_t piece_length) {
  const std::int64_t eight = std::int64_t{8} * piece_length;
  return eight > 4194304 ? piece_length : static_cast<std::int32_t>(eight);
}

std::int64_t CacheSizeOfUnits(std::int32_t units) {
  const std::int64_t size = static_cast<std::int64_t>(units) * kCacheUnitBytes;
  return size > 0 ? size : kCacheUnitBytes;
}

std::int64_t HeldPieceLimit(std::int64_t cache_size, std::int64_t buffered_bytes) {
  return buffered_bytes < cache_size / 2 ? cache_size / 2 : cache_size / 5;
}

std::int32_t OpenFileLimit(std::int32_t piece_length) {
  const std::int64_t units = (std::max<std::int64_t>(piece_length, 1) + kCacheUnitBytes - 1) / kCacheUnitBytes;
  return static_cast<std::int32_t>(128 / units + 1);
}

// ---- FileEntry

void FileEntry::ComputePieceSpan(std::int32_t piece_length) {
  if (piece_length <= 0) return;
  first_piece = static_cast<std::int32_t>(offset / piece_length);
  piece_span = engine::task::ComputePieceSpan(piece_length, offset, length);
}

void FileEntry::ApplyTemporaryName() {
  if (temporary_name || path.IsEmpty()) return;
  const std::string current(path.View());
  if (platform::GetPathKind(current) != platform::PathKind::kMissing) return;
  final_path.AssignStr(path);
  path.AppendBytes(kTemporarySuffix.data(), static_cast<std::int64_t>(kTemporarySuffix.size()));
  temporary_name = true;
}

// ---- TPieces: life and settings

TPieces::TPieces(PiecesOwner* owner, TTorrent* torrent) : owner_(owner) {
  if (torrent == nullptr) {
    // The new metainfo references this store back; the task breaks the cycle (DropTorrent).
    torrent_ = new TTorrent(this, owner, nullptr);
  } else {
    torrent->AddRef();
    torrent_ = torrent;
  }
}

TPieces::~TPieces() {
  // The owner may be gone by now: nothing is told any more, but held pieces (and those that pass
  // the checks under way) are still written.
  owner_ = nullptr;
  Reset();
  if (torrent_ != nullptr) torrent_->Release();
}

void TPieces::DropTorrent() {
  TTorrent* torrent = torrent_;
  torrent_ = nullptr;
  if (torrent != nullptr) torrent->Release();
}

void TPieces::SetTorrent(TTorrent* torrent) {
  if (torrent == torrent_) return;
  if (torrent != nullptr) torrent->AddRef();
  DropTorrent();
  torrent_ = torrent;
}

void TPieces::SetSaveFolder(std::string_view folder) {
  save_folder_.AssignBytes(folder.data(), static_cast<std::int64_t>(folder.size()));
  if (!folder.empty() && folder.back() != '/') save_folder_.AppendText("/");
}

void TPieces::SetCacheUnits(std::int32_t units) { cache_units_ = std::clamp(units, kCacheUnitsMin, kCacheUnitsMax); }

void TPieces::SetCacheFilePath(std::string_view path) {
  cache_file_path_.AssignBytes(path.data(), static_cast<std::int64_t>(path.size()));
}

void TPieces::SendEvent(std::int32_t type, std::uint8_t value, std::int32_t length_or_kind, const char* bytes,
                        std::int32_t index) {
  if (owner_ == nullptr) return;
  TPiecesEvent event;
  event.type = type;
  event.value = value;
  event.length_or_kind = length_or_kind;
  event.bytes = bytes;
  event.index = index;
  owner_->OnPiecesEvent(event);
}

bool TPieces::IsStopping() const { return owner_ != nullptr && owner_->IsStopping(); }

char* TPieces::Scratch() {
  if (piece_length_ <= 0) return nullptr;
  if (!scratch_ || scratch_size_ < piece_length_) {
    scratch_ = std::make_unique<char[]>(static_cast<std::size_t>(piece_length_));
    scratch_size_ = piece_length_;
  }
  return scratch_.get();
}

bool TPieces::IsPathAllowed(std::string_view path) const {
  if (path.empty() || path.find('\0') != std::string_view::npos) return false;
  const std::string_view target = owner_ != nullptr ? owner_->GetTargetFilePath() : std::string_view();
  if (!target.empty()) {
    if (path == target) return true;
    if (path.size() == target.size() + kTemporarySuffix.size() && path.substr(0, target.size()) == target &&
        path.substr(target.size()) == kTemporarySuffix) {
      return true;
    }
  }
  const std::string_view folder = save_folder_.View();
  if (folder.empty() || path.size() <= folder.size() || path.substr(0, folder.size()) != folder) return false;
  // Lexically under the folder: no part of the rest may climb out of it.
  std::string_view rest = path.substr(folder.size());
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == ".." || (slash != std::string_view::npos && part.empty())) return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path.back() != '/';
}

// ---- Building

bool TPieces::SetPieceHashes(const void* bytes, std::int64_t n) {
  if (bytes == nullptr || n <= 0 || n % 20 != 0) return false;
  hashes_.Release();
  if (hashes_.Append(bytes, n) != n) return false;
  piece_count_ = n / 20;
  return true;
}

FileEntry* TPieces::AddFileEntry(std::string_view path, std::string_view name, std::int64_t length) {
  if (length < 0 || total_length_ > INT64_MAX - length) return nullptr;
  auto entry = std::make_unique<FileEntry>();
  entry->index = static_cast<std::int32_t>(files_.size());
  entry->path.AssignBytes(path.data(), static_cast<std::int64_t>(path.size()));
  entry->name.AssignBytes(name.data(), static_cast<std::int64_t>(name.size()));
  entry->length = length;
  entry->offset = total_length_;
  total_length_ += length;
  files_.push_back(std::move(entry));
  return files_.back().get();
}

bool TPieces::BuildPieces(TPieces* previous) {
  SettleChecks();
  pieces_.clear();
  const std::int64_t count = piece_count_;
  const std::int64_t length = piece_length_;
  // Blocks are numbered across the torrent in 16384-byte steps: a piece length off that step
  // would let one block straddle two pieces.
  if (total_length_ <= 0 || count <= 0 || count > INT32_MAX || length <= 0 || length % kBlockSize != 0 ||
      files_.empty()) {
    return false;
  }
  if (count > (INT64_MAX / length) || count * length < total_length_ || count * length - total_length_ >= length) {
    return false;
  }
  if (checking_ && hashes_.Length() < count * 20) return false;
  for (const auto& entry : files_) {
    if (!IsPathAllowed(entry->path.View()) ||
        (!entry->final_path.IsEmpty() && !IsPathAllowed(entry->final_path.View()))) {
      return false;
    }
  }
  for (const auto& entry : files_) {
    entry->ComputePieceSpan(piece_length_);
    entry->ApplyTemporaryName();
  }

  pieces_.reserve(static_cast<std::size_t>(count));
  const auto* hashes = reinterpret_cast<const std::uint8_t*>(hashes_.Data());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t size = std::min(length, total_length_ - i * length);
    if (size <= 0) {
      pieces_.clear();
      return false;
    }
    pieces_.push_back(std::make_unique<PieceObject>(this, static_cast<std::int32_t>(i), static_cast<std::int32_t>(size),
                                                    checking_ ? hashes + 20 * i : nullptr));
  }
  have_.Clear();
  if (!have_.Grow(static_cast<std::int32_t>(engine::base::BitfieldBytes(count)))) {
    pieces_.clear();
    return false;
  }
  done_bytes_ = 0;
  check_position_ = 0;
  done_pieces_ = 0;
  remaining_bytes_ = total_length_;
  remaining_pieces_ = count;
  last_completed_ = -1;
  SendEvent(kPiecesEventBuilt, 1, kPiecesKindIndex, nullptr, static_cast<std::int32_t>(count));

  const bool selected = ReadFileSelection();
  const bool prepared = Prepare(previous);
  if (!prepared || IsStopping()) return false;
  const bool opened = OpenAllFiles();
  return selected && opened && !IsStopping();
}

void TPieces::Reset() {
  SettleChecks();
  (void)CloseFiles(false, true);
  (void)WriteFileSelection();
  pieces_.clear();
  files_.clear();
  saved_contexts_.Clear();
  held_order_.clear();
  held_order_head_ = 0;
  have_.Clear();
  hashes_.Release();
  name_.Clear();
  scratch_.reset();
  scratch_size_ = 0;
  checking_ = false;
  total_length_ = 0;
  piece_length_ = 0;
  piece_count_ = 0;
  check_position_ = 0;
  done_bytes_ = 0;
  remaining_bytes_ = 0;
  remaining_pieces_ = 0;
  done_pieces_ = 0;
  buffered_bytes_ = 0;
  held_complete_bytes_ = 0;
  checking_bytes_ = 0;
  last_completed_ = -1;
}

// ---- State and queries

bool TPieces::IsReady() const {
  if (pieces_.empty() || piece_count_ <= 0 || files_.empty() || total_length_ <= 0 || piece_length_ <= 0 ||
      piece_length_ % kBlockSize != 0) {
    return false;
  }
  return !checking_ || hashes_.Length() >= piece_count_ * 20;
}

bool TPieces::IsPrepared() const { return IsReady() && check_position_ >= total_length_; }

bool TPieces::IsComplete() const { return IsReady() && done_pieces_ >= piece_count_ && done_bytes_ >= total_length_; }

PieceObject* TPieces::GetPiece(std::int64_t index) const {
  if (index < 0 || index >= static_cast<std::int64_t>(pieces_.size())) return nullptr;
  PieceObject* piece = pieces_[static_cast<std::size_t>(index)].get();
  return piece->GetSize() > 0 ? piece : nullptr;
}

FileEntry* TPieces::GetFile(std::int32_t index) const {
  if (index < 0 || index >= static_cast<std::int32_t>(files_.size())) return nullptr;
  return files_[static_cast<std::size_t>(index)].get();
}

bool TPieces::HasPiece(std::int64_t index) const { return GetPiece(index) != nullptr && have_.TestBit(index); }

bool TPieces::IsPieceNeeded(std::int64_t index) const {
  const PieceObject* piece = GetPiece(index);
  return piece != nullptr && !piece->IsExcluded() && !have_.TestBit(index);
}

bool TPieces::IsPieceHeld(std::int64_t index) const {
  const PieceObject* piece = GetPiece(index);
  return piece != nullptr && (piece->IsHeld() || piece->IsUnderCheck());
}

bool TPieces::HasBlock(std::int64_t index, std::int32_t offset, std::int32_t length) const {
  const PieceObject* piece = GetPiece(index);
  if (piece == nullptr || offset < 0 || offset >= piece->GetSize() || length <= 0) return false;
  return have_.TestBit(index) || piece->Buffer().HasOffset(offset);
}

bool TPieces::HasGlobalBlock(std::int64_t block) const {
  std::int64_t index = 0;
  std::int32_t offset = 0;
  if (!GlobalBlockToPiece(block, piece_length_, &index, &offset) || block * kBlockSize >= total_length_) return false;
  const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(kBlockSize, total_length_ - block * kBlockSize));
  return HasBlock(index, offset, length);
}

std::int32_t TPieces::GetPieceBytesReceived(std::int64_t index) const {
  const PieceObject* piece = GetPiece(index);
  return piece != nullptr ? piece->Buffer().BytesReceived() : -1;
}

std::int32_t TPieces::GetPieceState(std::int64_t index, std::int32_t* part) const {
  const PieceObject* piece = GetPiece(index);
  if (part != nullptr) *part = piece != nullptr ? piece->GetPart() : 0;
  return piece != nullptr ? piece->GetSize() : -1;
}

void TPieces::ReleasePiece(std::int64_t index) {
  PieceObject* piece = GetPiece(index);
  // A held piece passed its check and waits to be written: its bytes are kept, and so are those of
  // a piece under check.
  if (piece == nullptr || HasPiece(index) || piece->IsHeld() || piece->IsUnderCheck()) return;
  piece->DropBuffer();
  piece->Reset();
}

// ---- Data

std::int32_t TPieces::ReceiveBlock(std::int64_t block, std::int32_t length, const char* bytes,
                                   engine::peers::TPeerId* source, bool* stored, bool* sender_at_fault) {
  if (stored != nullptr) *stored = false;
  if (sender_at_fault != nullptr) *sender_at_fault = false;
  std::int64_t index = 0;
  std::int32_t offset = 0;
  if (!IsReady() || bytes == nullptr || length < 1 || length > kBlockSize ||
      !GlobalBlockToPiece(block, piece_length_, &index, &offset)) {
    return kPieceInvalid;
  }
  PieceObject* piece = GetPiece(index);
  if (piece == nullptr) return kPieceInvalid;
  const bool was_held = piece->IsHeld();
  const std::int32_t result = piece->ReceiveData(bytes, length, offset, stored, source, sender_at_fault);
  // The last piece in: write what the cache holds now rather than at the next periodic flush, so
  // that the download completes (have bits are set as pieces reach the disk) when its data is in.
  if (!was_held && piece->IsHeld() && IsEverythingHadOrHeld()) (void)FlushComplete(false);
  return result;
}

bool TPieces::CheckOffThread(PieceObject& piece) {
  if (!check_off_thread_) return false;
  PieceChecker::Check check;
  if (!piece.PrepareCheck(&check)) return false;
  if (!checker_) {
    try {
      checker_ = std::make_unique<PieceChecker>();
    } catch (const std::system_error&) {
      // No thread to be had: this store checks on the task's thread from now on.
      check_off_thread_ = false;
      return false;
    }
  }
  piece.under_check_ = true;
  checking_bytes_ += piece.GetSize() - piece.GetPart();
  checker_->Submit(check);
  // The piece is held from now on as far as memory goes.
  LimitHeldBytes();
  return true;
}

void TPieces::ApplyFinishedChecks() {
  if (!checker_) return;
  // Left by a round that did not pause: no longer than one round unchecked.
  checker_->Wake();
  checker_->TakeFinished(&outcomes_);
  // A step run while an outcome is applied (a write, the owner's answer to a failure) may settle
  // the checks again: that call goes on through this same list, so that every outcome is applied
  // once, in order, and no piece is left under check by a settle.
  while (next_outcome_ < outcomes_.size()) ApplyOutcome(outcomes_[next_outcome_++]);
  outcomes_.clear();
  next_outcome_ = 0;
}

void TPieces::ApplyOutcome(PieceChecker::Outcome outcome) {
  PieceObject* piece = GetPiece(outcome.index);
  if (piece == nullptr || !piece->IsUnderCheck()) return;
  piece->under_check_ = false;
  checking_bytes_ = std::max<std::int64_t>(0, checking_bytes_ - (piece->GetSize() - piece->GetPart()));
  if (outcome.passed) {
    (void)piece->ApplyCheck(true);
    if (IsEverythingHadOrHeld()) (void)FlushComplete(false);
    return;
  }
  const engine::base::RefPtr<engine::peers::TPeerId> source =
      engine::base::RefPtr<engine::peers::TPeerId>::Share(piece->GetSource());
  bool whole = false;
  (void)piece->ApplyCheck(false, &whole);
  if (owner_ != nullptr) owner_->OnPieceCheckFailed(outcome.index, source.get(), whole);
}

void TPieces::CheckQueuedPieces(const std::function<bool()>& busy) {
  if (!checker_ || !checker_->HasQueued()) return;
  while (!busy()) {
    if (!checker_->CheckOneHere()) return;
  }
  checker_->Wake();
}

void TPieces::SettleChecks() {
  if (!checker_) return;
  checker_->WaitIdle();
  ApplyFinishedChecks();
}

bool TPieces::IsEverythingHadOrHeld() const {
  const std::int64_t missing = piece_count_ - done_pieces_;
  // Cheap test first: the held bytes must at least cover all but one of the missing pieces.
  if (missing <= 0 || (missing - 1) * static_cast<std::int64_t>(piece_length_) > held_complete_bytes_) {
    return missing <= 0;
  }
  for (const auto& piece : pieces_) {
    if (!piece->IsHeld() && !piece->IsExcluded() && !HasPiece(piece->GetIndex())) return false;
  }
  return true;
}

std::int32_t TPieces::ReadBlock(std::int64_t block, std::int32_t length, char* out, std::int32_t hint,
                                bool also_unhad) {
  std::int64_t index = 0;
  std::int32_t offset = 0;
  if (!IsReady() || out == nullptr || length < 1 || !GlobalBlockToPiece(block, piece_length_, &index, &offset)) {
    return kPieceInvalid;
  }
  PieceObject* piece = GetPiece(index);
  if (piece == nullptr) return kPieceInvalid;
  return piece->ReadForUpload(out, length, offset, 0, hint, also_unhad);
}

bool TPieces::SetPieceHave(std::int64_t index, bool had) {
  PieceObject* piece = GetPiece(index);
  if (piece == nullptr) return false;
  if (!have_.SetBit(index, had)) return true;
  // An excluded piece is counted as done already.
  const bool counted = piece->IsExcluded();
  if (had) {
    if (!counted) done_pieces_ += 1;
    done_bytes_ += piece->GetSize();
    last_completed_ = static_cast<std::int32_t>(index);
  } else {
    if (!counted) done_pieces_ = std::max(0, done_pieces_ - 1);
    done_bytes_ = std::max<std::int64_t>(0, done_bytes_ - piece->GetSize());
    if (last_completed_ == index) last_completed_ = -1;
  }
  SendEvent(kPiecesEventHave, had ? 1 : 0, kPiecesKindIndex, nullptr, static_cast<std::int32_t>(index));
  return true;
}

void TPieces::RecountDonePieces() {
  std::int32_t done = 0;
  for (const auto& piece : pieces_) {
    if (piece->IsExcluded() || have_.TestBit(piece->GetIndex())) ++done;
  }
  done_pieces_ = done;
}

bool TPieces::FileNeedsPieces(const FileEntry& entry) const {
  if (entry.first_piece < 0 || entry.piece_span <= 0) return false;
  for (std::int32_t k = 0; k < entry.piece_span; ++k) {
    if (IsPieceNeeded(static_cast<std::int64_t>(entry.first_piece) + k)) return true;
  }
  return false;
}

bool TPieces::SetFileSkipped(FileEntry* entry, bool skipped) {
  SettleChecks();
  if (!IsReady() || entry == nullptr || GetFile(entry->index) != entry) return false;
  if (entry->IsSkipped() == skipped) return true;
  entry->priority = skipped ? -3 : 0;
  if (entry->length == 0) return true;

  std::int64_t changed = 0;
  for (std::int32_t k = 0; k < entry->piece_span; ++k) {
    const std::int64_t index = static_cast<std::int64_t>(entry->first_piece) + k;
    PieceObject* piece = GetPiece(index);
    if (piece == nullptr) continue;
    // A piece shared with neighbours is excluded only when every file holding it is skipped.
    const std::int64_t start = index * piece_length_;
    const std::int64_t end = start + piece->GetSize();
    bool all_skipped = true;
    for (const auto& other : files_) {
      if (other->length <= 0 || other->offset >= end || other->offset + other->length <= start) continue;
      if (!other->IsSkipped()) {
        all_skipped = false;
        break;
      }
    }
    if (piece->excluded_ == all_skipped) continue;
    piece->excluded_ = all_skipped;
    ++changed;
    if (!have_.TestBit(index)) done_pieces_ = all_skipped ? done_pieces_ + 1 : std::max(0, done_pieces_ - 1);
  }
  remaining_bytes_ =
      std::clamp<std::int64_t>(remaining_bytes_ + (skipped ? -entry->length : entry->length), 0, total_length_);
  remaining_pieces_ = std::clamp<std::int64_t>(remaining_pieces_ + (skipped ? -changed : changed), 0, piece_count_);

  // A skipped file kept only the head and tail pieces it shares; when it is kept again, its tail
  // piece is fetched anew unless the file was written whole before.
  const std::int64_t end = entry->offset + entry->length;
  if (!skipped && IsPrepared() && entry->index + 1 < GetFileCount() && end % piece_length_ != 0) {
    const std::int64_t tail = (end - 1) / piece_length_;
    if (tail > 0 && HasPiece(tail) && !HasPiece(tail - 1)) (void)SetPieceHave(tail, false);
  }
  return true;
}

void TPieces::SelectAllFiles(bool skipped) {
  SettleChecks();
  for (const auto& entry : files_) entry->priority = skipped ? -3 : 0;
  for (const auto& piece : pieces_) piece->excluded_ = skipped;
  if (skipped) {
    (void)CloseFiles(false, true);
    remaining_bytes_ = 0;
    done_pieces_ = static_cast<std::int32_t>(piece_count_);
    remaining_pieces_ = 0;
  } else {
    remaining_bytes_ = total_length_;
    remaining_pieces_ = piece_count_;
    RecountDonePieces();
  }
}

// ---- The memory bound of held pieces

void TPieces::OnPieceHeld(PieceObject& piece) {
  (void)piece;
  // Checked pieces wait in memory for the periodic steps; a fast task would gather seconds of
  // data there. Past the cache size the oldest are written at once, but only down to the cache
  // size, so that no single step holds up receiving for long.
  LimitHeldBytes();
}

void TPieces::LimitHeldBytes() {
  // Pieces under check count as held: they keep their bytes as long, and join the held ones.
  if (IsPrepared() && held_complete_bytes_ + checking_bytes_ > CacheSize()) {
    WriteOldestHeld(CacheSize() - checking_bytes_);
  }
}

void TPieces::WriteOldestHeld(std::int64_t limit) {
  while (held_complete_bytes_ > limit && held_order_head_ < held_order_.size()) {
    PieceObject* piece = GetPiece(held_order_[held_order_head_]);
    if (piece == nullptr || !piece->IsHeld()) {
      ++held_order_head_;
      continue;
    }
    if (piece->CompleteFromBuffer() != piece->GetSize()) break;  // kept for the next step
    ++held_order_head_;
  }
  if (held_order_head_ > 0 && held_order_head_ * 2 >= held_order_.size()) {
    held_order_.erase(held_order_.begin(), held_order_.begin() + static_cast<std::ptrdiff_t>(held_order_head_));
    held_order_head_ = 0;
  }
}

}  // namespace engine::task
