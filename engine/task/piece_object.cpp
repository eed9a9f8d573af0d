// SPDX-License-Identifier: MIT
// `PieceObject`: receiving, checking and serving a piece. Its disk side (writing, flushing,
// reading from the files) is in piece_files.cpp.
#include "engine/task/piece_object.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/base/block_pool.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/task/pieces.hpp"
#include "telemetry/report.hpp"

namespace engine::task {
namespace {

using engine::base::SHA1Context;

// Held pieces get a time stamp this far back, so that the cache steps may write them at once.
constexpr std::int64_t kHeldAge = 1805;
// Served pieces get a time stamp this far back (upload reads and read-ahead).
constexpr std::int64_t kServedAge = 1800;

// A web source's URL as it may leave the machine in a report: without the user name and password
// of its authority and without its query, which may carry a token.
std::string UrlForReport(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    out.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::size_t at = rest.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  out.append(rest.substr(0, std::min(rest.find_first_of("?#"), rest.size())));
  return out;
}

}  // namespace

PieceObject::PieceObject(TPieces* pieces, std::int32_t index, std::int32_t size, const std::uint8_t* hash)
    : index_(index), size_(size), pieces_(pieces), hash_(hash) {}

PieceObject::~PieceObject() {
  if (context_ != nullptr) engine::base::HashContextPool().Free(context_);
  ReleaseSource();
}

bool PieceObject::EnsureBuffer() { return buffer_.IsSetUp() || buffer_.SetUp(size_, part_); }

SHA1Context* PieceObject::NewContext() {
  auto* context = reinterpret_cast<SHA1Context*>(
      engine::base::HashContextPool().Alloc(static_cast<std::int32_t>(sizeof(SHA1Context))));
  if (context != nullptr) (void)engine::base::SHA1Reset(context);
  return context;
}

void PieceObject::SetSource(engine::peers::TPeerId* source) {
  if (source == source_) return;
  ReleaseSource();
  if (source != nullptr) source->AddRef();
  source_ = source;
}

void PieceObject::ReleaseSource() {
  if (source_ != nullptr) source_->Release();
  source_ = nullptr;
  source_bytes_ = 0;
}

std::int32_t PieceObject::ReceiveData(const char* bytes, std::int32_t length, std::int32_t offset, bool* stored,
                                      engine::peers::TPeerId* source, bool* sender_at_fault) {
  if (stored != nullptr) *stored = false;
  if (sender_at_fault != nullptr) *sender_at_fault = false;
  if (bytes == nullptr || length < 1 || length > kBlockSize || offset < 0 || offset >= size_ ||
      offset % kBlockSize != 0) {
    return kPieceInvalid;
  }
  // A block reaching past the piece end is clipped; one shorter than its sub-block would mark the
  // sub-block present with bytes missing, and the piece could never complete.
  const std::int32_t n = std::min(length, size_ - offset);
  if (n != std::min(kBlockSize, size_ - offset)) return kPieceInvalid;
  // Not needed, or complete already: the bytes are dropped (a late copy must never overwrite
  // bytes that passed their check).
  if (excluded_ || held_ || under_check_ || pieces_->HasPiece(index_)) return length;

  // A copy of a block on disk or in the buffer already: dropped as well.
  if (offset < part_ || buffer_.HasOffset(offset)) return length;
  if (source != source_) SetSource(source);
  if (!EnsureBuffer()) return kPieceInvalid;
  if (buffer_.Store(bytes, n, offset) < 0) return kPieceInvalid;
  source_bytes_ += n;
  time_stamp_ = engine::base::EngineNowSeconds();

  // Complete: checked on the store's checker thread, whose outcome the store applies later, or
  // here and now.
  if (part_ + buffer_.BytesReceived() >= size_ && !pieces_->CheckOffThread(*this)) {
    const std::int32_t result = ApplyCheck(CheckBuffered(), sender_at_fault);
    if (result < 0) return result;
  }
  if (stored != nullptr) *stored = true;
  return length;
}

std::int32_t PieceObject::ApplyCheck(bool passed, bool* from_one_sender) {
  if (!passed) {
    if (from_one_sender != nullptr) *from_one_sender = IsFromOneSender();
    ReportBadPiece();
    held_ = false;
    complete_ = false;
    DropBuffer();
    CountSourceResult(kPieceWriteCheckFailed);
    ReleaseSource();
    Reset();
    return kPieceBadData;
  }
  if (source_ != nullptr && source_->HasInfo()) source_->Info().hash_failures = 0;
  MarkHeld(engine::base::EngineNowSeconds() - kHeldAge);
  // May write this very piece when memory is short.
  pieces_->OnPieceHeld(*this);
  return 0;
}

bool PieceObject::PrepareCheck(PieceChecker::Check* check) const {
  if (!pieces_->IsChecking() || hash_ == nullptr) return false;
  if (context_ != nullptr) {
    // A copy: the saved context must survive a failed write of the held piece.
    check->context = *context_;
  } else if (part_ > 0 || engine::base::SHA1Reset(&check->context) != engine::base::shaSuccess) {
    // The bytes below "Part" are on disk only; without their context they cannot be checked.
    return false;
  }
  check->index = index_;
  check->buffer = &buffer_;
  check->piece_size = size_;
  check->from = part_;
  check->hash = hash_;
  return true;
}

bool PieceObject::HashBuffer(SHA1Context* context, std::int32_t from, std::int32_t to) const {
  return FeedPieceBytes(buffer_, size_, from, to, context);
}

bool PieceObject::CheckBuffered() {
  if (!pieces_->IsChecking()) return true;
  PieceChecker::Check check;
  return PrepareCheck(&check) && PassesCheck(check);
}

void PieceObject::MarkHeld(std::int64_t time_stamp) {
  const std::int32_t bytes = size_ - part_;
  if (!held_) {
    held_ = true;
    held_bytes_ = bytes;
    pieces_->held_complete_bytes_ += bytes;
    pieces_->held_order_.push_back(index_);
  }
  complete_ = true;
  time_stamp_ = time_stamp;
  pieces_->buffered_bytes_ += bytes - cached_bytes_;
  cached_bytes_ = bytes;
  pieces_->cache_activity_time_ = engine::base::GetUptimeSeconds();
}

void PieceObject::ClearHeld() {
  if (!held_) return;
  held_ = false;
  pieces_->held_complete_bytes_ = std::max(0, pieces_->held_complete_bytes_ - held_bytes_);
  held_bytes_ = 0;
}

void PieceObject::SettleCheck() {
  if (under_check_) pieces_->SettleChecks();
}

void PieceObject::DropBuffer() {
  SettleCheck();
  buffer_.Drop();
  pieces_->buffered_bytes_ = std::max(0, pieces_->buffered_bytes_ - cached_bytes_);
  cached_bytes_ = 0;
  if (held_) {
    ClearHeld();
    // Its verified bytes are gone; unless they are on disk the piece is not complete any more.
    if (!pieces_->HasPiece(index_)) complete_ = false;
  }
}

void PieceObject::Reset() {
  SettleCheck();
  if (context_ != nullptr) engine::base::HashContextPool().Free(context_);
  context_ = nullptr;
  part_ = 0;
  pieces_->saved_contexts_.RemoveValue(reinterpret_cast<void*>(static_cast<std::intptr_t>(index_)));
}

void PieceObject::CountSourceResult(std::int32_t result) {
  if (!IsFromOneSender()) return;
  source_->checked_pieces += 1;
  if (result == kPieceWriteCheckFailed && source_->IsWebSource()) source_->Info().hash_failures += 1;
}

void PieceObject::ReportBadPiece() {
  if (source_ == nullptr) return;
  telemetry::StatisticsReport report;
  report.corruptpakid = static_cast<std::uint32_t>(index_);
  if (source_->type == engine::peers::kPeerBitTorrent) {
    const auto* a = reinterpret_cast<const std::uint8_t*>(&source_->ipv4);
    char peer[64];
    std::snprintf(peer, sizeof peer, "%d.%d.%d.%d : %d", a[0], a[1], a[2], a[3], source_->port);
    report.code = "11500102";
    report.serverip = peer;
    if (PiecesOwner* owner = pieces_->GetOwner()) report.filename = std::string(owner->GetTargetFilePath());
  } else if (source_->IsWebSource()) {
    report.code = "11500101";
    report.url = UrlForReport(source_->url.View());
  } else {
    return;
  }
  telemetry::ReportStatistics(report);
}

bool PieceObject::Verify(const void* bytes, std::int64_t length) const {
  if (bytes == nullptr || length < size_ || size_ <= 0 || index_ < 0) return false;
  if (!pieces_->IsChecking()) return true;
  if (hash_ == nullptr) return false;
  SHA1Context context;
  std::uint8_t digest[engine::base::kSha1HashSize];
  if (engine::base::SHA1Reset(&context) != engine::base::shaSuccess ||
      engine::base::SHA1Input(&context, bytes, size_) != engine::base::shaSuccess ||
      engine::base::SHA1Result(&context, digest) != engine::base::shaSuccess) {
    return false;
  }
  return std::memcmp(digest, hash_, sizeof digest) == 0;
}

bool PieceObject::VerifyAndMark(const void* bytes, std::int64_t length, bool trusted) {
  const bool ok = trusted || Verify(bytes, length);
  pieces_->SetPieceHave(index_, ok);
  return ok;
}

std::int32_t PieceObject::ReadForUpload(char* out, std::int32_t length, std::int32_t offset, std::int64_t time,
                                        std::int32_t hint, bool also_unhad) {
  const bool had = pieces_->HasPiece(index_);
  if (out == nullptr || length <= 0 || offset < 0 || offset >= size_ || length > size_) return kPieceInvalid;
  if (!had && !also_unhad) return kPieceInvalid;
  length = std::min(length, size_ - offset);
  if (time <= 0) time = engine::base::EngineNowSeconds();

  if (buffer_.HoldsRange(offset, length)) {
    if (buffer_.Read(out, length, offset) != length) return 0;
    time_stamp_ = time - kServedAge;
    return length;
  }
  // Bytes beyond "Part" of a piece that is not on disk yet cannot be read back.
  if (offset + length > part_ && (held_ || !had)) return 0;

  const std::int32_t start = offset / kBlockSize * kBlockSize;
  const std::int32_t ahead = hint / kBlockSize > 0 ? hint / kBlockSize * 98304 : 65536;
  const std::int64_t wanted =
      (static_cast<std::int64_t>(length) + offset % kBlockSize + ahead) / kBlockSize * kBlockSize;
  std::int32_t end = static_cast<std::int32_t>(std::min<std::int64_t>(size_, start + wanted));
  if (end - start > 65536 && buffer_.HoldsRange(start + 65536, end - start - 65536)) end = start + 65536;
  // Never less than the request itself.
  end = std::max(end, offset + length);
  if (held_ || !had) end = std::min(end, part_ / kBlockSize * kBlockSize);
  if (end <= start) return 0;

  char* scratch = pieces_->Scratch();
  if (scratch == nullptr) return 0;
  const std::int32_t got = ReadFromFiles(scratch, end - start, start);
  if (got > 0 && EnsureBuffer()) {
    for (std::int32_t at = start; at < start + got; at += kBlockSize) {
      const std::int32_t n = std::min(kBlockSize, size_ - at);
      if (at + n > start + got) break;
      if (buffer_.HoldsSubBlock(at)) continue;
      if (buffer_.Store(scratch + (at - start), n, at) < 0) break;
      cached_bytes_ += n;
      pieces_->buffered_bytes_ += n;
    }
    time_stamp_ = time - kServedAge;
    // Data read back from the files of a had piece is trusted; a read for a piece that is not had
    // never changes its state.
    if (had && !complete_ && buffer_.HoldsRange(0, size_)) complete_ = true;
  }
  if (!buffer_.HoldsRange(offset, length) || buffer_.Read(out, length, offset) != length) return 0;
  return length;
}

}  // namespace engine::task
