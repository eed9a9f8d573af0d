// SPDX-License-Identifier: MIT
// The disk side of the piece store: opening, creating and growing payload files under the global
// pieces lock, waiting for disk space, writing pieces, the write-back cache rules, closing files,
// moving finished files to their final names and the save point that makes the resume data true.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/path_helpers.hpp"
#include "engine/task/disk_lock.hpp"
#include "engine/task/file_io64.hpp"
#include "engine/task/pieces.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"
#include "platform/payload_files.hpp"

namespace engine::task {
namespace {

// A piece in progress with at least this many contiguous bytes is written after this long idle.
constexpr std::int64_t kIdleFlushAge = std::max<std::int64_t>(kCacheTimeBase / 6, 15);

// The folder of a path ("." for a bare name).
std::string FolderOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// fsync of the folders that hold `path`, deepest first, so that names made in them last.
bool SyncFoldersOf(std::string_view path) {
  bool all = true;
  std::string folder = FolderOf(path);
  for (;;) {
    if (platform::CurrentFileBackend().SyncDirectory(folder)) all = false;
    if (folder == "/" || folder == ".") break;
    folder = FolderOf(folder);
  }
  return all;
}

}  // namespace

// ---- Opening and growing

bool TPieces::AwaitDiskSpace(FileEntry* entry, std::int64_t need, DiskLockGuard* guard) {
  const std::string folder = FolderOf(entry->path.View());
  bool waited = false;
  for (;;) {
    platform::VolumeInfo volume;
    std::int64_t free = kUnknownFreeSpace;
    if (!platform::QueryVolume(folder, volume)) {
      free = static_cast<std::int64_t>(std::min<std::uint64_t>(volume.free_bytes, INT64_MAX));
    }
    if (free >= need) break;
    // Without an owner nothing could ever end the wait.
    if (no_wait_ || owner_ == nullptr) return false;
    if (!waited) {
      if (guard != nullptr) guard->Unlock();
      SendEvent(kPiecesEventDiskFull, 1, 0, nullptr, entry->index);
      waited = true;
    }
    engine::base::CurrentClockSource().SleepMs(kDiskWaitStepMs);
    if (IsStopping()) return false;
  }
  if (waited) {
    if (IsStopping()) return false;
    SendEvent(kPiecesEventDiskFree, 1, 0, nullptr, entry->index);
  }
  return true;
}

bool TPieces::OpenFile(FileEntry* entry, std::int64_t position, bool for_write, DiskLockGuard* guard, bool no_grow) {
  if (entry == nullptr || position < 0 || position > entry->length) return false;
  const std::string path(entry->path.View());
  if (!IsPathAllowed(path)) {
    SendEvent(kPiecesEventFileError, 1, 0, nullptr, entry->index);
    return false;
  }
  entry->file.SetUseMapping(false);
  if (for_write) {
    if (entry->file.IsOpen() && entry->file.IsReadOnly()) entry->file.Close();
    if (!entry->file.IsOpen() && platform::IsReadOnly(path)) (void)platform::ClearReadOnly(path);
  }
  bool read_only = !for_write;
  if (!entry->file.IsOpen()) {
    // A file that will be written soon is opened for writing at once.
    if (!for_write && IsPrepared() && !IsComplete() && FileNeedsPieces(*entry)) read_only = false;
    DiskLockGuard local;
    DiskLockGuard& lock = guard != nullptr ? *guard : local;
    lock.Lock();
    if (!entry->file.Open(path.c_str(), read_only) && !read_only) {
      (void)engine::base::CreateDirectoryPath(path, false);
      (void)entry->file.Open(path.c_str(), false);
    }
    if (guard == nullptr) local.Unlock();
  } else {
    read_only = entry->file.IsReadOnly();
  }
  const std::int64_t size = FileSize64(entry->file);
  if (size < 0) {
    if (for_write) SendEvent(kPiecesEventFileError, 1, 0, nullptr, entry->index);
    return false;
  }
  if (size > entry->length) {
    // Left longer by an older run: cut to its length.
    entry->file.Close();
    const bool cut = TruncateFileByPath(path.c_str(), entry->length);
    if (!entry->file.Open(path.c_str(), read_only) || !cut) return false;
    return FileSize64(entry->file) == entry->length && IsReady();
  }
  if (!for_write) return size >= position && IsReady();

  std::int64_t target =
      preallocate_whole_ ? entry->length : std::min(position + kGrowthMargin + piece_length_, entry->length);
  if (entry->IsSkipped() || no_wait_) target = position;
  if (target > size) {
    if (!AwaitDiskSpace(entry, target - size, guard)) return false;
    if (!no_grow) {
      DiskLockGuard local;
      DiskLockGuard& lock = guard != nullptr ? *guard : local;
      lock.Lock();
      const std::error_code grown = SetFileSize64(entry->file, target);
      if (grown) {
        SendEvent(platform::IsDiskFullError(grown) ? kPiecesEventDiskFull : kPiecesEventFileError, 1, 0, nullptr,
                  entry->index);
      }
      if (FileSize64(entry->file) < target) entry->file.Close();
    }
  }
  return FileSize64(entry->file) >= position && IsReady();
}

bool TPieces::FilesOfPiece(std::int64_t index, std::int32_t* first_file, std::int64_t* position) {
  PieceObject* piece = GetPiece(index);
  if (piece == nullptr) return false;
  if (piece->first_file_ < 0) {
    const std::int64_t start = index * piece_length_;
    for (const auto& entry : files_) {
      if (entry->length > 0 && entry->offset <= start && start < entry->offset + entry->length) {
        piece->first_file_ = entry->index;
        piece->file_position_ = start - entry->offset;
        break;
      }
    }
    if (piece->first_file_ < 0) return false;
  }
  // The files must cover the whole piece.
  const FileEntry* last = files_.back().get();
  if (index * piece_length_ + piece->GetSize() > last->offset + last->length) return false;
  if (first_file != nullptr) *first_file = piece->first_file_;
  if (position != nullptr) *position = piece->file_position_;
  return true;
}

std::int64_t TPieces::StoredPosition(FileEntry& entry, std::int64_t position, std::int64_t n) {
  if (!entry.IsSkipped()) return position;
  // A skipped file keeps only the bytes of the pieces it shares with kept files: its head (less
  // than one piece) in place and its tail piece's bytes right behind the first piece length.
  // One that is as long as its length on disk was written whole before and stays as it is.
  std::int64_t size = entry.file.IsOpen() ? FileSize64(entry.file) : FileSizeByPath(entry.path.GetText());
  if (size >= entry.length) return position;
  const std::int64_t end = entry.offset + entry.length;
  const std::int64_t tail_start = (end - 1) / piece_length_ * piece_length_ - entry.offset;
  if (tail_start <= piece_length_) return position;
  if (position + n <= piece_length_) return position;
  if (position >= tail_start) return piece_length_ + (position - tail_start);
  return -1;
}

// ---- Writing and reading a piece's bytes

namespace {

// The system is asked to start writing a file's dirty pages every this many bytes, so that the
// sync before a save point or the final name finds little left to write.
constexpr std::int64_t kWritebackStep = 16 * 1024 * 1024;

void StartWriteback(FileEntry& entry, std::int64_t written) {
  entry.unflushed_bytes += written;
  if (entry.unflushed_bytes < kWritebackStep) return;
  entry.unflushed_bytes = 0;
  entry.file.GetHandle().StartWriteback();
}

}  // namespace

std::int32_t PieceObject::WriteSpan(const char* bytes, std::int32_t n, std::int32_t offset) {
  if (bytes == nullptr || n < 1 || offset < 0 || offset >= size_) return kPieceInvalid;
  std::int32_t first = -1;
  std::int64_t unused = 0;
  if (!pieces_->FilesOfPiece(index_, &first, &unused)) return kPieceInvalid;
  const std::int32_t end = std::min(offset + n, size_);
  const std::int64_t piece_start = static_cast<std::int64_t>(index_) * pieces_->piece_length_;
  std::int32_t written = 0;
  for (std::int32_t f = first; f < pieces_->GetFileCount() && offset + written < end; ++f) {
    FileEntry* entry = pieces_->GetFile(f);
    if (entry->length <= 0) {
      entry->file.Close();
      continue;
    }
    const std::int64_t file_start = entry->offset - piece_start;  // in piece coordinates
    const std::int64_t file_end = file_start + entry->length;
    const std::int64_t from = std::max<std::int64_t>(offset + written, file_start);
    const std::int64_t to = std::min<std::int64_t>(end, file_end);
    if (from >= to) continue;
    const auto count = static_cast<std::int32_t>(to - from);
    DiskLockGuard guard;
    // A skipped file is opened first to learn how it is laid out.
    if (entry->IsSkipped() && !pieces_->OpenFile(entry, 0, true, &guard, true)) break;
    const std::int64_t at = pieces_->StoredPosition(*entry, from - file_start, count);
    if (at < 0 || !pieces_->OpenFile(entry, std::min(at + count, entry->length), true, &guard, false)) break;
    guard.Lock();
    const platform::FileResult put = entry->file.GetHandle().WriteAt(bytes + (from - offset), count, at);
    guard.Unlock();
    entry->written_since_sync = true;
    if (!put || put.value != count) {
      pieces_->SendEvent(platform::IsDiskFullError(put.error) ? kPiecesEventDiskFull : kPiecesEventFileError, 1, 0,
                         nullptr, entry->index);
      if (put) written += static_cast<std::int32_t>(put.value);
      break;
    }
    written += count;
    StartWriteback(*entry, count);
  }
  return written;
}

std::int32_t PieceObject::WriteToFiles(const char* bytes, std::int32_t n, std::int32_t offset, bool trusted) {
  if (bytes == nullptr || n < 1 || offset < 0 || offset >= size_) return kPieceInvalid;
  const std::int32_t end = std::min(offset + n, size_);
  const std::int32_t written = WriteSpan(bytes, end - offset, offset);
  if (written < 0) return written;
  const bool whole = offset + written == size_;
  if (whole) {
    // A write of the piece's tail alone cannot be checked here: only a trusted one counts.
    const bool ok =
        offset == 0 ? VerifyAndMark(bytes, size_, trusted) : (pieces_->SetPieceHave(index_, trusted), trusted);
    if (!ok) {
      complete_ = false;
      return kPieceWriteCheckFailed;
    }
  }
  complete_ = whole;
  return written;
}

std::int32_t PieceObject::WriteBufferRange(std::int32_t from, std::int32_t to) {
  const std::int32_t unit = buffer_.UnitSize();
  if (unit <= 0) return 0;
  std::int32_t written = 0;
  std::int32_t at = from;
  while (at < to) {
    const std::int32_t u = at / unit;
    const char* block = buffer_.UnitData(u);
    if (block == nullptr) break;
    const std::int32_t take = std::min(to, std::min(size_, (u + 1) * unit)) - at;
    const std::int32_t put = WriteSpan(block + (at - u * unit), take, at);
    if (put > 0) written += put;
    if (put != take) break;
    at += take;
  }
  return written;
}

std::int32_t PieceObject::ReadFromFiles(char* out, std::int32_t n, std::int32_t offset) {
  if (out == nullptr || n < 1 || offset < 0 || offset >= size_) return 0;
  std::int32_t first = -1;
  std::int64_t unused = 0;
  if (!pieces_->FilesOfPiece(index_, &first, &unused)) return 0;
  const std::int32_t end = std::min(offset + n, size_);
  const std::int64_t piece_start = static_cast<std::int64_t>(index_) * pieces_->piece_length_;
  std::int32_t got = 0;
  for (std::int32_t f = first; f < pieces_->GetFileCount() && offset + got < end; ++f) {
    FileEntry* entry = pieces_->GetFile(f);
    if (entry->length <= 0) continue;
    const std::int64_t file_start = entry->offset - piece_start;
    const std::int64_t from = std::max<std::int64_t>(offset + got, file_start);
    const std::int64_t to = std::min<std::int64_t>(end, file_start + entry->length);
    if (from >= to) continue;
    const auto count = static_cast<std::int32_t>(to - from);
    DiskLockGuard guard;
    if (!pieces_->OpenFile(entry, 0, false, &guard, true)) break;
    const std::int64_t at = pieces_->StoredPosition(*entry, from - file_start, count);
    if (at < 0) break;
    guard.Lock();
    const std::int32_t read = FileReadAt64(entry->file, out + (from - offset), count, at);
    guard.Unlock();
    if (read > 0) got += read;
    if (read != count) break;
  }
  return got;
}

std::int32_t PieceObject::Flush(std::int32_t at_least) {
  SettleCheck();
  if (complete_ || !buffer_.IsSetUp() || buffer_.BytesReceived() <= 0) return 0;
  const std::int32_t b = buffer_.ContiguousFrom(part_);
  if (b <= 0 || b < at_least) return 0;
  if (part_ + b >= size_) {
    if (!CheckBuffered()) {
      DropBuffer();
      CountSourceResult(kPieceWriteCheckFailed);
      Reset();
      return kPieceBadData;
    }
    MarkHeld(engine::base::EngineNowSeconds() - kCacheTimeBase / 2 - 5);
    pieces_->OnPieceHeld(*this);
    return b;
  }
  const std::int32_t written = WriteBufferRange(part_, part_ + b);
  if (written != b) {
    DropBuffer();
    return written;
  }
  if (context_ == nullptr) {
    // The bytes below "Part" are only on disk; without their context the piece starts again.
    if (part_ != 0) {
      DropBuffer();
      Reset();
      return kPieceBadData;
    }
    context_ = NewContext();
    if (context_ == nullptr) {
      DropBuffer();
      return kPieceBadData;
    }
  }
  if (pieces_->IsChecking() && !HashBuffer(context_, part_, part_ + b)) {
    DropBuffer();
    Reset();
    return kPieceBadData;
  }
  const std::int32_t unit = buffer_.UnitSize();
  const std::int32_t freed = buffer_.DropUnits(part_ / unit, b / unit);
  if (freed != b) {
    DropBuffer();
    Reset();
    return kPieceBadData;
  }
  part_ += b;
  return written;
}

std::int32_t PieceObject::CompleteFromBuffer() {
  SettleCheck();
  if (!held_) return 0;
  if (pieces_->IsChecking() && hash_ == nullptr) return kPieceInvalid;
  if (part_ + buffer_.BytesReceived() < size_ && !buffer_.HoldsRange(part_, size_ - part_)) return 0;
  const std::int32_t written = WriteBufferRange(part_, size_);
  if (written != size_ - part_) {
    // The checked bytes stay held, so that a later step writes them when the disk takes them.
    return kPieceBadData;
  }
  (void)pieces_->SetPieceHave(index_, true);
  complete_ = true;
  CountSourceResult(size_);
  ClearHeld();
  DropBuffer();
  Reset();
  return size_;
}

// ---- The write-back cache

bool TPieces::FlushComplete(bool no_wait) {
  SettleChecks();
  if (!IsPrepared()) return true;
  no_wait_ = no_wait;
  bool all = true;
  std::int64_t still_held = 0;
  for (const auto& piece : pieces_) {
    if (!piece->IsHeld()) continue;
    if (piece->CompleteFromBuffer() != piece->GetSize()) {
      all = false;
      still_held += piece->held_bytes_;
    }
  }
  held_complete_bytes_ = static_cast<std::int32_t>(still_held);
  no_wait_ = false;
  WriteOldestHeld(INT64_MAX);  // only compacts the order list
  return all;
}

void TPieces::PeriodicFlush() {
  SettleChecks();
  if (!IsPrepared()) return;
  const std::int64_t now = engine::base::EngineNowSeconds();
  const bool keep_held = held_complete_bytes_ < HeldPieceLimit(CacheSize(), buffered_bytes_);
  std::int64_t still_held = 0;
  for (const auto& owned : pieces_) {
    PieceObject& piece = *owned;
    const bool buffered = piece.Buffer().IsSetUp() && piece.Buffer().HoldsBytes();
    if (!buffered && piece.GetPart() < piece.GetSize()) continue;
    const bool had = HasPiece(piece.GetIndex());
    if (!piece.IsHeld()) {
      if (piece.IsComplete() || piece.IsExcluded() || had) {
        if (piece.IsExcluded() && !had) {
          piece.DropBuffer();
          piece.complete_ = false;
        }
      } else if (piece.Buffer().BytesReceived() >= kBufferUnitMax && now - piece.GetTimeStamp() > kIdleFlushAge) {
        (void)piece.Flush(kBufferUnitMax);
      }
      continue;
    }
    if (keep_held || piece.CompleteFromBuffer() != piece.GetSize()) {
      if (piece.IsHeld()) still_held += piece.held_bytes_;
    }
  }
  held_complete_bytes_ = static_cast<std::int32_t>(still_held);
  (void)CheckTrim();
  LimitOpenFiles();
}

std::int32_t TPieces::CheckTrim() {
  if (IsReady() &&
      (buffered_bytes_ >= CacheSize() || engine::base::EngineNowSeconds() - last_trim_time_ > 6 * kCacheTimeBase)) {
    TrimCache();
  }
  return buffered_bytes_ / kCacheUnitBytes;
}

void TPieces::TrimCache() {
  if (pieces_.empty() || buffered_bytes_ <= kCacheUnitBytes) return;
  const std::int64_t now = engine::base::EngineNowSeconds();
  const std::int64_t cache = CacheSize();
  std::vector<PieceObject*> candidates;
  std::int64_t candidate_bytes = 0;
  for (const auto& owned : pieces_) {
    PieceObject& piece = *owned;
    if (piece.IsHeld() || piece.IsUnderCheck() || !piece.Buffer().IsSetUp() || !piece.Buffer().HoldsBytes()) continue;
    if (HasPiece(piece.GetIndex())) {
      if (now - piece.GetTimeStamp() > kCacheTimeBase) {
        piece.DropBuffer();
      } else {
        candidates.push_back(&piece);
        candidate_bytes += piece.GetCachedBytes();
      }
    } else if (piece.IsExcluded()) {
      piece.DropBuffer();
    }
  }
  if (candidate_bytes + held_complete_bytes_ >= cache) {
    std::sort(candidates.begin(), candidates.end(),
              [](const PieceObject* a, const PieceObject* b) { return a->GetTimeStamp() < b->GetTimeStamp(); });
    const std::int64_t floor = std::max<std::int64_t>(cache / 10, kCacheUnitBytes);
    for (PieceObject* piece : candidates) {
      if (cache - candidate_bytes >= floor) break;
      candidate_bytes -= piece->GetCachedBytes();
      piece->DropBuffer();
    }
  }
  // Recounted from the pieces, so that the figure never drifts.
  std::int64_t buffered = 0;
  for (const auto& piece : pieces_) buffered += piece->GetCachedBytes();
  buffered_bytes_ = static_cast<std::int32_t>(std::min<std::int64_t>(buffered, INT32_MAX));
  last_trim_time_ = now;
}

std::int32_t TPieces::CountOpenFiles() const {
  std::int32_t open = 0;
  for (const auto& entry : files_) open += entry->file.IsOpen() ? 1 : 0;
  return open;
}

void TPieces::LimitOpenFiles() {
  if (CountOpenFiles() >= OpenFileLimit(piece_length_)) (void)CloseOpenFiles(nullptr);
}

// ---- Closing, final names and save points

std::int32_t TPieces::CloseOpenFiles(bool* had_writer) {
  std::int32_t closed = 0;
  DiskLockGuard guard(true);
  for (const auto& entry : files_) {
    if (!entry->file.IsOpen()) continue;
    if (had_writer != nullptr && !entry->file.IsReadOnly()) *had_writer = true;
    entry->file.Close();
    ++closed;
  }
  return closed;
}

bool TPieces::MoveToFinalName(FileEntry* entry) {
  if (entry == nullptr || !entry->temporary_name || entry->final_path.IsEmpty()) return false;
  const std::string from(entry->path.View());
  const std::string to(entry->final_path.View());
  if (platform::GetPathKind(from) != platform::PathKind::kFile || !IsPathAllowed(to)) return false;
  entry->file.Close();
  // Never over a file that stands at the final name: it stays, and so does the temporary name.
  if (platform::MovePathNoReplace(from, to)) return false;
  entry->temporary_name = false;
  entry->path.AssignStr(entry->final_path);
  entry->final_path.Clear();
  // The new name lasts once its folder is synced.
  entry->name_synced = SyncFoldersOf(to);
  return true;
}

bool TPieces::SyncWrittenFiles() {
  bool all = true;
  for (const auto& entry : files_) {
    if (!entry->written_since_sync) continue;
    std::error_code synced;
    if (entry->file.IsOpen()) {
      synced = entry->file.GetHandle().DataSync();
    } else {
      // Closed since its writes: the data of the file (not of one descriptor) is synced.
      platform::File file;
      synced =
          file.Open(std::string(entry->path.View()), platform::FileAccess::kRead, platform::Disposition::kOpenExisting);
      if (!synced) synced = file.DataSync();
    }
    if (!synced && !entry->name_synced) {
      if (SyncFoldersOf(entry->path.View())) {
        entry->name_synced = true;
      } else {
        synced = std::make_error_code(std::errc::io_error);
      }
    }
    if (synced) {
      all = false;
    } else {
      entry->written_since_sync = false;
    }
  }
  return all;
}

std::int32_t TPieces::CloseFiles(bool write_resume, bool finish) {
  SettleChecks();
  if (!IsReady()) return 0;
  const bool finishing = finish && IsPrepared();
  if (finish) (void)FlushComplete(false);
  bool had_writer = false;
  const std::int32_t closed = CloseOpenFiles(&had_writer);
  if (had_writer) write_resume = true;
  bool synced = true;
  if (finishing) {
    // A file takes its final name only once its bytes are on the disk.
    synced = SyncWrittenFiles();
    const bool complete = IsComplete();
    for (const auto& entry : files_) {
      if (!synced || !entry->temporary_name || entry->IsSkipped()) continue;
      bool all_had = complete || entry->length == 0;
      for (std::int32_t k = 0; !all_had && k < entry->piece_span; ++k) {
        if (!HasPiece(static_cast<std::int64_t>(entry->first_piece) + k)) break;
        if (k + 1 == entry->piece_span) all_had = true;
      }
      if (all_had) (void)MoveToFinalName(entry.get());
    }
    if (complete) {
      for (const auto& piece : pieces_) piece->Reset();
      if (!cache_file_path_.IsEmpty() && platform::RemoveAtomicFile(std::string(cache_file_path_.View()))) {
        cache_file_path_.Clear();
      }
    }
  }
  if (write_resume && IsPrepared()) {
    // The resume data may only name pieces whose bytes are on the disk.
    if (synced) synced = SyncWrittenFiles();
    if (synced) (void)WriteResumeData();
  }
  return closed;
}

bool TPieces::SaveResumePoint() {
  if (!IsPrepared()) return false;
  bool ok = FlushComplete(false);
  if (!SyncWrittenFiles()) ok = false;
  // The last dictionary stays in force when a write or a sync failed: it names only pieces
  // synced at its own save point.
  if (!ok) return false;
  return WriteResumeData();
}

}  // namespace engine::task
