// SPDX-License-Identifier: MIT
#include "engine/task/base_work.hpp"

#include <atomic>
#include <cstring>

#include "engine/base/bencode.hpp"
#include "engine/base/byte_buffer.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/locks.hpp"
#include "engine/task/lan_exchange.hpp"

namespace engine::task {

using engine::base::QAutoLock;
using engine::base::QStr;

namespace {

// Keeps what a download task has before any piece or peer work: a unique handle, checked settings,
// a live and a published status, and four byte values saved in a bencoded side-info file.
// Construction fills the defaults and then registers the task; destruction resets this layer and
// unregisters it. The value setters raise dirty flags, which decide whether a save writes the file
// and which a successful save or a load lowers. Saving, loading and the duplicate check hold the
// task's lock, while the setters themselves take none.
std::atomic<EngineTaskHandle> next_handle{1};

EngineTaskHandle NewHandle() {
  // Relaxed order is enough, as only the uniqueness of the number matters and no other data is
  // published through it.
  EngineTaskHandle h = next_handle.fetch_add(1, std::memory_order_relaxed);
  // 0 is skipped when the counter wraps round to it.
  if (h == 0) h = next_handle.fetch_add(1, std::memory_order_relaxed);
  return h;
}

// Both limits are allowed values. One outside them gives the fallback, not the nearest limit: a
// connection cap of 0 becomes 52, not 1.
std::int32_t InRange(std::int32_t value, std::int32_t low, std::int32_t high, std::int32_t fallback) {
  return (value < low || value > high) ? fallback : value;
}

}  // namespace

void TWorkSettings::Validate() {
  // A freshly built object supplies the defaults from the member initializers, so they are written
  // in one place. A download limit of 40000 thus becomes 0, which means no limit.
  const TWorkSettings d;
  connection_cap = InRange(connection_cap, 1, 20480, d.connection_cap);
  web_connections_per_source = InRange(web_connections_per_source, 1, 20, d.web_connections_per_source);
  cache_units = InRange(cache_units, 1, 8000, d.cache_units);
  seeding_hours = InRange(seeding_hours, 0, 20480, d.seeding_hours);
  download_limit = InRange(download_limit, 0, 32766, d.download_limit);
  upload_limit = InRange(upload_limit, 0, 32766, d.upload_limit);
}

// Repeats the struct's member initializers by hand; a new field must be added here and in
// `CopyFrom`, or it keeps its old value.
void TWorkStatus::Reset() {
  state = kStateIdle;
  status_code = kStatusNone;
  for (QStr* s :
       {&name_text, &name_text2, &tracker_text, &info_hash_text, &comment_text, &spare_text, &listen_address_text})
    s->Clear();
  total_length = done_bytes = remaining_bytes = check_position = 0;
  piece_count = done_pieces = remaining_pieces = piece_length = buffered_bytes = 0;
  listen_port = 0;
  listen_ipv4 = 0;
  peers_connected = peers_handshaken = peers_seeds = peers_idle = 0;
  sent_total = received_total = uploaded_payload_total = 0;
  average_upload_speed = average_download_speed = current_speed = remaining_seconds = 0;
  completion_time = 0;
  seeding = true;
  web_failure = 0;
}

// Copies field by field, since assignment is deleted, and takes no lock of its own: a caller
// sharing the status between threads must hold one.
void TWorkStatus::CopyFrom(const TWorkStatus& o) {
  if (&o == this) return;
  state = o.state;
  status_code = o.status_code;
  name_text.CopyFrom(o.name_text);
  name_text2.CopyFrom(o.name_text2);
  total_length = o.total_length;
  done_bytes = o.done_bytes;
  remaining_bytes = o.remaining_bytes;
  check_position = o.check_position;
  piece_count = o.piece_count;
  done_pieces = o.done_pieces;
  remaining_pieces = o.remaining_pieces;
  piece_length = o.piece_length;
  buffered_bytes = o.buffered_bytes;
  tracker_text.CopyFrom(o.tracker_text);
  info_hash_text.CopyFrom(o.info_hash_text);
  comment_text.CopyFrom(o.comment_text);
  spare_text.CopyFrom(o.spare_text);
  listen_address_text.CopyFrom(o.listen_address_text);
  listen_port = o.listen_port;
  listen_ipv4 = o.listen_ipv4;
  peers_connected = o.peers_connected;
  peers_handshaken = o.peers_handshaken;
  peers_seeds = o.peers_seeds;
  peers_idle = o.peers_idle;
  sent_total = o.sent_total;
  received_total = o.received_total;
  uploaded_payload_total = o.uploaded_payload_total;
  average_upload_speed = o.average_upload_speed;
  average_download_speed = o.average_download_speed;
  current_speed = o.current_speed;
  remaining_seconds = o.remaining_seconds;
  completion_time = o.completion_time;
  seeding = o.seeding;
  web_failure = o.web_failure;
}

TBaseWork::TBaseWork() : handle_(NewHandle()) {
  settings_.Init();
  live_status_.Reset();
  published_status_.Reset();
  // Comes last, so the handle, the settings and both statuses are set before the task enters the
  // engine's list.
  RegisterTask(this);
}

TBaseWork::~TBaseWork() {
  // The most-derived destructor has stopped the thread; this layer's part of the reset is all
  // that is left, then the task leaves the engine's list.
  TBaseWork::Reset(true, true);
  UnregisterTask(this);
}

// Both flags are ignored at this layer.
void TBaseWork::Reset(bool, bool) {
  lan_queries_sent = false;
  EngineLanExchanger().ClearFoundPeers();
}

// The first rule that fits both tasks decides alone: two file tasks with different targets are not
// compared by source lines.
bool TBaseWork::IsDuplicateOf(TBaseWork& other) {
  QAutoLock l(GetMutex());
  if (is_file && other.is_file) return target_file_.View() == other.target_file_.View();
  // A BitTorrent task and a P2SP task can match each other, as only the key is compared.
  if ((is_bt || is_p2sp) && (other.is_bt || other.is_p2sp)) return source_key_.View() == other.source_key_.View();
  std::int32_t shared = 0;
  for (std::int32_t i = 0; i < other.source_list_.GetCount(); ++i) {
    if (source_list_.IndexOfEntry(other.source_list_.GetAt(i)) >= 0) ++shared;
  }
  // The first test also guards the division. Integer division makes the limit more than a third: 2
  // shared of 5 gives 2 and matches, 2 of 6 gives 3 and does not.
  return shared > 0 && other.source_list_.GetCount() / shared <= 2;
}

// Null or empty input clears the value and still marks it dirty, since removing bytes is a change
// to save as well.
void TBaseWork::SetValue(QStr& value, bool& dirty, const void* bytes, std::int64_t length) {
  if (bytes == nullptr || length <= 0) {
    value.Clear();
  } else {
    value.AssignBytes(bytes, length);
  }
  dirty = true;
}

void TBaseWork::SetTorrentData(const void* b, std::int64_t n) { SetValue(torrent_bytes_, torrent_dirty_, b, n); }
void TBaseWork::SetSeedsData(const void* b, std::int64_t n) { SetValue(seeds_bytes_, seeds_dirty_, b, n); }
void TBaseWork::SetBitsData(const void* b, std::int64_t n) { SetValue(bits_bytes_, bits_dirty_, b, n); }
void TBaseWork::SetPartData(const void* b, std::int64_t n) { SetValue(part_bytes_, part_dirty_, b, n); }

void TBaseWork::SetSideInfoDirty(bool dirty) { torrent_dirty_ = seeds_dirty_ = bits_dirty_ = part_dirty_ = dirty; }

bool TBaseWork::IsSideInfoDirty() const { return torrent_dirty_ || seeds_dirty_ || bits_dirty_ || part_dirty_; }

int TBaseWork::WriteSideInfo(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  // Nothing has changed since the last save or load, so the file is left alone and the call counts
  // as done.
  if (!IsSideInfoDirty()) return 1;
  std::unique_ptr<engine::base::QElement> root = engine::base::NewEmptyDictionary();
  QAutoLock l(GetMutex());
  // The keys stand in ascending order, as bencoding requires of a dictionary; a new one must go in
  // at its sorted place.
  const struct {
    const char* key;
    const QStr& value;
  } entries[] = {{"bits", bits_bytes_}, {"part", part_bytes_}, {"seeds", seeds_bytes_}, {"torrent", torrent_bytes_}};
  for (const auto& e : entries) {
    // An empty value gets no key at all, so a later load finds nothing for it and leaves that
    // value as it is.
    if (e.value.IsEmpty()) continue;
    // An entry is two leaves in a row, the key and then its value; skipping one would shift all
    // that follow.
    root->AddLeaf(e.key, -1, 0, false);
    root->AddLeaf(e.value.GetText(), e.value.Length(), 0, false);
  }
  engine::base::QByteBuffer buffer;
  // The flags drop only when both the encoding and the saving succeeded. The return value is 1
  // either way, so a caller learns of a failed write from `IsSideInfoDirty`.
  if (engine::base::WriteElementToBuffer(root.get(), buffer) && buffer.SaveToFile(path)) SetSideInfoDirty(false);
  return 1;
}

int TBaseWork::ReadSideInfo(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  engine::base::QByteBuffer buffer;
  // Returns before the flags are touched, so values set earlier and not yet saved stay dirty.
  if (!buffer.LoadFile(path)) return 1;
  QAutoLock l(GetMutex());
  if (buffer.Length() > 0) {
    if (std::unique_ptr<engine::base::QElement> root = engine::base::BencodeParse(buffer.Data(), buffer.Length())) {
      const struct {
        const char* key;
        void (TBaseWork::*set)(const void*, std::int64_t);
      } entries[] = {{"torrent", &TBaseWork::SetTorrentData},
                     {"part", &TBaseWork::SetPartData},
                     {"bits", &TBaseWork::SetBitsData},
                     {"seeds", &TBaseWork::SetSeedsData}};
      // Each setter called here marks its value dirty, which is why the flags are cleared after
      // the loop and not before.
      for (const auto& e : entries) {
        const engine::base::QElement* v = root->FindValue(e.key, -1);
        // Values of 2 bytes or fewer ("de", "le") carry nothing.
        if (v != nullptr && v->GetBytesLength() > 2) (this->*e.set)(v->GetBytes(), v->GetBytesLength());
      }
    }
  }
  // What was read is on disk already.
  SetSideInfoDirty(false);
  return 1;
}

void TBaseWork::ResetSourceStates() {
  for (std::int32_t i = 0; i < source_list_.GetCount(); ++i) {
    // Must be a reference, as the new tag has to land in the list's own entry.
    QStr& entry = source_list_.GetAt(i);
    // Once torrent bytes are held, mark 17 stays.
    if (entry.tag() == kMarkMetainfoFetch && torrent_bytes_.IsEmpty()) entry.set_tag(kMarkMetainfoSource);
    if (entry.tag() == kMarkAdded) entry.set_tag(kMarkFresh);
  }
}

// Changes the live copy only; the published one keeps its state until it is copied over.
void TBaseWork::SetState(std::int32_t state) { live_status_.state = state; }

void TBaseWork::SetStatusCode(std::int32_t code) {
  if (live_status_.status_code != code) live_status_.status_code = code;
}

// Worked out from the clock on each call, so there is no counter to keep up or reset.
std::int32_t TBaseWork::GetRunningSeconds() {
  return static_cast<std::int32_t>(engine::base::GetUptimeSeconds() - GetStartSecond());
}

}  // namespace engine::task
