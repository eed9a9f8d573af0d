// SPDX-License-Identifier: MIT
// The engine is given only a torrent whose tracker is opentracker (over HTTP, over UDP): a
// libtorrent seed has announced itself there, and the engine finds it through its own announce
// and downloads the whole file from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

using test_support::LibtorrentPeer;
using test_support::OpenTracker;
using test_support::PeerMode;
using test_support::PeerOptions;

constexpr std::int64_t kSize = (std::int64_t{64} << 20) + 300001;

struct TrackerCase {
  const char* name;
  bool udp;
};

void PrintTo(const TrackerCase& c, std::ostream* os) { *os << c.name; }

class P2spTracker : public InteropTest, public ::testing::WithParamInterface<TrackerCase> {};

TEST_P(P2spTracker, the_engine_finds_the_seed_through_the_torrents_tracker_and_completes) {
  const TrackerCase c = GetParam();
  // opentracker's whitelist needs the info-hash before the tracker's port is known, and the
  // torrent needs that port: the content is hashed first, the torrent made again with the URL.
  const TorrentFixture first = MakeSingleFileTorrent(Folder("origin"), kSize, test_support::kTestAnnounce);
  OpenTracker tracker("127.0.0.1", {first.info_hash}, Folder("tracker"));
  ASSERT_TRUE(tracker.WaitReady());
  std::string announce = tracker.AnnounceUrl();
  if (c.udp) announce.replace(0, std::string("http").size(), "udp");
  const TorrentFixture t = WithTracker(first, announce, Folder("origin") + "/tracked.torrent");

  PeerOptions o;
  o.ip = "127.0.0.2";
  o.tracker = announce;
  LibtorrentPeer seed(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
  ASSERT_FALSE(seed.WaitListening().empty());
  ASSERT_TRUE(seed.WaitSeeding(60000)) << seed.process().Describe();
  // The seed's announce is in once a scripted peer is told about it (that peer, 127.0.0.9:9, is
  // one the engine will find closed).
  bool known = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !known && std::chrono::steady_clock::now() < deadline;) {
    const auto peers = tracker.Announce(t.info_hash, "127.0.0.9", 9);
    known = peers && std::find(peers->begin(), peers->end(), seed.address()) != peers->end();
    if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(known) << "the seed did not announce itself\n" << seed.process().Describe();

  EngineOptions e;
  e.torrent = t.torrent;  // and nothing else
  e.save = Folder("engine") + "/save";
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  e.timeout_s = 120;
  EngineRun engine("engine", e, Folder("engine"));
  ASSERT_TRUE(engine.WaitComplete(140000)) << seed.process().Describe(10) << tracker.process().Describe(10);
  EXPECT_TRUE(SameFiles(t, e.save));
  const StatusCounts counts = engine.LastCounts();
  EXPECT_GE(counts.bt, t.size) << engine.process().Describe(5);
  EXPECT_EQ(counts.http, 0) << engine.process().Describe(5);
}

INSTANTIATE_TEST_SUITE_P(Trackers, P2spTracker, ::testing::Values(TrackerCase{"http", false}, TrackerCase{"udp", true}),
                         [](const ::testing::TestParamInfo<TrackerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace interop
