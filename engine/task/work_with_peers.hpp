// SPDX-License-Identifier: MIT
#pragma once
// `TWorkWithPeers`: the task layer that keeps whom the task talks to — the candidate sources, the
// connected peer objects and their pool, the connection limits, the application's web sources and
// the task's BitTorrent handshake.
//
// Threads: only the task thread touches the candidate and peer lists. The limits and the web-source
// lists are changed by application threads under the task's own lock.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/ref_object.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/task/base_work.hpp"

namespace engine::task {

using engine::peers::TPeerId;
using engine::peers::TPeerObject;

inline constexpr std::size_t kHandshakeSize = 68;
inline constexpr std::int32_t kDefaultWebLimit = 49;

// Every byte that is an ASCII letter or digit stays; every other byte becomes "%" and two
// lower-case hexadecimal digits.
engine::base::QStr PercentEncodeBytes(const void* bytes, std::int64_t n);

class TWorkWithPeers : public TBaseWork {
 public:
  TWorkWithPeers();
  ~TWorkWithPeers() override;

  void Reset(bool a, bool b) override;

  // Adds a copy of a source as a candidate unless the same source is known already (same URL and
  // address, or same address, port and type). Refuses a BitTorrent source at 127.0.0.1. True when
  // the source is a candidate now.
  bool AddSource(const TPeerId& source, bool replace_peer_id, bool force_peer_id);
  // The candidate with that address, port and type, else a new one.
  TPeerId* FindOrAddPeer(std::uint32_t ipv4, std::int32_t port, std::int32_t type, bool at_front, std::int32_t score);
  // Every candidate that is the same source: held off `seconds` more (hold) or removed. True when
  // one matched.
  bool HoldOffSource(const TPeerId* source, bool hold, std::int32_t seconds);
  const std::vector<engine::base::RefPtr<TPeerId>>& Candidates() const { return candidates_; }

  // Peer objects. `AdoptConnectedPeer` takes the caller's reference; `ReleasePeer` returns a peer
  // that left the connected list to the pool.
  void AdoptConnectedPeer(TPeerObject* peer);
  void ReleasePeer(TPeerObject* peer);
  std::vector<TPeerObject*>& ConnectedPeers() { return connected_; }
  // Removes the null slots and the duplicates of the connected list.
  void CompactConnectedPeers();

  // Slot 14, under the task's own lock.
  void SetConnectionLimits(std::int32_t web, std::int32_t bt);
  std::int32_t WebLimit() const { return web_limit_; }
  std::int32_t BitTorrentLimit() const { return bt_limit_; }
  // The API's web-source lists, under the task's own lock.
  void AddWebSources(const char* urls, const char* host_names);
  void ClearWebSources();
  // Slot 23: appends to the source text; 0 for an empty text, else 1.
  int AddWebSourceText(const char* text);

  // The 68-byte handshake (bytes 28..47 the info-hash, 48..67 the peer id); built by the piece layer.
  std::array<std::uint8_t, kHandshakeSize>& Handshake() { return handshake_; }
  const std::uint8_t* InfoHash() const { return handshake_.data() + 28; }
  const std::uint8_t* OwnPeerId() const { return handshake_.data() + 48; }
  // Slots 29 and 30: the engine's list of tasks with a known info-hash.
  void RegisterInfoHash();
  void UnregisterInfoHash();

  std::int64_t http_payload_total = 0;
  std::int64_t bt_payload_total = 0;
  std::int32_t peer_target = 6;
  std::int32_t sending_count = 0;
  std::int32_t live_peer_count = 0;
  bool candidates_added = false;

 private:
  std::vector<engine::base::RefPtr<TPeerId>> candidates_;
  std::vector<TPeerObject*> connected_;
  std::vector<TPeerObject*> pool_;
  std::int32_t web_limit_ = kDefaultWebLimit;
  std::int32_t bt_limit_ = 0;
  std::array<std::uint8_t, kHandshakeSize> handshake_{};
  engine::base::QStr source_text_;
};

}  // namespace engine::task
