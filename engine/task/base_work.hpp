// SPDX-License-Identifier: MIT
#pragma once
// `TBaseWork`: the base of every download task. It holds the task's identity and paths as the
// engine API gave them, its source list, the application's web-source lists, its tunables
// (`TWorkSettings`), its status in two copies (`TWorkStatus`: the live one written by the task
// thread, the published one read by the API's getters under the task's own lock) and the four
// values of its side-info file, which lets a task continue after a restart.
//
// The task chain is `TWorkThread` > `TWorkWithTransStatis` > `TWorkWithPieces` > `TWorkWithPeers`
// > `TBaseWork` > `QThread`; only `TWorkThread` is instantiated. Construction registers the task
// with the engine (engine_core.hpp), destruction unregisters it; the most-derived destructor stops
// the thread first.
#include <cstdint>

#include "engine/base/q_str.hpp"
#include "engine/base/q_str_list.hpp"
#include "engine/base/q_thread.hpp"
#include "engine/task/engine_core.hpp"

namespace engine::task {

// Task status codes carried in the polled status (0: nothing happened).
enum EngineStatusCode : std::int32_t {
  kStatusNone = 0,
  kStatusComplete = 20206,
  kStatusNetworkError = 20207,  // known to the application; this engine never reports it
  kStatusSizeUnknown = 20209,
  kStatusDiskFull = 20210,
  kStatusBadMetainfo = 20211,
  kStatusStalled = 20214,
  kStatusFileError = 20215,
  kStatusSourceFailed = 20216,
};

// The task states of `TWorkStatus`.
enum TaskState : std::int32_t {
  kStateIdle = 1,
  kStateFetchingMetainfo = 2,
  kStateLoadingMetainfo = 3,
  kStateRunning = 4,
};

// Marks of the configured source list (each entry's tag).
enum SourceMark : std::int32_t {
  kMarkFresh = 0,
  kMarkMetainfoSource = 1,
  kMarkAdded = 16,
  kMarkMetainfoFetch = 17,
};

struct TWorkSettings {
  std::int32_t connection_cap = 52;
  std::int32_t web_connections_per_source = 1;
  std::int32_t cache_units = 64;
  std::int32_t seeding_hours = 12;
  std::int32_t download_limit = 0;  // KiB/s; 0 = no limit
  std::int32_t upload_limit = 0;    // KiB/s; 0 = no limit
  bool random_order = true;
  bool use_dht = true;
  bool piece_store_option = false;
  std::int32_t size_timeout = 45;  // seconds

  void Init() { *this = TWorkSettings{}; }
  // Replaces every value outside its range by its default.
  void Validate();
};

struct TWorkStatus {
  std::int32_t state = kStateIdle;
  std::int32_t status_code = kStatusNone;
  engine::base::QStr name_text;
  engine::base::QStr name_text2;
  std::int64_t total_length = 0;
  std::int64_t done_bytes = 0;
  std::int64_t remaining_bytes = 0;
  std::int64_t check_position = 0;
  std::int32_t piece_count = 0;
  std::int32_t done_pieces = 0;
  std::int32_t remaining_pieces = 0;
  std::int32_t piece_length = 0;
  std::int32_t buffered_bytes = 0;
  engine::base::QStr tracker_text;    // the announce URL
  engine::base::QStr info_hash_text;  // 40 hexadecimal characters
  engine::base::QStr comment_text;
  engine::base::QStr spare_text;
  engine::base::QStr listen_address_text;
  std::int32_t listen_port = 0;
  std::uint32_t listen_ipv4 = 0;
  std::int32_t peers_connected = 0;
  std::int32_t peers_handshaken = 0;
  std::int32_t peers_seeds = 0;
  std::int32_t peers_idle = 0;
  std::int64_t sent_total = 0;
  std::int64_t received_total = 0;
  std::int64_t uploaded_payload_total = 0;
  std::int32_t average_upload_speed = 0;
  std::int32_t average_download_speed = 0;
  std::int32_t current_speed = 0;
  std::int32_t remaining_seconds = 0;
  std::int64_t completion_time = 0;
  bool seeding = true;
  // The last failure of a web source (`engine::peers::WebFailure`), 0 while none.
  std::int32_t web_failure = 0;

  TWorkStatus() = default;
  TWorkStatus(const TWorkStatus&) = delete;
  TWorkStatus& operator=(const TWorkStatus&) = delete;
  void Reset();
  void CopyFrom(const TWorkStatus& other);
};

class TBaseWork : public engine::base::QThread {
 public:
  TBaseWork();
  ~TBaseWork() override;

  EngineTaskHandle GetHandle() const { return handle_; }

  // Slot 32: each layer resets its own state, then the layer below.
  virtual void Reset(bool a, bool b);
  // True once the metainfo is loaded (the piece layer).
  virtual bool HasTorrent() { return false; }
  // Whether this task and `other` describe the same download (both file tasks with the same
  // target file, both BitTorrent/P2SP tasks with the same source key, or most of other's source
  // lines are this task's too). Takes this task's own lock.
  bool IsDuplicateOf(TBaseWork& other);

  // The four side-info values (binary-safe byte strings); each setter marks its value dirty.
  void SetTorrentData(const void* bytes, std::int64_t length);
  void SetSeedsData(const void* bytes, std::int64_t length);
  void SetBitsData(const void* bytes, std::int64_t length);
  void SetPartData(const void* bytes, std::int64_t length);
  void SetSideInfoDirty(bool dirty);
  const engine::base::QStr& TorrentData() const { return torrent_bytes_; }
  const engine::base::QStr& SeedsData() const { return seeds_bytes_; }
  const engine::base::QStr& BitsData() const { return bits_bytes_; }
  const engine::base::QStr& PartData() const { return part_bytes_; }
  bool IsSideInfoDirty() const;

  // 1 when done (or nothing to write), 0 for an empty path. The file is replaced atomically; when
  // the write fails the values stay dirty and the next save tries again.
  int WriteSideInfo(const char* path);
  // 1 when done, 0 for an empty path. A missing or unparsable file leaves the values as they were.
  int ReadSideInfo(const char* path);

  // After every stop: a metainfo source's mark 17 goes back to 1 while the task holds no torrent
  // bytes; mark 16 goes back to 0.
  void ResetSourceStates();
  void SetState(std::int32_t state);
  void SetStatusCode(std::int32_t code);
  std::int32_t GetRunningSeconds();

  TWorkSettings& Settings() { return settings_; }
  TWorkStatus& LiveStatus() { return live_status_; }
  TWorkStatus& PublishedStatus() { return published_status_; }

  // Identity and paths, filled by the engine API's create call.
  engine::base::QStrList& SourceList() { return source_list_; }
  engine::base::QStrList& SpareList() { return spare_list_; }
  engine::base::QStrList& WebSourceUrls() { return web_urls_; }
  engine::base::QStrList& WebSourceHosts() { return web_hosts_; }
  engine::base::QStr& SourceKey() { return source_key_; }
  engine::base::QStr& SideInfoPath() { return side_info_path_; }
  engine::base::QStr& SaveFolder() { return save_folder_; }
  engine::base::QStr& CacheFilePath() { return cache_file_path_; }
  engine::base::QStr& TargetFile() { return target_file_; }
  bool is_p2sp = false;
  bool is_bt = false;
  bool is_file = false;
  bool has_web_sources = false;
  bool lan_queries_sent = false;
  bool bitfield_dirty = false;

  bool IsWebTask() const { return !is_p2sp && !is_bt; }

 private:
  void SetValue(engine::base::QStr& value, bool& dirty, const void* bytes, std::int64_t length);

  const EngineTaskHandle handle_;
  TWorkSettings settings_;
  TWorkStatus live_status_;
  TWorkStatus published_status_;
  engine::base::QStrList source_list_;
  engine::base::QStrList spare_list_;
  engine::base::QStrList web_urls_;
  engine::base::QStrList web_hosts_;
  engine::base::QStr source_key_;
  engine::base::QStr torrent_bytes_, seeds_bytes_, bits_bytes_, part_bytes_;
  engine::base::QStr side_info_path_, save_folder_, cache_file_path_, target_file_;
  bool torrent_dirty_ = false, seeds_dirty_ = false, bits_dirty_ = false, part_dirty_ = false;
};

}  // namespace engine::task
