// SPDX-License-Identifier: MIT
// The web-source side of `TWorkWithPeers`: the configured source lines and the application's
// web-source list become candidates, their hosts are looked up (a host with several addresses
// gives a candidate per address), and the set of web connections is kept fresh: more sources while
// the web speed stays low, a rotation through the application's list, and trimming slow web peers.
//
// Every record made from a URL goes through the host-lookup test (`NoteHostLookup`). Records made
// here are temporaries: `AddSource` keeps a copy, a connected peer its own reference.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/locks.hpp"
#include "engine/peers/source_url.hpp"
#include "engine/task/work_with_peers.hpp"

namespace engine::task {

using engine::base::QAutoLock;
using engine::base::QStrList;
using engine::base::RefPtr;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerHttp;
using engine::peers::kWebSourceMask;

namespace {

constexpr std::int32_t kScoreFtpSource = 28;
constexpr std::int32_t kSlowWebBytesPerSecond = 1024;
// The slow second that calls for more sources is the one after this many in a row.
constexpr std::int32_t kSlowWebSecondsBefore = 15;
constexpr std::int64_t kListRefreshSeconds = 31;
constexpr std::int64_t kSpeedTrimSeconds = 45;
constexpr std::size_t kMaxHostNameLength = 255;

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Engine seconds since `last` have reached `period` (or the clock went back).
bool PeriodPassed(std::int64_t now, std::int64_t last, std::int64_t period) {
  return now < last || now - last >= period;
}

// A URL and its host name as the application gave them, copied under the task's own lock.
struct ListedSource {
  std::string url;
  std::string host;
};

}  // namespace

bool CountSlowWebSecond(std::int32_t& slow_seconds, std::int32_t web_speed) {
  if (web_speed >= kSlowWebBytesPerSecond) {
    slow_seconds = 0;
    return false;
  }
  const bool due = slow_seconds >= kSlowWebSecondsBefore;
  slow_seconds = due ? 0 : slow_seconds + 1;
  return due;
}

bool IsSpeedTrimDue(bool candidates_added, std::int32_t running_seconds, std::int64_t now, std::int64_t last_trim) {
  return candidates_added && running_seconds > kSpeedTrimSeconds &&
         (now < last_trim || now - last_trim > kSpeedTrimSeconds);
}

bool IsUsableHostOverride(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostNameLength || host == "null") return false;
  if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) return false;
  if (host.find_first_not_of("0123456789.") == std::string_view::npos) {
    // All digits and dots: a dotted address, four numbers each at most 255.
    return std::count(host.begin(), host.end(), '.') == 3 &&
           engine::peers::ParseIpv4Text(host) != engine::peers::kNoAddress;
  }
  // Labels of 1 to 63 characters that neither begin nor end with '-'.
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    start = end + 1;
  }
  return true;
}

void TWorkWithPeers::NoteHostLookup(bool failed) {
  if (failed) {
    SetStatusCode(kStatusSourceFailed);
    PublishStatus(false, true);
  }
  web_failure = failed;
}

void TWorkWithPeers::AddWebRecord(TPeerId& record, bool connect) {
  record.score = engine::peers::kScoreWebSource;
  if (connect) {
    (void)ConnectSource(record);
  } else {
    (void)AddSource(record, false, false);
  }
}

void TWorkWithPeers::AddConfiguredSources() {
  QStrList& lines = SourceList();
  if (lines.GetCount() == 0) return;
  QStrList& spare = SpareList();
  if (spare.GetCount() == 0) {
    // The metainfo line names the torrent file, not a source of the payload.
    for (std::int32_t i = 0; i < lines.GetCount(); ++i) {
      const std::int32_t mark = lines.GetAt(i).tag();
      if (mark == kMarkMetainfoSource || mark == kMarkMetainfoFetch) continue;
      spare.Add(lines.GetAt(i).GetText(), lines.GetAt(i).Length());
    }
  }
  for (std::int32_t i = lines.GetCount() - 1; i >= 0; --i) {
    engine::base::QStr& line = lines.GetAt(i);
    if (line.tag() == kMarkAdded || line.tag() == kMarkMetainfoFetch) continue;
    RefPtr<TPeerId> record = TPeerId::InitFromUrl(line.View());
    if (record->ParseUrl()) {
      if (line.tag() == kMarkMetainfoSource) {
        record->SetMemoryFetch(true);
        record->state = 1;
        line.set_tag(kMarkMetainfoFetch);
      } else {
        line.set_tag(kMarkAdded);
      }
      record->score = engine::peers::kScoreWebSource;
      // "btnode://1.2.3.4" alone parses but names no port: nothing could ever connect to it.
      if (record->type != kPeerBitTorrent || record->HasAddress()) (void)AddSource(*record, false, false);
    }
    NoteHostLookup(record->lookup_failed);
  }
  ExpandResolvedSources();
}

void TWorkWithPeers::AddSpareWebSources(bool connect) {
  QStrList& spare = SpareList();
  for (std::int32_t i = spare.GetCount() - 1; i >= 0; --i) {
    RefPtr<TPeerId> record = TPeerId::InitFromUrl(spare.GetAt(i).View());
    // Only web sources are connected or added again here; peers and trackers come once per start.
    if (record->ParseUrl() && record->IsWebSource()) AddWebRecord(*record, connect);
    NoteHostLookup(record->lookup_failed);
  }
  ExpandResolvedSources();
}

void TWorkWithPeers::ConnectMoreWebSources(bool connect) {
  if (CountLinks(kWebSourceMask) >= web_limit_) return;
  AddSpareWebSources(connect);
  ResolveSources();
}

void TWorkWithPeers::ResolveSources() {
  SortCandidates();
  // A lookup may take seconds and `AddSource` re-sorts: walk a snapshot.
  const std::vector<RefPtr<TPeerId>> unresolved = [&] {
    std::vector<RefPtr<TPeerId>> out;
    for (const RefPtr<TPeerId>& c : candidates_) {
      if (c && !c->address_known) out.push_back(c);
    }
    return out;
  }();
  for (const RefPtr<TPeerId>& c : unresolved) {
    const bool parsed = c->ParseUrl();
    NoteHostLookup(c->lookup_failed);
    if (parsed) continue;
    std::erase_if(candidates_, [&](const RefPtr<TPeerId>& k) { return k.get() == c.get(); });
  }
  ExpandResolvedSources();
}

void TWorkWithPeers::ExpandResolvedSources() {
  std::vector<RefPtr<TPeerId>> several;
  for (const RefPtr<TPeerId>& c : candidates_) {
    if (c && c->IsWebSource() && c->address_known && c->HasInfo() && !c->GetAddressList()->empty())
      several.push_back(c);
  }
  for (const RefPtr<TPeerId>& c : several) {
    const std::vector<std::uint32_t> others = *c->GetAddressList();
    for (std::uint32_t address : others) {
      if (address == c->ipv4) continue;
      RefPtr<TPeerId> copy = RefPtr<TPeerId>::Adopt(new TPeerId());
      copy->Assign(*c);
      copy->ipv4 = address;
      // The copy stands for its one address: it spreads no further, and none of the original's
      // connections are its own.
      copy->Info().resolved_addresses.clear();
      copy->open_connections = 0;
      copy->score = c->type == kPeerHttp ? engine::peers::kScoreWebSource : kScoreFtpSource;
      (void)AddSource(*copy, false, false);
    }
  }
}

std::int32_t TWorkWithPeers::PickWebSources(std::int32_t n, bool connect) {
  // The application changes its lists under the task's own lock; the picks read a copy.
  std::vector<ListedSource> listed;
  {
    QAutoLock l(GetMutex());
    const QStrList& urls = WebSourceUrls();
    const QStrList& hosts = WebSourceHosts();
    listed.reserve(static_cast<std::size_t>(urls.GetCount()));
    for (std::int32_t i = 0; i < urls.GetCount(); ++i) {
      ListedSource s;
      s.url.assign(urls.GetAt(i).View());
      if (i < hosts.GetCount()) s.host.assign(hosts.GetAt(i).View());
      listed.push_back(std::move(s));
    }
  }
  if (listed.empty() || n <= 0) return 0;
  std::uniform_int_distribution<std::size_t> index(0, listed.size() - 1);
  std::int32_t taken = 0;
  // The limit comes from the application: counted in 64 bits so that twice it cannot wrap.
  const std::int64_t max_tries = 2 * static_cast<std::int64_t>(n);
  for (std::int64_t tries = 0; tries < max_tries && taken < n; ++tries) {
    const ListedSource& pick = listed[index(web_pick_random_)];
    RefPtr<TPeerId> record = TPeerId::InitFromUrl(pick.url);
    if (record->ParseUrl()) {
      if (IsUsableHostOverride(pick.host)) {
        record->Info().host_name.AssignBytes(pick.host.data(), static_cast<std::int64_t>(pick.host.size()));
      }
      record->score = engine::peers::kScoreWebSource;
      if (connect) {
        if (record->IsWebSource() && ConnectSource(*record)) ++taken;
      } else {
        (void)AddSource(*record, false, false);
        ++taken;
      }
    }
    NoteHostLookup(record->lookup_failed);
  }
  ExpandResolvedSources();
  return taken;
}

bool TWorkWithPeers::ConnectSource(TPeerId& source) {
  if (!source.IsWebSource() || !AddSource(source, false, false)) return false;
  // A fresh copy connected each time would pass by the source's hold-off and connection limit:
  // a failing server would get a burst of requests at every pass.
  const RefPtr<TPeerId> candidate = RefPtr<TPeerId>::Share(FindWebCandidate(source));
  if (!candidate || candidate->hold_off > 0 || !CanConnect(*candidate)) return false;
  std::int32_t made = 0;
  return ConnectSources(*candidate, 0, 1, &made);
}

void TWorkWithPeers::CheckWebSpeed(std::int32_t web_speed) {
  if (CountSlowWebSecond(slow_web_seconds_, web_speed)) ConnectMoreWebSources(true);
}

void TWorkWithPeers::RefreshWebSources() {
  const std::int64_t now = engine::base::EngineNowSeconds();
  bool list_in_use = false;
  {
    // The application sets and clears its list under the task's own lock.
    QAutoLock l(GetMutex());
    list_in_use = has_web_sources;
  }
  if (list_in_use) {
    if (!PeriodPassed(now, last_list_refresh_, kListRefreshSeconds)) return;
    last_list_refresh_ = now;
    RefreshWebSourcesFromList();
    return;
  }
  if (!IsSpeedTrimDue(candidates_added, GetRunningSeconds(), now, last_speed_trim_)) return;
  last_speed_trim_ = now;
  TrimWebPeersBySpeed();
}

void TWorkWithPeers::RefreshWebSourcesFromList() {
  std::int32_t w = CountLinks(kWebSourceMask);
  if (w >= web_limit_) {
    (void)DropPeers(kWebSourceMask, w - web_limit_ + 1, true);
    w = web_limit_ - 1;
  }
  if (w < web_limit_) {
    (void)PickWebSources(web_limit_ - w, false);
    ResolveSources();
  }
}

void TWorkWithPeers::TrimWebPeersBySpeed() {
  const std::int32_t links = CountLinks(kWebSourceMask);
  if (links < web_limit_ || CountIdleSources(kWebSourceMask, false, false) < web_limit_) return;
  (void)DropPeersBySpeed(kWebSourceMask, links - web_limit_ + 1, true);
}

}  // namespace engine::task
