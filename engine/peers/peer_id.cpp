// SPDX-License-Identifier: MIT
#include "engine/peers/peer_id.hpp"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/base/engine_log.hpp"
#include "engine/base/host_resolver.hpp"
#include "engine/base/net_address.hpp"
#include "engine/peers/source_url.hpp"
#include "platform/net_errors.hpp"
#include "telemetry/report.hpp"

namespace engine::peers {
namespace {

using engine::base::QStr;

constexpr std::uint32_t kResolveMilliseconds = 3000;
constexpr std::size_t kDnsReportMax = 4096;

std::mutex g_settings_mutex;
std::string g_anonymous_password = "anonymous@";
std::atomic<HostLookup*> g_lookup{nullptr};
// Set by a reported failure, released by the next successful lookup: one report per run of
// failures, however many sources fail in it.
std::atomic<bool> g_dns_failure_latched{false};

void WriteLog(const std::string& line, int channel) {
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog()) log->Write(line.c_str(), channel, channel);
}

bool ValidAddress(std::uint32_t a) { return a != 0 && a != kNoAddress; }

// Unpacks the resolver's flat buffer, `count` addresses of `length` bytes each. The bytes are
// copied as they lie, so they keep their order, and nothing is appended when an error is returned.
class TimedLookup final : public HostLookup {
 public:
  int Lookup(const char* host, std::vector<std::uint32_t>* addresses) override {
    unsigned char buffer[engine::base::kResolveBufferSize];
    std::int32_t length = 0;
    std::int32_t count = 0;
    // Preset so that a failure without a number reads as a timeout. A 0 on failure becomes one
    // too, since 0 would tell ResolveHost that the lookup succeeded.
    std::int32_t error = platform::kWsaEtimedout;
    if (!engine::base::ResolveHostWithTimeout(host, buffer, &length, &count, &error, kResolveMilliseconds)) {
      return error != 0 ? error : platform::kWsaEtimedout;
    }
    // Only 4-byte addresses are IPv4.
    if (length != 4) return platform::kWsaNoData;
    // Bounded by what the buffer can hold, so the loop never reads past it; a negative count gives
    // no rounds.
    const std::int32_t n = std::clamp<std::int32_t>(count, 0, engine::base::kResolveBufferSize / 4);
    for (std::int32_t i = 0; i < n; ++i) {
      std::uint32_t a = 0;
      std::memcpy(&a, buffer + 4 * i, 4);
      addresses->push_back(a);
    }
    return 0;
  }
};

void CopyInfo(const TPeerInfoRecord& from, TPeerInfoRecord* to) {
  to->fetch_into_memory = from.fetch_into_memory;
  to->redirected = from.redirected;
  to->fetch_complete = from.fetch_complete;
  to->hash_failures = from.hash_failures;
  to->redirect_count = from.redirect_count;
  to->ranges_ignored = from.ranges_ignored;
  to->resolved_addresses = from.resolved_addresses;
  to->file_size = from.file_size;
  // A text member added to the record needs a pair here too; otherwise Assign would leave the
  // target's old text in place.
  for (auto [src, dst] :
       {std::pair{&from.host_name, &to->host_name}, std::pair{&from.referer, &to->referer},
        std::pair{&from.ftp_password, &to->ftp_password}, std::pair{&from.spare_text, &to->spare_text},
        std::pair{&from.tracker_scheme, &to->tracker_scheme}, std::pair{&from.ftp_user, &to->ftp_user},
        std::pair{&from.path, &to->path}, std::pair{&from.tracker_query, &to->tracker_query},
        std::pair{&from.memory_body, &to->memory_body}, std::pair{&from.http_path, &to->http_path},
        std::pair{&from.file_name, &to->file_name}, std::pair{&from.last_redirect_target, &to->last_redirect_target},
        std::pair{&from.tracker_query_raw, &to->tracker_query_raw}}) {
    dst->AssignStr(*src);
  }
}

void AssignText(QStr* to, const std::string& text) {
  to->AssignBytes(text.data(), static_cast<std::int64_t>(text.size()));
}

// Cut at a byte limit without splitting a UTF-8 sequence.
void CutUtf8(std::string* text, std::size_t max) {
  if (text->size() <= max) return;
  // `end` is the first byte dropped. A continuation byte (10xxxxxx) there moves it back to the
  // character's lead byte: with max 5 and a 3-byte character at bytes 3 to 5, it goes from 5 to 3
  // and the text keeps 3 bytes.
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>((*text)[end]) & 0xC0) == 0x80) --end;
  text->resize(end);
}

}  // namespace

engine::base::RefPtr<TPeerId> TPeerId::InitFromUrl(std::string_view url) {
  auto p = engine::base::RefPtr<TPeerId>::Adopt(new TPeerId());
  p->url.AssignBytes(url.data(), static_cast<std::int64_t>(url.size()));
  return p;
}

TPeerId::~TPeerId() = default;

// The constructor runs this too. Dropping `info_` discards the resolved addresses, the
// failed-piece list and the memory body.
void TPeerId::Reset() {
  score = 1;
  port = 0;
  hold_off = 0;
  hold_until = 0;
  passing_failures = 0;
  retry_from_tick = 0;
  retry_delay_ms = 0;
  retry_pending = false;
  state = 0;
  close_count = 0;
  open_connections = 0;
  checked_pieces = 0;
  connection_attempts = 0;
  last_attempt_time = 0;
  remote_pieces = 0;
  max_connections = 1;
  ipv4 = kNoAddress;
  address_known = false;
  lookup_failed = false;
  peer_id.fill(0);
  info_.reset();
}

void TPeerId::Assign(const TPeerId& other) {
  if (&other == this) return;
  peer_id = other.peer_id;
  port = other.port;
  ipv4 = other.ipv4;
  lookup_failed = other.lookup_failed;
  checked_pieces = other.checked_pieces;
  hold_off = other.hold_off;
  hold_until = other.hold_until;
  passing_failures = other.passing_failures;
  retry_from_tick = other.retry_from_tick;
  retry_delay_ms = other.retry_delay_ms;
  retry_pending = other.retry_pending;
  close_count = other.close_count;
  address_known = other.address_known;
  score = other.score;
  url.AssignStr(other.url);
  last_attempt_time = other.last_attempt_time;
  open_connections = other.open_connections;
  max_connections = other.max_connections;
  type = other.type;
  remote_pieces = other.remote_pieces;
  state = other.state;
  // Info() makes a record when this object has none, so the two never share one. If the other has
  // no record, an old one here is dropped rather than left describing the former source.
  if (other.info_) {
    CopyInfo(*other.info_, &Info());
  } else {
    info_.reset();
  }
}

// Different types never match, and a kPeerNone record equals only itself. Web sources are compared
// by URL text alone here; IsSameWebSource uses the parsed parts and the address instead.
bool TPeerId::Equals(const TPeerId& other) const {
  if (&other == this) return true;
  if (type != other.type) return false;
  switch (type) {
    case kPeerBitTorrent: {
      // The peer ids matter when address or port differ, as for one peer reached at two addresses.
      if (ipv4 == other.ipv4 && port == other.port) return true;
      // An all-zero id is "not known yet", not an identity: two such peers are not the same.
      const bool known = std::any_of(peer_id.begin(), peer_id.end(), [](std::uint8_t b) { return b != 0; });
      return known && peer_id == other.peer_id;
    }
    case kPeerTracker:
      // For a tracker `remote_pieces` holds the transport, so UDP and TCP trackers at one address
      // and port stay two sources.
      return ipv4 == other.ipv4 && port == other.port && remote_pieces == other.remote_pieces;
    case kPeerHttp:
    case kPeerFtp:
      return url.CompareNoCase(other.url) == 0;
    default:
      return false;
  }
}

// The reference is valid until Reset, or until Assign copies from a source without detail; both
// destroy the record.
TPeerInfoRecord& TPeerId::Info() {
  if (!info_) info_ = std::make_unique<TPeerInfoRecord>();
  return *info_;
}

bool TPeerId::HasAddress() const { return port >= 1 && port <= 65535 && ValidAddress(ipv4); }

void TPeerId::SetMemoryFetch(bool flag) {
  TPeerInfoRecord& info = Info();
  // Setting the flag to its present value must not lose a body already fetched.
  if (info.fetch_into_memory == flag) return;
  info.fetch_into_memory = flag;
  max_connections = 1;
  info.memory_body.Clear();
  info.fetch_complete = false;
}

void TPeerId::SetFetchComplete(bool flag) {
  TPeerInfoRecord& info = Info();
  info.fetch_complete = flag;
  if (!flag) info.memory_body.Clear();
}

std::int32_t TPeerId::FailurePercent() const {
  if (!IsWebSource() || checked_pieces < 1 || !info_) return 0;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(info_->hash_failures) * 100 / checked_pieces);
}

// Both limits must hold: 32 failures in 64 checked pieces give 50 percent and qualify, 31 in 31
// are too few, and 32 in 65 are cut down to 49 percent.
bool TPeerId::IsUnreliable() const { return FailurePercent() >= 50 && FailureCount() >= 32; }

// Keeps one entry per piece, ordered by latest failure. Erasing the old entry first moves a
// repeated piece to the end without pushing another out; a new piece on a list of 32 removes the
// front, the oldest.
void TPeerId::NoteFailedPiece(std::int32_t piece, std::int64_t now) {
  auto& list = Info().failed_pieces;
  std::erase_if(list, [piece](const auto& entry) { return entry.first == piece; });
  if (list.size() >= kFailedPiecesKept) list.erase(list.begin());
  list.emplace_back(piece, now);
}

// The hold is in seconds, the retry an unsigned tick difference. With `retry_from_tick` 0xFFFFFF00
// and `tick` 0x100 the difference is 0x200, or 512 ms, so a delay of 1000 ms is still running.
bool TPeerId::WaitsOutFailure(std::int64_t now, std::uint32_t tick) const {
  // The time since the failure, as every tick comparison takes it: right across the tick's wrap.
  const bool retrying = retry_pending && tick - retry_from_tick < retry_delay_ms;
  return now < hold_until || retrying;
}

// If a finished retry stayed pending, the difference would be small again once the 32-bit
// millisecond tick had gone round, about 49.7 days on, and the source would wait anew.
void TPeerId::ForgetRetryOver(std::uint32_t tick) {
  if (retry_pending && tick - retry_from_tick >= retry_delay_ms) retry_pending = false;
}

bool TPeerId::HasRecentlyFailed(std::int32_t piece, std::int64_t now) const {
  if (!info_) return false;
  // NoteFailedPiece keeps one entry per piece, so the first match decides. A failure 59 seconds
  // old answers true, one 60 seconds old false.
  for (const auto& [p, when] : info_->failed_pieces) {
    if (p == piece) return now - when < kFailedPieceRetrySeconds;
  }
  return false;
}

void TPeerId::NormalizeSlashes() {
  // Qualified because this member hides the free function of the same name; the part parsers below
  // do the same.
  const std::string normal = engine::peers::NormalizeSlashes(url.View());
  AssignText(&url, normal);
}

// The part parsers and ParseUrl all store their result through here. It resolves no host and
// leaves `address_known` alone; ParseUrl does both afterwards.
bool TPeerId::TakeParts(const SourceUrlParts& parts) {
  if (!parts.ok()) return false;
  type = parts.type;
  // The address comes straight from the URL, so no detail record is made. A URL without a port
  // leaves the present port in place.
  if (parts.type == kPeerBitTorrent) {
    if (parts.port_given) port = parts.port;
    ipv4 = parts.ipv4;
    return true;
  }
  TPeerInfoRecord& info = Info();
  port = parts.port;
  AssignText(&info.host_name, parts.host);
  switch (parts.type) {
    case kPeerHttp:
      AssignText(&info.http_path, parts.http_path);
      break;
    case kPeerFtp:
      AssignText(&info.ftp_user, parts.ftp_user);
      AssignText(&info.ftp_password, parts.ftp_password);
      AssignText(&info.path, parts.path);
      break;
    case kPeerTracker:
      AssignText(&info.tracker_scheme, parts.tracker_scheme);
      AssignText(&info.path, parts.path);
      AssignText(&info.tracker_query, parts.tracker_query);
      AssignText(&info.tracker_query_raw, parts.tracker_query_raw);
      remote_pieces = parts.tracker_transport;
      break;
    default:
      break;
  }
  return true;
}

bool TPeerId::ParseHttpUrl(std::string_view rest) { return TakeParts(engine::peers::ParseHttpUrl(rest)); }
bool TPeerId::ParseFtpUrl(std::string_view rest) {
  return TakeParts(engine::peers::ParseFtpUrl(rest, AnonymousFtpPassword()));
}
bool TPeerId::ParseTrackerUrl(std::string_view rest) { return TakeParts(engine::peers::ParseTrackerUrl(rest)); }
bool TPeerId::ParseBtNodeUrl(std::string_view rest) { return TakeParts(engine::peers::ParseBtNodeUrl(rest)); }

bool TPeerId::ParseUrl() {
  NormalizeSlashes();
  const SourceUrlParts parts = ParseSourceUrl(url.View(), AnonymousFtpPassword());
  if (!TakeParts(parts)) return false;
  if (type != kPeerBitTorrent) {
    TPeerInfoRecord& info = Info();
    info.resolved_addresses.clear();
    // 0 is not a failure: without a usable address `ipv4` becomes all ones and parsing still
    // succeeds, but HasAddress stays false and TPeerObject::Connect refuses the source.
    const int found = ResolveHost(parts.host, &info.resolved_addresses);
    if (found < 0) {
      ipv4 = kNoAddress;
      lookup_failed = true;
      return false;
    }
    lookup_failed = false;
    if (!info.resolved_addresses.empty()) {
      // The others stay for later attempts.
      ipv4 = info.resolved_addresses.front();
      info.resolved_addresses.erase(info.resolved_addresses.begin());
    } else {
      ipv4 = kNoAddress;
    }
  }
  address_known = true;
  if (type == kPeerHttp || type == kPeerFtp) AssignText(&Info().file_name, parts.file_name);
  return true;
}

void SetAnonymousFtpPassword(std::string_view password) {
  std::lock_guard<std::mutex> hold(g_settings_mutex);
  g_anonymous_password.assign(password);
}

// Returns a copy made under the lock; a reference would let a caller read the text while another
// thread replaces it.
std::string AnonymousFtpPassword() {
  std::lock_guard<std::mutex> hold(g_settings_mutex);
  return g_anonymous_password;
}

HostLookup& TimedHostLookup() {
  static TimedLookup lookup;
  return lookup;
}

// The caller keeps ownership, and the object must live as long as ResolveHost may use it. Release
// pairs with the acquire there, so a thread that sees the pointer also sees the finished object.
void SetHostLookup(HostLookup* lookup) { g_lookup.store(lookup, std::memory_order_release); }

int ResolveHost(std::string_view host, std::vector<std::uint32_t>* list) {
  if (host.empty() || list == nullptr) return 0;
  const std::string name(host);
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    const std::uint32_t a = ParseIpv4Text(host);
    if (ValidAddress(a)) {
      list->push_back(a);
      return 1;
    }
    WriteLog("无效 IP: " + name, 13);
    return 0;
  }
  HostLookup* lookup = g_lookup.load(std::memory_order_acquire);
  if (lookup == nullptr) lookup = &TimedHostLookup();
  // Collected apart from `list`, so a lookup that fails after adding addresses leaves the caller's
  // list unchanged.
  std::vector<std::uint32_t> found;
  const int error = lookup->Lookup(name.c_str(), &found);
  if (error == 0) {
    g_dns_failure_latched.store(false, std::memory_order_release);
    int added = 0;
    for (std::uint32_t a : found) {
      if (!ValidAddress(a)) continue;
      list->push_back(a);
      ++added;
    }
    return added;
  }
  // Other errors, such as a timeout, do not show that the name is missing, so they do not put the
  // host on the failed list.
  if (error == platform::kWsaHostNotFound || error == platform::kWsaNoData) engine::base::AddFailedHost(name.c_str());
  // The exchange returns the former value, so when several threads fail together just one finds
  // the latch clear and reports. The log line below is written for each failure.
  if (!g_dns_failure_latched.exchange(true, std::memory_order_acq_rel)) ReportDnsFailure(host, error);
  WriteLog("Invalid Host: " + name, 29);
  return -1;
}

std::vector<std::string> ParseNameServers(std::string_view resolv_conf) {
  std::vector<std::string> servers;
  std::istringstream in{std::string(resolv_conf)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key != "nameserver" || !(words >> value)) continue;
    servers.push_back(value);
  }
  return servers;
}

std::string FormatDnsFailureText(std::string_view host, int error, const std::vector<std::string>& dns_servers) {
  char head[64];
  // 11001 gives "ErrCode : (11001) Host : (". The host has no length limit here, so it is appended
  // to the string and kept out of the 64-byte buffer.
  std::snprintf(head, sizeof head, "ErrCode : (%" PRIu32 ") Host : (", static_cast<std::uint32_t>(error));
  std::string text = head;
  text.append(host);
  text.append(") ");
  if (dns_servers.empty() || dns_servers.front().empty()) {
    text.append(", no DNS");
  } else {
    text.append(", DNS : (").append(dns_servers.front()).append(")");
    for (std::size_t i = 1; i < dns_servers.size(); ++i)
      text.append(", 备用 DNS : (").append(dns_servers[i]).append(")");
  }
  // Cut last, so the limit covers the whole text; a long server list loses its end first.
  CutUtf8(&text, kDnsReportMax - 1);
  return text;
}

void ReportDnsFailure(std::string_view host, int error) {
  std::vector<std::string> servers;
  // If the file cannot be opened the list stays empty, and the report still goes out, ending in ",
  // no DNS".
  std::ifstream in("/etc/resolv.conf");
  if (in) {
    std::ostringstream all;
    all << in.rdbuf();
    servers = ParseNameServers(all.str());
  }
  telemetry::ReportEvent("11500106", FormatDnsFailureText(host, error, servers), 0);
}

// Copies no text: the views point into the source, so they must not outlive it or a change to its
// URL or detail. FTP keeps its path in `path`, HTTP in `http_path`.
WebSourceIdentity IdentityOf(const TPeerId& source) {
  WebSourceIdentity id;
  id.type = source.type;
  id.port = source.port;
  id.ipv4 = source.ipv4;
  id.address_known = source.address_known;
  id.host = source.GetHostName();
  id.path = source.type == kPeerFtp ? source.GetFtpPath() : source.GetUrlPath();
  id.url = source.url.View();
  return id;
}

bool IsSameWebSource(const WebSourceIdentity& a, const WebSourceIdentity& b) {
  if ((a.type & kWebSourceMask) == 0 || a.type != b.type) return false;
  const auto same_text = [](std::string_view u, std::string_view v) {
    return u.size() == v.size() && HasPrefixNoCase(u, v);
  };
  const bool both_known = a.address_known && b.address_known;
  // One unknown address does not part two sources; the texts below then decide.
  if (both_known && a.ipv4 != b.ipv4) return false;
  // A record not split yet has its URL's text alone.
  if (a.host.empty() || b.host.empty()) return same_text(a.url, b.url);
  return a.port == b.port && same_text(a.path, b.path) && same_text(a.host, b.host);
}

bool IsSameWebSource(const TPeerId& a, const TPeerId& b) { return IsSameWebSource(IdentityOf(a), IdentityOf(b)); }

// IdentityOf yields views, so the texts are copied here and the key can outlive the source.
WebSourceKey::WebSourceKey(const TPeerId& source)
    : type_(source.type), port_(source.port), ipv4_(source.ipv4), address_known_(source.address_known) {
  const WebSourceIdentity id = IdentityOf(source);
  host_.assign(id.host);
  path_.assign(id.path);
  url_.assign(id.url);
}

// The views point into this key, which must outlive them.
WebSourceIdentity WebSourceKey::View() const {
  return WebSourceIdentity{type_, port_, ipv4_, address_known_, host_, path_, url_};
}

// Each field decides only when it differs; 0 is a tie in all five. A score of 35 goes before 29
// whatever the other counts are, and two nulls tie.
int CompareSources(const TPeerId* a, const TPeerId* b) {
  if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? 1 : -1);
  if (a->score != b->score) return a->score > b->score ? -1 : 1;
  if (a->checked_pieces != b->checked_pieces) return a->checked_pieces > b->checked_pieces ? -1 : 1;
  if (a->close_count != b->close_count) return a->close_count < b->close_count ? -1 : 1;
  if (a->connection_attempts != b->connection_attempts) return a->connection_attempts < b->connection_attempts ? -1 : 1;
  if (a->hold_off != b->hold_off) return a->hold_off < b->hold_off ? -1 : 1;
  return 0;
}

}  // namespace engine::peers
