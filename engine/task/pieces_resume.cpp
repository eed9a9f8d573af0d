// SPDX-License-Identifier: MIT
// The resume files of a piece store: the resume dictionary and the file-selection list, handed
// to the task through store events 1001 and 1000 (it keeps them in its side-info file), and the
// partial-piece cache file beside the side-info file. The formats and their checks are in
// resume_format.cpp; here they meet the store's pieces and files.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/base/block_pool.hpp"
#include "engine/base/path_helpers.hpp"
#include "engine/task/disk_lock.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/resume_format.hpp"
#include "engine/task/torrent.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"

namespace engine::task {
namespace {

void* IndexAsItem(std::int32_t index) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(index)); }

// The size of the file at `path` (-1 when it is missing or is not a regular file) and, for a
// file, its last-write time.
std::int64_t SizeOnDisk(const std::string& path, std::int64_t* modified_ns) {
  platform::PathInfo info;
  if (platform::CurrentFileBackend().Stat(path, info) || info.kind != platform::PathKind::kFile) return -1;
  if (modified_ns != nullptr) *modified_ns = info.modified_ns;
  return info.size;
}

// The received sub-blocks at or after `start` that an image of the buffer holds, in arrival
// order, at most 512: -1 when one of them is not in memory, else how many (0: no image).
std::int32_t ImageOffsets(const PieceBlockBuffer& buffer, std::int32_t start, std::vector<std::int32_t>* offsets) {
  if (offsets != nullptr) offsets->clear();
  if (!buffer.IsSetUp() || buffer.UnitSize() < kBlockSize || !buffer.HoldsBytes()) return 0;
  std::int32_t n = 0;
  for (std::int32_t i = 0; i < buffer.OffsetCount() && n < kImageMaxBlocks; ++i) {
    const std::int32_t offset = buffer.OffsetAt(i);
    if (offset < start) continue;
    if (!buffer.HoldsSubBlock(offset)) return -1;
    if (offsets != nullptr) offsets->push_back(offset);
    ++n;
  }
  return n;
}

}  // namespace

// ---- PieceBlockBuffer: the image of a piece's buffer in the partial-piece cache

std::int64_t PieceBlockBuffer::SaveImage(engine::base::QByteBuffer& out, std::int32_t start) {
  std::vector<std::int32_t> offsets;
  const std::int32_t n = ImageOffsets(*this, start, &offsets);
  if (n <= 0) return n;
  // What the image holds, so that a reader finds at least that many bytes in it (the 512-block
  // cap may leave some received bytes out).
  std::int64_t received = 0;
  for (const std::int32_t offset : offsets) received += SubBlockLength(offset);
  AppendImageHeader(out, static_cast<std::uint32_t>(received), static_cast<std::uint32_t>(start),
                    static_cast<std::uint32_t>(n));
  for (const std::int32_t offset : offsets) {
    const std::int32_t unit = UnitOf(offset);
    // The piece's short last sub-block is padded to a whole block.
    AppendImageBlock(out, offset, UnitData(unit) + (offset - unit * unit_), SubBlockLength(offset));
  }
  return kImageHeaderBytes + static_cast<std::int64_t>(n) * kImageBlockBytes;
}

std::int32_t PieceBlockBuffer::LoadImage(const void* image, std::int64_t length) {
  if (!IsSetUp() || unit_ < kBlockSize) return -1;
  ParsedImage parsed;
  if (!ParseBlockImage(image, length, size_, &parsed)) return -1;
  for (const ImageBlock& block : parsed.blocks) {
    if (Store(block.bytes, SubBlockLength(block.offset), block.offset) < 0) return -1;
  }
  if (received_ < parsed.received) return -1;
  for (std::int32_t offset = 0; offset < parsed.start; offset += kBlockSize) {
    const std::int32_t sub = offset / kBlockSize;
    if (TestBit(present_, sub)) continue;
    SetBit(present_, sub, true);
    offsets_.Add(IndexAsItem(offset));
  }
  return parsed.start;
}

// ---- TPieces

const std::uint8_t* TPieces::InfoHashOrNull() const {
  if (torrent_ == nullptr) return nullptr;
  const std::uint8_t* hash = torrent_->GetInfoHash();
  if (hash == nullptr) return nullptr;
  static constexpr std::uint8_t kZero[kInfoHashBytes] = {};
  return std::memcmp(hash, kZero, kInfoHashBytes) == 0 ? nullptr : hash;
}

bool TPieces::WriteResumeData() {
  if (owner_ == nullptr) return false;
  // The task forgets the old dictionary first: a write abandoned below leaves it none, and the
  // next start checks the files, rather than trusting a dictionary of an older state.
  SendEvent(kPiecesEventResume, 1, 0, nullptr, 0);
  if (files_.empty() || pieces_.empty()) return false;

  ResumeState state;
  if (const std::uint8_t* hash = InfoHashOrNull()) {
    state.has_info_hash = true;
    std::memcpy(state.info_hash, hash, kInfoHashBytes);
  }
  state.files.reserve(files_.size());
  for (const auto& entry : files_) {
    if (entry->path.IsEmpty()) return false;
    entry->file.Close();
    ResumeFileState file;
    file.path.assign(entry->path.View());
    std::int64_t modified_ns = 0;
    file.size = SizeOnDisk(file.path, &modified_ns);
    if (file.size >= 0) {
      const std::uint64_t time = FileTimeFromUnixNanoseconds(modified_ns);
      // A stored time of 0 means "missing"; an existing file must never be written so.
      if (time == 0) return false;
      file.low = static_cast<std::uint32_t>(time);
      file.high = static_cast<std::uint32_t>(time >> 32);
    }
    file.priority = entry->priority;
    state.files.push_back(std::move(file));
  }
  for (const auto& piece : pieces_) {
    if (piece->part_ <= 0 || piece->context_ == nullptr || HasPiece(piece->index_)) continue;
    ResumePieceState saved;
    saved.index = piece->index_;
    saved.part = piece->part_;
    saved.context = *piece->context_;
    state.pieces.push_back(saved);
  }
  if (have_.length() > 0) state.bitfield.assign(have_.data(), have_.data() + have_.length());

  engine::base::QByteBuffer out;
  if (!BuildResumeDict(state, out) || out.Length() > INT32_MAX) return false;
  SendEvent(kPiecesEventResume, 1, static_cast<std::int32_t>(out.Length()), out.Data(), 0);
  return true;
}

bool TPieces::ReadResumeData() {
  const std::uint8_t* info_hash = InfoHashOrNull();
  if (!read_resume_ || info_hash == nullptr || files_.empty() || pieces_.empty() || resume_bytes_.Length() == 0) {
    return false;
  }
  ResumeDictReader reader;
  if (!reader.Parse(resume_bytes_.Data(), resume_bytes_.Length())) return false;
  if (!reader.InfoHashAgrees(info_hash)) return false;

  // Every file is looked at before anything is taken, so that a refused dictionary changes no
  // piece.
  bool files_agree = true;
  for (const auto& entry : files_) {
    if (entry->path.IsEmpty()) break;
    entry->file.Close();
    StoredFileRecord record;
    const std::string_view final_path = entry->temporary_name ? entry->final_path.View() : std::string_view{};
    if (!reader.FindFile(entry->path.View(), final_path, &record)) return false;
    if (checking_ && record.has_priority && !entry->IsSkipped() && record.priority >= -2 && record.priority <= 2) {
      entry->priority = static_cast<std::int32_t>(record.priority);
    }
    std::int64_t modified_ns = 0;
    const std::int64_t size = SizeOnDisk(std::string(entry->path.View()), &modified_ns);
    const std::uint64_t time = size >= 0 ? FileTimeFromUnixNanoseconds(modified_ns) : 0;
    if (!StoredFileMatches(record, size, time)) files_agree = false;
  }
  if (!files_agree) return false;

  const std::uint8_t* bits = nullptr;
  std::int64_t bits_length = 0;
  if (!reader.GetBitfield(&bits, &bits_length) || bits_length != have_.length()) return false;
  for (std::int64_t i = 0; i < piece_count_; ++i) {
    (void)SetPieceHave(i, (bits[i / 8] & (0x80u >> (i % 8))) != 0);
  }

  const PieceGeometry geometry{piece_count_, piece_length_, total_length_};
  for (const RestoredContext& restored : reader.PieceContexts(geometry, bits, bits_length)) {
    PieceObject* piece = GetPiece(restored.index);
    // Sizes come from the same geometry; a piece that already runs a context keeps it.
    if (piece == nullptr || piece->context_ != nullptr || piece->GetSize() != geometry.SizeOf(restored.index)) {
      continue;
    }
    engine::base::SHA1Context* context = piece->NewContext();
    if (context == nullptr) continue;
    *context = restored.context;
    piece->context_ = context;
    piece->part_ = restored.part;
    if (!piece->buffer_.IsSetUp()) (void)piece->buffer_.SetUp(piece->size_, piece->part_);
    saved_contexts_.Add(IndexAsItem(restored.index));
  }

  check_position_ = total_length_;
  if (done_bytes_ <= total_length_) (void)ReadPartialCache();
  SendEvent(kPiecesEventStatus, 1, 0, nullptr, 0);
  return true;
}

bool TPieces::WriteFileSelection() {
  if (owner_ == nullptr || !IsPrepared()) return true;
  std::vector<FileSelectionEntry> files;
  files.reserve(files_.size());
  for (const auto& entry : files_) files.push_back({std::string(entry->name.View()), entry->IsSkipped()});
  engine::base::QByteBuffer out;
  if (BuildFileSelection(files, out) && out.Length() <= INT32_MAX) {
    SendEvent(kPiecesEventFileSelection, 1, static_cast<std::int32_t>(out.Length()), out.Data(), 0);
  }
  return true;
}

bool TPieces::ReadFileSelection() {
  if (!IsReady() || file_selection_.Length() == 0) return true;
  std::vector<std::string> skipped_names;
  if (!ParseFileSelection(file_selection_.Data(), file_selection_.Length(), &skipped_names)) return false;
  const std::unordered_set<std::string> skipped(skipped_names.begin(), skipped_names.end());
  std::vector<bool> noted(files_.size(), false);
  bool any = false;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    noted[i] = skipped.count(std::string(files_[i]->name.View())) != 0;
    any = any || noted[i];
  }
  SelectAllFiles(true);
  if (!any) {
    SelectAllFiles(false);
    return true;
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (!noted[i]) (void)SetFileSkipped(files_[i].get(), false);
  }
  return true;
}

bool TPieces::WritePartialCache() {
  SettleChecks();
  const std::uint8_t* info_hash = InfoHashOrNull();
  if (cache_file_path_.IsEmpty() || info_hash == nullptr || !IsPrepared()) return false;
  const std::string path(cache_file_path_.View());
  if (IsComplete()) {
    (void)platform::RemoveAtomicFile(path);
    return false;
  }
  (void)engine::base::CreateDirectoryPath(path, false);

  // One pass to size the file, one to fill it: the records go to disk in one atomic write, so
  // that a crash leaves the old cache or the new one.
  std::int64_t total = 0;
  for (const auto& piece : pieces_) {
    if (HasPiece(piece->index_)) continue;
    const std::int32_t n = ImageOffsets(piece->buffer_, piece->part_, nullptr);
    if (n > 0) total += kCacheRecordHeaderBytes + kImageHeaderBytes + static_cast<std::int64_t>(n) * kImageBlockBytes;
  }
  engine::base::QByteBuffer out;
  if (total > 0) out.Reserve(total, false);
  for (const auto& piece : pieces_) {
    if (HasPiece(piece->index_) || ImageOffsets(piece->buffer_, piece->part_, nullptr) <= 0) continue;
    const std::int64_t at = out.Length();
    const std::uint8_t placeholder[kCacheRecordHeaderBytes] = {};
    out.Append(placeholder, kCacheRecordHeaderBytes);
    const std::int64_t length = piece->buffer_.SaveImage(out, piece->part_);
    if (length <= 0 || out.Length() != at + kCacheRecordHeaderBytes + length) return false;
    const auto index = static_cast<std::uint32_t>(piece->index_);
    char* record = out.MutableData() + at;
    EncodeCacheRecordHeader(reinterpret_cast<std::uint8_t*>(record), static_cast<std::uint32_t>(length),
                            CacheRecordCheck(info_hash, index, record + kCacheRecordHeaderBytes, length), index);
  }
  DiskLockGuard guard(true);
  return !platform::WriteFileAtomically(path, out.Data(), out.Length());
}

bool TPieces::ReadPartialCache() {
  const std::uint8_t* info_hash = InfoHashOrNull();
  if (!IsReady() || cache_file_path_.IsEmpty() || info_hash == nullptr) return false;
  const std::string path(cache_file_path_.View());
  if (IsComplete()) {
    (void)platform::RemoveAtomicFile(path);
    return false;
  }
  DiskLockGuard guard(true);
  platform::File file;
  if (file.Open(path, platform::FileAccess::kRead, platform::Disposition::kOpenExisting,
                platform::FileFlags::kSequentialScan)) {
    return false;
  }
  const PieceGeometry geometry{piece_count_, piece_length_, total_length_};
  std::vector<std::uint8_t> image;
  std::int64_t position = 0;
  std::int32_t loaded = 0;
  for (;;) {
    std::uint8_t header[kCacheRecordHeaderBytes];
    const platform::FileResult got = file.ReadAt(header, sizeof header, position);
    if (!got || got.value != kCacheRecordHeaderBytes) break;
    CacheRecordHeader record;
    if (!ParseCacheRecordHeader(header, geometry, &record)) break;
    image.resize(record.length);
    const platform::FileResult body = file.ReadAt(image.data(), record.length, position + kCacheRecordHeaderBytes);
    if (!body || body.value != static_cast<std::int64_t>(record.length)) break;
    if (CacheRecordCheck(info_hash, record.index, image.data(), record.length) != record.check) break;
    position += kCacheRecordHeaderBytes + static_cast<std::int64_t>(record.length);

    PieceObject* piece = GetPiece(record.index);
    if (piece == nullptr) break;
    if (HasPiece(record.index) || piece->IsExcluded() || piece->IsHeld() || piece->IsComplete()) continue;
    ParsedImage parsed;
    if (!ParseBlockImage(image.data(), record.length, piece->GetSize(), &parsed)) break;
    // A record of another "Part" is stale: it is passed over and the piece keeps what is on disk.
    if (parsed.start != piece->part_) continue;
    if (!piece->EnsureBuffer() || piece->buffer_.LoadImage(image.data(), record.length) != parsed.start) {
      // Only unchecked bytes from the cache are dropped; the piece's "Part" stays.
      piece->DropBuffer();
      break;
    }
    ++loaded;
    piece->SetTimeStamp(0);
    saved_contexts_.RemoveValue(IndexAsItem(piece->index_));
    if (piece->part_ + piece->buffer_.BytesReceived() < piece->size_) continue;
    // Bytes read back from the cache are held as verified only after their check.
    if (piece->CheckBuffered()) {
      piece->MarkHeld(0);
    } else {
      piece->DropBuffer();
      piece->Reset();
    }
  }
  return loaded > 0;
}

}  // namespace engine::task
