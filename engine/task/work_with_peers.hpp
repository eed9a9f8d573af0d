// SPDX-License-Identifier: MIT
#pragma once
// `TWorkWithPeers`: the task layer that keeps whom the task talks to — the candidate sources, the
// connected peer objects and their pool, the connection limits, the application's web sources and
// the task's BitTorrent handshake.
//
// Threads: only the task thread touches the candidate and peer lists. The limits and the web-source
// lists are changed by application threads under the task's own lock.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "engine/base/ref_object.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/peers/ip_filter.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/peers/peer_object.hpp"
#include "engine/peers/web_failure.hpp"
#include "engine/task/base_work.hpp"

namespace engine::task {

using engine::peers::TPeerId;
using engine::peers::TPeerObject;

inline constexpr std::size_t kHandshakeSize = 68;
inline constexpr std::int32_t kDefaultWebLimit = 49;
// The web connection pass runs about once a second, so a failure seen just after a pass would
// miss the pass at the end of a delay of whole seconds by a few milliseconds: a retry due that
// soon after a pass goes with it.
inline constexpr std::int64_t kRetryPassSlackMs = 250;
// Until the application sets the limits: the task's default connection cap.
inline constexpr std::int32_t kDefaultBitTorrentLimit = 52;

// Every byte that is an ASCII letter or digit stays; every other byte becomes "%" and two
// lower-case hexadecimal digits.
engine::base::QStr PercentEncodeBytes(const void* bytes, std::int64_t n);

class TWorkWithPeers : public TBaseWork {
 public:
  TWorkWithPeers();
  ~TWorkWithPeers() override;

  void Reset(bool a, bool b) override;
  // Slot 25: copies the live status into the published one (the task thread tries the lock unless
  // `force`).
  virtual void PublishStatus(bool refresh, bool force) = 0;

  // Adds a copy of a source as a candidate unless the same source is known already (same URL and
  // address, or same address, port and type). Refuses a BitTorrent source at 127.0.0.1. True when
  // the source is a candidate now.
  bool AddSource(const TPeerId& source, bool replace_peer_id, bool force_peer_id);
  // The candidate with that address, port and type, else a new one; null for an address or port
  // that no connection could use. A new preferred record may push two BitTorrent peers out when
  // no more connections may start.
  TPeerId* FindOrAddPeer(std::uint32_t ipv4, std::int32_t port, std::int32_t type, bool at_front, std::int32_t score);
  // Every candidate that is the same source: held off `seconds` more (hold) or removed. True when
  // one matched. A removed web source is not taken as a candidate again for `seconds`, whichever
  // list or redirect names it.
  bool HoldOffSource(const TPeerId* source, bool hold, std::int32_t seconds);
  // `HoldOffSource` for a web source that asking again soon would only repeat: a hold also keeps
  // it off for its `seconds` while the task downloads nothing (`HoldOffTick` wears the count down
  // then), and `why`, unless kNone, becomes the task's last web-source failure.
  void SetSourceBack(const TPeerId* source, bool hold, std::int32_t seconds, engine::peers::WebFailure why);
  // A web source's failure that may pass on its own: it is asked again after the delay of
  // `engine::peers::RetryDelayMs` for its failures in a row (or the server's `retry_after`),
  // without the hold-off count, and `why` becomes the task's last web-source failure.
  void RetrySourceLater(const TPeerId* source, std::int32_t cap_seconds, std::optional<std::int64_t> retry_after,
                        engine::peers::WebFailure why);
  // A web source delivered payload: its run of failures ends, and a failure it gave (but a bad
  // piece) is no longer the task's last.
  void NoteSourceDelivered(const TPeerId* source);
  // Every candidate of the web source waits at least until engine second `until`.
  void HoldWebSourceUntil(const TPeerId* source, std::int64_t until);
  // `why` (unless kNone) becomes the task's last web-source failure, given by `source`.
  void NoteWebFailure(const TPeerId& source, engine::peers::WebFailure why);
  const std::vector<engine::base::RefPtr<TPeerId>>& Candidates() const { return candidates_; }

  // Peer objects. `AdoptConnectedPeer` takes the caller's reference; `ReleasePeer` returns a peer
  // that left the connected list to the pool (null only trims the pool).
  void AdoptConnectedPeer(TPeerObject* peer);
  void ReleasePeer(TPeerObject* peer);
  // The first pooled peer of that type, taken out of the pool (not reset); null when none.
  TPeerObject* TakePooledPeer(std::int32_t type);
  std::size_t PooledPeerCount() const { return pool_.size(); }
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

  // ---- sources and connections ----
  // Scores a candidate after its peer object ended: `download_complete` is the task's state. Nothing
  // for an incoming peer.
  void ScoreSource(const TPeerId& source, TPeerObject* peer, std::int32_t amount, bool download_complete);
  // A peer at this address finished its handshake: its source's next score skips the retry penalty.
  void NoteHandshakeAddress(std::uint32_t ipv4);
  bool HasHandshakeAddress(std::uint32_t ipv4) const;
  // Run once per connection pass per candidate: lowers the hold-off; true when the source may go.
  bool HoldOffTick(TPeerId& source);
  std::int32_t CountIdleSources(std::int32_t mask, bool unused_only, bool size_must_match) const;
  // The web candidates BitTorrent peers wait for in the web start window: idle ones that have not
  // failed (no ended connection, no hold-off), did not redirect and were not reached by a redirect.
  std::int32_t CountAwaitedWebSources() const;
  bool IsRejectedPeerId(const std::uint8_t* peer_id) const;
  void SetSourcePieceCount(const TPeerId& source, std::int32_t count);
  // How many more BitTorrent connections could start now, with `half_open` attempts under way.
  std::int32_t ConnectAllowance(std::int32_t half_open);
  // Drop peers of a type in `mask` from the end of the connected list (see the .cpp); the number
  // dropped.
  std::int32_t DropPeers(std::int32_t mask, std::int32_t n, bool one);
  std::int32_t DropPeersBySpeed(std::int32_t mask, std::int32_t n, bool by_speed);
  // Slot 31: the connection carries (behind an optional HTTP head) a handshake for this task.
  bool IsIncomingForTask(engine::base::QStreamSocket& connection) const;

  // ---- connection passes and incoming connections ----
  // Slot 37: a peer object of that type from the pool or new (null for an unknown type); made by
  // the most-derived task.
  virtual TPeerObject* CreatePeer(std::int32_t /*type*/) { return nullptr; }
  // Whether a connection to this candidate may start now (runs its hold-off tick).
  bool CanConnect(TPeerId& source);
  // Opens connections to one candidate; true when at least one started (`*count` of them).
  bool ConnectSources(TPeerId& source, std::int32_t done, std::int32_t budget, std::int32_t* count);
  // At most once per engine second each.
  void ConnectWebSources();
  void ConnectBitTorrentPeers();
  // Slot 33: takes an accepted connection the engine routed here (owned by the task from now on
  // when true; the caller deletes it when false).
  bool AcceptIncoming(engine::base::QStreamSocket* connection);
  // True once a peer adopted the connection, also when that peer failed at once and went back to
  // the pool (which closes it): the caller never deletes a socket a peer owns.
  bool AcceptConnection(engine::base::QStreamSocket* connection);
  bool IsAcceptableIncoming(engine::base::QStreamSocket& connection) const;
  // Slot 35: whether BitTorrent may run over the UDP transport (the most-derived task answers).
  virtual bool IsNatTraversalWanted() const { return false; }
  // State byte: 0 the first transfer state, 1 the second (see the .cpp).
  bool HasConnectedAddress(std::uint32_t ipv4, std::int32_t port, std::int32_t state) const;
  bool HasConnectedPeer(const std::uint8_t* peer_id, std::uint32_t ipv4, std::int32_t state) const;
  bool IsPeerIdConnected(const std::uint8_t* peer_id, std::uint32_t ipv4) const;
  // Counting helpers over the connected list.
  std::int32_t CountConnected() const;
  std::int32_t CountHalfOpen() const;
  std::int32_t CountLinks(std::int32_t mask) const;
  std::int32_t CountHandshaken() const;
  // Removes null and repeated candidates and sorts them with `CompareSources`.
  void SortCandidates();
  // Removes the repeated candidates and every one that failed too often (`TPeerId::IsUnreliable`);
  // the number of unreliable ones removed.
  std::int32_t DropUnreliableCandidates();

  // ---- web sources (task_web_sources.cpp) ----
  // The 15-second pass: every configured line not yet taken becomes a candidate (the metainfo line
  // of a BitTorrent task a fetch into memory); on the first pass the lines are also kept in the
  // spare list.
  void AddConfiguredSources();
  // The spare list's web sources again, added as candidates or (`connect`) connected at once.
  void AddSpareWebSources(bool connect);
  // While the web links are below the web limit: the spare sources, then `ResolveSources`.
  void ConnectMoreWebSources(bool connect);
  // Candidates without a known address are looked up again; those that still fail go.
  void ResolveSources();
  // A web candidate whose host has several addresses gets a copy per further address.
  void ExpandResolvedSources();
  // Up to n random picks from the application's web-source list; the number taken.
  std::int32_t PickWebSources(std::int32_t n, bool connect);
  // One statistics second of web speed (bytes per second, HTTP and FTP peers).
  void CheckWebSpeed(std::int32_t web_speed);
  // The refresh after `CheckWebSpeed`: with the application's list in use a rotation through it
  // every 31 s, else every 45 s a slow web peer dropped.
  void RefreshWebSources();
  void RefreshWebSourcesFromList();
  void TrimWebPeersBySpeed();
  // Opens one connection to a web source through the candidate that stands for it (added when
  // there is none), within that candidate's hold-off and connection limit; true when it started.
  bool ConnectSource(TPeerId& source);
  // The host-lookup test of a record made from a URL: a failed lookup sets 20216 and publishes the
  // status at once; the web-failure mark takes `failed` either way.
  void NoteHostLookup(bool failed);
  // The last record turned into a candidate could not be resolved.
  bool web_failure = false;

  // ---- the task's IP filter ----
  // The task's copy of the engine's filter (taken when the task starts).
  void ApplyIpFilter();
  const engine::peers::CIPFilter& IpFilter() const { return ip_filter_; }

  // Written by the task thread per stored block, read by the application's status getter.
  std::atomic<std::int64_t> http_payload_total{0};
  std::atomic<std::int64_t> bt_payload_total{0};
  std::int32_t peer_target = 6;
  std::int32_t sending_count = 0;
  std::int32_t live_peer_count = 0;
  bool candidates_added = false;

 private:
  std::vector<engine::base::RefPtr<TPeerId>> candidates_;
  // Web sources removed by `HoldOffSource`, until the engine second they may come back.
  struct RemovedSource {
    engine::peers::WebSourceKey source;
    std::int64_t until = 0;
  };
  std::vector<RemovedSource> removed_;
  // The source of the task's last web-source failure (`LiveStatus().web_failure`).
  engine::peers::WebSourceKey failed_source_;
  // The web source was removed less than its seconds ago (forgets the removals that ran out).
  bool IsRemovedSource(const TPeerId& source);
  // The web candidate that is the same source as `source` (`IsSameWebSource`).
  TPeerId* FindWebCandidate(const TPeerId& source);
  // The candidates `HoldOffSource` acts on for `source`: the record itself, a BitTorrent peer at
  // its address and port, the same web source, a tracker of the same URL at its address.
  bool IsHeldWith(const TPeerId& candidate, const TPeerId& source) const;
  std::vector<TPeerObject*> connected_;
  std::vector<TPeerObject*> pool_;
  std::int32_t web_limit_ = kDefaultWebLimit;
  std::int32_t bt_limit_ = kDefaultBitTorrentLimit;
  std::array<std::uint8_t, kHandshakeSize> handshake_{};
  engine::base::QStr source_text_;
  // ---- connection passes ----
  std::int64_t last_web_pass_ = 0;  // engine seconds
  std::int64_t last_bt_pass_ = 0;
  bool web_pass_done_ = false;
  bool bt_pass_done_ = false;
  std::int32_t web_idle_rounds_ = 0;
  // The pool side of `ReleasePeer`, for a peer that never joined the connected list: it is reset
  // and kept (the pool is emptied first when it would pass the connection cap + 12).
  void PoolPeer(TPeerObject* peer);
  // ---- sources and connections ----
  // Releases the connected peer at `index` and takes it out of the list.
  void DropConnectedAt(std::size_t index, bool lower_score);
  // Removes the null and repeated entries of the connected list and sorts it with `ComparePeers`.
  void SortConnectedPeers();
  // Among the last n connected peers, from the end, drops the first of a masked type that is not a
  // finished fetch into memory (with `by_speed`, only a slow one); its source's score goes down.
  bool DropOneFromEnd(std::int32_t mask, std::int32_t n, bool by_speed);
  // `AddSource`: a BitTorrent source with a refused peer id (BitTorrent and P2SP tasks), or a
  // source at the task's own listen address.
  bool IsRefusedSource(const TPeerId& source);
  // Where a new copy of `source` goes before the sort: spread among the candidates of its score for
  // web sources and replaced peer ids, else the front.
  std::size_t CandidateInsertPosition(const TPeerId& source, bool replace_peer_id) const;
  // A peer id learned over the UDP transport gets the client tag of the engine's own peers.
  static void RetagOwnClientPeerId(TPeerId& copy);
  std::vector<std::uint32_t> handshake_addresses_;  // network order
  // ---- web sources ----
  // A copy of `source` made a candidate with the web-source scores (used by the walks).
  void AddWebRecord(TPeerId& record, bool connect);
  std::int32_t slow_web_seconds_ = 0;
  std::int64_t last_list_refresh_ = 0;  // engine seconds
  std::int64_t last_speed_trim_ = 0;
  // The picks from the application's list; seeded once per task.
  std::mt19937 web_pick_random_{std::random_device{}()};
  engine::peers::CIPFilter ip_filter_;
};

// ---- sources and connections ----
// The allowance of `ConnectAllowance` from its inputs.
std::int32_t ConnectAllowanceFor(std::int32_t half_open, std::int32_t half_open_limit, std::int32_t cap,
                                 std::int32_t connected, bool reachable);
// ---- web sources ----
// A slow-web counter after one second at `web_speed` bytes per second: true on the 16th slow second
// in a row, which also starts the count again.
bool CountSlowWebSecond(std::int32_t& slow_seconds, std::int32_t web_speed);
// Whether the trim of slow web peers runs now: once candidates were added, after more than 45 s of
// running and more than 45 engine seconds since the last trim (or when the clock went back).
bool IsSpeedTrimDue(bool candidates_added, std::int32_t running_seconds, std::int64_t now, std::int64_t last_trim);
// Whether a host name from the application's list may replace a source's host name (its Host
// header): a host name of letters, digits, '-' and '.' or a dotted IPv4 address, at most 255
// bytes. "null" and anything else mean none.
bool IsUsableHostOverride(std::string_view host);

// The offset just after the end of an HTTP head ("\r\n\r\n", else "\n\n"), -1 without one.
std::int32_t FindHttpBodyStart(const char* data, std::int32_t n);
// Strips the HTTP head that may hide a handshake; false while none can be told apart or the
// connection failed.
bool IsHttpCamouflageDone(engine::base::QStreamSocket& connection);

}  // namespace engine::task
