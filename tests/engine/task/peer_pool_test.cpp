// SPDX-License-Identifier: MIT
// The task's peer objects: the factory and its pool, the upkeep that drops surplus, slow, silent
// and failing peers, the HAVE batch, the returned-request trimming, and the budgets the peers read.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/block_pool.hpp"
#include "engine/task/task_peer_view.hpp"
#include "engine/task/task_statistics.hpp"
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
using engine::peers::TBTPeer;

// A connected peer whose rate and drop tests the test sets (never of type 1: the task takes every
// BitTorrent peer for a `TBTPeer`).
class FakePeer final : public TPeerObject {
 public:
  explicit FakePeer(std::int32_t type) : TPeerObject(type) {}
  bool OnReceive() override { return true; }
  bool IsActive() const override { return true; }
  bool IsConnected() const override { return true; }
  bool IsTooSlow() override { return slow; }
  std::int32_t DownloadRate() const override { return rate; }
  void Attach(TPeerId* source) { SetSource(source); }

  bool slow = false;
  std::int32_t rate = 0;

 private:
  ~FakePeer() override = default;
};

TEST(SurplusLimitsFor, keeps_the_target_and_twelve_more) {
  struct Case {
    std::int32_t cap, target, keep;
  } cases[] = {
      {52, 46, 58},   {200, 184, 196},  // 194 - (194 / 12 - 6)
      {100, 93, 105}, {84, 78, 90},     // 78 / 12 - 6 = 0
      {96, 89, 101},  {6, 0, 12},       // 90 / 12 - 6 = 1 for the cap of 96
  };
  for (const Case& c : cases) {
    const SurplusLimits l = SurplusLimitsFor(c.cap);
    EXPECT_EQ(l.target, c.target) << c.cap;
    EXPECT_EQ(l.keep, c.keep) << c.cap;
  }
}

TEST(BudgetLeft, is_the_cap_due_so_far_minus_what_moved_and_large_without_a_cap) {
  struct Case {
    std::int32_t cap;
    std::int64_t used, elapsed_ms, left;
  } cases[] = {
      {3072, 0, 1000, 3072},
      {3072, 1000, 1000, 2072},
      {3072, 3072, 1000, 0},
      {3072, 9000, 1000, 0},
      {kNoCap, 0, 0, kUnlimitedBudget},
      {0, 5000, 0, kUnlimitedBudget},
      {102400, -5, 1000, 102400},
      // Through the second the cap comes due step by step, 50 ms of it at the start.
      {102400, 0, 0, 5120},
      {102400, 0, 450, 51200},
      {102400, 40000, 450, 11200},
      {102400, 60000, 450, 0},
      {102400, 0, 5000, 102400},  // a late round: never more than one cap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BudgetLeft(c.cap, c.used, c.elapsed_ms), c.left) << c.cap << " " << c.used << " " << c.elapsed_ms;
  }
}

TEST(StoredBlockOf, maps_the_stores_answer) {
  struct Case {
    std::int32_t result;
    bool stored;
    StoredBlock expected;
  } cases[] = {
      {16384, true, StoredBlock::kAccepted},
      {16384, false, StoredBlock::kNotNeeded},
      {kPieceBadData, false, StoredBlock::kBadData},
      {-1, false, StoredBlock::kInvalid},
      {0, true, StoredBlock::kAccepted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredBlockOf(c.result, c.stored), c.expected) << c.result << " " << c.stored;
  }
}

class PeerPoolTest : public BtTaskTest {
 protected:
  TPeerId* Source(std::int32_t type, std::uint8_t last, std::int32_t port = 6881) {
    return task_->FindOrAddPeer(MakeIPv4(10, 0, 0, last), port, type, false, 19);
  }
  FakePeer* Add(std::int32_t type, TPeerId* source, std::int32_t rate = 0) {
    auto* p = new FakePeer(type);
    p->rate = rate;
    if (source != nullptr) p->Attach(source);
    task_->AdoptConnectedPeer(p);
    return p;
  }
};

TEST_F(PeerPoolTest, makes_peers_of_each_kind_and_refuses_kinds_it_cannot_make) {
  EXPECT_EQ(task_->CreatePeer(3), nullptr);
  EXPECT_EQ(task_->CreatePeer(0), nullptr);
  // Each kind talks to the view of the task made for it.
  struct Kind {
    std::int32_t type;
    const engine::peers::PeerTask* task;
  } kinds[] = {
      {kPeerHttp, &task_->WebView()},
      {kPeerFtp, &task_->WebView()},
      {kPeerTracker, &task_->TrackerView()},
  };
  for (const Kind& k : kinds) {
    TPeerObject* p = task_->CreatePeer(k.type);
    ASSERT_NE(p, nullptr) << k.type;
    EXPECT_EQ(p->GetType(), k.type);
    EXPECT_EQ(p->GetTask(), k.task) << k.type;
    if (k.type != kPeerTracker) {
      EXPECT_EQ(p->GetWebTask(), &task_->WebView()) << k.type;
    }
    p->Release();
  }

  TPeerObject* a = task_->CreatePeer(kPeerBitTorrent);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetType(), kPeerBitTorrent);
  EXPECT_EQ(a->GetTask(), &task_->PeerView());
  task_->ReleasePeer(a);
  EXPECT_EQ(task_->PooledPeerCount(), 1u);
  // A pooled peer of the kind asked for comes back, and leaves the pool.
  TPeerObject* again = task_->CreatePeer(kPeerBitTorrent);
  EXPECT_EQ(again, a);
  EXPECT_EQ(task_->PooledPeerCount(), 0u);
  again->Release();
}

TEST_F(PeerPoolTest, the_pool_never_holds_more_than_the_cap_and_twelve) {
  task_->Settings().connection_cap = 52;
  std::vector<TPeerObject*> made;
  for (int i = 0; i < 100; ++i) made.push_back(task_->CreatePeer(kPeerBitTorrent));
  std::size_t most = 0;
  for (TPeerObject* p : made) {
    task_->ReleasePeer(p);
    most = std::max(most, task_->PooledPeerCount());
  }
  EXPECT_EQ(most, 52u + 12u);
  EXPECT_LE(task_->PooledPeerCount(), 52u + 12u);
}

TEST_F(PeerPoolTest, releasing_nothing_keeps_the_live_count) {
  Add(kPeerTracker, Source(kPeerTracker, 1));
  EXPECT_EQ(task_->live_peer_count, 1);
  task_->ReleasePeer(nullptr);
  EXPECT_EQ(task_->live_peer_count, 1);
  // The next peer still gets a number of its own.
  EXPECT_EQ(Add(kPeerTracker, Source(kPeerTracker, 2))->running_number, 2);
}

TEST_F(PeerPoolTest, drops_surplus_peers_from_the_end) {
  struct Case {
    const char* name;
    std::int32_t cap;
    std::int32_t peers;
    std::int32_t type;
    std::int32_t rate;
    std::int32_t slow;  // the first peers that fail the drop tests
    std::size_t left;
  } cases[] = {
      // cap 52: target 46, keep 58; positions past 58 that download nothing go.
      {"idle beyond keep", 52, 70, kPeerTracker, 0, 0, 59},
      {"one past keep", 52, 60, kPeerTracker, 0, 0, 59},
      {"busy beyond keep", 52, 70, kPeerTracker, 5000, 0, 70},
      {"at the target", 52, 46, kPeerTracker, 0, 10, 46},
      // Slow peers go only while more than the target are connected.
      {"slow down to the target", 52, 50, kPeerTracker, 0, 10, 46},
      {"web peers stay", 52, 70, kPeerHttp, 0, 10, 70},
      // cap 200: target 184, keep 196.
      {"large cap", 200, 200, kPeerTracker, 0, 0, 197},
  };
  for (const Case& c : cases) {
    task_->Reset(true, true);
    task_->Settings().connection_cap = c.cap;
    for (std::int32_t i = 0; i < c.peers; ++i) {
      FakePeer* p = Add(c.type, Source(c.type, static_cast<std::uint8_t>(i % 250), 1000 + i), c.rate);
      p->slow = i < c.slow;
    }
    task_->DropSurplusPeers(false);
    EXPECT_EQ(task_->ConnectedPeers().size(), c.left) << c.name;
  }
}

TEST_F(PeerPoolTest, a_dropped_surplus_peer_counts_against_its_source) {
  task_->Settings().connection_cap = 52;
  TPeerId* last = nullptr;
  for (std::int32_t i = 0; i < 60; ++i) {
    last = Source(kPeerTracker, 1, 1000 + i);
    Add(kPeerTracker, last);
  }
  const std::int32_t hold_off = last->hold_off;
  task_->DropSurplusPeers(false);
  ASSERT_EQ(task_->ConnectedPeers().size(), 59u);
  EXPECT_EQ(last->hold_off, hold_off + 6);
  EXPECT_EQ(last->close_count, 1);
  EXPECT_EQ(task_->PooledPeerCount(), 1u);
}

TEST_F(PeerPoolTest, forgets_web_sources_that_fail_too_often) {
  struct Case {
    std::int32_t checked, failures;
    bool forgotten;
  } cases[] = {{40, 32, true}, {40, 31, false}, {64, 32, true}, {65, 32, false}, {100, 10, false}};
  for (const Case& c : cases) {
    task_->Reset(true, true);
    TPeerId* web = Source(kPeerHttp, 1, 80);
    web->checked_pieces = c.checked;
    web->Info().hash_failures = c.failures;
    FakePeer* peer = Add(kPeerHttp, web);
    engine::peers::WebRange range;
    peer->current_range = &range;
    TPeerId* other = Source(kPeerHttp, 2, 80);
    Add(kPeerHttp, other);

    task_->DropFailedSources();
    const bool candidate_left = std::any_of(task_->Candidates().begin(), task_->Candidates().end(),
                                            [](const auto& s) { return s->ipv4 == MakeIPv4(10, 0, 0, 1); });
    EXPECT_EQ(!candidate_left, c.forgotten) << c.checked << "/" << c.failures;
    EXPECT_EQ(task_->ConnectedPeers().size(), c.forgotten ? 1u : 2u) << c.checked << "/" << c.failures;
    // Its range is walked again by another source.
    EXPECT_EQ(range.another_pass, c.forgotten);
    if (!c.forgotten) peer->current_range = nullptr;
  }
}

TEST_F(PeerPoolTest, the_returned_requests_are_sorted_when_long_and_freed_once_complete) {
  std::vector<BlockRequest*>& list = task_->ReturnedRequests();
  TWorkStatus& s = task_->LiveStatus();
  s.piece_length = 16384;  // threshold 1 * 64 + 64 = 128
  s.piece_count = 10;
  for (std::int32_t b = 200; b > 0; --b) list.push_back(NewBlockRequest(b, 16384, 0));
  task_->DropStaleRequests();
  ASSERT_EQ(list.size(), 200u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](auto* a, auto* b) { return a->block < b->block; }));

  // In the end game the list stays as it is.
  FreeBlockRequests(list);
  list.push_back(NewBlockRequest(1, 16384, 0));
  s.done_pieces = 10;
  task_->end_game = true;
  task_->DropStaleRequests();
  EXPECT_EQ(list.size(), 1u);
  task_->end_game = false;
  task_->DropStaleRequests();
  EXPECT_TRUE(list.empty());
}

// ---- with BitTorrent connections on loopback

TEST_F(PeerPoolTest, a_silent_peer_is_choked_at_the_fourth_count_and_closed_at_the_sixth) {
  Link link = ConnectOut('R');
  ASSERT_NE(link.peer, nullptr);
  TBTPeer& peer = *link.peer;
  EXPECT_FALSE(peer.State().am_choking);
  // Counted every fourth check; the first takes the traffic of the handshake.
  auto count_once = [&] {
    for (int i = 0; i < 4; ++i) task_->CheckPeerProgress(false);
  };
  count_once();
  for (int k = 1; k <= 3; ++k) {
    count_once();
    EXPECT_FALSE(peer.State().am_choking) << k;
  }
  count_once();
  EXPECT_TRUE(peer.State().am_choking) << "choked at the fourth";
  count_once();
  EXPECT_TRUE(peer.GetSocket()->IsOpen()) << "still open at the fifth";
  count_once();
  EXPECT_FALSE(peer.GetSocket()->IsOpen()) << "closed at the sixth";
  EXPECT_EQ(peer.running_number, 0);
  // The closed peer leaves the list in its next receive pump.
  EXPECT_FALSE(peer.ProcessDownload());
}

TEST_F(PeerPoolTest, a_remote_that_speaks_again_is_not_counted_that_time) {
  Link link = ConnectOut('R');
  ASSERT_NE(link.peer, nullptr);
  TBTPeer& peer = *link.peer;
  auto count_once = [&] {
    for (int i = 0; i < 4; ++i) task_->CheckPeerProgress(false);
  };
  count_once();
  for (int k = 1; k <= 3; ++k) count_once();
  // A keep-alive arrives and is read before the next count.
  const char keep_alive[4] = {0, 0, 0, 0};
  ASSERT_EQ(link.remote->Send(keep_alive, 4), 4);
  ASSERT_TRUE(test_support::WaitFor([&] {
    (void)peer.ProcessDownload();
    return peer.GetSocket()->GetBytesReceivedRaw() > 68;
  }));
  count_once();
  EXPECT_FALSE(peer.State().am_choking);
  count_once();
  EXPECT_TRUE(peer.State().am_choking);
}

TEST_F(PeerPoolTest, ten_new_pieces_go_out_as_one_90_byte_have_burst_at_most_every_8_seconds) {
  Link a = ConnectOut('A');
  Link b = ConnectOut('B');
  ASSERT_NE(a.peer, nullptr);
  ASSERT_NE(b.peer, nullptr);
  std::string expected;
  for (std::int32_t i = 0; i < 10; ++i) {
    const std::int32_t piece = i * 300 + 1;
    task_->NewPieces().push_back(piece);
    const char have[9] = {0,
                          0,
                          0,
                          5,
                          4,
                          static_cast<char>(piece >> 24),
                          static_cast<char>(piece >> 16),
                          static_cast<char>(piece >> 8),
                          static_cast<char>(piece)};
    expected.append(have, 9);
  }
  const auto pending = [](const Link& l) {
    const engine::base::QStreamSocket* s = l.peer->GetSocket();
    return std::string(s->GetSendData(), static_cast<std::size_t>(s->GetSendPendingLength()));
  };
  const std::string a0 = pending(a), b0 = pending(b);
  task_->SendHaveBatch();
  EXPECT_EQ(pending(a), a0 + expected);
  EXPECT_EQ(pending(b), b0 + expected);
  EXPECT_TRUE(task_->NewPieces().empty());

  // Within 8 s the next pieces wait.
  task_->NewPieces().push_back(7);
  AdvanceSeconds(7);
  task_->SendHaveBatch();
  EXPECT_EQ(pending(a), a0 + expected);
  EXPECT_EQ(task_->NewPieces().size(), 1u);
  AdvanceSeconds(1);
  task_->SendHaveBatch();
  EXPECT_EQ(pending(a).size(), a0.size() + expected.size() + 9);
  EXPECT_TRUE(task_->NewPieces().empty());
}

TEST_F(PeerPoolTest, more_than_4097_haves_go_out_in_two_writes_of_whole_messages) {
  Link a = ConnectOut('A');
  ASSERT_NE(a.peer, nullptr);
  const std::int32_t before = a.peer->GetSocket()->GetSendPendingLength();
  for (std::int32_t i = 0; i < 5000; ++i) task_->NewPieces().push_back(i);
  task_->SendHaveBatch();
  const engine::base::QStreamSocket* s = a.peer->GetSocket();
  ASSERT_EQ(s->GetSendPendingLength() - before, 5000 * 9);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s->GetSendData()) + before;
  // Message 4097 (the first of the second write) names piece 4097.
  const std::uint8_t* m = bytes + 4097 * 9;
  EXPECT_EQ(m[3], 5);
  EXPECT_EQ(m[4], 4);
  EXPECT_EQ((m[7] << 8) | m[8], 4097);
}

// ---- what the BitTorrent pickers ask of the piece layer

// A task with a loaded torrent of 10 pieces of 32 KiB and nothing on disk yet.
class PickerAnswersTest : public PeerPoolTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_ / "src");
    std::filesystem::create_directories(sandbox_ / "save");
    test_support::WriteFile(sandbox_ / "src/data.bin", test_support::Content(10 * 32768, 7));
    const std::string mktorrent = test_support::RequireProgram("mktorrent", "mktorrent");
    ASSERT_FALSE(mktorrent.empty());
    test_support::RunChecked({mktorrent, "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o", sandbox_ / "t.torrent",
                              sandbox_ / "src/data.bin"});
    const std::string bytes = test_support::ReadFile(sandbox_ / "t.torrent");
    task_->SetTorrentData(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    task_->SaveFolder().Assign((sandbox_ / "save").c_str());
    ASSERT_TRUE(task_->LoadTorrent());
    ASSERT_EQ(task_->LiveStatus().piece_count, 10);
  }
  engine::peers::BtPeerTask& View() { return task_->PeerView(); }
  engine::peers::WebSourceTask& Web() { return task_->WebView(); }
  static std::vector<std::uint8_t> Has(std::initializer_list<int> pieces) {
    std::vector<std::uint8_t> bits(2, 0);
    for (int p : pieces) bits[static_cast<std::size_t>(p / 8)] |= static_cast<std::uint8_t>(0x80u >> (p % 8));
    return bits;
  }
};

TEST_F(PickerAnswersTest, hands_back_returned_requests_of_the_first_piece_the_remote_has) {
  using engine::peers::PeerBlockRequest;
  // 32 KiB pieces: blocks 2 and 3 are piece 1, blocks 8 and 9 piece 4.
  for (std::int64_t b : {2, 3, 8, 9, 3}) View().ReturnRequest(PeerBlockRequest{b, 16384, 0});
  ASSERT_EQ(task_->ReturnedRequests().size(), 4u) << "one record per block";
  EXPECT_TRUE(View().IsReturned(PeerBlockRequest{8, 16384, 0}));
  EXPECT_FALSE(View().IsReturned(PeerBlockRequest{8, 100, 0}));

  std::vector<PeerBlockRequest> out;
  EXPECT_EQ(View().TakeReturnedRequests(Has({4, 7}), 16, out), 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].block, 8);
  EXPECT_EQ(out[1].block, 9);
  ASSERT_EQ(task_->ReturnedRequests().size(), 2u);

  // A block the peer's list holds already stays; the list is filled up to the maximum only.
  out = {PeerBlockRequest{2, 16384, 0}};
  EXPECT_EQ(View().TakeReturnedRequests(Has({1}), 16, out), 1);
  EXPECT_EQ(out.back().block, 3);
  EXPECT_EQ(task_->ReturnedRequests().size(), 1u);
  EXPECT_EQ(View().TakeReturnedRequests(Has({1}), 2, out), 0) << "full";
  EXPECT_EQ(View().TakeReturnedRequests(Has({5}), 16, out), 0) << "the remote has none of them";
}

TEST_F(PickerAnswersTest, blocks_the_store_holds_are_not_fetched_again_and_copies_count_as_wasted) {
  using engine::peers::PeerBlockRequest;
  const std::string content = test_support::Content(10 * 32768, 7);
  TPieces* store = task_->GetPieces();
  ASSERT_TRUE(store != nullptr);
  const auto store_blocks = [&](std::initializer_list<std::int64_t> blocks) {
    for (const std::int64_t b : blocks) {
      const auto* data = reinterpret_cast<const std::uint8_t*>(content.data() + b * 16384);
      ASSERT_EQ(View().StoreBlock(b, 16384, data, nullptr), StoredBlock::kAccepted) << b;
    }
  };
  // Piece p is blocks 2p and 2p + 1. Another connection delivered what the records ask for while
  // they waited: piece 5 is on disk, piece 4 held in memory, piece 3 under check, and piece 2 has
  // its first block.
  store_blocks({10, 11});
  store->SettleChecks();
  ASSERT_TRUE(store->FlushComplete(false));
  ASSERT_TRUE(store->HasPiece(5));
  store_blocks({8, 9});
  store->SettleChecks();
  ASSERT_TRUE(store->GetPiece(4)->IsHeld());
  store_blocks({6, 7});
  ASSERT_TRUE(store->GetPiece(3)->IsUnderCheck());
  store_blocks({4});
  for (std::int64_t b : {6, 7, 8, 9, 10, 11, 4, 5}) View().ReturnRequest(PeerBlockRequest{b, 16384, 0});

  std::vector<PeerBlockRequest> out;
  EXPECT_EQ(View().TakeReturnedRequests(Has({2, 3, 4, 5}), 16, out), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].block, 5) << "the one block still missing";
  EXPECT_TRUE(task_->ReturnedRequests().empty()) << "the records of held blocks are freed";

  // Copies that come anyway are dropped, and counted.
  for (const std::int64_t b : {4, 7, 9, 11}) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(content.data() + b * 16384);
    EXPECT_EQ(View().StoreBlock(b, 16384, data, nullptr), StoredBlock::kNotNeeded) << b;
  }
  EngineTaskStatus status;
  task_->GetStatus(status);
  EXPECT_EQ(status.wastedBytes, 4 * 16384);
  store->SettleChecks();
}

TEST_F(PickerAnswersTest, a_piece_in_progress_is_wanted_again_only_in_the_end_game) {
  EXPECT_TRUE(View().IsPieceWanted(3));
  ASSERT_TRUE(View().UpdatePieceInProgress(3, true));
  EXPECT_FALSE(View().IsPieceWanted(3));
  EXPECT_FALSE(View().IsPieceWanted(10)) << "no such piece";
  // The same piece many times over is still one piece: no end game yet.
  ASSERT_TRUE(View().UpdatePieceInProgress(3, true));
  for (int p = 0; p < 8; ++p) (void)View().UpdatePieceInProgress(3, true);
  EXPECT_FALSE(View().IsPieceWanted(3));
  EXPECT_FALSE(task_->end_game);
  // Every unfinished piece in progress: the end game begins and every needed piece is wanted.
  for (int p = 0; p < 10; ++p) (void)View().UpdatePieceInProgress(p, true);
  EXPECT_TRUE(View().IsPieceWanted(3));
  EXPECT_TRUE(task_->end_game);
  // Without add, one entry of the piece goes.
  const auto entries = [&] { return std::count(task_->InProgress().begin(), task_->InProgress().end(), 5); };
  const auto before = entries();
  EXPECT_TRUE(View().UpdatePieceInProgress(5, false));
  EXPECT_EQ(entries(), before - 1);
}

TEST_F(PickerAnswersTest, a_piece_complete_in_memory_is_not_wanted_while_it_waits_for_the_disk) {
  const std::string content = test_support::Content(10 * 32768, 7);
  for (std::int64_t block : {2, 3}) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(content.data() + block * 16384);
    ASSERT_EQ(View().StoreBlock(block, 16384, data, nullptr), StoredBlock::kAccepted);
  }
  // Still needed (the disk does not have it yet), but nobody is to be asked for it again: a web
  // source that picked it would find every block there and ask for nothing.
  EXPECT_TRUE(View().IsPieceNeeded(1));
  EXPECT_FALSE(View().IsPieceWanted(1));
  EXPECT_TRUE(View().IsPieceWanted(2));
}

TEST_F(PickerAnswersTest, describes_the_torrent_and_refuses_blocks_it_cannot_store) {
  const engine::peers::WireTorrentShape shape = View().Shape();
  EXPECT_EQ(shape.piece_count, 10);
  EXPECT_EQ(shape.piece_length, 32768);
  EXPECT_EQ(shape.total_length, 10 * 32768);
  ASSERT_EQ(View().Files().size(), 1u);
  EXPECT_EQ(View().Files()[0].piece_count, 10);
  EXPECT_EQ(View().Files()[0].length, 10 * 32768);
  std::vector<std::uint8_t> have;
  View().CopyHaveBitfield(have);
  EXPECT_EQ(have, std::vector<std::uint8_t>(2, 0));
  EXPECT_EQ(std::memcmp(View().Handshake() + 28, task_->GetTorrent()->GetInfoHash(), 20), 0);

  const std::string block(16384, 'x');
  const auto* data = reinterpret_cast<const std::uint8_t*>(block.data());
  EXPECT_EQ(View().StoreBlock(20, 16384, data, nullptr), StoredBlock::kInvalid) << "past the torrent";
  EXPECT_EQ(View().StoreBlock(0, 100, data, nullptr), StoredBlock::kInvalid) << "a short block";
  EXPECT_EQ(View().StoreBlock(0, 16384, data, nullptr), StoredBlock::kAccepted);
  std::uint8_t out[16];
  EXPECT_EQ(View().ReadBlock(0, 0, 16, out), -1) << "a piece the task does not have is not served";
}

TEST_F(PickerAnswersTest, a_bad_piece_is_blamed_only_on_a_peer_that_sent_all_of_it) {
  const std::string content = test_support::Content(10 * 32768, 7);
  std::string bad = content;
  bad[2 * 16384] ^= 1;  // piece 1 starts at block 2
  bad[4 * 16384] ^= 1;  // piece 2 at block 4
  struct Case {
    const char* name;
    bool first_from_a;  // the piece's first block from peer A, else from B
    const std::string* first;
    const std::string* second;  // its second block, always from A
    StoredBlock expected;       // answered to the second block by a check on the task's thread
    bool a_held_off;
  };
  const Case cases[] = {
      {"all of it from one peer: that peer", true, &bad, &content, StoredBlock::kBadData, true},
      {"from two peers: nobody, it is fetched again", false, &bad, &content, StoredBlock::kNotNeeded, false},
      {"good data", true, &content, &content, StoredBlock::kAccepted, false},
  };
  std::uint32_t host = 10;
  TPieces* store = task_->GetPieces();
  ASSERT_TRUE(store != nullptr);
  // Checked on the task's thread (piece 1) or off it (piece 2), whose outcome comes later.
  for (const bool off_thread : {false, true}) {
    store->SetCheckOffThread(off_thread);
    const std::int64_t block = off_thread ? 4 : 2;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (off_thread ? ", checked off the thread" : ""));
      TPeerId* a = task_->FindOrAddPeer(engine::base::MakeIPv4(127, 0, 0, host++), 6881, engine::peers::kPeerBitTorrent,
                                        false, 19);
      TPeerId* b = task_->FindOrAddPeer(engine::base::MakeIPv4(127, 0, 0, host++), 6881, engine::peers::kPeerBitTorrent,
                                        false, 19);
      ASSERT_TRUE(a != nullptr && b != nullptr);
      // Picked by a connection as a picker does: a failed piece must not stay "in progress" when
      // nobody fetches it any more, or no other connection takes it before the end game.
      ASSERT_TRUE(View().UpdatePieceInProgress(block / 2, true));
      const auto* first = reinterpret_cast<const std::uint8_t*>(c.first->data() + block * 16384);
      const auto* second = reinterpret_cast<const std::uint8_t*>(c.second->data() + (block + 1) * 16384);
      EXPECT_EQ(View().StoreBlock(block, 16384, first, c.first_from_a ? a : b), StoredBlock::kAccepted);
      EXPECT_EQ(View().StoreBlock(block + 1, 16384, second, a), off_thread ? StoredBlock::kAccepted : c.expected);
      store->SettleChecks();
      EXPECT_EQ(a->hold_off >= 600, c.a_held_off);
      EXPECT_LT(b->hold_off, 600);
      EXPECT_EQ(View().IsPieceWanted(static_cast<std::int32_t>(block / 2)), c.expected != StoredBlock::kAccepted);
    }
  }
}

// A connection of a web source as the task sees it: it asked for the blocks the test names, what
// comes in goes through the block path every web connection takes (`OnBlockReceived`), and it ends
// once its socket is closed.
class SourceConnection final : public TPeerObject {
 public:
  SourceConnection(TPeerId* source, engine::base::QStreamSocket* socket, engine::peers::WebSourceTask& task)
      : TPeerObject(kPeerHttp) {
    (void)AttachSocket(socket);
    SetSource(source);
    SetTask(&task);
    SetWebTask(&task);
  }
  void Asked(std::int64_t block) {
    OutstandingList().push_back(engine::peers::NewBlockRequest(static_cast<std::int32_t>(block), 16384, 0));
  }
  bool OnReceive() override { return GetSocket()->IsOpen(); }
  // Asks for nothing by itself: its requests are the test's.
  bool IssueRequests() override { return true; }

 private:
  ~SourceConnection() override = default;
};

TEST_F(PickerAnswersTest, a_bad_piece_from_a_sender_ends_all_its_connections_and_another_sender_finishes_it) {
  const std::string content = test_support::Content(10 * 32768, 7);
  std::string bad = content;
  bad[2 * 16384 + 100] ^= 1;  // piece 1: blocks 2 and 3
  TPieces* store = task_->GetPieces();
  ASSERT_TRUE(store != nullptr);
  TPeerId* sender = Source(kPeerHttp, 20, 80);
  TPeerId* other = Source(kPeerHttp, 21, 80);
  ASSERT_TRUE(sender != nullptr && other != nullptr);
  // Two connections of the sender and one of the other source, each with its remote end.
  auto listener = Listen(remote_ip_);
  std::vector<SourceConnection*> connections;
  std::vector<std::unique_ptr<engine::base::QStreamSocket>> remotes;
  for (TPeerId* source : {sender, sender, other}) {
    auto* socket = new engine::base::QStreamSocket;
    ASSERT_TRUE(socket->Connect(remote_ip_, listener->port, true, nullptr, 0, nullptr));
    remotes.push_back(Accept(*listener));
    ASSERT_TRUE(remotes.back() != nullptr);
    connections.push_back(new SourceConnection(source, socket, Web()));
    task_->AdoptConnectedPeer(connections.back());
  }
  const auto deliver = [&](SourceConnection& c, const std::string& from, std::int64_t b) {
    c.Asked(b);
    return c.OnBlockReceived(b, 16384, reinterpret_cast<const std::uint8_t*>(from.data() + b * 16384));
  };
  // Half of the piece over each of the sender's connections: the whole of it from the one sender.
  // The check runs off the task's thread, so both blocks are taken and the failure comes later.
  ASSERT_TRUE(View().UpdatePieceInProgress(1, true));
  EXPECT_TRUE(deliver(*connections[0], bad, 2));
  EXPECT_TRUE(deliver(*connections[1], bad, 3));
  ASSERT_TRUE(store->GetPiece(1)->IsUnderCheck());
  store->SettleChecks();

  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(connections[i]->ProcessDownload()) << "the connection goes on";
    EXPECT_LT(remotes[i]->Receive(0), 0) << "the remote end was not closed";
  }
  EXPECT_TRUE(connections[2]->GetSocket()->IsOpen()) << "another source's connection ended too";
  EXPECT_EQ(sender->hold_off, 600) << "blamed once";
  EXPECT_EQ(sender->FailureCount(), 1);
  EXPECT_TRUE(View().IsPieceWanted(1));

  EXPECT_TRUE(deliver(*connections[2], content, 2));
  EXPECT_TRUE(deliver(*connections[2], content, 3));
  store->SettleChecks();
  EXPECT_TRUE(store->GetPiece(1)->IsHeld());
  EXPECT_TRUE(connections[2]->ProcessDownload());
  EXPECT_LT(other->hold_off, 600);
  EXPECT_EQ(sender->hold_off, 600);
}

TEST_F(PickerAnswersTest, a_web_source_whose_pieces_fail_waits_a_time_that_doubles_and_the_status_says_so) {
  const std::string content = test_support::Content(10 * 32768, 8);
  TPieces* store = task_->GetPieces();
  ASSERT_TRUE(store != nullptr);
  TPeerId* sender = Source(kPeerHttp, 22, 80);
  ASSERT_TRUE(sender != nullptr);
  sender->address_known = true;
  ASSERT_TRUE(task_->CanConnect(*sender));
  ASSERT_EQ(task_->LiveStatus().current_speed, 0);
  auto listener = Listen(remote_ip_);
  // One whole bad piece from the sender over a connection of its own; the wait it must then keep.
  const auto bad_piece = [&](std::int32_t piece, std::int64_t seconds) {
    std::string bad = content;
    bad[static_cast<std::size_t>(piece) * 32768 + 100] ^= 1;
    auto* socket = new engine::base::QStreamSocket;
    ASSERT_TRUE(socket->Connect(remote_ip_, listener->port, true, nullptr, 0, nullptr));
    const auto remote = Accept(*listener);
    auto* c = new SourceConnection(sender, socket, Web());
    task_->AdoptConnectedPeer(c);
    ASSERT_TRUE(View().UpdatePieceInProgress(piece, true));
    for (const std::int64_t b : {std::int64_t{piece} * 2, std::int64_t{piece} * 2 + 1}) {
      c->Asked(b);
      (void)c->OnBlockReceived(b, 16384, reinterpret_cast<const std::uint8_t*>(bad.data() + b * 16384));
    }
    store->SettleChecks();
    task_->PublishStatus(false, true);
    EXPECT_EQ(task_->PublishedStatus().web_failure, static_cast<std::int32_t>(engine::peers::WebFailure::kBadPiece));
    // The plain hold-off wears away while nothing downloads; this wait does not.
    for (std::int64_t s = 0; s < seconds; ++s) {
      EXPECT_FALSE(task_->CanConnect(*sender)) << s << " s after bad piece " << piece;
      AdvanceSeconds(1);
    }
    EXPECT_TRUE(task_->CanConnect(*sender)) << seconds << " s after bad piece " << piece;
    EXPECT_FALSE(c->ProcessDownload());
  };
  bad_piece(1, 15);
  bad_piece(2, 30);
}

TEST_F(PickerAnswersTest, the_published_seed_count_holds_the_complete_remotes_and_the_web_sources) {
  const auto wire = [](char id, const std::vector<std::uint8_t>& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string m = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n), id};
    m.append(payload.begin(), payload.end());
    return m;
  };
  const auto send = [](Link& link, const std::string& m) {
    return link.remote->Send(m.data(), static_cast<std::int32_t>(m.size())) == static_cast<std::int32_t>(m.size());
  };
  const auto pump_until = [](Link& link, std::int32_t pieces) {
    return test_support::WaitFor(
        [&] { return link.peer->ProcessDownload() && link.peer->RemotePieceCount() == pieces; });
  };
  const auto seeds = [&] {
    task_->PublishStatus(true, true);
    return task_->PublishedStatus().peers_seeds;
  };
  Link seed = ConnectOut('S');
  Link partial = ConnectOut('P');
  ASSERT_TRUE(seed.peer != nullptr && partial.peer != nullptr);
  ASSERT_TRUE(send(seed, wire(5, Has({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}))));
  ASSERT_TRUE(send(partial, wire(5, Has({0, 1, 2}))));
  ASSERT_TRUE(pump_until(seed, 10));
  ASSERT_TRUE(pump_until(partial, 3));
  // A web source serves the whole file.
  Add(kPeerHttp, Source(kPeerHttp, 1, 80));
  EXPECT_EQ(seeds(), 2);

  // The other remote completes: it counts from the next publication on.
  for (std::uint8_t p = 3; p < 10; ++p) ASSERT_TRUE(send(partial, wire(4, {0, 0, 0, p})));
  ASSERT_TRUE(pump_until(partial, 10));
  EXPECT_EQ(seeds(), 3);
}

}  // namespace
}  // namespace engine::task
