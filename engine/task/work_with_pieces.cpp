// SPDX-License-Identifier: MIT
#include "engine/task/work_with_pieces.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/bencode.hpp"
#include "engine/base/block_pool.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/engine_log.hpp"
#include "engine/base/helpers.hpp"
#include "engine/base/md5.hpp"
#include "platform/thread.hpp"

namespace engine::task {

using engine::base::QAutoLock;
using engine::base::QStr;
using engine::base::RefPtr;

// Keeps a task's piece store and torrent as one pair that is made, swapped and released together,
// and turns the store's events into the task's bitfield, totals and status. Metainfo bytes flow
// from a fetched body or the task's own data through LoadTorrent into the torrent, and what the
// store learns comes back through OnPiecesEvent. Saved selection and resume bytes make a round
// trip: events hand them to the task, and CreatePieces feeds them to the next store. Blocking
// reads cross threads through a queue of pointers that the task thread serves from finished
// pieces. The piece pickers rely on the in-progress list, which also decides when the end game
// starts.
TWorkWithPieces::TWorkWithPieces() = default;

// The qualified call fixes which Reset runs: derived parts are already destroyed here, while the
// store, the lists and the locks of this class still exist.
TWorkWithPieces::~TWorkWithPieces() { TWorkWithPieces::Reset(true, true); }

bool TWorkWithPieces::IsStopping() { return IsStopRequested(); }

// ---- the store and the metainfo

bool TWorkWithPieces::CreatePieces(TPieces* previous) {
  // An existing pair is kept as it is, and previous is then ignored. A half-made pair, such as a
  // store left behind by the failure exit below, is released and built anew.
  if (pieces_ && torrent_) return true;
  ReleasePieces();
  auto* store = new TPieces(this, nullptr);
  pieces_ = RefPtr<TPieces>::Adopt(store);
  Settings().Validate();
  store->FileSelectionBytes().Release();
  store->ResumeBytes().Release();
  std::string folder(SaveFolder().View());
  store->SetSaveFolder(folder);
  store->SetCacheUnits(Settings().cache_units);
  store->SetPreallocateWhole(true);
  // The task's thread goes on receiving while a complete piece is hashed.
  store->SetCheckOffThread(true);
  store->SetAssumeComplete(Settings().piece_store_option);
  store->SetReadResume(true);
  store->SetCacheFilePath(CacheFilePath().View());
  // These are the bytes that the file-selection and resume events stored in the task earlier. They
  // go in after the buffers were released above, so a new store starts from the task's last saved
  // state.
  if (!PartData().IsEmpty()) store->FileSelectionBytes().Append(PartData().GetText(), PartData().Length());
  if (!BitsData().IsEmpty()) store->ResumeBytes().Append(BitsData().GetText(), BitsData().Length());
  store->SetCacheActivityTime(engine::base::GetUptimeSeconds());
  torrent_ = RefPtr<TTorrent>::Share(store->GetTorrent());
  if (!torrent_) return false;
  // ReloadTorrent passes the store being replaced; the other callers pass null.
  torrent_->SetPieces(previous);
  // The store's reference and the task's.
  return torrent_->GetRefCount() == 2;
}

// The store is reset while it still has its torrent, then lets go of it, and the task's own
// references go last. Calling this with nothing held does nothing.
void TWorkWithPieces::ReleasePieces() {
  if (pieces_) {
    pieces_->Reset();
    pieces_->DropTorrent();
  }
  pieces_.reset();
  torrent_.reset();
}

bool TWorkWithPieces::EnsurePieces(bool reset) {
  if (pieces_ && torrent_) return true;
  // Reset is virtual, so a derived task clears its own counters here too. This happens only when
  // the pair is incomplete; with a pair in place the task's lists and bitfield stay untouched.
  Reset(reset, false);
  Settings().Validate();
  return CreatePieces(nullptr);
}

bool TWorkWithPieces::LoadTorrent() {
  if ((!is_bt && !is_p2sp) || TorrentData().IsEmpty()) return false;
  // A loaded metainfo ends the call with success and is not parsed again, which is why
  // ReloadTorrent clears the flag before it calls this.
  if (HasTorrent()) return true;
  if (!EnsurePieces(true)) {
    RequestStop(nullptr);
    return false;
  }
  torrent_->SetSourceText(SourceKey().View());
  torrent_->SetTorrentBytes(TorrentData().GetText(), TorrentData().Length());
  reload_wanted = false;
  if (!torrent_->Load() || !CopyPieceTotals()) {
    // Torrent bytes that do not make a store are a bad metainfo: the application learns of it.
    SetStatusCode(kStatusBadMetainfo);
    return false;
  }
  metainfo_loaded_ = true;
  // Bytes 28 to 47 of the handshake hold the info-hash. If the handshake was already built, only
  // these 20 bytes change and the peer id stays; otherwise BuildHandshake fills in the whole
  // block.
  if (std::memcmp(InfoHash(), torrent_->GetInfoHash(), 20) != 0) {
    std::memcpy(Handshake().data() + 28, torrent_->GetInfoHash(), 20);
    BuildHandshake(false);
  }
  const engine::base::QStrList& trackers = torrent_->GetTrackerList();
  for (std::int32_t i = 0; i < trackers.GetCount(); ++i) {
    // An empty entry would become a source made of the bare prefix.
    if (trackers.GetAt(i).IsEmpty()) continue;
    RefPtr<TPeerId> tracker = RefPtr<TPeerId>::Adopt(new TPeerId());
    QStr url = QStr::InitText("tracker://");
    url.AppendStr(trackers.GetAt(i));
    tracker->url.AssignStr(url);
    tracker->type = engine::peers::kPeerTracker;
    AddSource(*tracker, false, false);
  }
  return true;
}

// Builds the new store beside the old one, so that a failed load can put the old pair back.
bool TWorkWithPieces::ReloadTorrent() {
  if (!pieces_ || !torrent_) {
    ReleasePieces();
    return CreatePieces(nullptr) && LoadTorrent();
  }
  // Both members have to be empty before CreatePieces runs, or it would find a complete pair and
  // return without building anything.
  RefPtr<TPieces> old_pieces = std::move(pieces_);
  RefPtr<TTorrent> old_torrent = std::move(torrent_);
  const bool old_ready = old_pieces->IsReady();
  const std::int32_t old_piece_length = old_pieces->GetPieceLength();
  metainfo_loaded_ = false;
  // CreatePieces has made the pair by the time LoadTorrent asks EnsurePieces for it, so
  // EnsurePieces returns at once and the task is not reset in the middle of the swap.
  bool ok = CreatePieces(old_pieces.get()) && LoadTorrent();
  if (!ok) {
    ReleasePieces();
    pieces_ = std::move(old_pieces);
    torrent_ = std::move(old_torrent);
    metainfo_loaded_ = true;
    return false;
  }
  old_pieces->DropTorrent();
  // Piece numbers change their meaning with the piece length: piece 10 starts at 2.5 MiB with
  // pieces of 256 KiB, but at 5 MiB with pieces of 512 KiB. Ranges cut for the old length cannot
  // be carried over.
  if (pieces_->GetPieceLength() != old_piece_length) ReengageWebRanges();
  old_pieces.reset();
  old_torrent.reset();
  CopyPieceTotals();
  have_.SetBytes(pieces_->GetHaveBitfield().data(), pieces_->GetHaveBitfield().length());
  if (old_ready) {
    pieces_->WriteResumeData();
    pieces_->WriteFileSelection();
    pieces_->WritePartialCache();
  }
  PublishStatus(true, true);
  return true;
}

bool TWorkWithPieces::CopyPieceTotals() {
  if (!pieces_ || !torrent_) return false;
  Refresh();
  TWorkStatus& s = LiveStatus();
  s.tracker_text.AssignStr(torrent_->GetAnnounceUrl());
  s.info_hash_text.AssignStr(torrent_->GetInfoHashText());
  s.comment_text.AssignStr(torrent_->GetComment());
  return true;
}

void TWorkWithPieces::Refresh() {
  // Until the store knows a total length, the status keeps its previous values.
  if (!pieces_ || pieces_->GetTotalLength() <= 0) return;
  TWorkStatus& s = LiveStatus();
  s.total_length = pieces_->GetTotalLength();
  s.done_bytes = pieces_->GetDoneBytes();
  s.remaining_bytes = pieces_->GetRemainingBytes();
  s.check_position = pieces_->GetCheckPosition();
  s.piece_count = static_cast<std::int32_t>(pieces_->GetPieceCount());
  s.done_pieces = pieces_->GetDonePieces();
  s.remaining_pieces = static_cast<std::int32_t>(pieces_->GetRemainingPieces());
  s.piece_length = pieces_->GetPieceLength();
  s.buffered_bytes = pieces_->GetBufferedBytes();
  // While the check position is short of the end, the progress is published from here; once the
  // two are equal this line stays silent.
  if (s.check_position != s.total_length) PublishStatus(false, false);
}

bool TWorkWithPieces::BuildHandshake(bool listen) {
  std::array<std::uint8_t, kHandshakeSize>& h = Handshake();
  // The first byte, the length of the protocol name, doubles as the mark that the handshake is
  // built. Later calls skip the block, so the peer id stays the same and the info-hash is not
  // registered again.
  if (h[0] != 19) {
    static const std::array<std::uint8_t, 20> kZero{};
    if (!torrent_ || std::memcmp(torrent_->GetInfoHash(), kZero.data(), 20) == 0) return false;
    h[0] = 19;
    std::memcpy(h.data() + 1, "BitTorrent protocol", 19);
    // The layout is 1 + 19 + 8 + 20 + 20 = 68 bytes. The eight reserved bytes stay zero, which
    // announces no protocol extensions.
    std::memset(h.data() + 20, 0, 8);
    std::memcpy(h.data() + 28, torrent_->GetInfoHash(), 20);
    // The peer id: 00 01 "Tv", 4 bytes of an MD5 that differs per task and start, then the first 12
    // bytes of the engine's identity.
    std::string seed(torrent_->GetAnnounceUrl().View());
    seed += std::to_string(static_cast<std::int32_t>(platform::CurrentThreadId()));
    seed += std::to_string(reinterpret_cast<std::uintptr_t>(this));
    seed += std::to_string(engine::base::EngineTickCount());
    std::uint8_t digest[16];
    engine::base::MD5Digest(digest, seed.data(), static_cast<std::int64_t>(seed.size()));
    std::uint8_t* id = h.data() + 48;
    id[0] = 0x00;
    id[1] = 0x01;
    id[2] = 'T';
    id[3] = 'v';
    std::memcpy(id + 4, digest, 4);
    const std::array<std::uint8_t, 16> engine_id = GetEngineId();
    // The id starts at 48, so these 12 bytes fill 56 to 67 and end exactly with the handshake.
    std::memcpy(id + 8, engine_id.data(), 12);
    RegisterInfoHash();
  }
  // Outside the block on purpose: a handshake built earlier with listen false can still start
  // listening on a later call.
  if (listen) EnsureListening(this);
  return true;
}

void TWorkWithPieces::AddCompactPeers(const void* bytes, std::int64_t length) {
  if (bytes == nullptr || length < 6) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  // An incomplete entry at the end is ignored: 20 bytes give three peers and leave two bytes
  // unread.
  for (std::int64_t i = 0; i + 6 <= length; i += 6) {
    std::uint32_t ipv4 = 0;
    // Copied bytewise because an entry need not be aligned. The address stays in network order,
    // while the port becomes a number: 0x1A 0xE1 gives 6881.
    std::memcpy(&ipv4, p + i, 4);
    const std::int32_t port = (p[i + 4] << 8) | p[i + 5];
    if (ipv4 == 0 || ipv4 == 0xFFFFFFFFu || port < 1) continue;
    FindOrAddPeer(ipv4, port, engine::peers::kPeerBitTorrent, false, 1);
  }
}

bool TWorkWithPieces::DhtBootstrapFromTorrent() {
  // The lookup needs the DHT switch, the task's setting, an info-hash and a running DHT node; the
  // engine switches the DHT off before its first task, so no node ever runs.
  if (!IsDhtEnabled() || !Settings().use_dht) return false;
  return false;
}

void TWorkWithPieces::ProcessFetchedMetainfo() {
  std::vector<TPeerObject*>& peers = ConnectedPeers();
  for (TPeerObject*& peer : peers) {
    if (peer == nullptr) continue;
    TPeerId* source = peer->GetSource();
    if (source == nullptr || source->state != 1 || !source->IsWebSource() || !source->HasInfo() ||
        !source->Info().fetch_into_memory)
      continue;
    // The body belongs to the peer's source, so it has to be used before ReleasePeer below.
    const QStr& body = source->Info().memory_body;
    if (std::unique_ptr<engine::base::QElement> root = engine::base::BencodeParse(body.GetText(), body.Length())) {
      // The first usable body wins. Once the task has torrent bytes, later bodies are not taken,
      // but their sources are still held off and their peers released.
      if (!body.IsEmpty() && TorrentData().IsEmpty()) {
        SetTorrentData(body.GetText(), body.Length());
        reload_wanted = true;
        SetState(kStateRunning);
      }
      HoldOffSource(source, false, 60);
    }
    ReleasePeer(peer);
    // The slot is only emptied here; the list is compacted after the loop, so the iteration is not
    // disturbed.
    peer = nullptr;
  }
  CompactConnectedPeers();
}

// ---- store events

void TWorkWithPieces::OnPiecesEvent(const TPiecesEvent& e) {
  if (!pieces_) return;
  TWorkStatus& s = LiveStatus();
  switch (e.type) {
    case kPiecesEventHave:
      if (e.length_or_kind == kPiecesKindIndex && e.index >= 0 && pieces_->IsReady()) {
        have_.SetBit(e.index, e.value != 0);
        s.done_pieces = pieces_->GetDonePieces();
        s.buffered_bytes = pieces_->GetBufferedBytes();
        // Before the store is prepared, a set bit updates just the bitfield and the counts.
        // Afterwards a finished piece leaves the in-progress list with all its duplicates and
        // enters the new-pieces list once.
        if (e.value != 0 && pieces_->IsPrepared()) {
          in_progress_.erase(std::remove(in_progress_.begin(), in_progress_.end(), e.index), in_progress_.end());
          if (std::find(new_pieces_.begin(), new_pieces_.end(), e.index) == new_pieces_.end())
            new_pieces_.push_back(e.index);
        }
      }
      break;
    case kPiecesEventAllSet:
      have_.Fill(e.value != 0);
      s.done_pieces = pieces_->GetDonePieces();
      s.done_bytes = pieces_->GetDoneBytes();
      s.check_position = pieces_->GetCheckPosition();
      break;
    case kPiecesEventStatus:
      PublishStatus(e.value != 0, true);
      break;
    case kPiecesEventBuilt:
      // For this event the index carries the piece count. The bitfield is emptied before it grows,
      // so no bit of an earlier layout survives; a count of zero or less stops the task.
      if (e.index > 0) {
        have_.Clear();
        (void)have_.Grow(static_cast<std::int32_t>(engine::base::BitfieldBytes(e.index)));
        s.name_text.AssignStr(pieces_->GetName());
      } else {
        RequestStop(nullptr);
      }
      break;
    case kPiecesEventFileSelection:
      SetPartData(e.bytes, e.length_or_kind);
      break;
    case kPiecesEventResume:
      SetBitsData(e.bytes, e.length_or_kind);
      break;
    case kPiecesEventDiskFull:
      SetStatusCode(kStatusDiskFull);
      RequestStop(nullptr);
      break;
    case kPiecesEventFileError:
      SetStatusCode(kStatusFileError);
      RequestStop(nullptr);
      break;
    default:
      break;
  }
}

void TWorkWithPieces::CopyBitfieldToPublished() {
  // With an unchanged length the bytes are overwritten in place, without a new allocation.
  if (published_have_.length() != have_.length() || published_have_.data() == nullptr) {
    published_have_.SetBytes(have_.data(), have_.length());
  } else if (have_.length() > 0) {
    std::memcpy(published_have_.data(), have_.data(), static_cast<std::size_t>(have_.length()));
  }
}

// ---- reset

void TWorkWithPieces::Reset(bool a, bool b) {
  // The files are closed and the cache and selection written while the store still exists;
  // ReleasePieces below takes it away.
  if (pieces_ && pieces_->IsReady()) {
    pieces_->CloseFiles(true, true);
    pieces_->WritePartialCache();
    pieces_->WriteFileSelection();
  }
  TWorkWithPeers::Reset(a, b);
  reload_wanted = false;
  ReleasePieces();
  in_progress_.clear();
  ResetWebWork();
  new_pieces_.clear();
  have_.Clear();
  published_have_.Clear();
  // Other threads query the file list, hence the lock. With a false, the last snapshot stays
  // readable after the reset.
  if (a) {
    QAutoLock l(GetMutex());
    file_list_.clear();
  }
}

// ---- file list and blocking reads

std::int32_t TWorkWithPieces::GetFileCount() {
  QAutoLock l(GetMutex());
  return static_cast<std::int32_t>(file_list_.size());
}

std::int64_t TWorkWithPieces::GetFileSize(std::int32_t index) {
  QAutoLock l(GetMutex());
  if (index < 0 || index >= static_cast<std::int32_t>(file_list_.size())) return -1;
  return file_list_[static_cast<std::size_t>(index)].length;
}

int TWorkWithPieces::GetFileText(std::int32_t index, std::int32_t which, char* out) {
  // The text is made empty before the checks, so a failed call also leaves a terminated string. An
  // unknown value of which gives an empty text and 0.
  if (out != nullptr) out[0] = '\0';
  if (index < 0 || out == nullptr) return -1;
  QAutoLock l(GetMutex());
  if (index >= static_cast<std::int32_t>(file_list_.size())) return -1;
  const FileListEntry& f = file_list_[static_cast<std::size_t>(index)];
  const QStr* text = which == 1 ? &f.path : which == 2 ? &f.display_name : which == 3 ? &f.final_path : nullptr;
  if (text != nullptr) engine::base::MbsnbcpyText(out, text->GetText(), 4096);
  out[4095] = '\0';
  return 0;
}

int TWorkWithPieces::ReadFileData(std::int32_t file_index, char* buffer, std::int64_t offset, std::int32_t length,
                                  std::int32_t needed) {
  ReadRequest r;
  r.file_index = file_index;
  r.offset = offset;
  r.length = length;
  r.out = buffer;
  r.needed = needed;
  r.queue_time = engine::base::EngineTickCount();
  {
    QAutoLock l(&read_lock_);
    // The queue holds a pointer to a request on this thread's stack, so every way out of the loop
    // must pass the removal at the end.
    read_queue_.push_back(&r);
  }
  int result = -6;
  for (;;) {
    std::int32_t state;
    {
      QAutoLock l(&read_lock_);
      state = r.state;
    }
    if (state != -1 && state != -2) {
      result = state == 0 ? r.result : (state == -3 ? -3 : -6);
      break;
    }
    if (state == -1 && engine::base::EngineTickCount() - r.queue_time > 3000) {
      result = -7;
      break;
    }
    if (ShouldStop()) {
      result = -5;
      break;
    }
    platform::SleepMs(10);
  }
  // ServeReadRequests holds this lock for its whole round. Taking it here waits for a serve in
  // progress, and after the removal the task thread can no longer write to the request or the
  // caller's buffer.
  QAutoLock l(&read_lock_);
  read_queue_.erase(std::remove(read_queue_.begin(), read_queue_.end(), &r), read_queue_.end());
  return result;
}

void TWorkWithPieces::ServeReadRequests() {
  // Without a store or piece length the requests stay queued, and their callers' waiting time goes
  // on running.
  if (!pieces_ || pieces_->GetPieceLength() <= 0) return;
  QAutoLock l(&read_lock_);
  for (ReadRequest* r : read_queue_) {
    if (r->state == 0 || r->state == -3) continue;
    r->state = -2;
    ServeOne(*r);
  }
}

void TWorkWithPieces::ServeOne(ReadRequest& r) {
  const std::int64_t piece_length = pieces_->GetPieceLength();
  std::int64_t first_piece = 0, file_length = 0, file_offset = 0;
  {
    // Taken while read_lock_ is held. Code that needs both locks must take them in this order to
    // avoid a deadlock. The needed values are copied out, so the task's lock is free during the
    // disk reads.
    QAutoLock l(GetMutex());
    if (r.file_index < 0 || r.file_index >= static_cast<std::int32_t>(file_list_.size()) || r.length <= 0 ||
        r.offset < 0) {
      r.state = -3;
      return;
    }
    const FileListEntry& f = file_list_[static_cast<std::size_t>(r.file_index)];
    first_piece = f.first_piece;
    file_length = f.length;
  }
  // A read that runs past the end of the file is refused whole, not shortened.
  if (r.offset + r.length > file_length) {
    r.state = -3;
    return;
  }
  // Files that do not begin on a piece boundary: the file's own position in its first piece.
  if (FileEntry* entry = pieces_->GetFile(r.file_index)) file_offset = entry->offset - first_piece * piece_length;
  // Example with pieces of 100 bytes: a file at offset 250 has first piece 2 and file_offset 50.
  // Reading 200 bytes at offset 120 gives start 170 and end 370, so h is 3 and e is 5. The loop
  // takes 30 bytes from piece 3, 100 from piece 4 and 70 from piece 5.
  const std::int64_t start = file_offset + r.offset;
  const std::int64_t end = start + r.length;
  const std::int64_t h = first_piece + start / piece_length;
  // Uses the last byte, not the end, so a read that stops on a piece boundary does not ask for the
  // following piece.
  const std::int64_t e = first_piece + (end - 1) / piece_length;
  // Set before the availability checks, so it names the wanted piece even when this read fails.
  pending_read_piece = static_cast<std::int32_t>(h);
  r.result = 0;
  // Rounded up to whole pieces, counted from the first one: 150 needed bytes with pieces of 100
  // require two pieces, and 0 requires none.
  const std::int64_t must = (static_cast<std::int64_t>(r.needed) + piece_length - 1) / piece_length;
  for (std::int64_t k = 0; k < must; ++k) {
    if (h + k >= pieces_->GetPieceCount()) break;
    if (!pieces_->HasPiece(h + k)) {
      r.state = -3;
      return;
    }
  }
  for (std::int64_t p = h; p <= e; ++p) {
    const std::int64_t from = p == h ? start % piece_length : 0;
    const std::int64_t to = p == e ? (end - 1) % piece_length + 1 : piece_length;
    PieceObject* piece = pieces_->GetPiece(p);
    const std::int32_t want = static_cast<std::int32_t>(to - from);
    const std::int32_t got = (piece == nullptr || !pieces_->HasPiece(p))
                                 ? -1
                                 : piece->ReadForUpload(r.out, want, static_cast<std::int32_t>(from),
                                                        engine::base::EngineNowSeconds(), 0, false);
    if (got > 0) {
      r.result += got;
      r.out += got;
    }
    if (got < want) {
      // A gap after some data still counts as done, with the shorter byte count; with no data at
      // all the read fails.
      r.state = got <= 0 && r.result == 0 ? -3 : 0;
      return;
    }
  }
  r.state = 0;
}

void TWorkWithPieces::UpdateFileListSnapshot(bool refresh_in_place) {
  if (!pieces_) {
    file_list_.clear();
    return;
  }
  const std::int32_t count = pieces_->GetFileCount();
  // A refresh in place reuses the entries and rewrites their fields. An empty list is built in
  // either mode, but only from a ready store.
  if (!refresh_in_place || file_list_.empty()) {
    file_list_.clear();
    if (!pieces_->IsReady()) return;
    file_list_.resize(static_cast<std::size_t>(count));
  }
  const bool complete = pieces_->IsComplete();
  const std::string_view folder = pieces_->GetSaveFolder().View();
  for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(file_list_.size()); ++i) {
    FileEntry* entry = pieces_->GetFile(i);
    if (entry == nullptr) continue;
    FileListEntry& f = file_list_[static_cast<std::size_t>(i)];
    const std::string_view path = entry->path.View();
    // Files under the save folder show just their name; others, or those of a store without a
    // folder, show the full path.
    if (!folder.empty() && path.substr(0, folder.size()) == folder) {
      f.display_name.AssignStr(entry->name);
    } else {
      f.display_name.AssignStr(entry->path);
    }
    f.path.AssignStr(entry->path);
    f.final_path.AssignStr(entry->final_path);
    f.length = entry->length;
    f.priority = entry->priority;
    f.first_piece = entry->first_piece;
    f.piece_span = entry->piece_span;
    std::int32_t needed = 0;
    for (std::int32_t k = 0; k < entry->piece_span; ++k) {
      // A piece shared by two neighbouring files is counted for both.
      if (pieces_->IsPieceNeeded(entry->first_piece + k)) ++needed;
    }
    f.pieces_needed = entry->piece_span >= 0 ? needed : static_cast<std::int32_t>(pieces_->GetPieceCount());
    f.open = entry->file.IsOpen();
    f.complete = complete || needed == 0;
  }
}

// ---- TWorkWithTransStatis

void TWorkWithTransStatis::Reset(bool a, bool b) {
  TWorkWithPieces::Reset(a, b);
  received_total = sent_total = 0;
  received_this_second = sent_this_second = 0;
  download_cap = upload_cap = 0;
  commit_mark = false;
  pending_download_cap = pending_upload_cap = 0;
}

void TWorkWithTransStatis::CommitStatis() {
  // The mark makes the handover happen once; the pending caps keep their values afterwards.
  if (!commit_mark) return;
  commit_mark = false;
  download_cap = pending_download_cap;
  upload_cap = pending_upload_cap;
}

std::int32_t TWorkWithTransStatis::GetWebSpeed(std::int32_t type_mask) {
  std::int32_t sum = 0;
  for (TPeerObject* p : ConnectedPeers()) {
    // The type is tested as bits, so one mask can select several kinds of peers.
    if (p != nullptr && (p->GetType() & type_mask) != 0 && p->DownloadRate() > 0) sum += p->DownloadRate();
  }
  return sum;
}

// ---- what the BitTorrent pickers ask

void TWorkWithPieces::UpdateEndGame() {
  if (end_game) return;
  const std::int32_t unfinished = UnfinishedPieces();
  // A piece may be listed once per peer working on it: only different pieces count.
  if (static_cast<std::int64_t>(in_progress_.size()) < unfinished) return;
  distinct_scratch_.assign(in_progress_.begin(), in_progress_.end());
  std::sort(distinct_scratch_.begin(), distinct_scratch_.end());
  const auto distinct = std::unique(distinct_scratch_.begin(), distinct_scratch_.end()) - distinct_scratch_.begin();
  if (distinct < unfinished) return;
  // Set before the connections are told: a callback that asks IsPieceWanted then gets the end-game
  // answer, and the early return above keeps it from starting this again.
  end_game = true;
  for (const std::int32_t piece : distinct_scratch_) OnPieceNeededAgain(piece);
}

void TWorkWithPieces::ForgetFailedPiece(std::int32_t piece) {
  // Removed before the notification, since a connection that asks at once would otherwise still
  // find the piece listed and turn it down.
  in_progress_.erase(std::remove(in_progress_.begin(), in_progress_.end(), piece), in_progress_.end());
  OnPieceNeededAgain(piece);
}

bool TWorkWithPieces::IsPieceWanted(std::int32_t piece) {
  // Runs first, so the question that completes the end-game condition is already answered by the
  // end-game rule.
  UpdateEndGame();
  // A held piece waits only for the disk: asking anyone for it again would bring nothing.
  if (!pieces_ || !pieces_->IsPieceNeeded(piece) || pieces_->IsPieceHeld(piece)) return false;
  return end_game || std::find(in_progress_.begin(), in_progress_.end(), piece) == in_progress_.end();
}

}  // namespace engine::task
