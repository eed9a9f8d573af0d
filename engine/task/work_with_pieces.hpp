// SPDX-License-Identifier: MIT
#pragma once
// `TWorkWithPieces`: the task layer between the task's sources and its piece store. It owns the
// task's `TPieces` and `TTorrent`, loads the metainfo, reacts to the store's events, keeps the
// task's copy of the have-bitfield and totals, builds the BitTorrent handshake with the task's own
// peer id, keeps the pieces in progress, a snapshot of the file list and the queue of blocking
// file reads. `TWorkWithTransStatis` adds the transfer counters and speed caps.
//
// Threads: everything runs on the task thread, except the file-list queries and
// `TWorkWithPieces::ReadFileData`, which other threads call (the snapshot is guarded by the task's
// own lock, the read queue by its own lock).
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/base/byte_block.hpp"
#include "engine/base/locks.hpp"
#include "engine/base/ref_object.hpp"
#include "engine/task/pieces.hpp"
#include "engine/task/pieces_event.hpp"
#include "engine/task/torrent.hpp"
#include "engine/task/web_ranges.hpp"
#include "engine/task/work_with_peers.hpp"

namespace engine::task {

// One blocking read of a caller on another thread.
struct ReadRequest {
  std::int32_t file_index = 0;
  std::int64_t offset = 0;
  std::int32_t length = 0;
  // -1 queued, -2 being served, 0 done, -3 failed.
  std::int32_t state = -1;
  char* out = nullptr;
  std::int32_t needed = 0;
  std::int32_t result = 0;
  std::uint32_t queue_time = 0;
};

// The snapshot of one payload file.
struct FileListEntry {
  engine::base::QStr display_name;
  engine::base::QStr path;
  engine::base::QStr final_path;
  std::int64_t length = 0;
  std::int32_t priority = 0;
  bool complete = false;
  bool open = false;
  std::int32_t first_piece = 0;
  std::int32_t piece_span = 0;
  std::int32_t pieces_needed = 0;
};

class TWorkWithPieces : public TWorkWithPeers, public PiecesOwner {
 public:
  TWorkWithPieces();
  ~TWorkWithPieces() override;

  void Reset(bool a, bool b) override;
  bool HasTorrent() override { return metainfo_loaded_; }

  // Slot 2 (run under the own lock by `QThread::CallRefresh`): copies the store's totals.
  void Refresh() override;

  // ---- PiecesOwner (slot 34 and the store's questions) ----
  void OnPiecesEvent(const TPiecesEvent& event) override;
  bool IsStopping() override;
  std::string_view GetTargetFilePath() override { return TargetFile().View(); }
  void SetTaskState(std::int32_t state) override { SetState(state); }
  void SetTaskStatusCode(std::int32_t code) override { SetStatusCode(code); }
  void RequestTaskStop() override { RequestStop(nullptr); }

  // ---- the store and the metainfo (task thread) ----
  bool CreatePieces(TPieces* previous);
  bool EnsurePieces(bool reset);
  void ReleasePieces();
  // Loads the metainfo from the task's torrent bytes and adds its trackers. False when the task
  // holds no torrent bytes or they do not load (the task's status code is then 20211).
  bool LoadTorrent();
  bool ReloadTorrent();
  bool CopyPieceTotals();
  // Builds the 68-byte handshake once (it needs the info-hash) and registers the info-hash.
  bool BuildHandshake(bool listen);
  // Adds the peers of a compact list (6 bytes each: IPv4 and port in network order).
  void AddCompactPeers(const void* bytes, std::int64_t length);
  // The DHT step of the task loop; idle while the engine's DHT is off (always, in this program).
  bool DhtBootstrapFromTorrent();
  // A fetched metainfo body becomes the task's torrent bytes.
  void ProcessFetchedMetainfo();

  TPieces* GetPieces() const { return pieces_.get(); }
  TTorrent* GetTorrent() const { return torrent_.get(); }
  bool reload_wanted = false;
  bool end_game = false;
  bool end_game_peers = false;
  std::int32_t pending_read_piece = -1;
  std::vector<std::int32_t>& InProgress() { return in_progress_; }
  std::vector<std::int32_t>& NewPieces() { return new_pieces_; }
  const engine::base::ByteBlock& HaveBitfield() const { return have_; }
  // The published copy, refreshed by the status publication (under the task's own lock).
  engine::base::ByteBlock& PublishedBitfield() { return published_have_; }
  void CopyBitfieldToPublished();

  // ---- file list and blocking reads ----
  // Slots 19, 20, 22 (any thread; the task's own lock).
  std::int32_t GetFileCount();
  std::int64_t GetFileSize(std::int32_t index);
  // which: 1 the path on disk, 2 the display name, 3 the final path. out holds 4096 bytes.
  int GetFileText(std::int32_t index, std::int32_t which, char* out);
  // Slot 21 (any thread but the task's): queues a read and waits until the task thread served it.
  // The bytes read, or -7 (not picked up within 3 s), -5 (the task is stopping), -3 (not available),
  // -6 (any other end).
  int ReadFileData(std::int32_t file_index, char* buffer, std::int64_t offset, std::int32_t length,
                   std::int32_t needed);
  // Task thread, every round.
  void ServeReadRequests();
  // Task thread, from the status publication (the task's own lock held).
  void UpdateFileListSnapshot(bool refresh_in_place);

 protected:
  bool metainfo_loaded_ = false;

 private:
  void ServeOne(ReadRequest& r);

  engine::base::RefPtr<TPieces> pieces_;
  engine::base::RefPtr<TTorrent> torrent_;
  std::vector<std::int32_t> in_progress_;
  std::vector<std::int32_t> new_pieces_;
  engine::base::ByteBlock have_;
  engine::base::ByteBlock published_have_;
  std::vector<ReadRequest*> read_queue_;
  engine::base::QTMutex read_lock_;
  std::vector<FileListEntry> file_list_;

  // ---- web ranges and pieces in progress ----
 public:
  // Splits the pieces among the idle web sources (when the task has no ranges yet).
  bool EngageWebRanges();
  // After the piece length changed: the web peers let go of their ranges and the ranges are made
  // anew.
  void ReengageWebRanges();
  bool AssignWebRange(WebRangePeer& peer);
  WebRange* PickRangeToSplit(const WebRangePeer& peer);
  // Moves returned requests of one piece the peer has (and `excluded` does not name) to its list,
  // up to n entries (16 when n <= 0).
  bool TakeReturnedRequests(std::vector<BlockRequest*>& list, const engine::base::ByteBlock& have, std::int32_t n,
                            const engine::base::ByteBlock* excluded);
  // Puts a peer's unfinished requests in front of the returned ones and empties `list`.
  bool MergeReturnedRequests(std::vector<BlockRequest*>& list);
  bool UpdatePieceInProgress(std::int32_t piece, bool add, bool release);
  // The store needs the piece and, outside the end game, no peer works on it (after
  // `UpdateEndGame`).
  bool IsPieceWanted(std::int32_t piece);
  // The end game begins (and stays on until the task's reset) once the in-progress list holds at
  // least as many different pieces as remain unfinished. Every piece is then wanted by every
  // connection: each is told so through `OnPieceNeededAgain`.
  void UpdateEndGame();
  // A piece failed its check: nobody fetches it any more, so it leaves the in-progress list (a
  // stale entry kept it from every connection until the end game) and the connections hear of it.
  void ForgetFailedPiece(std::int32_t piece);
  // The connections that found nothing to ask for look at `piece` again.
  virtual void OnPieceNeededAgain(std::int64_t /*piece*/) {}
  std::int32_t RandomStartPiece();
  bool IsNearlyComplete();
  void AddDiscardedBytes(std::int64_t n);
  WebRangeList& WebRanges() { return web_ranges_; }
  std::vector<BlockRequest*>& ReturnedRequests() { return returned_requests_; }
  // Bytes of pieces that failed their check.
  std::int64_t discarded_bytes = 0;

 private:
  std::int32_t UnfinishedPieces();
  // `UpdateEndGame`'s count of different pieces, kept to spare an allocation per question.
  std::vector<std::int32_t> distinct_scratch_;
  // The task's reset: ranges freed, returned requests back to their pool.
  void ResetWebWork();
  WebRangeList web_ranges_;
  std::vector<BlockRequest*> returned_requests_;
};

// `TWorkWithTransStatis`: the task's transfer counters and speed caps.
class TWorkWithTransStatis : public TWorkWithPieces {
 public:
  void Reset(bool a, bool b) override;
  // Slot 28: when the commit mark is set, the pending caps become the current ones.
  void CommitStatis();
  // Slot 38: the sum of the download rates of the connected peers of the masked types.
  std::int32_t GetWebSpeed(std::int32_t type_mask);

  std::int64_t received_total = 0;
  std::int64_t sent_total = 0;
  std::int32_t received_this_second = 0;
  std::int32_t sent_this_second = 0;
  std::int32_t download_cap = 0;  // bytes per second; 0 = none
  std::int32_t upload_cap = 0;
  bool commit_mark = false;
  std::int32_t pending_download_cap = 0;
  std::int32_t pending_upload_cap = 0;
  // Payload received and dropped because the task did not need it (see
  // `EngineTaskStatus::wastedBytes`); written by the task thread, read by the status getter.
  std::atomic<std::int64_t> wasted_payload_total{0};
};

}  // namespace engine::task
