// SPDX-License-Identifier: MIT
// How a task turns its configured lines and the application's web-source list into candidates:
// marks, host lookups through an injected resolver (several addresses, failures), trackers from
// the torrent, the slow-web trigger, the 31-second rotation, the host-name override and the trim
// of slow web peers. The task's thread never runs: the test's thread is its task thread, under a
// hand-moved clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/peers/peer_id.hpp"
#include "engine/task/engine_api.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/net_errors.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::base::RefPtr;
using engine::peers::kPeerHttp;
using engine::peers::kPeerTracker;

// Names the test knows; every other name does not exist.
class TableLookup final : public engine::peers::HostLookup {
 public:
  // Keys are compared byte for byte, so a test that wants a resolver blind to case has to list
  // each spelling. On failure the address vector is left untouched and a Winsock error comes back;
  // zero means success.
  int Lookup(const char* host, std::vector<std::uint32_t>* addresses) override {
    ++calls;
    const auto it = hosts.find(host);
    if (it == hosts.end()) return platform::kWsaHostNotFound;
    *addresses = it->second;
    return 0;
  }
  std::map<std::string, std::vector<std::uint32_t>> hosts;
  // Counts failed lookups as well as successful ones. Tests compare it before and after a pass to
  // show that the pass asked the resolver nothing.
  int calls = 0;
};

// A web connection in the connected list, at a download rate the test sets.
class WebPeer final : public TPeerObject {
 public:
  // The rate is fixed for the peer's life, so a test settles with this one number whether the trim
  // sees a slow peer: in the trim test 0 is dropped and 50000 is kept.
  WebPeer(TPeerId* source, std::int32_t rate) : TPeerObject(kPeerHttp), rate_(rate) { SetSource(source); }
  bool OnReceive() override { return true; }
  bool IsActive() const override { return true; }
  bool IsConnected() const override { return true; }
  std::int32_t DownloadRate() const override { return rate_; }

 private:
  // Private, so a test can neither delete a peer nor put one on the stack; its life ends through
  // the base class.
  ~WebPeer() override = default;
  std::int32_t rate_;
};

class TaskWebSourcesTest : public test_support::SandboxedTest {
 protected:
  // Members are built before this body runs, so scoped_clock_ already has the hand-moved clock
  // when the engine starts, and lookup_ is a live object when its address is handed over.
  TaskWebSourcesTest() : scoped_clock_(&clock_) {
    clock_.StartClockThread();
    EXPECT_EQ(EngineInit(""), kEngineOk);
    engine::peers::SetHostLookup(&lookup_);
    task_ = std::make_unique<TWorkThread>();
    task_->is_p2sp = true;
  }
  // The task goes first, while the engine and the resolver are still there. The resolver pointer
  // has to be cleared because lookup_ dies with the fixture as soon as this body ends.
  ~TaskWebSourcesTest() override {
    task_.reset();
    engine::peers::SetHostLookup(nullptr);
    EXPECT_EQ(EngineShutdown(), kEngineOk);
  }

  // Writes the line straight into the task's source list, with the mark as its tag; a test then
  // calls AddConfiguredSources() to turn the lines into candidates.
  void AddLine(const char* url, std::int32_t mark = kMarkFresh) { task_->SourceList().Add(url, -1)->set_tag(mark); }

  // The marks come in list order, so Marks()[0] belongs to the first line a test added.
  std::vector<std::int32_t> Marks() const {
    std::vector<std::int32_t> out;
    for (std::int32_t i = 0; i < task_->SourceList().GetCount(); ++i) out.push_back(task_->SourceList().GetAt(i).tag());
    return out;
  }

  // Compares the URL's text exactly, case and port included, so two spellings of one address are
  // counted apart. The pointers are borrowed from the task's list and keep no record alive.
  std::vector<const TPeerId*> CandidatesWithUrl(const std::string& url) const {
    std::vector<const TPeerId*> out;
    for (const auto& c : task_->Candidates()) {
      if (c->url.View() == url) out.push_back(c.get());
    }
    return out;
  }

  // A connected web peer on a source of its own; the test keeps the record alive.
  WebPeer* Connect(std::int32_t rate) {
    RefPtr<TPeerId> source = TPeerId::InitFromUrl("http://10.9.0." + std::to_string(sources_.size() + 1) + "/f.bin");
    EXPECT_TRUE(source->ParseUrl());
    sources_.push_back(source);
    auto* p = new WebPeer(source.get(), rate);
    // From here on the task has the peer, and a later rotation or trim may drop it. Use the
    // returned pointer to recognise the peer in the connected list, not to reach into it after a
    // refresh.
    task_->AdoptConnectedPeer(p);
    return p;
  }

  // Moving the tick is not enough, because EngineNowSeconds() may lag behind it. The wait lasts
  // until the engine's seconds have caught up; without it an assertion right after the call could
  // still see the old time.
  void AdvanceSeconds(int seconds) {
    const std::int64_t before = engine::base::EngineNowSeconds();
    clock_.AdvanceMs(static_cast<std::uint32_t>(seconds) * 1000);
    test_support::WaitFor([&] { return engine::base::EngineNowSeconds() >= before + seconds; });
  }

  // Declared before scoped_clock_, which takes its address. Members are destroyed in reverse
  // order, so the clock outlives the object that refers to it.
  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_clock_;
  TableLookup lookup_;
  std::unique_ptr<TWorkThread> task_;
  // Grows through the whole test, even when a test replaces task_, so Connect() does not hand out
  // the same address twice within one test.
  std::vector<RefPtr<TPeerId>> sources_;
};

TEST_F(TaskWebSourcesTest, a_metainfo_line_becomes_one_fetch_into_memory_per_start) {
  // The fixture makes its task a P2SP one; this test needs a torrent task, so both flags are
  // changed before any line is added.
  task_->is_p2sp = false;
  task_->is_bt = true;
  lookup_.hosts["mirror.test"] = {MakeIPv4(10, 0, 0, 1)};
  AddLine("http://127.0.0.9/meta.torrent", kMarkMetainfoSource);
  AddLine("http://mirror.test/file.bin");

  task_->AddConfiguredSources();
  // Each mark has moved one step on, from metainfo source to metainfo fetch and from fresh to
  // added. The second pass below finds nothing to do, and ResetSourceStates() sets both back.
  EXPECT_EQ(Marks(), (std::vector<std::int32_t>{kMarkMetainfoFetch, kMarkAdded}));
  ASSERT_EQ(task_->Candidates().size(), 2u);
  const auto meta = CandidatesWithUrl("http://127.0.0.9/meta.torrent");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_TRUE(meta[0]->IsMemoryFetch());
  EXPECT_EQ(meta[0]->state, 1) << "the task's metainfo source";
  EXPECT_EQ(meta[0]->max_connections, 1);
  EXPECT_EQ(meta[0]->score, engine::peers::kScoreWebSource);
  const auto mirror = CandidatesWithUrl("http://mirror.test/file.bin");
  ASSERT_EQ(mirror.size(), 1u);
  EXPECT_FALSE(mirror[0]->IsMemoryFetch());
  EXPECT_EQ(mirror[0]->ipv4, MakeIPv4(10, 0, 0, 1));
  // The spare list keeps the payload's sources, not the torrent file.
  ASSERT_EQ(task_->SpareList().GetCount(), 1);
  EXPECT_EQ(task_->SpareList().GetAt(0).View(), "http://mirror.test/file.bin");

  // The first pass has already looked up mirror.test, so only the difference from this count tells
  // whether the second pass asked again.
  const int lookups = lookup_.calls;
  task_->AddConfiguredSources();
  EXPECT_EQ(task_->Candidates().size(), 2u) << "a second pass adds nothing";
  EXPECT_EQ(lookup_.calls, lookups) << "nor looks anything up";
  EXPECT_EQ(task_->SpareList().GetCount(), 1);

  // After a stop without torrent bytes the metainfo is fetched again.
  task_->ResetSourceStates();
  // With both marks back at their first values the next pass works through both lines again, and
  // it still ends with 2 candidates, not 4.
  EXPECT_EQ(Marks(), (std::vector<std::int32_t>{kMarkMetainfoSource, kMarkFresh}));
  task_->AddConfiguredSources();
  EXPECT_EQ(Marks(), (std::vector<std::int32_t>{kMarkMetainfoFetch, kMarkAdded}));
  EXPECT_EQ(task_->Candidates().size(), 2u);
}

TEST_F(TaskWebSourcesTest, a_host_with_several_addresses_gives_a_candidate_per_address) {
  struct Case {
    const char* url;
    const char* host;
    std::vector<std::uint32_t> addresses;
    std::multiset<std::int32_t> scores;  // the line's own record first gets 29, copies 29 or 28
  } cases[] = {
      {"http://three.test/f.bin",
       "three.test",
       {MakeIPv4(10, 0, 1, 1), MakeIPv4(10, 0, 1, 2), MakeIPv4(10, 0, 1, 3)},
       {29, 29, 29}},
      {"ftp://two.test/f.bin", "two.test", {MakeIPv4(10, 0, 2, 1), MakeIPv4(10, 0, 2, 2)}, {28, 29}},
  };
  for (const Case& c : cases) {
    // A new task for each case, so the counts start from nothing; the lookup table belongs to the
    // fixture and keeps the hosts of earlier cases.
    task_ = std::make_unique<TWorkThread>();
    task_->is_p2sp = true;
    lookup_.hosts[c.host] = c.addresses;
    AddLine(c.url);
    task_->AddConfiguredSources();
    const auto found = CandidatesWithUrl(c.url);
    // The set shows that each address has a candidate. It would hide an address that got two,
    // which is why the number of records is compared separately.
    std::set<std::uint32_t> addresses;
    std::multiset<std::int32_t> scores;
    for (const TPeerId* p : found) {
      addresses.insert(p->ipv4);
      scores.insert(p->score);
    }
    EXPECT_EQ(found.size(), c.addresses.size()) << c.url;
    EXPECT_EQ(addresses, std::set<std::uint32_t>(c.addresses.begin(), c.addresses.end())) << c.url;
    EXPECT_EQ(scores, c.scores) << c.url;
    // Expanding again finds every copy known.
    task_->ResolveSources();
    EXPECT_EQ(CandidatesWithUrl(c.url).size(), c.addresses.size()) << c.url;
  }
}

TEST_F(TaskWebSourcesTest, copies_for_further_addresses_start_without_the_originals_connections) {
  lookup_.hosts["busy.test"] = {MakeIPv4(10, 0, 9, 1), MakeIPv4(10, 0, 9, 2)};
  RefPtr<TPeerId> r = TPeerId::InitFromUrl("http://busy.test/f.bin");
  ASSERT_TRUE(r->ParseUrl());
  ASSERT_TRUE(task_->AddSource(*r, false, false));
  task_->Candidates().front()->open_connections = 1;  // a connection is under way to the first address
  task_->ExpandResolvedSources();
  const auto found = CandidatesWithUrl("http://busy.test/f.bin");
  ASSERT_EQ(found.size(), 2u);
  for (const TPeerId* p : found) {
    EXPECT_EQ(p->open_connections, p->ipv4 == MakeIPv4(10, 0, 9, 1) ? 1 : 0);
  }
}

TEST_F(TaskWebSourcesTest, lookups_that_fail_mark_the_task_and_urls_that_do_not_parse_are_skipped) {
  lookup_.hosts["ok.test"] = {MakeIPv4(10, 0, 3, 1)};
  struct Case {
    const char* name;
    const char* url;
    std::size_t candidates;  // besides the good line that follows it
    // Only the failed lookup leaves kStatusSourceFailed and sets web_failure. A URL that does not
    // parse leaves kStatusNone, and in both situations the line keeps its fresh mark.
    std::int32_t status;
    std::int32_t mark;
  } cases[] = {
      {"resolvable", "http://ok.test/a.bin", 1, kStatusNone, kMarkAdded},
      {"unknown host", "http://gone.test/a.bin", 0, kStatusSourceFailed, kMarkFresh},
      {"unknown form", "gopher://ok.test/a.bin", 0, kStatusNone, kMarkFresh},
      {"bad port", "http://ok.test:99999/a.bin", 0, kStatusNone, kMarkFresh},
      {"tracker without a scheme", "tracker://ok.test/announce", 0, kStatusNone, kMarkFresh},
  };
  for (const Case& c : cases) {
    task_ = std::make_unique<TWorkThread>();
    task_->is_p2sp = true;
    // The walk goes from the last line to the first: the case's line comes last, so its lookup
    // is the one that leaves the web-failure mark.
    AddLine(c.url);
    AddLine("http://10.0.3.9/other.bin");
    task_->AddConfiguredSources();
    EXPECT_EQ(task_->Candidates().size(), c.candidates + 1) << c.name << ": the task goes on";
    EXPECT_EQ(CandidatesWithUrl("http://10.0.3.9/other.bin").size(), 1u) << c.name;
    EXPECT_EQ(task_->LiveStatus().status_code, c.status) << c.name;
    // No PublishStatus() call comes before this, unlike in the tests that read the failure reason,
    // so the pass itself must have published the code.
    EXPECT_EQ(task_->PublishedStatus().status_code, c.status) << c.name << ": published at once";
    EXPECT_EQ(task_->web_failure, c.status == kStatusSourceFailed) << c.name;
    EXPECT_EQ(Marks()[0], c.mark) << c.name;
  }
}

TEST_F(TaskWebSourcesTest, resolving_parses_trackers_from_the_torrent_and_drops_hosts_that_stay_unknown) {
  lookup_.hosts["tracker.test"] = {MakeIPv4(10, 0, 4, 1)};
  // Trackers and redirect targets join unparsed, as the torrent's announce list gives them.
  struct Unparsed {
    const char* url;
    std::int32_t type;
  } unparsed[] = {
      {"tracker://http://tracker.test:6969/announce", kPeerTracker},
      {"tracker://udp://gone.test:80", kPeerTracker},
      {"http://later.test/f.bin", kPeerHttp},
  };
  for (const Unparsed& u : unparsed) {
    RefPtr<TPeerId> r = TPeerId::InitFromUrl(u.url);
    // The type is set by hand because ParseUrl() is left out on purpose: address, port and
    // transport are to come from ResolveSources().
    r->type = u.type;
    ASSERT_TRUE(task_->AddSource(*r, false, false));
  }
  ASSERT_EQ(task_->Candidates().size(), 3u);

  task_->ResolveSources();
  // Only tracker.test is in the table. The same pass drops gone.test and later.test, so a tracker
  // and a web source are treated alike when their host stays unknown.
  ASSERT_EQ(task_->Candidates().size(), 1u) << "hosts that do not resolve go";
  EXPECT_EQ(task_->LiveStatus().status_code, kStatusSourceFailed);
  TPeerId& tracker = *task_->Candidates().front();
  EXPECT_EQ(tracker.type, kPeerTracker);
  EXPECT_TRUE(tracker.address_known);
  EXPECT_EQ(tracker.ipv4, MakeIPv4(10, 0, 4, 1));
  EXPECT_EQ(tracker.port, 6969);
  EXPECT_EQ(tracker.TrackerTransport(), 1);

  // The connection pass may take it, then not again for 600 s.
  EXPECT_TRUE(task_->CanConnect(tracker));
  // The CanConnect() call above started no wait by itself; the wait counts from this time, which
  // the test stamps in place of a real attempt.
  tracker.last_attempt_time = engine::base::EngineNowSeconds();
  EXPECT_FALSE(task_->CanConnect(tracker));
  // 599 s is still refused and 600 s is allowed, so the bound itself already counts as waited.
  AdvanceSeconds(599);
  EXPECT_FALSE(task_->CanConnect(tracker));
  AdvanceSeconds(1);
  EXPECT_TRUE(task_->CanConnect(tracker));

  const int lookups = lookup_.calls;
  task_->ResolveSources();
  EXPECT_EQ(lookup_.calls, lookups) << "a known address is not looked up again";
}

// The running count belongs to the caller and is passed by reference, so one variable must be kept
// for a whole run of seconds. The call that completes a run returns true and the count begins
// anew.
TEST(SlowWebSeconds, every_sixteenth_slow_second_in_a_row_calls_for_more_sources) {
  std::int32_t count = 0;
  int calls = 0;
  for (int second = 0; second < 200; ++second) calls += CountSlowWebSecond(count, 1023) ? 1 : 0;
  // 200 seconds hold 12 full runs of 16, which is 192, and the 8 left over complete none. The rate
  // of 1023 is the highest that is still slow.
  EXPECT_EQ(calls, 12);

  // A second at 1024 bytes/s or more starts the count again.
  count = 0;
  calls = 0;
  for (int second = 0; second < 15; ++second) calls += CountSlowWebSecond(count, 0) ? 1 : 0;
  EXPECT_FALSE(CountSlowWebSecond(count, 1024));
  // Thirty slow seconds have now passed, yet none of the runs is longer than 15 because the second
  // at 1024 parted them. The next slow second is the 16th of its run and does call.
  for (int second = 0; second < 15; ++second) calls += CountSlowWebSecond(count, 0) ? 1 : 0;
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(CountSlowWebSecond(count, 0));
}

TEST_F(TaskWebSourcesTest, the_list_rotation_drops_one_of_the_last_web_peers_and_picks_one_every_31_seconds) {
  task_->SetConnectionLimits(4, 52);
  // The two lists run in parallel, one entry per line, the second naming a host for the URL in the
  // same place; "null" keeps the URL's own host.
  task_->AddWebSources("http://10.0.5.1/f.bin\r\nhttp://10.0.5.2/f.bin\r\nhttp://10.0.5.3/f.bin",
                       "null\r\nnull\r\nnull");
  std::vector<WebPeer*> peers;
  // At this rate the speed trim would leave the peers alone, so the drops seen below come from the
  // rotation.
  for (int i = 0; i < 6; ++i) peers.push_back(Connect(50000));
  // The cast relies on Connect() having made each peer in the list.
  auto connected = [&] {
    std::vector<WebPeer*> out;
    for (TPeerObject* p : task_->ConnectedPeers()) out.push_back(static_cast<WebPeer*>(p));
    return out;
  };
  // Sums over all three listed URLs, since the pick may fall on any of them; the test fixes how
  // many are picked, not which.
  auto listed_candidates = [&] {
    std::size_t n = 0;
    for (const char* url : {"http://10.0.5.1/f.bin", "http://10.0.5.2/f.bin", "http://10.0.5.3/f.bin"})
      n += CandidatesWithUrl(url).size();
    return n;
  };

  task_->RefreshWebSources();
  const std::vector<WebPeer*> left = connected();
  // The first call rotates at once, as no earlier rotation is there to wait for. One of the 6
  // peers goes; which of the last three it is stays open.
  ASSERT_EQ(left.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(std::find(left.begin(), left.end(), peers[static_cast<std::size_t>(i)]), left.end())
        << "the first three stay";
  }
  EXPECT_EQ(listed_candidates(), 1u) << "one picked from the list";
  EXPECT_EQ(task_->Candidates().size(), 1u);

  AdvanceSeconds(30);
  task_->RefreshWebSources();
  EXPECT_EQ(connected().size(), 5u) << "not before 31 s";
  AdvanceSeconds(1);
  task_->RefreshWebSources();
  EXPECT_EQ(connected().size(), 4u);
  // At least one rather than exactly two, because the second pick may fall on a URL that already
  // has its candidate.
  EXPECT_GE(listed_candidates(), 1u);
}

TEST_F(TaskWebSourcesTest, a_removed_source_stays_away_for_its_seconds_whichever_list_names_it) {
  AddLine("http://127.0.0.9:1/f.bin");
  task_->AddWebSources("http://127.0.0.9:1/f.bin", "null");
  task_->AddConfiguredSources();
  ASSERT_EQ(CandidatesWithUrl("http://127.0.0.9:1/f.bin").size(), 1u);
  // HoldOffSource() is about to take the record out of the candidate list, so the test keeps a
  // reference of its own to have a live pointer to pass.
  const RefPtr<TPeerId> removed = task_->Candidates().front();
  // With false as the second argument the record leaves the candidate list. The tests that pass
  // true find it still there and ask CanConnect() instead.
  ASSERT_TRUE(task_->HoldOffSource(removed.get(), false, 60));
  ASSERT_TRUE(task_->Candidates().empty());

  // The spare lines, the application's list, a redirect that leads back to it, a direct connect:
  // none of them brings it back before its 60 s.
  auto every_way = [&] {
    task_->AddSpareWebSources(false);
    task_->AddSpareWebSources(true);
    (void)task_->PickWebSources(4, false);
    (void)task_->PickWebSources(4, true);
    // The scheme is in capitals because a redirect may spell the same address in its own way; the
    // hold-off has to know it all the same.
    RefPtr<TPeerId> again = TPeerId::InitFromUrl("HTTP://127.0.0.9:1/f.bin");
    EXPECT_TRUE(again->ParseUrl());
    (void)task_->AddSource(*again, false, false);
  };
  every_way();
  EXPECT_TRUE(task_->Candidates().empty());
  EXPECT_TRUE(task_->ConnectedPeers().empty());
  AdvanceSeconds(59);
  every_way();
  EXPECT_TRUE(task_->Candidates().empty());
  AdvanceSeconds(1);
  // Only the spare lines are tried once the 60 s are over, so the one candidate found must have
  // come from them.
  task_->AddSpareWebSources(false);
  EXPECT_EQ(CandidatesWithUrl("http://127.0.0.9:1/f.bin").size(), 1u);
}

TEST_F(TaskWebSourcesTest, a_removed_source_stays_away_under_any_spelling_of_its_url) {
  // The resolver, like any, takes names without regard to case.
  for (const char* name : {"mirror.test", "MIRROR.TEST", "Mirror.Test"}) lookup_.hosts[name] = {MakeIPv4(10, 0, 7, 1)};
  // Same address as mirror.test under another name: a hold-off that went by address alone would
  // wrongly catch this host too.
  lookup_.hosts["alias.test"] = {MakeIPv4(10, 0, 7, 1)};
  RefPtr<TPeerId> first = TPeerId::InitFromUrl("http://mirror.test/f.bin");
  ASSERT_TRUE(first->ParseUrl());
  ASSERT_TRUE(task_->AddSource(*first, false, false));
  ASSERT_TRUE(task_->HoldOffSource(task_->Candidates().front().get(), false, 60));
  struct Case {
    const char* url;
    // The hold-off goes by host without regard to case, by port with 80 understood when none is
    // given, and by path. So mirror.test:80 is still held off, while port 8080 or /g.bin makes a
    // different source.
    bool back;
  } cases[] = {
      {"http://mirror.test:80/f.bin", false},
      {"http://MIRROR.TEST/f.bin", false},
      {"HTTP://Mirror.Test:80/f.bin", false},
      {"http://mirror.test/g.bin", true},
      {"http://mirror.test:8080/f.bin", true},
      // Another virtual host of the same server answers for itself.
      {"http://alias.test/f.bin", true},
  };
  for (const Case& c : cases) {
    RefPtr<TPeerId> again = TPeerId::InitFromUrl(c.url);
    ASSERT_TRUE(again->ParseUrl()) << c.url;
    // The return value tells whether the source was taken, and the candidate list is asked as
    // well, so a refusal that still left a record behind would show.
    EXPECT_EQ(task_->AddSource(*again, false, false), c.back) << c.url;
    EXPECT_EQ(CandidatesWithUrl(c.url).size(), c.back ? 1u : 0u) << c.url;
  }
}

TEST_F(TaskWebSourcesTest, a_failed_source_stays_held_off_while_nothing_downloads_and_the_status_says_why) {
  RefPtr<TPeerId> r = TPeerId::InitFromUrl("http://10.0.8.1/f.bin");
  ASSERT_TRUE(r->ParseUrl());
  ASSERT_TRUE(task_->AddSource(*r, false, false));
  TPeerId& candidate = *task_->Candidates().front();
  // The zero speed is a precondition: it is what makes the plain hold-off below wear away without
  // any time passing.
  ASSERT_EQ(task_->LiveStatus().current_speed, 0);
  // A plain hold-off wears away at once while the task downloads nothing.
  ASSERT_TRUE(task_->HoldOffSource(&candidate, true, 60));
  // This call refuses the source but also uses up the hold-off, so the second call, with the clock
  // unmoved, allows it. Asking is therefore not free of effects.
  EXPECT_FALSE(task_->CanConnect(candidate));
  EXPECT_TRUE(task_->CanConnect(candidate));

  // With a failure given, the wait runs by the clock: 60 refusals, at seconds 0 to 59, and none of
  // the questions shortens it. The source is free at 60 s.
  task_->SetSourceBack(&candidate, true, 60, engine::peers::WebFailure::kSizeMismatch);
  for (int second = 0; second < 60; ++second) {
    EXPECT_FALSE(task_->CanConnect(candidate)) << second;
    AdvanceSeconds(1);
  }
  EXPECT_TRUE(task_->CanConnect(candidate));

  // The reason is read after the wait has run out, so the end of the hold-off alone does not clear
  // it from the status.
  task_->PublishStatus(false, true);
  EngineTaskStatus status;
  task_->GetStatus(status);
  EXPECT_EQ(status.webFailure, static_cast<std::int32_t>(engine::peers::WebFailure::kSizeMismatch));
}

TEST_F(TaskWebSourcesTest, a_failure_that_may_pass_is_retried_after_a_delay_that_doubles_up_to_its_cap) {
  RefPtr<TPeerId> r = TPeerId::InitFromUrl("http://10.0.8.2/f.bin");
  ASSERT_TRUE(r->ParseUrl());
  ASSERT_TRUE(task_->AddSource(*r, false, false));
  TPeerId& candidate = *task_->Candidates().front();
  // How long the source waits after each failure of a run, in milliseconds.
  auto waits = [&](std::int32_t cap, std::optional<std::int64_t> retry_after) {
    task_->RetrySourceLater(&candidate, cap, retry_after, engine::peers::WebFailure::kServerError);
    std::int64_t waited = 0;
    // The longest delay expected is 60000 ms. The bound of 700000 turns a source that never comes
    // free into a failed comparison instead of an endless loop.
    while (!task_->CanConnect(candidate) && waited < 700000) {
      clock_.AdvanceMs(50);
      waited += 50;
    }
    // Due a little before its time, so that the pass at its end takes it.
    return waited + kRetryPassSlackMs;
  };
  struct Step {
    std::int32_t cap;
    // In seconds, and a value of 0 differs from no value: 0 is raised to the shortest delay of 1
    // s, 2 is taken as it is, and 3600 is cut to the cap of 60.
    std::optional<std::int64_t> retry_after;
    // The rows form one run, as nothing is delivered between them, so their order matters. The
    // fifth failure would wait 16 s and is cut to 15; the sixth waits 32, not 30, so doubling
    // follows the number of failures and not the last delay after its cap.
    std::int64_t ms;
  } steps[] = {
      {60, std::nullopt, 1000},
      {60, std::nullopt, 2000},
      {60, std::nullopt, 4000},
      {15, std::nullopt, 8000},
      {15, std::nullopt, 15000},  // a time-out's cap
      {60, std::nullopt, 32000},
      {60, std::nullopt, 60000},
      {60, std::nullopt, 60000},
      // The server's own delay replaces the doubling, within the same bounds.
      {60, 2, 2000},
      {60, 0, 1000},
      {60, 3600, 60000},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ms);
    EXPECT_EQ(waits(step.cap, step.retry_after), step.ms);
  }

  // Payload ends the run: the next failure waits the first delay again.
  task_->NoteSourceDelivered(&candidate);
  EXPECT_EQ(waits(60, std::nullopt), 1000);
  EXPECT_EQ(waits(60, std::nullopt), 2000);
}

TEST_F(TaskWebSourcesTest, a_retry_delay_ends_across_the_ticks_wrap_and_however_long_nobody_asked) {
  RefPtr<TPeerId> r = TPeerId::InitFromUrl("http://10.0.8.5/f.bin");
  ASSERT_TRUE(r->ParseUrl());
  ASSERT_TRUE(task_->AddSource(*r, false, false));
  TPeerId& candidate = *task_->Candidates().front();
  const struct {
    const char* name;
    // The first case begins 301 ms before the 32-bit tick returns to 0, so a delay of 1000 ms ends
    // near tick 699, a smaller number than the one it began with.
    std::uint32_t tick;  // when the failure comes
    // 25 days are 2,160,000,000 ms, more than 2^31 (2,147,483,648) but still within 32 unsigned
    // bits. The factor 25u keeps the multiplication unsigned; in plain int it would overflow.
    std::uint32_t later_ms;
  } cases[] = {
      {"the delay runs across the wrap", 0xFFFFFFFFu - 300, 1000},
      // Counted without a pass between: past half the tick's range a signed difference turns over.
      {"25 days go by unasked", 1000, 25u * 24 * 3600 * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clock_.SetTick(c.tick);
    task_->NoteSourceDelivered(&candidate);  // the first delay of a run: 1 s
    task_->RetrySourceLater(&candidate, 60, std::nullopt, engine::peers::WebFailure::kTimedOut);
    EXPECT_EQ(task_->CountAwaitedWebSources(), 0);
    clock_.AdvanceMs(c.later_ms);
    // Asked before CanConnect(), so the count has to notice the end of the delay by itself and
    // cannot lean on an earlier question.
    EXPECT_EQ(task_->CountAwaitedWebSources(), 1);
    EXPECT_TRUE(task_->CanConnect(candidate));
  }
}

TEST_F(TaskWebSourcesTest, the_status_names_a_failure_until_its_source_delivers_again) {
  RefPtr<TPeerId> a = TPeerId::InitFromUrl("http://10.0.8.3/f.bin");
  RefPtr<TPeerId> b = TPeerId::InitFromUrl("http://10.0.8.4/f.bin");
  ASSERT_TRUE(a->ParseUrl());
  ASSERT_TRUE(b->ParseUrl());
  ASSERT_TRUE(task_->AddSource(*a, false, false));
  ASSERT_TRUE(task_->AddSource(*b, false, false));
  // Publishes first, so that GetStatus() gives the state of this moment and not that of an earlier
  // publish.
  auto failure = [&] {
    task_->PublishStatus(false, true);
    EngineTaskStatus status;
    task_->GetStatus(status);
    return static_cast<engine::peers::WebFailure>(status.webFailure);
  };
  task_->RetrySourceLater(a.get(), 15, std::nullopt, engine::peers::WebFailure::kTimedOut);
  EXPECT_EQ(failure(), engine::peers::WebFailure::kTimedOut);
  // Another source's payload says nothing of this one.
  task_->NoteSourceDelivered(b.get());
  EXPECT_EQ(failure(), engine::peers::WebFailure::kTimedOut);
  task_->NoteSourceDelivered(a.get());
  EXPECT_EQ(failure(), engine::peers::WebFailure::kNone);
  // The last failure stands for its own source only.
  task_->SetSourceBack(a.get(), true, 60, engine::peers::WebFailure::kSizeMismatch);
  // Both sources have failed by now and this failure is the later one, so the status names it.
  // Payload from the first source must not clear it, although that source had a failure of its
  // own.
  task_->RetrySourceLater(b.get(), 60, std::nullopt, engine::peers::WebFailure::kServerError);
  task_->NoteSourceDelivered(a.get());
  EXPECT_EQ(failure(), engine::peers::WebFailure::kServerError);
}

TEST_F(TaskWebSourcesTest, connecting_listed_sources_goes_through_their_candidate) {
  engine::base::QStreamSocket listener;
  // A real listener on the loopback address gives the connection attempt something to reach; a
  // port of 0 means no listener could be set up.
  const std::int32_t port = test_support::ListenOnFreePort(listener, MakeIPv4(127, 0, 0, 1));
  ASSERT_NE(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/f.bin";
  task_->AddWebSources(url.c_str(), "null");
  // Many picks of the one listed source open one connection: the candidate allows one.
  (void)task_->PickWebSources(40, true);
  EXPECT_EQ(task_->ConnectedPeers().size(), 1u);
  EXPECT_EQ(CandidatesWithUrl(url).size(), 1u);
  // ReleasePeer() comes before clear(), since afterwards the list would hold nothing to reach the
  // peers by.
  for (TPeerObject* p : task_->ConnectedPeers()) task_->ReleasePeer(p);
  task_->ConnectedPeers().clear();

  // A candidate that is held off is not connected around its hold-off.
  task_->Candidates().front()->hold_off = 30;
  (void)task_->PickWebSources(40, true);
  EXPECT_TRUE(task_->ConnectedPeers().empty());
}

TEST(HostOverride, only_a_valid_host_name_or_address_replaces_the_sources_host) {
  struct Case {
    std::string host;
    // A label has at most 63 characters, is not empty and neither begins nor ends with a hyphen;
    // digits and dots alone must form a full IPv4 address, so 10.1.2 is refused. In an HTTP
    // request a line break ends a header, so a name that held one could add a header of its own.
    bool usable;
  } cases[] = {
      {"cdn.example.com", true},
      {"mirror-2.example", true},
      {"10.1.2.3", true},
      {"localhost", true},
      {"null", false},
      {"", false},
      {"300.1.2.3", false},
      {"10.1.2", false},
      {"bad host", false},
      {"host\r\nX-Injected: 1", false},
      {"host:8080", false},
      {"a..b", false},
      {".lead", false},
      {"-lead.example", false},
      {"trail-.example", false},
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(256, 'a'), false},
      {"caf\xc3\xa9.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsUsableHostOverride(c.host), c.usable) << c.host;
}

TEST_F(TaskWebSourcesTest, a_pick_takes_the_listed_host_name_unless_it_is_null_or_invalid) {
  struct Case {
    const char* host;
    // A refused name does not cost the task the source: the pick falls back to the host in the
    // URL.
    const char* expected;
  } cases[] = {
      {"cdn.example.com", "cdn.example.com"},
      {"null", "10.0.6.1"},
      {"bad host\x01", "10.0.6.1"},
  };
  for (const Case& c : cases) {
    // Each case lists the same URL, so a task kept from the case before would already have its
    // candidate, with the earlier host name.
    task_ = std::make_unique<TWorkThread>();
    task_->is_p2sp = true;
    task_->AddWebSources("http://10.0.6.1/f.bin", c.host);
    EXPECT_EQ(task_->PickWebSources(1, false), 1) << c.host;
    ASSERT_EQ(task_->Candidates().size(), 1u) << c.host;
    EXPECT_STREQ(task_->Candidates().front()->GetHostName(), c.expected) << c.host;
    EXPECT_EQ(task_->Candidates().front()->ipv4, MakeIPv4(10, 0, 6, 1)) << "the address stays the URL's";
  }
  // A host list shorter than the URL list counts as "null" for the URLs past it.
  task_ = std::make_unique<TWorkThread>();
  task_->AddWebSources("http://10.0.6.2/f.bin", "");
  EXPECT_EQ(task_->PickWebSources(1, false), 1);
  ASSERT_EQ(task_->Candidates().size(), 1u);
  EXPECT_STREQ(task_->Candidates().front()->GetHostName(), "10.0.6.2");
  // Nothing listed, nothing picked.
  task_->ClearWebSources();
  EXPECT_EQ(task_->PickWebSources(3, false), 0);
}

TEST(SpeedTrim, waits_for_candidates_45_seconds_of_running_and_45_seconds_since_the_last) {
  struct Case {
    const char* name;
    bool candidates_added;
    std::int32_t running;
    // The gap between now and last has to be more than 45: 1045 after 1000 is not due, 1046 is. A
    // clock that went back, 990 after 1000, counts as due; otherwise the trim would be blocked
    // until the clock had caught up.
    std::int64_t now, last;
    bool due;
  } cases[] = {
      {"first time after 46 s", true, 46, 1000, 0, true},   {"no candidates yet", false, 46, 1000, 0, false},
      {"45 s of running", true, 45, 1000, 0, false},        {"45 s since the last", true, 100, 1045, 1000, false},
      {"46 s since the last", true, 100, 1046, 1000, true}, {"the clock went back", true, 100, 990, 1000, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSpeedTrimDue(c.candidates_added, c.running, c.now, c.last), c.due) << c.name;
}

TEST_F(TaskWebSourcesTest, the_trim_drops_one_slow_web_peer_and_only_without_the_list) {
  struct Case {
    const char* name;
    // With the list on, a peer goes whatever its rate, because the rotation does the dropping;
    // with it off, only the slow peers lose one.
    bool list_on;
    std::int32_t rate;
    // Two idle candidates are enough for the trim here and one is too few, as the first and third
    // cases show with equally slow peers.
    int idle_candidates;
    std::size_t left;
  };
  // Builds one case from a new task, so no earlier trim or rotation holds this one back. An ASSERT
  // inside the lambda returns from the lambda only: it ends the case, and the test goes on with
  // the next.
  auto run = [&](const Case& c) {
    task_ = std::make_unique<TWorkThread>();
    task_->is_p2sp = true;
    task_->SetConnectionLimits(2, 52);
    for (int i = 0; i < c.idle_candidates; ++i) {
      RefPtr<TPeerId> r = TPeerId::InitFromUrl("http://10.0.7." + std::to_string(i + 1) + "/f.bin");
      ASSERT_TRUE(r->ParseUrl());
      ASSERT_TRUE(task_->AddSource(*r, false, false));
    }
    if (c.list_on) task_->AddWebSources("http://10.0.8.1/f.bin", "null");
    for (int i = 0; i < 3; ++i) Connect(c.rate);
    task_->RefreshWebSources();
    EXPECT_EQ(task_->ConnectedPeers().size(), c.left) << c.name;
  };
  // The task's running seconds count from the clock's start here (its thread never ran).
  if (task_->GetRunningSeconds() <= 45) AdvanceSeconds(46);
  const Case cases[] = {
      {"slow peers", false, 0, 2, 2},
      {"fast peers", false, 50000, 2, 3},
      {"too few idle web candidates", false, 0, 1, 3},
      {"the list's rotation instead, whatever the speed", true, 50000, 2, 2},
  };
  for (const Case& c : cases) run(c);

  // The next trim comes after more than 45 s.
  run(cases[0]);
  task_->RefreshWebSources();
  EXPECT_EQ(task_->ConnectedPeers().size(), 2u);
  AdvanceSeconds(46);
  task_->RefreshWebSources();
  EXPECT_EQ(task_->ConnectedPeers().size(), 1u);
}

}  // namespace
}  // namespace engine::task
