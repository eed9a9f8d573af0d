// SPDX-License-Identifier: MIT
// A BitTorrent connection's picks among the task's web ranges.
#include "engine/peers/range_picks.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace engine::peers {
namespace {

constexpr std::int32_t kPieces = 20;
constexpr std::int32_t kPieceLength = 65536;  // four blocks: a private range needs six pieces

class Scene final : public RangePickScene {
 public:
  Scene() {
    for (std::int32_t p = 0; p < kPieces; ++p) remote.insert(p), wanted.insert(p), needed.insert(p);
  }
  bool Try(std::int32_t p) override {
    if (!RemoteHas(p) || !IsPieceWanted(p) || HasOwnRequest(p)) return false;
    AddInProgress(p);
    return true;
  }
  bool RemoteHas(std::int32_t p) const override { return remote.count(p) > 0; }
  bool IsPieceWanted(std::int32_t p) override { return wanted.count(p) > 0 && !in_progress.count(p); }
  bool IsPieceNeeded(std::int32_t p) const override { return needed.count(p) > 0; }
  bool HasOwnRequest(std::int32_t p) const override { return own.count(p) > 0; }
  void AddInProgress(std::int32_t p) override { in_progress.insert(p); }
  std::int32_t PieceLength() const override { return kPieceLength; }
  std::uint32_t Tick() const override { return 0; }
  std::int64_t Now() const override { return 500; }
  std::int32_t OwnRate() const override { return own_rate; }

  std::set<std::int32_t> remote, wanted, needed, own, in_progress;
  std::int32_t own_rate = 0;
};

class Peer final : public WebRangePeer {
 public:
  explicit Peer(std::int32_t rate = 0) : rate_(rate) {}
  std::int32_t RangeRate() const override { return rate_; }
  std::int32_t LastFetchedPiece() const override { return -1; }
  TPeerId* RangeSource() const override { return nullptr; }
  void ReleaseRange() override {}
  bool CompleteRange() override { return false; }

 private:
  std::int32_t rate_;
};

WebRange& AddRange(WebRangeList& list, std::int32_t first, std::int32_t last, std::int32_t next) {
  auto r = std::make_unique<WebRange>();
  r->first = first;
  r->last = last;
  r->next = next;
  list.push_back(std::move(r));
  return *list.back();
}

std::set<std::int32_t> Span(std::int32_t from, std::int32_t to) {
  std::set<std::int32_t> s;
  for (std::int32_t p = from; p <= to; ++p) s.insert(p);
  return s;
}

TEST(RangePicks, a_private_range_is_split_off_the_far_end_of_a_web_range) {
  // Fast enough that its pipeline holds the whole range (500 blocks), or slow (24 blocks: six
  // pieces), or between (32 blocks, eight pieces, at 256 KiB/s).
  constexpr std::int32_t kFast = 64 << 20;
  struct Case {
    const char* name;
    bool web_source_on_range;
    std::set<std::int32_t> not_wanted;
    std::int32_t own_rate;
    std::int32_t answer;  // the highest piece of the split, -1 for none
    std::int32_t first;   // its lowest
  };
  const Case cases[] = {
      {"all of it from past the source's next piece", true, {}, kFast, 19, 4},
      {"without a source on it from its next piece", false, {}, kFast, 19, 3},
      {"a short run at the end is passed over", false, {15}, kFast, 14, 3},
      {"a long run ends at the first gap", false, {11}, kFast, 19, 12},
      {"no run of 24 blocks", false, {4, 9, 14, 19}, kFast, -1, -1},
      // The web source keeps the rest of its range to work up through.
      {"a peer without a rate takes 24 blocks", true, {}, 0, 19, 14},
      {"a peer at 256 KiB/s takes what it asks for in two seconds", true, {}, 256 << 10, 19, 12},
      {"a slow peer still passes over a short run", true, {15}, 0, 14, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.own_rate = c.own_rate;
    for (std::int32_t p : c.not_wanted) scene.wanted.erase(p);
    WebRangeList list;
    WebRange& range = AddRange(list, 0, 19, 3);
    Peer web(1000), self;
    if (c.web_source_on_range) range.owner = &web;
    EXPECT_EQ(SplitSubRange(list, range, self, scene), c.answer);
    if (c.answer < 0) {
      EXPECT_EQ(list.size(), 1u);
      EXPECT_EQ(self.current_range, nullptr);
      EXPECT_TRUE(scene.in_progress.empty());
      continue;
    }
    ASSERT_EQ(list.size(), 2u);
    const WebRange& split = *list.back();
    EXPECT_EQ(self.current_range, &split);
    EXPECT_TRUE(split.is_private);
    EXPECT_EQ(split.owner, &self);
    EXPECT_EQ(split.first, c.first);
    EXPECT_EQ(split.last, c.answer);
    EXPECT_EQ(split.next, c.answer);
    EXPECT_EQ(range.assigned_at, 500);
    EXPECT_EQ(self.ranges_taken, 1);
    EXPECT_EQ(scene.in_progress, Span(c.first, c.answer));
  }
}

TEST(RangePicks, the_private_range_is_walked_downwards_and_then_another_taken) {
  Scene scene;
  WebRangeList list;
  AddRange(list, 0, 19, 0);
  Peer self;
  std::vector<std::int32_t> picks;
  for (int i = 0; i < 21; ++i) picks.push_back(PickFromWebRanges(list, self, scene));
  std::vector<std::int32_t> expected;
  for (std::int32_t p = 19; p >= 0; --p) expected.push_back(p);
  expected.push_back(-1);  // used up: the range goes, and nothing is left to take
  EXPECT_EQ(picks, expected);
  EXPECT_EQ(list.size(), 1u);
  EXPECT_EQ(self.current_range, nullptr);
}

// A web source works up its range a piece at a time while a peer at the same pace picks from it:
// the two meet inside the range, and neither is left without pieces while the other has many.
TEST(RangePicks, a_web_source_and_a_peer_at_one_pace_share_the_range) {
  Scene scene;
  WebRangeList list;
  WebRange& range = AddRange(list, 0, kPieces - 1, 0);
  Peer web(1000), self;
  range.owner = &web;
  const auto fetched = [&](std::int32_t p) {
    scene.wanted.erase(p);
    scene.needed.erase(p);
    scene.in_progress.erase(p);
  };
  std::int32_t by_web = 0, by_peer = 0;
  for (int turn = 0; turn < 2 * kPieces && !scene.needed.empty(); ++turn) {
    std::int32_t p = range.next;
    while (p <= range.last && !scene.IsPieceWanted(p)) ++p;
    if (p <= range.last) {
      range.next = p;
      fetched(p);
      ++by_web;
    }
    const std::int32_t q = PickFromWebRanges(list, self, scene);
    if (q >= 0) {
      fetched(q);
      ++by_peer;
    }
  }
  EXPECT_TRUE(scene.needed.empty());
  EXPECT_EQ(by_web + by_peer, kPieces);
  EXPECT_GE(by_web, kPieces / 3);
  EXPECT_GE(by_peer, kPieces / 3);
}

TEST(RangePicks, single_pieces_come_from_the_tails_of_the_ranges) {
  struct Case {
    const char* name;
    std::set<std::int32_t> not_needed;  // done: neither needed nor wanted
    std::set<std::int32_t> in_progress;
    std::set<std::int32_t> remote_lacks;
    std::int32_t own_rate;
    std::int32_t answer;
    std::int32_t last_after;
  };
  const Case cases[] = {
      {"the last piece", {}, {}, {}, 0, 9, 9},
      {"done pieces at the tail are cut off", {9, 8}, {}, {}, 0, 7, 7},
      {"past a wanted piece the remote lacks only a lone piece", {}, {8, 6}, {9}, 0, 7, 9},
      {"no lone piece below it", {}, {}, {9}, 0, -1, 9},
      {"a slower peer keeps off the source's next piece", {}, Span(6, 9), {}, 0, -1, 9},
      {"a faster one may take it", {}, Span(6, 9), {}, 5000, 5, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    for (std::int32_t p : c.not_needed) scene.needed.erase(p), scene.wanted.erase(p);
    for (std::int32_t p : c.remote_lacks) scene.remote.erase(p);
    scene.in_progress = c.in_progress;
    scene.own_rate = c.own_rate;
    WebRangeList list;
    WebRange& range = AddRange(list, 0, 9, 5);
    Peer web(1000);
    range.owner = &web;
    EXPECT_EQ(PickFromRangeTail(range, scene), c.answer);
    EXPECT_EQ(range.last, c.last_after);
  }
}

TEST(RangePicks, without_a_split_the_tails_are_tried_and_used_up_ranges_skipped) {
  Scene scene;
  // Only pieces 2, 3 and 17 are left to get: too few for a private range.
  scene.wanted = {2, 3, 17};
  WebRangeList list;
  AddRange(list, 0, 9, 0).exhausted = true;
  AddRange(list, 10, 19, 10);
  Peer self;
  EXPECT_EQ(PickFromWebRanges(list, self, scene), 17);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(self.current_range, nullptr);
  // The used-up range comes back once it is marked for another pass.
  EXPECT_EQ(PickFromWebRanges(list, self, scene), -1);
  list.front()->another_pass = true;
  list.front()->exhausted = false;
  EXPECT_EQ(PickFromWebRanges(list, self, scene), 3);
}

}  // namespace
}  // namespace engine::peers
