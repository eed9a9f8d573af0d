// SPDX-License-Identifier: MIT
// Preparing a built store: finding out which pieces are already on disk (take-over of a previous
// store, assume-complete, resume data, or a SHA-1 check of every file), then creating the files.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/path_helpers.hpp"
#include "engine/task/disk_lock.hpp"
#include "engine/task/file_io64.hpp"
#include "engine/task/pieces.hpp"
#include "platform/file_system.hpp"

namespace engine::task {
namespace {

// The read-ahead hint of the take-over's reads from the previous store.
constexpr std::int32_t kTransferReadAhead = 262144;

}  // namespace

bool TPieces::Prepare(TPieces* previous) {
  if (!IsReady()) return false;
  SendEvent(kPiecesEventStatus, 1, 0, nullptr, 0);
  if (previous != nullptr && previous != this && previous->IsReady()) return TransferState(previous);
  if (assume_complete_) {
    if (IsStopping()) return false;
    done_bytes_ = 0;
    check_position_ = 0;
    return AssumeCompleteCheck();
  }
  if (ReadResumeData() && !force_recheck_) return !IsStopping();
  if (!checking_) {
    // Nothing can be checked: nothing is read and nothing is had.
    done_bytes_ = 0;
    check_position_ = 0;
    (void)CloseFiles(true, true);
    remaining_bytes_ = total_length_;
    check_position_ = total_length_;
    done_bytes_ = 0;
    remaining_pieces_ = piece_count_;
    done_pieces_ = 0;
    return !IsStopping();
  }
  return CheckFiles();
}

// ---- The file check

void TPieces::CheckOneFile(FileEntry& entry, char* buffer, std::int32_t chunk, std::int64_t& carried,
                           std::int64_t& piece, std::int64_t& verified) {
  const std::int64_t file_end = entry.offset + entry.length;
  // Bytes of the file that belong to a piece already lost (a gap before it) are passed over.
  std::int64_t position = std::max<std::int64_t>(0, piece * piece_length_ + carried - entry.offset);
  // The pieces touched by bytes that cannot be read: the next piece that can still pass starts
  // behind the file's end.
  auto lose_rest = [&] {
    carried = 0;
    piece = std::max(piece, (file_end + piece_length_ - 1) / piece_length_);
  };
  if (position >= entry.length) return;
  if (piece * piece_length_ + carried != entry.offset + position) {
    lose_rest();
    return;
  }
  entry.file.SetUseMapping(false);
  entry.file.SetExtraFlags(platform::FileFlags::kSequentialScan);
  const bool opened = entry.file.Open(std::string(entry.path.View()).c_str(), true);
  entry.file.SetExtraFlags(platform::FileFlags::kNone);
  if (!opened) {
    lose_rest();
    return;
  }
  while (position < entry.length) {
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(chunk, entry.length - position));
    if (n <= 0 || carried < 0 || carried >= piece_length_) break;
    std::int32_t got = 0;
    {
      DiskLockGuard guard(true);
      got = FileReadAt64(entry.file, buffer + carried, n, position);
    }
    if (got <= 0) {
      lose_rest();
      break;
    }
    carried += got;
    position += got;
    std::int64_t used = 0;
    while (piece < piece_count_) {
      PieceObject* p = GetPiece(piece);
      if (p == nullptr || p->GetSize() > carried - used) break;
      if (piece % 10 == 0 && IsStopping()) {
        entry.file.Close();
        return;
      }
      if (p->VerifyAndMark(buffer + used, p->GetSize(), false)) verified += p->GetSize();
      used += p->GetSize();
      ++piece;
      check_position_ = std::min(total_length_, piece * piece_length_);
    }
    // What is left is the start of a piece that goes on in the next chunk or file.
    if (used > 0 && carried > used) std::memmove(buffer, buffer + used, static_cast<std::size_t>(carried - used));
    carried -= used;
  }
  entry.file.Close();
}

bool TPieces::CheckFiles() {
  const std::int32_t chunk = CheckChunkSize(piece_length_);
  auto buffer = std::make_unique<char[]>(static_cast<std::size_t>(chunk) + static_cast<std::size_t>(piece_length_));
  // A check starts from nothing: only what passes it is had.
  for (std::int64_t i = 0; i < piece_count_; ++i) {
    if (HasPiece(i)) (void)SetPieceHave(i, false);
  }
  done_bytes_ = 0;
  check_position_ = 0;
  std::int64_t verified = 0;
  std::int64_t carried = 0;
  std::int64_t piece = 0;
  for (const auto& entry : files_) {
    if (IsStopping()) break;
    if (entry->length <= 0) continue;
    CheckOneFile(*entry, buffer.get(), chunk, carried, piece, verified);
    check_position_ = std::max(check_position_, std::min(total_length_, entry->offset + entry->length));
  }
  buffer.reset();
  const bool stopping = IsStopping();
  if (!stopping) check_position_ = total_length_;
  // The outcome becomes the new resume dictionary.
  (void)CloseFiles(true, true);
  return done_bytes_ == verified && verified <= total_length_ && check_position_ == total_length_ && !IsStopping();
}

// ---- Assume complete

bool TPieces::AssumeCompleteCheck() {
  if (!IsReady()) return false;
  check_position_ = 0;
  for (const auto& entry : files_) {
    if (entry->length <= 0) continue;
    if (FileSizeByPath(std::string(entry->path.View()).c_str()) == entry->length) {
      check_position_ += entry->length;
      done_bytes_ = check_position_;
    }
    if (entry->index % 100 == 0 && IsStopping()) break;
  }
  bool ok = false;
  if (done_bytes_ == check_position_ && check_position_ == total_length_) {
    check_position_ = 0;
    // Three pieces are read back as a sample that the files hold data at all.
    ok = true;
    char* scratch = Scratch();
    const std::int64_t samples[] = {0, piece_count_ - 1, piece_count_ / 2};
    for (const std::int64_t index : samples) {
      PieceObject* p = GetPiece(index);
      if (scratch == nullptr || p == nullptr || p->ReadFromFiles(scratch, p->GetSize(), 0) < p->GetSize()) ok = false;
    }
    if (ok) {
      // Bit by bit: the spare bits of the last byte stay clear.
      have_.Fill(false);
      for (std::int64_t i = 0; i < piece_count_; ++i) (void)have_.SetBit(i, true);
      check_position_ = total_length_;
      done_bytes_ = total_length_;
      done_pieces_ = static_cast<std::int32_t>(piece_count_);
      SendEvent(kPiecesEventAllSet, 1, 0, nullptr, 0);
    }
  }
  if (!ok) {
    // Nothing was had: the totals say so.
    done_bytes_ = 0;
  }
  (void)CloseFiles(true, true);
  return ok && done_bytes_ == check_position_ && check_position_ == total_length_ && !IsStopping();
}

// ---- Creating the files

bool TPieces::OpenAllFiles() {
  if (files_.empty()) return false;
  check_position_ = total_length_;
  for (const auto& entry : files_) {
    if (entry->length > 0 && !entry->IsSkipped()) {
      // Created, cut to its length and given its disk space, but grown only by the first write.
      (void)OpenFile(entry.get(), entry->length, true, nullptr, true);
      if (IsStopping()) {
        entry->file.Close();
        return false;
      }
    } else if (entry->length == 0 && IsPathAllowed(entry->path.View()) &&
               platform::GetPathKind(std::string(entry->path.View())) == platform::PathKind::kMissing) {
      (void)engine::base::CreateDirectoryPath(entry->path.View(), false);
      (void)entry->file.Open(std::string(entry->path.View()).c_str(), false);
    }
    entry->file.Close();
  }
  RecountDonePieces();
  check_position_ = total_length_;
  last_trim_time_ = engine::base::EngineNowSeconds();
  cache_activity_time_ = engine::base::GetUptimeSeconds();
  return true;
}

// ---- Taking over a previous store

std::int64_t TPieces::FlushRange(std::int64_t first, std::int64_t last) {
  std::int64_t buffered = 0;
  for (std::int64_t i = std::max<std::int64_t>(first, 0); i <= last; ++i) {
    PieceObject* piece = GetPiece(i);
    if (piece == nullptr) break;
    if (checking_ && piece->IsHeld()) {
      (void)piece->CompleteFromBuffer();
    } else if (!HasPiece(i) && piece->Buffer().BytesReceived() > 0) {
      (void)piece->Flush(kBufferUnitMax);
    }
    if (!HasPiece(i)) buffered += piece->Buffer().BytesReceived();
    if (IsStopping()) break;
  }
  (void)CloseOpenFiles(nullptr);
  return buffered;
}

bool TPieces::TransferState(TPieces* previous) {
  // The old store's pieces under check are held or dropped before their bytes are read.
  if (previous != nullptr) previous->SettleChecks();
  if (previous == nullptr || !IsReady() || !previous->IsReady() || previous->GetFileCount() != GetFileCount() ||
      previous->GetTotalLength() != total_length_ || piece_length_ % kBlockSize != 0) {
    return false;
  }
  done_bytes_ = 0;
  check_position_ = 0;
  std::vector<char> scratch(static_cast<std::size_t>(piece_length_));
  const std::int64_t half_cache = CacheSize() / 2;
  std::int64_t gathered = 0;
  std::int64_t first_unflushed = 0;
  for (std::int64_t index = 0; index < piece_count_; ++index) {
    PieceObject* piece = GetPiece(index);
    if (piece == nullptr) return false;
    const std::int64_t start = index * piece_length_;
    // Whether every byte came from a piece the previous store had written and checked.
    bool on_disk = true;
    bool whole = true;
    piece->DropBuffer();
    piece->Reset();
    for (std::int32_t offset = 0; offset < piece->GetSize(); offset += kBlockSize) {
      const std::int32_t n = std::min(kBlockSize, piece->GetSize() - offset);
      const std::int64_t block = (start + offset) / kBlockSize;
      const std::int32_t got = previous->ReadBlock(block, n, scratch.data() + offset, kTransferReadAhead, true);
      check_position_ = start + offset + n;
      if (got != n) {
        whole = false;
        on_disk = false;
        continue;
      }
      if (!previous->HasPiece((start + offset) / previous->GetPieceLength())) on_disk = false;
      if (!piece->EnsureBuffer() || piece->buffer_.Store(scratch.data() + offset, n, offset) < 0) return false;
      gathered += n;
    }
    if (whole && on_disk) {
      // The bytes already stand in the shared files: a passing check makes the piece had.
      piece->DropBuffer();
      gathered -= piece->GetSize();
      (void)piece->VerifyAndMark(scratch.data(), piece->GetSize(), false);
    } else if (whole) {
      if (piece->CheckBuffered()) {
        piece->MarkHeld(engine::base::EngineNowSeconds());
      } else {
        gathered -= piece->Buffer().BytesReceived();
        piece->DropBuffer();
        piece->CountSourceResult(kPieceWriteCheckFailed);
        piece->Reset();
      }
    }
    if (gathered > half_cache) {
      (void)previous->CloseOpenFiles(nullptr);
      gathered = FlushRange(first_unflushed, index);
      first_unflushed = index + 1;
      if (IsStopping()) return false;
    }
  }
  if (check_position_ < total_length_) return false;
  check_position_ = total_length_;
  if (gathered > half_cache) (void)FlushRange(first_unflushed, piece_count_ - 1);
  (void)previous->CloseOpenFiles(nullptr);
  if (done_bytes_ < 0 || done_bytes_ > total_length_) return false;
  SendEvent(kPiecesEventStatus, 1, 0, nullptr, 0);
  return true;
}

}  // namespace engine::task
