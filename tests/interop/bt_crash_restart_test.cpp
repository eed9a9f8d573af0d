// SPDX-License-Identifier: MIT
// The engine killed with SIGKILL in the middle of a download from a real seed, then started
// again on the same folder: it completes, and the files are right.
#include <gtest/gtest.h>

#include "tests/interop/interop_fixture.hpp"

namespace interop {
namespace {

using test_support::LibtorrentPeer;
using test_support::PeerMode;
using test_support::PeerOptions;

class BtCrashRestart : public InteropTest {};

TEST_F(BtCrashRestart, a_download_killed_midway_completes_with_correct_files_after_a_restart) {
  const TorrentFixture t = MakeBigTorrent(Folder("seed"));
  // Held to 4 MB/s, so that the kill lands in the middle of the download.
  PeerOptions o;
  o.ip = "127.0.0.4";
  o.upload_limit = 4'000'000;
  LibtorrentPeer seed(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
  ASSERT_FALSE(seed.WaitListening().empty());
  ASSERT_TRUE(seed.WaitSeeding(60000)) << seed.process().Describe();

  EngineOptions e;
  e.torrent = t.torrent;
  e.save = Folder("engine") + "/save";
  e.sources = {BtNode(seed.address())};
  e.listen = "127.0.0.2:" + std::to_string(test_support::FreePort("127.0.0.2"));
  {
    EngineRun first("engine before the kill", e, Folder("first"));
    // A third of the torrent in: pieces on disk, others in flight.
    const auto midway = first.WaitBtBytes(t.size / 3, 120000);
    ASSERT_TRUE(midway.has_value()) << first.process().Describe();
    first.process().Kill();
    ASSERT_LT(test_support::FieldOf(*midway, "bt"), t.size * 9 / 10) << "the download was nearly over at the kill";
    ASSERT_LT(test_support::FieldOf(*midway, "progress"), 10000) << *midway;
  }
  EngineRun second("engine after the restart", e, Folder("second"));
  ASSERT_TRUE(second.WaitComplete(200000)) << seed.process().Describe();
  EXPECT_TRUE(SameFiles(t, e.save));
}

}  // namespace
}  // namespace interop
