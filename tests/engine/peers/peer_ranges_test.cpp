// SPDX-License-Identifier: MIT
// The web-range half of the peer object: walking ranges, the jump to a blocking read, giving back
// and finishing ranges, the request list and storing blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "engine/peers/peer_object.hpp"
#include "tests/support/ownerless_range.hpp"

namespace engine::peers {
namespace {

using engine::base::RefPtr;

constexpr std::int32_t kPieceLength = 32768;  // two blocks per piece

// A store of `pieces` pieces; `had` pieces are complete, `in_progress` pieces are not wanted
// (another peer has them) outside the end game.
class FakeWebTask final : public PeerTask, public WebPeerTask {
 public:
  explicit FakeWebTask(std::int32_t pieces) : pieces_(pieces) {}

  // PeerTask
  std::int64_t GetNow() const override { return now; }
  bool IsSizeKnown() const override { return true; }
  bool IsDownloadComplete() const override { return had.size() == static_cast<std::size_t>(pieces_); }
  bool IsP2PEnabled() const override { return true; }
  std::int64_t GetDownloadBudget() const override { return 1 << 20; }
  std::int64_t GetUploadBudget() const override { return 1 << 20; }
  void AddDownloadedBytes(std::int64_t n) override { downloaded += n; }
  void CountSendingPeer() override {}

  // WebPeerTask
  bool ArePiecesReady() const override { return true; }
  std::int32_t PieceCount() const override { return pieces_; }
  std::int32_t PieceLength() const override { return kPieceLength; }
  bool IsPieceWanted(std::int32_t p) override { return IsPieceNeeded(p) && (end_game || !in_progress.count(p)); }
  bool IsPieceNeeded(std::int32_t p) const override { return p >= 0 && p < pieces_ && !had.count(p); }
  std::int32_t GetPieceState(std::int32_t p, std::int32_t* stored) const override {
    *stored = stored_bytes.count(p) ? stored_bytes.at(p) : 0;
    return p >= 0 && p < pieces_ ? kPieceLength : -1;
  }
  bool HasGlobalBlock(std::int64_t block) const override { return had_blocks.count(block) > 0; }
  bool IsEndGame() const override { return end_game; }
  std::int32_t PendingReadPiece() const override { return read_piece; }
  WebRangeList& WebRanges() override { return ranges; }
  bool EngageWebRanges() override {
    ++engaged;
    return false;
  }
  bool AssignWebRange(WebRangePeer& peer) override { return test_support::AssignOwnerlessRange(ranges, peer); }
  bool UpdatePieceInProgress(std::int32_t p, bool add, bool) override {
    if (add) {
      in_progress.insert(p);
    } else {
      in_progress.erase(p);
    }
    return true;
  }
  std::vector<BlockRequest*>& ReturnedRequests() override { return returned; }
  void MergeReturnedRequests(std::vector<BlockRequest*>& list) override {
    returned.insert(returned.end(), list.begin(), list.end());
    list.clear();
  }
  StoredBlock StoreBlock(std::int64_t block, std::int32_t, const std::uint8_t*, TPeerId*) override {
    stored_blocks.push_back(block);
    return store_answer;
  }
  void AddPayloadTotal(std::int32_t, std::int64_t n) override { payload_total += n; }

  WebRange* AddRange(std::int32_t first, std::int32_t last) {
    auto r = std::make_unique<WebRange>();
    r->first = r->next = first;
    r->last = last;
    ranges.push_back(std::move(r));
    return ranges.back().get();
  }

  ~FakeWebTask() override { FreeBlockRequests(returned); }

  std::set<std::int32_t> had, in_progress;
  std::set<std::int64_t> had_blocks;
  std::map<std::int32_t, std::int32_t> stored_bytes;
  bool end_game = false;
  std::int32_t read_piece = -1;
  WebRangeList ranges;
  std::vector<BlockRequest*> returned;
  std::vector<std::int64_t> stored_blocks;
  StoredBlock store_answer = StoredBlock::kAccepted;
  std::int64_t downloaded = 0, payload_total = 0;
  std::int64_t now = 100;
  int engaged = 0;

 private:
  std::int32_t pieces_;
};

class WebTestPeer final : public TPeerObject {
 public:
  WebTestPeer() : TPeerObject(kPeerHttp) {}
  bool OnReceive() override { return true; }
  // Attached to a web source and marked connected, without a network.
  void Start(FakeWebTask& task) {
    SetTask(&task);
    SetWebTask(&task);
    source_ = RefPtr<TPeerId>::Adopt(new TPeerId());
    source_->type = kPeerHttp;
    source_->ipv4 = 0x0100000A;
    source_->port = 80;
    ASSERT_TRUE(Connect(source_.get()));
    SetLinkState(kLinkConnected);
  }
  TPeerId& Source() { return *source_; }
  std::vector<std::int64_t> Blocks() const {
    std::vector<std::int64_t> v;
    for (const BlockRequest* r : Outstanding()) v.push_back(r->block);
    return v;
  }

 private:
  RefPtr<TPeerId> source_;
};

struct Fixture {
  explicit Fixture(std::int32_t pieces) : task(pieces), peer(new WebTestPeer()) { peer->Start(task); }
  ~Fixture() {
    peer->Reset();
    peer->Release();
  }
  FakeWebTask task;
  WebTestPeer* peer;
};

TEST(PeerRangesTest, WalksTheRangeThenLeavesItForAnotherPassOrDeletesIt) {
  struct Case {
    const char* name;
    bool released_meanwhile;  // the peer that had piece 2 gave it back before the walk ended
    bool range_kept;
  };
  const Case cases[] = {
      {"nothing left wanted: the range goes", false, false},
      {"a piece wanted again: kept ownerless for another pass", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(8);
    WebRange* range = f.task.AddRange(0, 3);
    f.task.in_progress = {2};  // another peer works on piece 2
    for (const std::int32_t expected : {0, 1, 3}) {
      EXPECT_EQ(f.peer->PickNextPiece(), expected);
      EXPECT_EQ(f.peer->current_range, range);
      f.task.had.insert(expected);
    }
    if (c.released_meanwhile) f.task.in_progress.clear();
    // Past the last piece the range is done with; with no range left to hand out, the peer takes a
    // free range over the first wanted run (piece 2 when it is wanted again, else 4..7).
    const std::int32_t next = f.peer->PickNextPiece();
    const bool listed = std::any_of(f.task.ranges.begin(), f.task.ranges.end(),
                                    [](const auto& r) { return r->first == 0 && r->last == 3; });
    EXPECT_EQ(listed, c.range_kept);
    if (c.range_kept) {
      // Handed out again at once, restarted at its first piece with both marks gone.
      EXPECT_EQ(next, 2);
      EXPECT_FALSE(range->exhausted || range->another_pass);
      EXPECT_EQ(f.peer->current_range, range);
    } else {
      EXPECT_EQ(next, 4);
      ASSERT_NE(f.peer->current_range, nullptr);
      EXPECT_EQ(f.peer->current_range->first, 4);
      EXPECT_EQ(f.peer->current_range->last, 7);
    }
  }
}

TEST(PeerRangesTest, APieceTheSourceFailedIsLeftToOthersForAWhile) {
  // The source sent piece 1 whole and it failed its check: the walk, its step back and a free range
  // all pass over it until the time is up, so that a mirror with one bad piece does not fetch it
  // again and again while a peer could bring it.
  Fixture f(6);
  f.task.AddRange(0, 5);
  EXPECT_EQ(f.peer->PickNextPiece(), 0);
  f.task.had.insert(0);
  f.peer->Source().NoteFailedPiece(1, f.task.now);
  EXPECT_EQ(f.peer->PickNextPiece(), 2);

  f.task.had = {0, 2, 3, 4, 5};
  f.task.now += kFailedPieceRetrySeconds - 1;
  EXPECT_EQ(f.peer->PickNextPiece(), -1) << "nothing else is wanted and piece 1 is still left to others";
  f.task.now += 1;
  EXPECT_EQ(f.peer->PickNextPiece(), 1);

  // The list keeps the newest failures only.
  TPeerId& source = f.peer->Source();
  for (std::int32_t p = 0; p < static_cast<std::int32_t>(kFailedPiecesKept) + 1; ++p)
    source.NoteFailedPiece(100 + p, f.task.now);
  EXPECT_FALSE(source.HasRecentlyFailed(100, f.task.now));
  EXPECT_TRUE(source.HasRecentlyFailed(101, f.task.now));
}

TEST(PeerRangesTest, WithEveryRangeUsedUpItTakesTheFirstRunOfWantedPieces) {
  Fixture f(10);
  f.task.AddRange(0, 9)->exhausted = true;
  f.task.had = {0, 1, 5};
  f.task.in_progress = {2};
  EXPECT_EQ(f.peer->PickNextPiece(), 3);
  ASSERT_NE(f.peer->current_range, nullptr);
  EXPECT_EQ(f.peer->current_range->first, 3);
  EXPECT_EQ(f.peer->current_range->last, 4);
  EXPECT_EQ(f.peer->current_range->owner, f.peer);
  EXPECT_EQ(f.task.ranges.size(), 2u);

  // An open range elsewhere means no free range: the peer waits for one to be handed out.
  Fixture g(10);
  Fixture other(10);
  g.task.AddRange(0, 4)->owner = other.peer;
  EXPECT_EQ(g.peer->PickNextPiece(), -1);
  EXPECT_EQ(g.task.ranges.size(), 1u);
}

TEST(PeerRangesTest, AnAssignedRangeWithNothingWantedIsDroppedAndTheNextOneTried) {
  Fixture f(10);
  f.task.AddRange(0, 1);
  f.task.AddRange(2, 5);
  f.task.had = {0, 1};
  EXPECT_EQ(f.peer->PickNextPiece(), 2);
  ASSERT_EQ(f.task.ranges.size(), 1u);
  EXPECT_EQ(f.task.ranges.front()->first, 2);
}

TEST(PeerRangesTest, ARangeForAnotherPassRestartsAtItsFirstPiece) {
  Fixture f(10);
  WebRange* r = f.task.AddRange(2, 6);
  r->next = 5;
  r->exhausted = r->another_pass = false;
  f.task.had = {5};
  // The piece before the range's next piece is wanted again: the walk steps back to it.
  EXPECT_EQ(f.peer->PickNextPiece(), 4);
  f.peer->ReleaseRange();

  r->exhausted = r->another_pass = true;
  r->owner = nullptr;
  EXPECT_EQ(f.peer->PickNextPiece(), 2);
  EXPECT_FALSE(r->exhausted);
  EXPECT_FALSE(r->another_pass);
}

TEST(PeerRangesTest, ABlockingReadFarAwayMovesThePeerToARangeOfItsOwn) {
  struct Case {
    std::int32_t read_piece;
    std::int32_t expected_piece;  // the piece requested in the second round, -1 for none
    std::int32_t old_last;        // of the range 0..9 afterwards
  };
  const Case cases[] = {
      {7, 7, 6},    // inside the range: a range of its own from there, the old one ends before it
      {-1, 1, 9},   // no blocking read: the walk goes on
      {4, 1, 9},    // within six pieces of the read piece seen last (-1): not far enough
      {11, -1, 9},  // in no range: the peer let go of its range and asks for nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read_piece);
    Fixture f(12);
    f.task.AddRange(0, 9);
    ASSERT_TRUE(f.peer->IssueRequests());
    EXPECT_EQ(f.peer->Blocks(), (std::vector<std::int64_t>{0, 1}));
    f.task.read_piece = c.read_piece;
    ASSERT_TRUE(f.peer->IssueRequests());
    std::vector<std::int64_t> expected = {0, 1};
    if (c.expected_piece >= 0 && c.read_piece > 4 && c.read_piece < 10) expected.clear();
    if (c.expected_piece >= 0) {
      expected.push_back(2 * c.expected_piece);
      expected.push_back(2 * c.expected_piece + 1);
    } else {
      expected.clear();
    }
    EXPECT_EQ(f.peer->Blocks(), expected);
    EXPECT_EQ(f.task.ranges.front()->last, c.old_last);
  }
}

TEST(PeerRangesTest, RequestsCoverOnlyTheBlocksTheStoreLacks) {
  struct Case {
    const char* name;
    std::int32_t stored_bytes;        // of piece 0
    std::set<std::int64_t> had;       // blocks the store has
    std::vector<std::int64_t> asked;  // requests for piece 0
  };
  const Case cases[] = {
      {"nothing stored", 0, {}, {0, 1}},
      {"first block stored", 16384, {0}, {1}},
      {"a partial block counts from its start", 20000, {0}, {1}},
      {"second block had out of order", 0, {1}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4);
    f.task.AddRange(0, 0);
    f.task.stored_bytes[0] = c.stored_bytes;
    f.task.had_blocks = c.had;
    ASSERT_TRUE(f.peer->IssueRequests());
    EXPECT_EQ(f.peer->Blocks(), c.asked);
    EXPECT_TRUE(f.peer->HasRequestForPiece(0));
    EXPECT_FALSE(f.peer->HasRequestForPiece(1));
  }
}

TEST(PeerRangesTest, StoringABlockAnswersWhetherTheConnectionGoesOn) {
  struct Case {
    const char* name;
    std::int64_t block;
    std::int32_t length;
    bool in_returned_list;
    StoredBlock store;
    bool answer;
    std::int64_t payload;  // counted in the type's total
  };
  const Case cases[] = {
      {"requested and kept", 0, 16384, false, StoredBlock::kAccepted, true, 16384},
      {"found in the task's returned list", 6, 16384, true, StoredBlock::kAccepted, true, 16384},
      {"already had (another source was first)", 0, 16384, false, StoredBlock::kNotNeeded, true, 0},
      {"completed a piece that failed its check", 0, 16384, false, StoredBlock::kBadData, false, 0},
      {"nobody asked for it", 5, 16384, false, StoredBlock::kAccepted, false, 0},
      {"another length than asked", 0, 100, false, StoredBlock::kAccepted, false, 0},
      {"negative block", -1, 16384, false, StoredBlock::kAccepted, false, 0},
  };
  const std::uint8_t data[16384] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(4);
    f.task.AddRange(0, 0);
    ASSERT_TRUE(f.peer->IssueRequests());
    if (c.in_returned_list) f.task.returned.push_back(NewBlockRequest(6, 16384, 0));
    f.task.store_answer = c.store;
    EXPECT_EQ(f.peer->OnBlockReceived(c.block, c.length, data), c.answer);
    EXPECT_EQ(f.task.payload_total, c.payload);
    if (c.answer && !c.in_returned_list) {
      EXPECT_EQ(f.peer->Blocks(), (std::vector<std::int64_t>{1}));
    }
    if (c.in_returned_list) {
      EXPECT_TRUE(f.task.returned.empty());
    }
  }
}

TEST(PeerRangesTest, InTheEndGameACompletedPieceTakesItsUnsentRequestsAlong) {
  Fixture f(4);
  f.task.AddRange(0, 0);
  ASSERT_TRUE(f.peer->IssueRequests());
  f.task.end_game = true;
  f.task.had.insert(0);  // another source finished piece 0 meanwhile
  const std::uint8_t data[16384] = {};
  f.task.store_answer = StoredBlock::kNotNeeded;
  EXPECT_TRUE(f.peer->OnBlockReceived(0, 16384, data));
  EXPECT_TRUE(f.peer->Blocks().empty());
}

TEST(PeerRangesTest, GivingBackAndFinishingRanges) {
  {
    SCOPED_TRACE("a shared range stays listed without an owner; the requests are freed");
    Fixture f(4);
    WebRange* r = f.task.AddRange(0, 3);
    ASSERT_TRUE(f.peer->IssueRequests());
    f.peer->ReleaseRange();
    EXPECT_EQ(r->owner, nullptr);
    EXPECT_EQ(f.peer->current_range, nullptr);
    EXPECT_TRUE(f.peer->Blocks().empty());
    EXPECT_EQ(f.task.ranges.size(), 1u);
  }
  {
    SCOPED_TRACE("a private range goes, and its pieces leave the in-progress list");
    Fixture f(8);
    WebRange* r = f.task.AddRange(2, 6);
    r->is_private = true;
    r->next = 5;
    r->owner = f.peer;
    f.peer->current_range = r;
    f.task.in_progress = {2, 3, 4, 5, 6};
    f.peer->ReleaseRange();
    EXPECT_TRUE(f.task.ranges.empty());
    EXPECT_EQ(f.task.in_progress, (std::set<std::int32_t>{5, 6}));
  }
  {
    SCOPED_TRACE("finishing: only at the last piece once it is no longer needed");
    Fixture f(8);
    WebRange* r = f.task.AddRange(0, 2);
    r->owner = f.peer;
    f.peer->current_range = r;
    r->next = 1;
    EXPECT_FALSE(f.peer->CompleteRange());
    r->next = 2;
    EXPECT_FALSE(f.peer->CompleteRange());  // piece 2 still needed
    f.task.had = {0, 2};
    EXPECT_TRUE(f.peer->CompleteRange());  // piece 1 still wanted: kept for another pass
    ASSERT_EQ(f.task.ranges.size(), 1u);
    EXPECT_TRUE(r->exhausted);
    EXPECT_TRUE(r->another_pass);
    EXPECT_EQ(r->owner, nullptr);
    r->owner = f.peer;
    f.peer->current_range = r;
    r->another_pass = false;
    f.task.had = {0, 1, 2};
    EXPECT_TRUE(f.peer->CompleteRange());
    EXPECT_TRUE(f.task.ranges.empty());
  }
}

TEST(PeerRangesTest, ResetHandsTheRequestsBackAndFinishingWaitsForThem) {
  Fixture f(4);
  f.task.AddRange(0, 1);
  ASSERT_TRUE(f.peer->IssueRequests());
  EXPECT_FALSE(f.peer->MarkFinished());
  f.peer->Reset();
  EXPECT_EQ(f.task.returned.size(), 2u);
  EXPECT_EQ(f.task.ranges.front()->owner, nullptr);
  EXPECT_TRUE(f.peer->MarkFinished());
  EXPECT_EQ(f.peer->GetStep(), kStepFinished);
}

}  // namespace
}  // namespace engine::peers
