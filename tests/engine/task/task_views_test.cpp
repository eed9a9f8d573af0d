// SPDX-License-Identifier: MIT
// What the web sources and tracker announces of a task learn from it through the task's views:
// the store's figures before and after the torrent is loaded, the torrent's trackers becoming
// candidates, payload counted by peer type, and the host-lookup mark.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "engine/task/pieces.hpp"
#include "tests/engine/task/bt_task_fixture.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/torrent_makers.hpp"

namespace engine::task {
namespace {

using engine::base::MakeIPv4;
using engine::peers::kPeerBitTorrent;
using engine::peers::kPeerFtp;
using engine::peers::kPeerHttp;
using engine::peers::kPeerTracker;
using engine::peers::StoredBlock;

// Must match the "-l 15" given to mktorrent below, which sets the piece length as a power of two:
// 2^15 = 32768. Each piece then holds two blocks of 16384 bytes.
constexpr std::int32_t kPieceLength = 32768;
constexpr std::int32_t kPieces = 10;

// Both views are taken from the same task_, so a test can change the task through one view and
// read the result through the other or from the task itself.
class TaskViewsTest : public BtTaskTest {
 protected:
  engine::peers::WebSourceTask& Web() { return task_->WebView(); }
  engine::peers::TrackerTask& Tracker() { return task_->TrackerView(); }

  // A torrent of 10 pieces of 32 KiB with one tracker on 127.0.0.1:9; the payload is kept.
  void LoadTorrent() {
    // The source file and the save folder are kept apart, so the task does not find the payload
    // where it is going to save.
    std::filesystem::create_directories(sandbox_ / "src");
    std::filesystem::create_directories(sandbox_ / "save");
    payload_ = test_support::Content(kPieces * kPieceLength, 7);
    test_support::WriteFile(sandbox_ / "src/data.bin", payload_);
    const std::string mktorrent = test_support::RequireProgram("mktorrent", "mktorrent");
    // A fatal assertion leaves only this helper, not the test that called it, so callers wrap the
    // call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(mktorrent.empty());
    test_support::RunChecked({mktorrent, "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o", sandbox_ / "t.torrent",
                              sandbox_ / "src/data.bin"});
    const std::string bytes = test_support::ReadFile(sandbox_ / "t.torrent");
    // The size is passed along because torrent data is binary, with raw piece hashes that may
    // contain zero bytes. Data and save folder are both set before the task's own LoadTorrent
    // runs.
    task_->SetTorrentData(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    task_->SaveFolder().Assign((sandbox_ / "save").c_str());
    ASSERT_TRUE(task_->LoadTorrent());
  }

  // Blocks handed to StoreBlock must come from these bytes, since the torrent's piece hashes were
  // made from them.
  std::string payload_;
};

TEST_F(TaskViewsTest, answer_from_the_store_once_the_torrent_is_loaded) {
  // Before a torrent is loaded the views already answer, with zero, false or null.
  EXPECT_EQ(Web().TotalSize(), 0);
  EXPECT_EQ(Web().PieceCount(), 0);
  EXPECT_EQ(Web().PieceLength(), 0);
  EXPECT_FALSE(Web().ArePiecesReady());
  EXPECT_FALSE(Web().HasGlobalBlock(0));
  EXPECT_EQ(Tracker().TotalSize(), 0);
  EXPECT_EQ(Tracker().StoredBytes(), 0);
  EXPECT_EQ(Tracker().InfoHash(), nullptr) << "no torrent yet";

  ASSERT_NO_FATAL_FAILURE(LoadTorrent());
  EXPECT_EQ(Web().TotalSize(), kPieces * kPieceLength);
  EXPECT_EQ(Tracker().TotalSize(), kPieces * kPieceLength);
  EXPECT_EQ(Web().PieceCount(), kPieces);
  EXPECT_EQ(Web().PieceLength(), kPieceLength);
  EXPECT_TRUE(Web().ArePiecesReady());
  ASSERT_NE(Tracker().InfoHash(), nullptr);
  EXPECT_EQ(std::memcmp(Tracker().InfoHash(), task_->GetTorrent()->GetInfoHash(), 20), 0);
  // The peer id is the last field of a BitTorrent handshake: 1 length byte + 19 of protocol name +
  // 8 reserved + 20 of info hash = offset 48.
  EXPECT_EQ(std::memcmp(Tracker().HandshakePeerId(), task_->Handshake().data() + 48, 20), 0);

  // What the store holds counts by whole pieces, once they are written.
  const auto* data = reinterpret_cast<const std::uint8_t*>(payload_.data());
  EXPECT_EQ(Web().StoreBlock(0, 16384, data, nullptr), StoredBlock::kAccepted);
  EXPECT_TRUE(Web().HasGlobalBlock(0));
  EXPECT_FALSE(Web().HasGlobalBlock(1));
  // Block 1 starts at byte 16384 and completes piece 0, yet the stored figure stays at 0 until
  // FlushComplete writes the piece; then it rises by 2 * 16384 = 32768.
  EXPECT_EQ(Web().StoreBlock(1, 16384, data + 16384, nullptr), StoredBlock::kAccepted);
  EXPECT_EQ(Tracker().StoredBytes(), 0) << "checked, not yet written";
  ASSERT_TRUE(task_->GetPieces()->FlushComplete(false));
  EXPECT_EQ(Tracker().StoredBytes(), kPieceLength);
  EXPECT_FALSE(Web().IsPieceNeeded(0));
  EXPECT_TRUE(Web().IsPieceNeeded(1));
}

TEST_F(TaskViewsTest, the_torrents_tracker_is_resolved_and_may_be_announced_to) {
  ASSERT_NO_FATAL_FAILURE(LoadTorrent());
  const TPeerId* tracker = nullptr;
  for (const auto& c : task_->Candidates()) {
    if (c->type == kPeerTracker) tracker = c.get();
  }
  ASSERT_NE(tracker, nullptr) << "the announce URL is a candidate";
  EXPECT_FALSE(tracker->address_known) << "joined unparsed";
  task_->ResolveSources();
  // Searched afresh, so the checks below do not rely on a pointer taken before ResolveSources ran.
  tracker = nullptr;
  for (const auto& c : task_->Candidates()) {
    if (c->type == kPeerTracker) tracker = c.get();
  }
  ASSERT_NE(tracker, nullptr);
  EXPECT_TRUE(tracker->address_known);
  EXPECT_EQ(tracker->ipv4, MakeIPv4(127, 0, 0, 1));
  EXPECT_EQ(tracker->port, 9);
  EXPECT_EQ(task_->LiveStatus().status_code, kStatusNone);
}

TEST_F(TaskViewsTest, payload_counts_in_the_total_of_its_peer_type) {
  struct Case {
    const char* name;
    std::int32_t type;
    std::int64_t n;
    // The expected growth of each total, not its final value.
    std::int64_t http, bt;
  } cases[] = {
      {"HTTP", kPeerHttp, 1000, 1000, 0},
      {"FTP counts in neither", kPeerFtp, 1000, 0, 0},
      {"BitTorrent", kPeerBitTorrent, 500, 0, 500},
      {"nothing for a negative count", kPeerHttp, -5, 0, 0},
  };
  for (const Case& c : cases) {
    // All rows share one task and its totals keep growing, so each row compares against a reading
    // taken just before its call.
    const std::int64_t http0 = task_->http_payload_total.load();
    const std::int64_t bt0 = task_->bt_payload_total.load();
    Web().AddPayloadTotal(c.type, c.n);
    EXPECT_EQ(task_->http_payload_total.load() - http0, c.http) << c.name;
    EXPECT_EQ(task_->bt_payload_total.load() - bt0, c.bt) << c.name;
  }
}

TEST_F(TaskViewsTest, a_failed_lookup_of_a_redirect_target_marks_the_task_and_publishes_at_once) {
  // The argument tells whether the lookup failed: false is a success.
  Web().NoteHostLookup(false);
  EXPECT_FALSE(task_->web_failure);
  EXPECT_EQ(task_->LiveStatus().status_code, kStatusNone);

  Web().NoteHostLookup(true);
  EXPECT_TRUE(task_->web_failure);
  EXPECT_EQ(task_->LiveStatus().status_code, kStatusSourceFailed);
  // Nothing is called between the failed lookup and this check, so NoteHostLookup itself must have
  // published the status.
  EXPECT_EQ(task_->PublishedStatus().status_code, kStatusSourceFailed);

  // The mark follows the last lookup; the status code stays.
  Web().NoteHostLookup(false);
  EXPECT_FALSE(task_->web_failure);
  EXPECT_EQ(task_->LiveStatus().status_code, kStatusSourceFailed);

  Web().NoteMetainfoFetchStarted();
  EXPECT_EQ(task_->LiveStatus().state, kStateFetchingMetainfo);
}

}  // namespace
}  // namespace engine::task
