// SPDX-License-Identifier: MIT
#pragma once
// `TPeerId`: one source of a task — a BitTorrent peer address, an HTTP or FTP web source, or a
// tracker — and its detail record `TPeerInfoRecord`. Shared by reference counting: the task's
// candidate list holds one reference, each peer object talking to it another, and the piece store
// one for the sender of a piece's data.
//
// Only the owning task's thread changes a record; the reference count alone may move elsewhere.
// URL texts and their parts are the program's UTF-8 texts; the pure text forms are in
// engine/peers/source_url.hpp, and this record adds host resolution on top of them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/q_str.hpp"
#include "engine/base/ref_object.hpp"
#include "engine/peers/block_part.hpp"

namespace engine::peers {

// Bit values; a web source is type & kWebSourceMask.
enum PeerType : std::int32_t {
  kPeerNone = 0,
  kPeerBitTorrent = 1,
  kPeerHttp = 2,
  kPeerFtp = 4,
  kPeerTracker = 8,
};
inline constexpr std::int32_t kWebSourceMask = kPeerHttp | kPeerFtp;

struct TPeerInfoRecord {
  bool fetch_into_memory = false;
  bool redirected = false;
  bool fetch_complete = false;
  // Consecutive failed checks of pieces that this web source delivered whole; a passed check
  // clears it.
  std::int32_t hash_failures = 0;
  // The pieces of those failed checks and when (engine seconds), newest last: this source is not
  // given them again for a while, so that another source can bring them.
  std::vector<std::pair<std::int32_t, std::int64_t>> failed_pieces;
  std::int32_t redirect_count = 0;
  // HTTP: the server answered a ranged request with the whole file.
  bool ranges_ignored = false;
  // HTTP and FTP: the start of a block from an answer or transfer that ended before the block was
  // whole, for the source's next connection to go on from.
  BlockPart kept_part;
  std::vector<std::uint32_t> resolved_addresses;  // network order
  std::int64_t file_size = 0;
  engine::base::QStr host_name, referer, ftp_password, spare_text, tracker_scheme, ftp_user, path, tracker_query,
      memory_body, tracker_query_raw;
  engine::base::QStr http_path, file_name, last_redirect_target;
};

struct SourceUrlParts;

// Scores (set by the task): a source above kPreferredScoreAbove is preferred.
inline constexpr std::int32_t kScoreBitTorrentMin = 19;
inline constexpr std::int32_t kScoreWebSource = 29;
inline constexpr std::int32_t kScoreLanPeer = 35;
inline constexpr std::int32_t kPreferredScoreAbove = 34;

// How long a web source is not given a piece again that it sent whole and that failed its check.
inline constexpr std::int64_t kFailedPieceRetrySeconds = 60;
// The failed pieces a source remembers (the oldest goes first).
inline constexpr std::size_t kFailedPiecesKept = 32;

class TPeerId final : public engine::base::TRefObject {
 public:
  TPeerId() { Reset(); }
  // A new record with the URL set, not parsed; the caller holds its first reference.
  static engine::base::RefPtr<TPeerId> InitFromUrl(std::string_view url);

  // Back to the state after construction; the URL, the type and the owns-detail flag stay.
  void Reset();
  // Copies everything but the connection attempts and the owns-detail flag; the detail record is
  // copied into one of this record's own (dropped when the other has none).
  void Assign(const TPeerId& other);
  // Same source: BitTorrent by address and port, or else by peer id; trackers by address, port and
  // transport; web sources by URL text without regard to case.
  bool Equals(const TPeerId& other) const;

  // The detail record, made on first use.
  TPeerInfoRecord& Info();
  TPeerInfoRecord& GetInfo() { return Info(); }
  bool HasInfo() const { return info_ != nullptr; }
  const char* GetHostName() const { return info_ ? info_->host_name.GetText() : ""; }
  const char* GetUrlPath() const { return info_ ? info_->http_path.GetText() : ""; }
  const char* GetFtpPath() const { return info_ ? info_->path.GetText() : ""; }
  const char* GetFileName() const { return info_ ? info_->file_name.GetText() : ""; }
  std::int64_t FileSize() const { return info_ ? info_->file_size : 0; }
  const std::vector<std::uint32_t>* GetAddressList() const { return info_ ? &info_->resolved_addresses : nullptr; }
  const engine::base::QStr* GetMemoryBody() const { return info_ ? &info_->memory_body : nullptr; }
  std::int32_t FailureCount() const { return info_ ? info_->hash_failures : 0; }
  // 1 TCP/HTTP, 0 UDP (trackers share the field with the remote piece count).
  std::int32_t TrackerTransport() const { return remote_pieces; }

  // A port from 1 to 65535 and an address that is neither 0 nor all ones.
  bool HasAddress() const;
  bool IsWebSource() const { return (type & kWebSourceMask) != 0; }
  bool IsWebSourceWithInfo() const { return IsWebSource() && info_ && info_->fetch_complete; }
  bool IsMemoryFetch() const { return info_ && info_->fetch_into_memory; }
  // A change allows one connection and empties the memory body.
  void SetMemoryFetch(bool flag);
  // Clearing it empties the memory body too.
  void SetFetchComplete(bool flag);
  bool IsPreferred() const { return score > kPreferredScoreAbove; }
  // Hash failures per hundred checked pieces (web sources; 0 without checked pieces).
  std::int32_t FailurePercent() const;
  // At least half of the checked pieces failed, and at least 32 of them.
  bool IsUnreliable() const;
  // A web source waits out a failure: its hold (`hold_until`, engine seconds) or its retry delay
  // (`retry_delay_ms` from `retry_from_tick`, engine ms) is not over at `now` and `tick`.
  bool WaitsOutFailure(std::int64_t now, std::uint32_t tick) const;
  // A retry whose delay is over at `tick` is forgotten, so that the tick's wrap never brings it
  // back.
  void ForgetRetryOver(std::uint32_t tick);
  // A piece this web source sent whole failed its check at `now`.
  void NoteFailedPiece(std::int32_t piece, std::int64_t now);
  // Whether this source failed `piece` less than kFailedPieceRetrySeconds before `now`.
  bool HasRecentlyFailed(std::int32_t piece, std::int64_t now) const;

  // Parses `url` (see engine/peers/source_url.hpp), resolves the host of every type but BitTorrent
  // and fills the record. False for a URL of no known form, a malformed part or a failed lookup;
  // a failed lookup leaves the address all ones and sets `lookup_failed`.
  [[nodiscard]] bool ParseUrl();
  // The part parsers (each takes the text after its prefix); they fill the type and parts only.
  [[nodiscard]] bool ParseHttpUrl(std::string_view rest);
  [[nodiscard]] bool ParseFtpUrl(std::string_view rest);
  [[nodiscard]] bool ParseTrackerUrl(std::string_view rest);
  [[nodiscard]] bool ParseBtNodeUrl(std::string_view rest);
  // Every backslash in the URL becomes '/'.
  void NormalizeSlashes();

  bool address_known = false;
  bool owns_detail = true;
  bool lookup_failed = false;
  std::int32_t port = 0;
  std::int32_t hold_off = 0;
  // A web source that failed stays off until this engine second, whatever wears its hold-off
  // count down (0: no such hold).
  std::int64_t hold_until = 0;
  // A web source's failures in a row that may pass on their own (engine/peers/web_retry.hpp); the
  // first payload it delivers ends the run.
  std::int32_t passing_failures = 0;
  // After such a failure the source waits `retry_delay_ms` from the engine tick `retry_from_tick`
  // (milliseconds), while `retry_pending`.
  std::uint32_t retry_from_tick = 0;
  std::uint32_t retry_delay_ms = 0;
  bool retry_pending = false;
  std::int32_t score = 1;
  std::int32_t state = 0;
  std::int32_t close_count = 0;
  std::int32_t open_connections = 0;
  // Pieces that this source delivered whole and that went through the piece check.
  std::int32_t checked_pieces = 0;
  std::int32_t connection_attempts = 0;
  std::int32_t max_connections = 1;
  std::array<std::uint8_t, 20> peer_id{};
  engine::base::QStr url;
  std::uint32_t ipv4 = 0xFFFFFFFFu;  // network order; all ones while unknown
  std::int64_t last_attempt_time = 0;
  std::int32_t type = kPeerNone;
  // The remote's piece count (BitTorrent) or the tracker transport (1 TCP/HTTP, 0 UDP).
  std::int32_t remote_pieces = 0;

 private:
  ~TPeerId() override;
  // Stores what a parser gave; false (record unchanged) for a failed parse.
  bool TakeParts(const SourceUrlParts& parts);
  std::unique_ptr<TPeerInfoRecord> info_;
};

// The password an FTP source without a user part logs in with (an e-mail address); engine-wide,
// set before tasks run. Default "anonymous@".
void SetAnonymousFtpPassword(std::string_view password);
std::string AnonymousFtpPassword();

// ---- host resolution

// The lookup under `ResolveHost`: 0 with the IPv4 addresses (network order) in the resolver's
// order, or the engine's resolver error number (11001 not found, 11004 no data, ...).
class HostLookup {
 public:
  virtual ~HostLookup() = default;
  virtual int Lookup(const char* host, std::vector<std::uint32_t>* addresses) = 0;
};
// The timed lookup of engine/base/host_resolver.hpp with its 3000 ms limit.
HostLookup& TimedHostLookup();
// Installs the lookup `ResolveHost` uses; null puts the timed one back. Engine-wide; set it before
// tasks run.
void SetHostLookup(HostLookup* lookup);

// Adds the addresses of `host` to `list`: a dotted address as it stands (no lookup), else through
// the installed lookup. Answers the number added, 0 for an empty host or an invalid dotted address,
// -1 for a failed lookup. The first failure after a success (or the first of the run) is reported
// to telemetry once (`ReportDnsFailure`); names that do not exist join the failed-host list.
int ResolveHost(std::string_view host, std::vector<std::uint32_t>* list);

// Sends event "11500106" with the host, the error and the machine's DNS servers.
void ReportDnsFailure(std::string_view host, int error);
// The text of that event, at most 4096 bytes.
std::string FormatDnsFailureText(std::string_view host, int error, const std::vector<std::string>& dns_servers);
// The "nameserver" addresses of a resolv.conf text, in order.
std::vector<std::string> ParseNameServers(std::string_view resolv_conf);

// What tells one web source from another, as views into a record (or a `WebSourceKey`).
struct WebSourceIdentity {
  std::int32_t type = kPeerNone;
  std::int32_t port = 0;
  std::uint32_t ipv4 = 0xFFFFFFFFu;
  bool address_known = false;
  std::string_view host;  // empty: the record is not split into its parts yet
  std::string_view path;
  std::string_view url;
};
WebSourceIdentity IdentityOf(const TPeerId& source);

// Two web sources are one: the same type (scheme), port (the scheme's default when the URL names
// none), path and host name (both without regard to case), and the same address when both are
// known: virtual hosts of one server are sources of their own, and so are a host's further
// addresses. A record not split into its parts yet compares by its URL's text (and its address).
bool IsSameWebSource(const WebSourceIdentity& a, const WebSourceIdentity& b);
bool IsSameWebSource(const TPeerId& a, const TPeerId& b);

// A web source's identity kept without its record (which may hold a large memory body).
class WebSourceKey {
 public:
  WebSourceKey() = default;
  explicit WebSourceKey(const TPeerId& source);
  WebSourceIdentity View() const;
  bool IsEmpty() const { return type_ == kPeerNone; }

 private:
  std::int32_t type_ = kPeerNone;
  std::int32_t port_ = 0;
  std::uint32_t ipv4_ = 0xFFFFFFFFu;
  bool address_known_ = false;
  std::string host_, path_, url_;
};

// The order of a task's candidate list (negative: a first): non-null first, then the higher
// score, more checked pieces, the lower close count, fewer attempts, the smaller hold-off.
int CompareSources(const TPeerId* a, const TPeerId* b);

}  // namespace engine::peers
