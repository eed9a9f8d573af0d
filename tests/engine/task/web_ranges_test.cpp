// SPDX-License-Identifier: MIT
#include "engine/task/web_ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/task/work_thread.hpp"
#include "tests/engine/task/store_fixture.hpp"

namespace engine::task {
namespace {

using engine::base::ByteBlock;
using engine::base::RefPtr;
using engine::peers::TPeerId;

// A web peer as the range work sees it. Letting go clears the range's owner as the peer base does;
// completing may be told to delete the range from the list.
class TestPeer final : public WebRangePeer {
 public:
  // `list` is needed only by a peer whose `complete_deletes` is turned on, because CompleteRange
  // dereferences it just in that case. Such a peer must be given the list that holds its range.
  explicit TestPeer(std::int32_t rate, WebRangeList* list = nullptr) : rate_(rate), list_(list) {
    source_ = RefPtr<TPeerId>::Adopt(new TPeerId());
    source_->type = engine::peers::kPeerHttp;
  }
  std::int32_t RangeRate() const override { return rate_; }
  std::int32_t LastFetchedPiece() const override { return last_fetched; }
  // The pointer is borrowed: `source_` keeps the reference, so the source lives at least as long
  // as the peer.
  TPeerId* RangeSource() const override { return source_.get(); }
  // The owner is cleared only while it is still this peer. A range that has already passed to
  // another peer keeps its new owner, and just the link from this side is dropped.
  void ReleaseRange() override {
    ++releases;
    if (current_range != nullptr && current_range->owner == this) current_range->owner = nullptr;
    current_range = nullptr;
  }
  // The result tells the caller whether the range is gone. After true, every pointer to that range
  // is dangling, so the link is cleared here directly and not through ReleaseRange, which would
  // read the deleted range.
  bool CompleteRange() override {
    ++completes;
    if (!complete_deletes || current_range == nullptr) return false;
    EXPECT_TRUE(RemoveRange(*list_, current_range));
    current_range = nullptr;
    return true;
  }

  // With -1 the piece after the last fetched one is 0, so a test that must rule out continuation
  // sets a value after which no range begins.
  std::int32_t last_fetched = -1;
  bool complete_deletes = false;
  int releases = 0;
  int completes = 0;

 private:
  std::int32_t rate_;
  WebRangeList* list_;
  RefPtr<TPeerId> source_;
};

// Stands in for the store: one flag per piece, all needed at first, with Had switching off an
// inclusive run.
class SetNeeds final : public PieceNeeds {
 public:
  explicit SetNeeds(std::int32_t n) : need_(static_cast<std::size_t>(n), true) {}
  bool IsNeeded(std::int32_t piece) const override {
    // A piece outside 0..n-1 is simply not needed, so range code may ask about a position past the
    // end.
    return piece >= 0 && static_cast<std::size_t>(piece) < need_.size() && need_[static_cast<std::size_t>(piece)];
  }
  // The flags are indexed without a bounds check, so callers have to stay inside the count given
  // to the constructor.
  void Had(std::int32_t from, std::int32_t to) {
    for (std::int32_t p = from; p <= to; ++p) need_[static_cast<std::size_t>(p)] = false;
  }

 private:
  std::vector<bool> need_;
};

// The returned pointer stays valid while the list grows, because the list holds pointers and the
// range itself does not move. It ends when the range is removed.
WebRange* AddRange(WebRangeList& list, std::int32_t first, std::int32_t last, std::int32_t next = -1) {
  auto r = std::make_unique<WebRange>();
  r->first = first;
  r->last = last;
  // A negative `next` stands for an untouched range, one whose next piece is its first. Tests pass
  // a value to show a range partly walked, or one past `last` for a range walked to its end.
  r->next = next < 0 ? first : next;
  list.push_back(std::move(r));
  return list.back().get();
}

// Sets both directions of the link, since the assigning code follows the owner from the range and
// the tests follow the range from the peer.
void Own(WebRange* r, TestPeer& peer, std::int64_t at) {
  r->owner = &peer;
  r->assigned_at = at;
  peer.current_range = r;
  // Counts as one range taken, so the peer is not treated as one asking for its first range, for
  // which other split rules hold.
  peer.ranges_taken = 1;
}

RefPtr<TPeerId> Source(std::int32_t type, std::int32_t max_connections = 1, bool in_memory = false) {
  auto s = RefPtr<TPeerId>::Adopt(new TPeerId());
  s->type = type;
  s->max_connections = max_connections;
  // The info is touched only for an in-memory source. The checks on engaged ranges ask HasInfo()
  // first for the same reason.
  if (in_memory) s->Info().fetch_into_memory = true;
  return s;
}

std::vector<PieceSpan> Spans(const WebRangeList& list) {
  std::vector<PieceSpan> out;
  for (const auto& r : list) out.push_back({r->first, r->last});
  return out;
}

// Every piece 0..n-1 lies in exactly one of the spans.
void ExpectExactCover(const std::vector<PieceSpan>& spans, std::int32_t n) {
  // Counting hits per piece finds both errors: a gap leaves 0 and an overlap gives 2.
  std::vector<int> hits(static_cast<std::size_t>(n), 0);
  for (const PieceSpan& s : spans) {
    // The bounds are asserted before the count is indexed. An ASSERT leaves only this helper, not
    // the test that called it.
    ASSERT_GE(s.first, 0);
    ASSERT_LE(s.first, s.last);
    ASSERT_LT(s.last, n);
    for (std::int32_t p = s.first; p <= s.last; ++p) ++hits[static_cast<std::size_t>(p)];
  }
  for (std::int32_t p = 0; p < n; ++p) EXPECT_EQ(hits[static_cast<std::size_t>(p)], 1) << "piece " << p;
}

// ---- arithmetic

TEST(WebRangeArithmetic, SourceSpans) {
  struct Case {
    std::int32_t n, sources, k;
    PieceSpan want;
  };
  // The division rounds down and the last source takes the remainder: 100 / 3 gives 33, 33 and
  // then 34 pieces (66..99). With fewer pieces than sources each of the first gets one piece. {-1,
  // -1} means no span and also answers a negative k, no pieces and no sources.
  const Case cases[] = {
      {100, 3, 0, {0, 32}}, {100, 3, 1, {33, 65}}, {100, 3, 2, {66, 99}}, {100, 3, 3, {-1, -1}},
      {2, 5, 0, {0, 0}},    {2, 5, 1, {1, 1}},     {2, 5, 2, {-1, -1}},   {5, 5, 4, {4, 4}},
      {0, 3, 0, {-1, -1}},  {10, 0, 0, {-1, -1}},  {10, 3, -1, {-1, -1}}, {7, 1, 0, {0, 6}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SourceSpan(c.n, c.sources, c.k), c.want) << c.n << " pieces, " << c.sources << " sources, k " << c.k;
  }
  // Whatever the counts, the spans cover the pieces exactly once.
  for (std::int32_t n = 1; n <= 40; ++n) {
    for (std::int32_t a = 1; a <= 12; ++a) {
      std::vector<PieceSpan> spans;
      // `k` runs two past the last source, so a span handed out for an index that does not exist
      // would show up as a piece covered twice.
      for (std::int32_t k = 0; k < a + 2; ++k) {
        const PieceSpan s = SourceSpan(n, a, k);
        if (s.first >= 0) spans.push_back(s);
      }
      // The helper reports only a piece number. The trace adds which counts led to it.
      SCOPED_TRACE(::testing::Message() << n << " pieces, " << a << " sources");
      ExpectExactCover(spans, n);
    }
  }
}

TEST(WebRangeArithmetic, RangesOfASpan) {
  struct Case {
    std::int32_t length, current, want;
  };
  // The second number is the count wished for, the third the count granted. A wish of 0 or less
  // still gives one range, a wish for more ranges than pieces (5 for 3) falls back to one, 40 over
  // 100 pieces is cut to 20, and an empty span gives none.
  const Case counts[] = {
      {33, 1, 1}, {100, 10, 10}, {100, 40, 20}, {3, 5, 1}, {1, 1, 1}, {12, 0, 1}, {12, -4, 1}, {0, 3, 0},
  };
  for (const Case& c : counts) EXPECT_EQ(SpanRangeCount(c.length, c.current), c.want) << c.length << "/" << c.current;

  EXPECT_EQ(SpanRange({33, 65}, 1, 0), (PieceSpan{33, 65}));
  EXPECT_EQ(SpanRange({0, 9}, 3, 0), (PieceSpan{0, 2}));
  // 10 pieces in 3 ranges are 3 each by rounding down. The last range starts at 6 and runs to the
  // end of the span, so it has 4.
  EXPECT_EQ(SpanRange({0, 9}, 3, 2), (PieceSpan{6, 9}));
  EXPECT_EQ(SpanRange({0, 9}, 3, 3), (PieceSpan{-1, -1}));
  EXPECT_EQ(SpanRange({0, 1}, 3, 0), (PieceSpan{-1, -1})) << "more ranges than pieces";
  for (std::int32_t len = 1; len <= 60; ++len) {
    for (std::int32_t current = 0; current <= 15; ++current) {
      // The count goes straight into SpanRange, as the two have to agree: SpanRange gives no span
      // when the count exceeds the pieces, so a count that large would leave pieces uncovered.
      const std::int32_t count = SpanRangeCount(len, current);
      std::vector<PieceSpan> spans;
      for (std::int32_t j = 0; j < count; ++j) spans.push_back(SpanRange({0, len - 1}, count, j));
      SCOPED_TRACE(::testing::Message() << "length " << len << ", current " << current);
      ExpectExactCover(spans, len);
    }
  }
}

TEST(WebRangeArithmetic, SplitShares) {
  struct Case {
    std::int32_t remaining, own, owner;
    bool took;
    std::int32_t share, pieces;
  };
  // The share is the asking peer's percentage of both rates: 2000 of 3000 gives 66, and 66% of 10
  // rounds down to 6. For 3000 of 4000 it is 75 + 1 = 76, where 7.6 rounds down to 7 and one more
  // makes 8. A peer on its first range gets 50, or 51 when much faster, since its rate says little
  // yet.
  const Case cases[] = {
      {10, 2000, 1000, true, 66, 6},   // twice as fast
      {10, 3000, 1000, true, 76, 8},   // three times: 75 + 1, then one more piece
      {10, 1000, 1000, true, 50, 5},   // as fast
      {10, 500, 1000, true, 33, 3},    // slower
      {10, 1000, 0, true, 100, 10},    // the owner moves nothing
      {10, 0, 1000, false, 50, 5},     // first range, no rate yet
      {10, 5000, 1000, false, 51, 6},  // first range, much faster
      {1, 1000, 1000, true, 50, 1},    // the last piece
      {0, 1000, 1000, true, 50, 0},    // nothing left
      {-3, 1000, 1000, true, 50, 0},   // a range already walked past its end
      {2, 3000, 1000, true, 76, 2},    // never more than is left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.remaining << " left, " << c.own << " vs " << c.owner);
    EXPECT_EQ(SplitShare(c.own, c.owner, c.took), c.share);
    // Rounding could give 0 for one remaining piece (half of 1), so at least one piece is taken
    // while any is left. With nothing left, or a negative remainder, the answer is 0 whatever the
    // share.
    EXPECT_EQ(SplitPieces(c.remaining, c.own, c.owner, c.took), c.pieces);
  }
}

TEST(WebRangeArithmetic, InProgressCapAndStartAndNearEnd) {
  struct Cap {
    std::int32_t peers, unfinished, want;
  };
  // Below 64 unfinished pieces the cap grows as the end comes nearer: 62 unfinished give 64 - 62 =
  // 2, and 10 give 54. From 63 upwards it stays at 1, so there is room for one even with no peers.
  const Cap caps[] = {{50, 100, 1}, {50, 10, 54}, {3, 1000, 1}, {300, 0, 100}, {0, 64, 1}, {0, 63, 1}, {0, 62, 2}};
  for (const Cap& c : caps) EXPECT_EQ(InProgressCap(c.peers, c.unfinished), c.want) << c.peers << "/" << c.unfinished;

  struct Start {
    std::uint32_t tick;
    std::int32_t n, done, want;
  };
  // With some pieces done the start is moved on by their number: tick 25 with 3 done gives 28. A
  // torrent of 0 pieces answers 0 whatever the tick.
  const Start starts[] = {
      {0, 0, 0, 0},     {12345, 0, 0, 0}, {7, 10, 0, 1}, {5, 10, 1, 5},
      {25, 100, 3, 28}, {1000, 10, 9, 9}, {8, 10, 5, 3},  // 8 + 5 wraps to 3
  };
  for (const Start& s : starts) {
    EXPECT_EQ(RandomStart(s.tick, s.n, s.done), s.want) << s.tick << " " << s.n << " " << s.done;
  }
  // The start never lies past the torrent, however many pieces are done.
  for (std::int32_t n = 1; n <= 30; ++n) {
    for (std::int32_t done = 0; done <= n; ++done) {
      for (std::uint32_t tick = 0; tick < 700; tick += 7) {
        // The tick steps through values far above the piece count, so the wrap is exercised for
        // each combination and not just the plain sum.
        const std::int32_t r = RandomStart(tick, n, done);
        ASSERT_GE(r, 0);
        ASSERT_LT(r, n) << "tick " << tick << ", done " << done;
      }
    }
  }
  // This tick and this done count add up to more than 32 bits can hold. The result must still fall
  // inside a torrent of 3 pieces.
  EXPECT_LT(RandomStart(0xFFFFFFFFu, 3, 2000000000), 3);
}

TEST(WebRangeArithmetic, ServerAnswersThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    std::int64_t want_from, want_to, from, to, total, file;
    AnsweredSpan want;
  };
  // Spans include both ends, so the last byte of a 1000-byte file is 999 and an answer up to 1000
  // lies past it. An answer may stop short of the request but not start elsewhere or run on. A
  // total of -1 means the server named none, and then it is not compared. A request that is itself
  // reversed counts as a bad span.
  const Case cases[] = {
      {"exact", 100, 199, 100, 199, 1000, 1000, AnsweredSpan::kFits},
      {"shorter", 100, 199, 100, 150, 1000, 1000, AnsweredSpan::kFits},
      {"no total", 100, 199, 100, 199, -1, 1000, AnsweredSpan::kFits},
      {"last byte", 0, 999, 0, 999, 1000, 1000, AnsweredSpan::kFits},
      {"past the file", 900, 1100, 900, 1000, 1000, 1000, AnsweredSpan::kPastFile},
      {"other start", 100, 199, 0, 99, 1000, 1000, AnsweredSpan::kOutsideRequest},
      {"longer", 100, 199, 100, 250, 1000, 1000, AnsweredSpan::kOutsideRequest},
      {"other file", 100, 199, 100, 199, 2000, 1000, AnsweredSpan::kWrongTotal},
      {"reversed", 100, 199, 199, 100, 1000, 1000, AnsweredSpan::kBadSpan},
      {"negative", 100, 199, -5, 10, 1000, 1000, AnsweredSpan::kBadSpan},
      {"bad request", 200, 100, 200, 200, 1000, 1000, AnsweredSpan::kBadSpan},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckAnsweredSpan(c.want_from, c.want_to, c.from, c.to, c.total, c.file), c.want) << c.what;
  }
}

// ---- engaging

TEST(WebRangeList, EngagedRangesCoverThePiecesOnce) {
  struct Case {
    const char* what;
    std::int32_t pieces, idle;
    std::vector<std::int32_t> types;  // candidates in order; 0 = an HTTP source fetched into memory
    std::int32_t max_connections;
    std::vector<PieceSpan> want;
  };
  const std::int32_t h = engine::peers::kPeerHttp, f = engine::peers::kPeerFtp, bt = engine::peers::kPeerBitTorrent;
  // The number of sources used is the smaller of the idle count and the usable web sources. For 9
  // pieces, 4 sources and 2 idle, that is two spans of 4 and 5. With 3 idle and one source in
  // memory it is two as well. One source with 4 connections cuts its 20 pieces into 4 ranges of 5,
  // and a maximum of 0 counts as 1.
  const Case cases[] = {
      {"100 pieces, 3 sources", 100, 3, {h, f, h}, 1, {{0, 32}, {33, 65}, {66, 99}}},
      {"2 pieces, 5 sources", 2, 5, {h, h, h, h, h}, 1, {{0, 0}, {1, 1}}},
      {"other peers are passed over", 10, 2, {bt, h, bt, f}, 1, {{0, 4}, {5, 9}}},
      {"more web sources than idle ones", 9, 2, {h, h, h, h}, 1, {{0, 3}, {4, 8}}},
      {"a source in memory gets none", 9, 3, {h, 0, h}, 1, {{0, 3}, {4, 8}}},
      {"parallel connections", 20, 1, {h}, 4, {{0, 4}, {5, 9}, {10, 14}, {15, 19}}},
      {"a maximum of 0", 6, 1, {h}, 0, {{0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<RefPtr<TPeerId>> candidates;
    // Type 0 is a marker of this table only. It becomes an HTTP source that is fetched into
    // memory, so it is refused for that flag and not for its type.
    for (std::int32_t t : c.types) candidates.push_back(Source(t == 0 ? h : t, c.max_connections, t == 0));
    WebRangeList list;
    EXPECT_TRUE(EngageRanges(list, candidates, c.idle, c.pieces));
    EXPECT_EQ(Spans(list), c.want);
    ExpectExactCover(Spans(list), c.pieces);
    for (const auto& r : list) {
      // An engaged range starts untouched and without an owner. Handing it to a peer is the
      // separate step that the assign tests cover.
      EXPECT_EQ(r->next, r->first);
      EXPECT_EQ(r->owner, nullptr);
      ASSERT_NE(r->source.get(), nullptr);
      EXPECT_TRUE(r->source->IsWebSource());
      EXPECT_FALSE(r->source->HasInfo() && r->source->Info().fetch_into_memory);
    }
  }
}

TEST(WebRangeList, EngagingRefusesWhatCannotBeSplit) {
  std::vector<RefPtr<TPeerId>> candidates{Source(engine::peers::kPeerHttp)};
  // One list goes through all the refusals, so a refused engage that left a range behind would be
  // caught by the check for an empty list and would also block the successful engage after it.
  WebRangeList list;
  EXPECT_FALSE(EngageRanges(list, candidates, 1, 0)) << "no pieces";
  EXPECT_FALSE(EngageRanges(list, candidates, 0, 10)) << "no idle source";
  std::vector<RefPtr<TPeerId>> only_memory{Source(engine::peers::kPeerHttp, 1, true)};
  EXPECT_FALSE(EngageRanges(list, only_memory, 1, 10));
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(EngageRanges(list, candidates, 1, 10));
  // A second engage would lay new ranges over those the peers hold.
  EXPECT_FALSE(EngageRanges(list, candidates, 1, 10));
  EXPECT_EQ(list.size(), 1u);
}

// ---- assigning

struct Scene {
  // Make hands out the address of this member, so a Scene has to live as long as the RangeScene
  // made from it.
  SetNeeds needs{100};
  RangeScene Make(std::int64_t now, std::uint32_t tick = 0, std::int32_t unfinished = 50) {
    // The unfinished count is passed on its own and is not derived from `needs`. A test can
    // therefore set how near the end the torrent is without marking pieces as had.
    return RangeScene{now, tick, 100, unfinished, 16384, &needs};
  }
};

TEST(WebRangeAssign, ContinuationComesFirst) {
  Scene s;
  WebRangeList list;
  AddRange(list, 0, 20);
  AddRange(list, 41, 60);
  AddRange(list, 61, 99);
  TestPeer peer(1000);
  // Piece 40 was the last one fetched, so the range starting at 41 carries on from it. That wins
  // over range 0, which is free too and where the walk from tick 0 would begin.
  peer.last_fetched = 40;
  ASSERT_TRUE(AssignRange(list, peer, s.Make(500, /*tick=*/0)));
  EXPECT_EQ(peer.current_range, list[1].get());
  EXPECT_EQ(list[1]->owner, &peer);
  // The time of assignment is the scene's `now`. The checks for a stale range and for a young
  // owner measure from it.
  EXPECT_EQ(list[1]->assigned_at, 500);
  EXPECT_EQ(peer.ranges_taken, 1);
}

TEST(WebRangeAssign, FreeRangeFromTheTickPositionSkippingUnusableOnes) {
  Scene s;
  WebRangeList list;
  AddRange(list, 0, 9);
  AddRange(list, 10, 19)->exhausted = true;
  AddRange(list, 20, 29)->is_private = true;
  AddRange(list, 30, 39)->another_pass = true;
  AddRange(list, 40, 49);  // every piece had
  AddRange(list, 50, 59);
  s.needs.Had(40, 49);
  TestPeer busy(1000);
  Own(list[5].get(), busy, 0);

  TestPeer peer(1000);
  // No range begins at 71, so continuation does not apply and the walk decides. Tick 6001 over six
  // ranges gives 6001 % 6 = 1, the exhausted range.
  peer.last_fetched = 70;
  // From position 1 the walk passes the exhausted, private, another-pass, had and owned ranges and
  // wraps to the first one.
  ASSERT_TRUE(AssignRange(list, peer, s.Make(5, /*tick=*/6001)));
  EXPECT_EQ(peer.current_range, list[0].get());
}

TEST(WebRangeAssign, StaleRangeIsTakenOverAfterTenSeconds) {
  // The limit is strict: at exactly 10 seconds the owner keeps the range, at 11 it loses it.
  for (const std::int64_t age : {10, 11}) {
    SCOPED_TRACE(age);
    Scene s;
    WebRangeList list;
    TestPeer slow(1000);
    WebRange* r = AddRange(list, 0, 99);
    Own(r, slow, 100);
    TestPeer peer(0);
    peer.ranges_taken = 1;  // no rate and took one before: no split
    const bool took = AssignRange(list, peer, s.Make(100 + age));
    EXPECT_EQ(took, age > 10);
    // The old owner is told through ReleaseRange and does not just have the range taken away, so
    // its own pointer to the range is cleared too.
    EXPECT_EQ(slow.releases, age > 10 ? 1 : 0);
    EXPECT_EQ(r->owner, age > 10 ? &peer : &slow);
    EXPECT_EQ(slow.current_range, age > 10 ? nullptr : r);
  }
  // A range that has moved is not stale.
  Scene s;
  WebRangeList list;
  TestPeer slow(1000);
  // The next piece is 3, not the first, so the owner has made progress. At an age of 100 seconds
  // the range would otherwise be far over the limit.
  WebRange* r = AddRange(list, 0, 99, 3);
  Own(r, slow, 0);
  TestPeer peer(0);
  peer.ranges_taken = 1;
  EXPECT_FALSE(AssignRange(list, peer, s.Make(100)));
  EXPECT_EQ(r->owner, &slow);
}

TEST(WebRangeAssign, AnotherPassIsHandedOnlyWithoutOwner) {
  Scene s;
  WebRangeList list;
  // `next` is one past `last`: the range has been walked to its end, and only the another-pass
  // flag lets it be handed out again.
  WebRange* r = AddRange(list, 0, 9, 10);
  r->exhausted = true;
  r->another_pass = true;
  TestPeer peer(0);
  peer.ranges_taken = 1;
  // With 50 as the last piece, the range cannot be reached by continuation, and with no rate and
  // an earlier range the peer cannot split. Only the another-pass step is left.
  peer.last_fetched = 50;
  ASSERT_TRUE(AssignRange(list, peer, s.Make(0)));
  EXPECT_EQ(r->owner, &peer);
  // Exhausted without another pass: never again.
  WebRangeList done;
  AddRange(done, 0, 9, 10)->exhausted = true;
  TestPeer other(1000);
  EXPECT_FALSE(AssignRange(done, other, s.Make(0)));
  EXPECT_EQ(done[0]->owner, nullptr);
}

TEST(WebRangeAssign, SplitTakesTheTailByRate) {
  struct Case {
    std::int32_t own, owner;
    std::int32_t new_first;
  };
  // 10 pieces left (90..99): twice as fast takes 6, three times as fast 8.
  for (const Case& c : {Case{2000, 1000, 94}, Case{3000, 1000, 92}}) {
    SCOPED_TRACE(c.own);
    Scene s;
    WebRangeList list;
    TestPeer slow(c.owner);
    WebRange* old_range = AddRange(list, 50, 99, 90);
    // The received blocks and the moved `next` show an owner at work. Without them the range,
    // assigned 1000 seconds ago, would be taken over whole as stale instead of being split.
    old_range->blocks_received = 3;
    Own(old_range, slow, 0);
    TestPeer fast(c.own);
    // Having taken ranges before, the peer is measured by its real rate and not by the fixed share
    // for a first range.
    fast.ranges_taken = 2;
    ASSERT_TRUE(AssignRange(list, fast, s.Make(1000)));
    ASSERT_EQ(list.size(), 2u);
    WebRange* fresh = list[1].get();
    EXPECT_EQ(fast.current_range, fresh);
    EXPECT_EQ(fresh->owner, &fast);
    EXPECT_EQ(fresh->source.get(), fast.RangeSource());
    EXPECT_EQ((PieceSpan{fresh->first, fresh->last}), (PieceSpan{c.new_first, 99}));
    EXPECT_EQ(fresh->next, c.new_first);
    // The old range is cut to end right before the new one, so 90..93 stays with the slow owner in
    // the first case and 90..91 in the second. The slow owner keeps walking from 90.
    EXPECT_EQ(old_range->last, c.new_first - 1);
    EXPECT_EQ(old_range->owner, &slow);
    // The split restarts the owner's clock, so its shortened range is not judged by the age of the
    // long one.
    EXPECT_EQ(old_range->assigned_at, 1000);
    // The owner is asked to complete its range as part of the split. This one answers false, which
    // means the range still exists and stays in the list.
    EXPECT_EQ(slow.completes, 1);
    EXPECT_EQ(fast.ranges_taken, 3);
  }
}

TEST(WebRangeAssign, SplitNeverCoversHadPieces) {
  Scene s;
  WebRangeList list;
  TestPeer slow(1000);
  WebRange* old_range = AddRange(list, 0, 99, 80);
  old_range->blocks_received = 1;
  Own(old_range, slow, 0);
  // The tail 90..99 is already had, so of the 20 pieces left only 80..89 are worth sharing. A
  // split by the plain count would hand over 90..99 and fetch those pieces again.
  s.needs.Had(90, 99);
  TestPeer fast(1000);
  fast.ranges_taken = 1;
  ASSERT_TRUE(AssignRange(list, fast, s.Make(100)));
  // The tail that is had is cut off first; of 80..89 the equal peer takes half.
  EXPECT_EQ((PieceSpan{list[1]->first, list[1]->last}), (PieceSpan{85, 89}));
  EXPECT_EQ(old_range->last, 84);

  // Nothing needed in what is left: no split at all.
  Scene all_had;
  WebRangeList had_list;
  TestPeer owner(1000);
  WebRange* r = AddRange(had_list, 0, 9, 5);
  r->blocks_received = 1;
  Own(r, owner, 0);
  // All pieces from `next` on are had. The asking peer is five times as fast, so its rate is not
  // what prevents the split.
  all_had.needs.Had(5, 9);
  TestPeer other(5000);
  other.ranges_taken = 1;
  EXPECT_FALSE(AssignRange(had_list, other, all_had.Make(100)));
  EXPECT_EQ(had_list.size(), 1u);
}

TEST(WebRangeAssign, LastPieceSplitByAMuchFasterPeer) {
  Scene s;
  WebRangeList list;
  TestPeer slow(1000);
  // Piece 10 is the only one left. The asking peer has three times the owner's rate, and the pick
  // wants at least twice for a last piece.
  WebRange* old_range = AddRange(list, 0, 10, 10);
  old_range->blocks_received = 1;
  Own(old_range, slow, 0);
  TestPeer fast(3000);
  fast.ranges_taken = 1;
  ASSERT_TRUE(AssignRange(list, fast, s.Make(100)));
  WebRange* fresh = list[1].get();
  EXPECT_EQ((PieceSpan{fresh->first, fresh->last}), (PieceSpan{10, 10}));
  // Both would fetch piece 10: the slow owner lets go of it.
  EXPECT_TRUE(old_range->exhausted);
  EXPECT_EQ(old_range->owner, nullptr);
  EXPECT_EQ(slow.releases, 1);
  EXPECT_EQ(slow.current_range, nullptr);
}

TEST(WebRangeAssign, OwnerThatCompletesAndDeletesItsRange) {
  Scene s;
  WebRangeList list;
  TestPeer slow(1000, &list);
  // Models an owner whose completion removes the range in the middle of the split. The splitting
  // code must heed the true result and not touch the old range afterwards.
  slow.complete_deletes = true;
  WebRange* old_range = AddRange(list, 0, 10, 10);
  old_range->blocks_received = 1;
  Own(old_range, slow, 0);
  TestPeer fast(3000);
  fast.ranges_taken = 1;
  ASSERT_TRUE(AssignRange(list, fast, s.Make(100)));
  // `old_range` is dangling from here on, so the checks go through the list and the peers. The new
  // range has moved to the front, since the old one is gone.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].get(), fast.current_range);
  // There is no range left to let go of, so a release after the completion would be one call too
  // many.
  EXPECT_EQ(slow.releases, 0);
}

TEST(WebRangeAssign, RangeHeldBeforeIsLetGo) {
  Scene s;
  WebRangeList list;
  WebRange* a = AddRange(list, 0, 49);
  AddRange(list, 50, 99);
  TestPeer peer(1000);
  Own(a, peer, 0);
  // The peer has finished 0..49 but still holds that range. Continuation leads it to 50, and the
  // old range has to lose its owner, or it would look busy with nobody working on it.
  peer.last_fetched = 49;
  ASSERT_TRUE(AssignRange(list, peer, s.Make(5)));
  EXPECT_EQ(peer.current_range, list[1].get());
  EXPECT_EQ(a->owner, nullptr);
  EXPECT_EQ(peer.releases, 1);
}

// ---- the range to split

TEST(WebRangeSplitPick, Choice) {
  struct Case {
    const char* what;
    std::int32_t owner_rate;
    std::int64_t assigned_at;
    std::int32_t next, last;
    std::int32_t own_rate, took, unfinished;
    bool picked;
  };
  // now = 100; piece length 16384.
  const Case cases[] = {
      {"young and no rate", 0, 95, 0, 99, 1000, 1, 50, false},
      {"old and no rate: unbounded", 0, 80, 0, 99, 1000, 1, 50, true},
      {"last piece, not twice as fast", 1000, 0, 9, 9, 1500, 1, 50, false},
      {"last piece, twice as fast", 1000, 0, 9, 9, 2000, 1, 1, true},
      {"short estimate, many unfinished", 16384, 0, 0, 9, 50000, 1, 4, false},
      {"short estimate, few unfinished", 16384, 0, 0, 9, 50000, 1, 3, true},
      {"long estimate", 1000, 0, 0, 9, 50000, 1, 50, true},
      {"second pass for a first range", 16384, 0, 0, 9, 0, 0, 50, true},
      {"second pass skips a fresh last piece", 1000, 98, 9, 9, 0, 0, 50, false},
      {"walked past its end", 1000, 0, 10, 9, 50000, 1, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebRangeList list;
    TestPeer owner(c.owner_rate);
    Own(AddRange(list, 0, c.last, c.next), owner, c.assigned_at);
    TestPeer peer(c.own_rate);
    // A count of 0 marks a peer that asks for its first range, and it is what opens the second,
    // less strict pass.
    peer.ranges_taken = c.took;
    Scene s;
    EXPECT_EQ(PickRangeToSplit(list, peer, s.Make(100, 0, c.unfinished)) != nullptr, c.picked);
  }
}

TEST(WebRangeSplitPick, LargestEstimateOrUnboundedWins) {
  Scene s;
  WebRangeList list;
  TestPeer a(16384), b(1638), c(0), mine(1000);
  Own(AddRange(list, 0, 29, 0), a, 0);    // 30 pieces at 1 piece/s: 30 s
  Own(AddRange(list, 30, 59, 55), b, 0);  // 5 pieces at 0.1 piece/s: 50 s
  TestPeer peer(50000);
  // The asking peer has taken a range before and is far faster than each owner, so the estimates
  // alone decide which range is picked.
  peer.ranges_taken = 1;
  EXPECT_EQ(PickRangeToSplit(list, peer, s.Make(100)), list[1].get());
  // An owner with rate 0 would never finish. After 100 seconds its range counts as unbounded and
  // beats the 50-second estimate.
  Own(AddRange(list, 60, 99, 60), c, 0);
  EXPECT_EQ(PickRangeToSplit(list, peer, s.Make(100)), list[2].get());
  // Exhausted, private, ownerless and own ranges are never split.
  for (auto& r : list) r->exhausted = true;
  Own(AddRange(list, 0, 5), mine, 0);
  // Own fills in the range as for another peer, then the owner is switched to the asking one. That
  // covers the case in which the best candidate would be the peer's own range.
  list.back()->owner = &peer;
  AddRange(list, 6, 9);
  Own(AddRange(list, 10, 20), a, 0);
  list.back()->is_private = true;
  EXPECT_EQ(PickRangeToSplit(list, peer, s.Make(100)), nullptr);
}

// ---- returned requests

std::vector<BlockRequest*> Requests(std::initializer_list<std::pair<std::int32_t, std::int32_t>> items) {
  std::vector<BlockRequest*> out;
  for (auto [block, length] : items) {
    BlockRequest* r = NewBlockRequest(block, length, 1);
    EXPECT_NE(r, nullptr);
    out.push_back(r);
  }
  return out;
}

// Keeps the order and drops the lengths, so two requests for the same block appear as the same
// number twice.
std::vector<std::int32_t> Blocks(const std::vector<BlockRequest*>& list) {
  std::vector<std::int32_t> out;
  for (const BlockRequest* r : list) out.push_back(r->block);
  return out;
}

// Frees both lists when a test ends, even after a failed ASSERT. It relies on a request being in
// one list at a time, which holds because taking moves the pointer and does not copy it.
struct RequestLists {
  std::vector<BlockRequest*> returned, peer;
  ~RequestLists() {
    FreeBlockRequests(returned);
    FreeBlockRequests(peer);
  }
};

std::unique_ptr<ByteBlock> Bits(std::int32_t n, std::initializer_list<std::int32_t> set) {
  auto b = std::make_unique<ByteBlock>();
  // The block has to be grown to the bitfield's size before the first bit is set in it.
  EXPECT_TRUE(b->Grow(static_cast<std::int32_t>(engine::base::BitfieldBytes(n))));
  for (std::int32_t i : set) b->SetBit(i, true);
  return b;
}

// Piece length 32768: two blocks per piece; piece p holds blocks 2p and 2p+1.
TEST(ReturnedRequests, NewestFirstAndOnlyPiecesThePeerHas) {
  RequestLists l;
  auto older = Requests({{2, 16384}, {3, 16384}});  // piece 1
  // The 100 is the torrent's number of blocks, so the merge can refuse block numbers that lie past
  // the end.
  MergeRequests(l.returned, older, 100);
  auto given_back = Requests({{14, 16384}, {15, 16384}, {18, 16384}, {19, 16384}});  // pieces 7 and 9
  MergeRequests(l.returned, given_back, 100);
  EXPECT_TRUE(given_back.empty());
  EXPECT_EQ(Blocks(l.returned), (std::vector<std::int32_t>{14, 15, 18, 19, 2, 3}));

  SetNeeds needs(50);
  // The peer has pieces 1 and 9. The walk starts at the front, passes piece 7 and reaches 9 before
  // 1, so the newer requests win over the older ones.
  const auto has_9_and_1 = Bits(50, {1, 9});
  // A limit of 0 does not hold anything back: both blocks of piece 9 come over. Requests of piece
  // 1 stay behind although the peer has it, because one call serves one piece.
  ASSERT_TRUE(TakeRequests(l.returned, l.peer, *has_9_and_1, 0, nullptr, 32768, needs, 77));
  EXPECT_EQ(Blocks(l.peer), (std::vector<std::int32_t>{18, 19}));
  // The taken request carries the new stamp handed to the call, not the one it was made with.
  EXPECT_EQ(l.peer[0]->stamp, 77u);
  EXPECT_EQ(Blocks(l.returned), (std::vector<std::int32_t>{14, 15, 2, 3}));
}

TEST(ReturnedRequests, TakingRespectsExclusionNeedsLimitAndDuplicates) {
  SetNeeds needs(50);
  needs.Had(7, 7);
  {
    RequestLists l;
    auto back = Requests({{14, 16384}, {18, 16384}, {19, 16384}, {20, 16384}});  // pieces 7, 9, 9, 10
    MergeRequests(l.returned, back, 100);
    const auto all = Bits(50, {7, 9, 10});
    const auto excluded = Bits(50, {9});
    // 7 is had and 9 is excluded: piece 10.
    ASSERT_TRUE(TakeRequests(l.returned, l.peer, *all, 0, excluded.get(), 32768, needs, 1));
    EXPECT_EQ(Blocks(l.peer), (std::vector<std::int32_t>{20}));
  }
  {
    RequestLists l;
    // Block 18 appears twice with different lengths. The full one equals what the peer holds
    // already and is passed over as a duplicate.
    auto back = Requests({{18, 16384}, {19, 16384}, {18, 100}});
    MergeRequests(l.returned, back, 100);
    l.peer = Requests({{18, 16384}});
    const auto has9 = Bits(50, {9});
    ASSERT_TRUE(TakeRequests(l.returned, l.peer, *has9, 2, nullptr, 32768, needs, 1));
    // The peer holds 18/16384 already and may hold two entries.
    EXPECT_EQ(Blocks(l.peer), (std::vector<std::int32_t>{18, 19}));
    // After block 19 the peer has its two entries, so 18 with length 100 is left by the limit.
    // Both remaining requests stay in the returned list and can go to another peer.
    EXPECT_EQ(Blocks(l.returned), (std::vector<std::int32_t>{18, 18}));
  }
  {
    RequestLists l;
    auto back = Requests({{18, 16384}});
    MergeRequests(l.returned, back, 100);
    const auto none = Bits(50, {});
    // A peer without any of the pieces gets false, and the returned list is left as it was.
    EXPECT_FALSE(TakeRequests(l.returned, l.peer, *none, 0, nullptr, 32768, needs, 1));
    EXPECT_EQ(l.returned.size(), 1u);
  }
}

TEST(ReturnedRequests, RecordsThatDoNotFitAreRefused) {
  RequestLists l;
  // Of 100 blocks the last is 99, so 100 is out of range, as is -1. A length must be between 1 and
  // 16384, which refuses 0 and 16385. The short record for block 99 fits.
  auto back = Requests({{5, 16384}, {100, 16384}, {6, 0}, {7, 16385}, {-1, 16384}, {99, 100}});
  MergeRequests(l.returned, back, 100);
  EXPECT_EQ(Blocks(l.returned), (std::vector<std::int32_t>{5, 99}));
  // Refused records are taken out of the caller's list as well, so it is left with no pointer to
  // them.
  EXPECT_TRUE(back.empty());
}

// ---- against a real store

class WebRangeStoreTest : public testing::StoreTest {};

TEST_F(WebRangeStoreTest, HadPiecesAreNeverHandedOrTaken) {
  // With this length a piece is a single block, so block and piece numbers are the same in the
  // request part at the end.
  const std::int32_t piece_length = 16384;
  const std::string payload = testing::Payload(10 * piece_length, 7);
  bool built = false;
  TPieces* store = Make({{{"a.bin", static_cast<std::int64_t>(payload.size())}}, piece_length}, payload, &built);
  ASSERT_TRUE(built);
  Feed(store, payload, {0, 1, 2, 3, 8, 9});
  // The flush comes before the pieces are asked for, since the checks below need them to count as
  // had in the store.
  ASSERT_TRUE(store->FlushComplete(false));
  for (std::int64_t p : {0, 1, 2, 3, 8, 9}) ASSERT_TRUE(store->HasPiece(p));
  const StorePieceNeeds needs(store);
  EXPECT_FALSE(needs.IsNeeded(0));
  EXPECT_TRUE(needs.IsNeeded(4));
  EXPECT_FALSE(needs.IsNeeded(10)) << "past the torrent";
  EXPECT_FALSE(needs.IsNeeded(-1));
  // Without a store nothing is needed, so range code would hand out nothing instead of reading
  // through a null pointer.
  const StorePieceNeeds no_store(nullptr);
  EXPECT_FALSE(no_store.IsNeeded(4));

  // The scene says 4 unfinished pieces, matching the store, where 4 to 7 are missing.
  const RangeScene scene{100, 0, 10, 4, piece_length, &needs};
  WebRangeList list;
  AddRange(list, 0, 3);
  AddRange(list, 4, 9);
  TestPeer peer(1000);
  ASSERT_TRUE(AssignRange(list, peer, scene));
  EXPECT_EQ(peer.current_range, list[1].get()) << "range 0..3 is had whole";

  // The split cuts the had tail 8..9 first.
  list[1]->blocks_received = 1;
  list[1]->assigned_at = 0;
  TestPeer fast(3000);
  fast.ranges_taken = 1;
  peer.ranges_taken = 1;
  ASSERT_TRUE(AssignRange(list, fast, scene));
  ASSERT_EQ(list.size(), 3u);
  // The new range ends at 7, not at 9, because 8 and 9 are had and were cut off before the shares
  // were worked out.
  EXPECT_EQ(list[2]->last, 7);
  EXPECT_LE(list[1]->last, list[2]->first);

  RequestLists l;
  auto back = Requests({{1, 16384}, {5, 16384}});
  // The division rounds up, so a short last block would be counted as a block too.
  MergeRequests(l.returned, back, (store->GetTotalLength() + kBlockSize - 1) / kBlockSize);
  const auto has_all = Bits(10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_TRUE(TakeRequests(l.returned, l.peer, *has_all, 0, nullptr, piece_length, needs, 1));
  EXPECT_EQ(Blocks(l.peer), (std::vector<std::int32_t>{5})) << "piece 1 is had";
}

// ---- the task's members

class WebWorkTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so every test starts with a fresh task.
  TWorkThread task;
};

TEST_F(WebWorkTest, PiecesInProgressAreCapped) {
  // With 1000 unfinished the cap is 1, but an entry is still accepted while the list holds no more
  // than the cap. That makes two entries possible, and the third is refused.
  task.LiveStatus().piece_count = 1000;
  task.LiveStatus().done_pieces = 0;
  // 1000 unfinished: cap 1, a piece can be in the list twice.
  EXPECT_TRUE(task.UpdatePieceInProgress(5, true, false));
  EXPECT_TRUE(task.UpdatePieceInProgress(5, true, false));
  EXPECT_FALSE(task.UpdatePieceInProgress(5, true, false));
  // Without the last flag a removal drops one entry, so exactly one more can be added after it.
  // With the flag set, all entries of the piece go at once.
  EXPECT_TRUE(task.UpdatePieceInProgress(5, false, false));
  EXPECT_TRUE(task.UpdatePieceInProgress(5, true, false));
  EXPECT_EQ(std::count(task.InProgress().begin(), task.InProgress().end(), 5), 2);
  EXPECT_FALSE(task.UpdatePieceInProgress(1000, true, false)) << "past the torrent";
  EXPECT_FALSE(task.UpdatePieceInProgress(-1, true, false));
  // Release drops every entry.
  EXPECT_TRUE(task.UpdatePieceInProgress(5, false, true));
  EXPECT_TRUE(task.InProgress().empty());
  // Nothing is left to remove, and both forms of removal report that with false.
  EXPECT_FALSE(task.UpdatePieceInProgress(5, false, true));
  EXPECT_FALSE(task.UpdatePieceInProgress(5, false, false));

  // 10 unfinished: up to 55 entries.
  task.LiveStatus().done_pieces = 990;
  // The cap is 64 - 10 = 54, and one entry more gets in, as in the case above. The bound of 100
  // ends the loop if the cap fails to hold.
  int added = 0;
  while (added < 100 && task.UpdatePieceInProgress(7, true, false)) ++added;
  EXPECT_EQ(added, 55);
}

TEST_F(WebWorkTest, StartPieceNearEndAndDiscards) {
  // With no pieces known, the start is 0 and the task is not nearly complete, although done and
  // total are equal.
  task.LiveStatus().piece_count = 0;
  EXPECT_EQ(task.RandomStartPiece(), 0);
  EXPECT_FALSE(task.IsNearlyComplete());
  task.LiveStatus().piece_count = 40;
  task.LiveStatus().done_pieces = 37;
  // The start can differ from call to call, so the test checks only the bounds, over several
  // calls.
  for (int i = 0; i < 20; ++i) {
    const std::int32_t r = task.RandomStartPiece();
    EXPECT_GE(r, 0);
    EXPECT_LT(r, 40);
  }
  // With random order off the start is the first piece, whatever is done already.
  task.Settings().random_order = false;
  EXPECT_EQ(task.RandomStartPiece(), 0);
  EXPECT_FALSE(task.IsNearlyComplete());
  // With 37 of 40 done, 3 are left and the task is not yet nearly complete. With 38 done, 2 are
  // left and it is.
  task.LiveStatus().done_pieces = 38;
  EXPECT_TRUE(task.IsNearlyComplete());
  task.AddDiscardedBytes(16384);
  task.AddDiscardedBytes(5);
  EXPECT_EQ(task.discarded_bytes, 16389);
}

TEST_F(WebWorkTest, EngageAndReturnedRequestsOfTheTask) {
  task.LiveStatus().piece_count = 100;
  EXPECT_FALSE(task.EngageWebRanges()) << "no web source";
  for (const char* url : {"http://a/x", "ftp://b/x", "http://c/x"}) {
    TPeerId* s = new TPeerId();
    s->url.Assign(url);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // URL begins with "ftp".
    s->type = std::string(url).rfind("ftp", 0) == 0 ? engine::peers::kPeerFtp : engine::peers::kPeerHttp;
    EXPECT_TRUE(task.AddSource(*s, false, false));
    // The test gives up its own reference here, so the ranges engaged below depend on what the
    // task keeps.
    s->Release();
  }
  ASSERT_TRUE(task.EngageWebRanges());
  EXPECT_EQ(Spans(task.WebRanges()), (std::vector<PieceSpan>{{0, 32}, {33, 65}, {66, 99}}));

  // A new piece length: whoever held a range lets go, and the ranges are made anew.
  TPeerObject* peer = task.CreatePeer(engine::peers::kPeerBitTorrent);
  ASSERT_NE(peer, nullptr);
  // The peer is handed to the task, so the test does not delete it.
  task.AdoptConnectedPeer(peer);
  task.WebRanges()[1]->exhausted = true;
  // The link is set by hand in both directions, so the test can see that both are undone.
  task.WebRanges()[1]->owner = peer;
  peer->current_range = task.WebRanges()[1].get();
  task.LiveStatus().piece_count = 50;
  // The holder's pointer must be cleared before the old ranges are freed, or it would point at a
  // deleted range. With 50 pieces the three sources get 16, 16 and the remaining 18.
  task.ReengageWebRanges();
  EXPECT_EQ(peer->current_range, nullptr);
  EXPECT_EQ(Spans(task.WebRanges()), (std::vector<PieceSpan>{{0, 15}, {16, 31}, {32, 49}}));
  EXPECT_TRUE(std::none_of(task.WebRanges().begin(), task.WebRanges().end(),
                           [](const auto& r) { return r->exhausted || r->owner != nullptr; }));

  auto back = Requests({{3, 16384}});
  EXPECT_TRUE(task.MergeReturnedRequests(back));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(task.ReturnedRequests().size(), 1u);
  std::vector<BlockRequest*> empty;
  // Merging an empty list counts as success, so callers need not check for one first.
  EXPECT_TRUE(task.MergeReturnedRequests(empty));
  // The reset frees ranges and returned requests.
  task.Reset(true, true);
  EXPECT_TRUE(task.WebRanges().empty());
  EXPECT_TRUE(task.ReturnedRequests().empty());
}

}  // namespace
}  // namespace engine::task
