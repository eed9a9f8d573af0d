// SPDX-License-Identifier: MIT
#include "engine/peers/piece_picker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace engine::peers {
namespace {

// A task of `count` pieces of `piece_length` bytes (the last `last_size`), all wanted unless
// marked had; the in-progress list is a set.
class FakeTask final : public PickerTask {
 public:
  // The single file spans the whole task, so its length is the full pieces plus the last one: (2,
  // 65536, 65536) gives 1 * 65536 + 65536 = 131072 bytes.
  FakeTask(std::int64_t count, std::int32_t piece_length, std::int32_t last_size)
      : count_(count), piece_length_(piece_length), last_size_(last_size) {
    files_.push_back(PickerFile{0, count, static_cast<std::int64_t>(count - 1) * piece_length + last_size, 0, false});
  }

  bool IsPieceStoreReady() const override { return true; }
  bool IsP2PEnabled() const override { return p2p; }
  bool IsEndGame() const override { return end_game; }
  bool IsRandomOrder() const override { return random_order; }
  bool IsWebStartWindow() const override { return web_start_window; }
  std::int64_t BlockingReadPiece() const override { return blocking_read; }
  // Looks at neither the file list nor the in-progress set. A piece that another connection works
  // on still counts as wanted here, and it is UpdatePieceInProgress() that turns the picker away
  // from it.
  bool IsPieceWanted(std::int64_t piece) override { return had.count(piece) == 0 && !refused.count(piece); }
  bool UpdatePieceInProgress(std::int64_t piece, bool add) override {
    // insert().second is false when the piece is already in progress, which tells the caller to
    // pass over it. In the end game the answer is true regardless, so two pickers can work on the
    // same piece.
    if (add) return in_progress.insert(piece).second || end_game;
    in_progress.erase(piece);
    return true;
  }
  bool IsPieceNeeded(std::int64_t piece) const override { return had.count(piece) == 0; }
  // A complete piece has each of its blocks, whether or not stored_blocks lists them. The length
  // is ignored, so the offset alone identifies a block within its piece.
  bool HasBlock(std::int64_t piece, std::int32_t offset, std::int32_t) const override {
    return had.count(piece) != 0 || stored_blocks.count({piece, offset}) != 0;
  }
  // Sets *stored_bytes before the range check, so the caller gets a defined value even when the
  // answer is -1 for a piece outside the task.
  std::int32_t GetPieceState(std::int64_t piece, std::int32_t* stored_bytes) const override {
    auto it = stored.find(piece);
    *stored_bytes = it == stored.end() ? 0 : it->second;
    if (piece < 0 || piece >= count_) return -1;
    return piece == count_ - 1 ? last_size_ : piece_length_;
  }
  const std::vector<std::int64_t>& PartialPieces() const override { return partial; }
  const std::vector<PickerFile>& Files() const override { return files_; }
  std::int64_t RandomStartPiece() override { return random_start; }
  std::uint32_t StartIndex() override { return start_index; }
  // Two requests are the same when block and length agree. The third field is left out of the
  // comparison, so a copy that differs only there is still recognised.
  bool IsReturned(const PeerBlockRequest& r) const override {
    return std::any_of(returned.begin(), returned.end(),
                       [&](const PeerBlockRequest& x) { return x.block == r.block && x.length == r.length; });
  }
  void ReturnRequest(const PeerBlockRequest& r) override { returned.push_back(r); }
  // Hands requests out first in, first out, up to `max`, and ignores the bitfield. Tests that
  // check what comes back therefore depend on the order in which requests were returned.
  std::int32_t TakeReturnedRequests(const std::vector<std::uint8_t>&, std::int32_t max,
                                    std::vector<PeerBlockRequest>& out) override {
    std::int32_t n = 0;
    while (!returned.empty() && n < max) {
      out.push_back(returned.front());
      returned.erase(returned.begin());
      ++n;
    }
    return n;
  }

  // A mutable way to the list that Files() exposes as const, so a test can replace the files or
  // change one between two picks.
  std::vector<PickerFile>& files() { return files_; }
  WebRangeList* WebRanges() override { return ranges; }

  bool p2p = true, end_game = false, random_order = false, web_start_window = false;
  std::int64_t blocking_read = -1, random_start = 0;
  std::uint32_t start_index = 0;
  std::set<std::int64_t> had, refused, in_progress;
  std::set<std::pair<std::int64_t, std::int32_t>> stored_blocks;
  std::map<std::int64_t, std::int32_t> stored;
  std::vector<std::int64_t> partial;
  std::vector<PeerBlockRequest> returned;
  // Not owned. While it is null, WebRanges() reports that there is no range list, so a test has to
  // set it to bring web ranges into play.
  WebRangeList* ranges = nullptr;

 private:
  std::int64_t count_;
  std::int32_t piece_length_, last_size_;
  std::vector<PickerFile> files_;
};

// Records each batch and decodes its 17-byte messages.
struct Msg {
  std::uint8_t id;
  std::uint32_t index, begin, length;
  // The tests compare single messages and whole vectors of them, and both need this operator.
  bool operator==(const Msg&) const = default;
};

class RecordingSink final : public RequestSink {
 public:
  // Splits the batch into messages of 17 bytes: a 4-byte length prefix of 13, the id at offset 4,
  // then index, begin and length at offsets 5, 9 and 13. The prefix counts the id and the three
  // 4-byte fields (1 + 12) but not itself. A batch is recorded even when `fail` makes the call
  // answer false.
  bool Send(const std::uint8_t* data, std::size_t size) override {
    EXPECT_EQ(size % kRequestMessageLength, 0u);
    EXPECT_LE(size, kRequestBufferSize);
    ++sends;
    for (std::size_t at = 0; at + kRequestMessageLength <= size; at += kRequestMessageLength) {
      // Reads a big-endian 32-bit number. The high bytes are widened to unsigned before the shift,
      // since a byte promoted to int and shifted by 24 could reach the sign bit.
      auto be = [&](std::size_t o) {
        return (std::uint32_t{data[at + o]} << 24) | (std::uint32_t{data[at + o + 1]} << 16) |
               (std::uint32_t{data[at + o + 2]} << 8) | data[at + o + 3];
      };
      EXPECT_EQ(be(0), 13u);
      messages.push_back(Msg{data[at + 4], be(5), be(9), be(13)});
    }
    return !fail;
  }
  std::vector<Msg> messages;
  int sends = 0;
  bool fail = false;
};

// Piece 0 is the highest bit of the first byte: piece 9 lands in byte 1 as 0x80 >> 1 = 0x40. Bits
// past `count` in the last byte stay zero.
std::vector<std::uint8_t> AllBits(std::int64_t count) {
  std::vector<std::uint8_t> bits(BitfieldBytes(count), 0);
  for (std::int64_t p = 0; p < count; ++p) bits[p / 8] |= static_cast<std::uint8_t>(0x80u >> (p % 8));
  return bits;
}

// The picker holds pointers to the task and the sink, so both are declared before it: they are
// built first and destroyed last.
struct Fixture {
  Fixture(std::int64_t count, std::int32_t piece_length, std::int32_t last_size)
      : task(count, piece_length, last_size), picker(&task, &sink) {
    // The shape comes before any bitfield, because RemoteHasAll() sizes its bits from
    // PieceCount().
    picker.SetShape(count, piece_length);
  }
  void RemoteHasAll() {
    auto bits = AllBits(picker.PieceCount());
    picker.OnBitfield(bits.data(), bits.size());
  }
  FakeTask task;
  RecordingSink sink;
  PiecePicker picker;
};

TEST(PiecePicker, pipeline_sizes_follow_the_rate) {
  struct Row {
    std::int64_t rate;
    std::int32_t pick, list, first, in_flight;
  };
  // With n = rate / 16384, the rows below the cap fit max(2, 2n) for the pick target, 2n + 2 for
  // the list, max(6, n + 2) for the first send and max(5, n - 1) for the in-flight limit. For
  // 1048576, n is 64, which gives 128, 130, 66 and 63. A negative rate gives the same sizes as 0.
  const Row rows[] = {
      {0, 2, 2, 6, 5},
      {16384, 2, 4, 6, 5},
      {65536, 8, 10, 6, 5},
      {1048576, 128, 130, 66, 63},
      {1966080, 240, 242, 122, 119},
      {10485760, kMaxOutstandingRequests, kMaxOutstandingRequests, kMaxOutstandingRequests, kMaxOutstandingRequests},
      {-5, 2, 2, 6, 5},
      // Capped: a fast peer does not hold an unbounded list.
      {1LL << 40, kMaxOutstandingRequests, kMaxOutstandingRequests, kMaxOutstandingRequests, kMaxOutstandingRequests},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(PickTarget(r.rate), r.pick) << r.rate;
    EXPECT_EQ(RequestPipelineTarget(r.rate), r.list) << r.rate;
    EXPECT_EQ(FirstSendCount(r.rate), r.first) << r.rate;
    EXPECT_EQ(InFlightLimit(r.rate), r.in_flight) << r.rate;
  }
}

// What a piece already has comes from two places: the byte count of GetPieceState(), which covers
// a run from the piece's start, and HasBlock() for blocks beyond it. Both cases leave two blocks
// to ask for, and the last one is 40960 - 32768 = 8192 bytes long.
TEST(PiecePicker, requests_only_the_blocks_a_partly_stored_piece_lacks) {
  // A 40 KiB piece: offsets 0, 16384 and 32768, the last of 8192 bytes.
  struct Case {
    const char* name;
    std::int32_t on_disk;
    std::vector<std::int32_t> in_memory;  // offsets the task holds beyond what is on disk
    std::vector<Msg> requests;
  } cases[] = {
      {"16 KiB on disk", 16384, {}, {{6, 0, 16384, 16384}, {6, 0, 32768, 8192}}},
      // As after a restart that read the partial-piece cache back, or a web source that let go.
      {"a block in memory", 0, {16384}, {{6, 0, 0, 16384}, {6, 0, 32768, 8192}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(1, 40960, 40960);
    f.task.stored[0] = c.on_disk;
    for (const std::int32_t offset : c.in_memory) f.task.stored_blocks.insert({0, offset});
    f.RemoteHasAll();
    ASSERT_TRUE(f.picker.IssueRequests(100, 65536, false));
    EXPECT_EQ(f.sink.messages, c.requests);
    EXPECT_EQ(f.picker.RequestsSent(), 2);
    EXPECT_TRUE(f.task.in_progress.count(0));
  }
}

TEST(PiecePicker, blocks_past_the_list_target_go_to_the_returned_list) {
  // Rate 0: the list holds 2; a 4-block piece gives the other two to the task.
  Fixture f(2, 65536, 65536);
  f.RemoteHasAll();
  ASSERT_TRUE(f.picker.IssueRequests(100, 0, false));
  EXPECT_EQ(f.picker.Outstanding().size(), 2u);
  ASSERT_EQ(f.task.returned.size(), 2u);
  // Piece 0 holds blocks 0 to 3. The first two stay in the list and the tail goes back, so the
  // connection keeps the start of the piece.
  EXPECT_EQ(f.task.returned[0].block, 2);
  EXPECT_EQ(f.task.returned[1].block, 3);
}

TEST(PiecePicker, one_call_picks_pieces_until_the_list_reaches_the_pick_target) {
  // 16 blocks a piece. A fast peer held to one piece per call would be capped at a piece a round.
  struct Case {
    std::int64_t pieces;
    std::int64_t rate;
    std::size_t listed;
    std::size_t in_progress;
    std::size_t returned;
  };
  // In the third case the list holds 32 after two pieces, still under the pick target of 36, so a
  // third piece is taken. It fills the list up to 38 with 6 of its blocks and returns the other
  // 10. In the second case 32 already meets the target and picking stops with nothing returned.
  const Case cases[] = {
      {8, 65536, 10, 1, 6},     // pick target 8: one piece, its surplus returned
      {8, 262144, 32, 2, 0},    // pick target 32: two whole pieces
      {8, 294912, 38, 3, 10},   // pick target 36, list 38: the third piece is cut at the list
      {8, 1048576, 128, 8, 0},  // pick target 128: every piece
      {4, 1048576, 64, 4, 0},   // the pieces run out first
  };
  for (const Case& c : cases) {
    Fixture f(c.pieces, 262144, 262144);
    f.RemoteHasAll();
    ASSERT_TRUE(f.picker.IssueRequests(100, c.rate, false)) << c.rate;
    EXPECT_EQ(f.picker.Outstanding().size(), c.listed) << c.rate;
    EXPECT_EQ(f.task.in_progress.size(), c.in_progress) << c.rate;
    EXPECT_EQ(f.task.returned.size(), c.returned) << c.rate;
    // The first send cannot exceed what is listed. In the last case FirstSendCount() allows 66,
    // but only 64 requests exist, so 64 go out.
    EXPECT_EQ(f.picker.RequestsSent(),
              std::min<std::int32_t>(FirstSendCount(c.rate), static_cast<std::int32_t>(c.listed)))
        << c.rate;
  }
}

TEST(PiecePicker, choke_cancels_sent_requests_returns_the_list_and_unchoke_resends_from_the_head) {
  Fixture f(4, 262144, 262144);  // 16 blocks a piece
  f.RemoteHasAll();
  const std::int64_t rate = 65536;  // list target 10, first send 6
  ASSERT_TRUE(f.picker.IssueRequests(100, rate, false));
  ASSERT_EQ(f.picker.Outstanding().size(), 10u);
  EXPECT_EQ(f.picker.RequestsSent(), 6);
  f.sink.messages.clear();

  // Cancelling comes before returning because it needs the list to know which requests went out.
  // It sends one cancel (id 8) for each of the 6 sent requests and resets the sent count, but
  // leaves the list to ReturnRequests().
  ASSERT_TRUE(f.picker.CancelSentRequests());
  ASSERT_EQ(f.sink.messages.size(), 6u);
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(f.sink.messages[i], (Msg{8, 0, i * 16384, 16384}));
  EXPECT_EQ(f.picker.RequestsSent(), 0);
  f.picker.ReturnRequests();
  EXPECT_TRUE(f.picker.Outstanding().empty());
  EXPECT_EQ(f.task.returned.size(), 16u);  // 6 surplus from the pick plus the list of 10

  // Back from the task after an unchoke; at most six go out at once, from the head.
  f.sink.messages.clear();
  ASSERT_TRUE(f.picker.IssueRequests(200, rate, false));
  EXPECT_EQ(f.picker.Outstanding().size(), 10u);
  ASSERT_EQ(f.sink.messages.size(), 6u);
  // The fake returns requests in the order it got them, and the 6 surplus blocks of the pick went
  // in before the list of 10. The batch therefore need not start at block 0, and it is compared
  // with the head of Outstanding() instead of with fixed numbers.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(f.sink.messages[i].id, 6);
    EXPECT_EQ(f.picker.BlockOf(f.sink.messages[i].index, static_cast<std::int32_t>(f.sink.messages[i].begin)),
              f.picker.Outstanding()[i].block);
  }
  ASSERT_TRUE(f.picker.SendRequests(rate));  // 6 sent >= in-flight limit 5: nothing more
  EXPECT_EQ(f.sink.messages.size(), 6u);
}

TEST(PiecePicker, send_requests_tops_up_the_pipe) {
  Fixture f(1, 262144, 262144);
  f.RemoteHasAll();
  const std::int64_t rate = 65536;  // list 10, first send 6, in-flight limit 5
  ASSERT_TRUE(f.picker.IssueRequests(100, rate, false));
  EXPECT_EQ(f.picker.RequestsSent(), 6);
  // An arrival takes its request off the list. After blocks 0 to 2 the list is 3 to 9 with 3, 4
  // and 5 in flight. That is under the limit of 5, so SendRequests() fills up to the first-send
  // count of 6 with blocks 6, 7 and 8.
  for (std::int32_t b = 0; b < 3; ++b) EXPECT_EQ(f.picker.OnBlockArrived(0, b * 16384, 16384), BlockArrival::kStore);
  EXPECT_EQ(f.picker.RequestsSent(), 3);
  f.sink.messages.clear();
  ASSERT_TRUE(f.picker.SendRequests(rate));
  EXPECT_EQ(f.picker.RequestsSent(), 6);
  EXPECT_EQ(f.sink.messages,
            (std::vector<Msg>{{6, 0, 6 * 16384, 16384}, {6, 0, 7 * 16384, 16384}, {6, 0, 8 * 16384, 16384}}));
  // In the end game a block that another peer already delivered is dropped instead of sent.
  f.task.end_game = true;
  for (std::int32_t b = 3; b < 5; ++b) EXPECT_EQ(f.picker.OnBlockArrived(0, b * 16384, 16384), BlockArrival::kStore);
  // With blocks 3 and 4 gone, 5 to 8 are in flight and 9 is the only unsent request. Four is under
  // the limit of 5, so block 9 is next in line, but the task has it by now. It leaves the list
  // unsent, and 4 requests remain, all of them sent.
  f.task.stored_blocks.insert({0, 9 * 16384});
  f.sink.messages.clear();
  ASSERT_TRUE(f.picker.SendRequests(rate));
  EXPECT_TRUE(f.sink.messages.empty());
  EXPECT_EQ(f.picker.Outstanding().size(), 4u);
  EXPECT_EQ(f.picker.RequestsSent(), 4);
}

TEST(PiecePicker, a_failed_send_is_reported) {
  Fixture f(1, 65536, 65536);
  f.RemoteHasAll();
  // The sink's answer has to travel up through IssueRequests(), since that return value is how the
  // caller learns that the connection could not take the batch.
  f.sink.fail = true;
  EXPECT_FALSE(f.picker.IssueRequests(100, 0, false));
}

TEST(PiecePicker, pick_order) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. The setup runs after
    // the bitfield is in place and before the single pick.
    void (*setup)(FakeTask&);
    std::int64_t expected;
  };
  const Case cases[] = {
      {"first wanted piece in order", [](FakeTask&) {}, 0},
      {"had pieces skipped",
       [](FakeTask& t) {
         t.had = {0, 1};
       },
       2},
      {"partly stored first", [](FakeTask& t) { t.partial = {6}; }, 6},
      {"partly stored but had",
       [](FakeTask& t) {
         t.partial = {6};
         // A partly stored piece gets its head start only while it is still wanted. Here the pick
         // falls back to the normal order.
         t.had = {6};
       },
       0},
      {"blocking read first",
       [](FakeTask& t) {
         t.blocking_read = 5;
         t.partial = {6};
       },
       5},
      {"blocking read beats the web start window",
       [](FakeTask& t) {
         t.blocking_read = 3;
         t.web_start_window = true;
       },
       3},
      {"web start window", [](FakeTask& t) { t.web_start_window = true; }, -1},
      {"p2p off", [](FakeTask& t) { t.p2p = false; }, -1},
      {"random start",
       [](FakeTask& t) {
         t.random_order = true;
         t.random_start = 5;
       },
       5},
      {"random start wraps",
       [](FakeTask& t) {
         t.random_order = true;
         t.random_start = 5;
         // The search runs from piece 5 to the end, finds nothing wanted there and goes on from
         // piece 0.
         t.had = {5, 6, 7};
       },
       0},
      {"random start of 0 becomes 1",
       [](FakeTask& t) {
         t.random_order = true;
         // With 8 pieces a start of 8 wraps to 0, and 0 is then replaced by 1.
         t.random_start = 8;
       },
       1},
      {"negative random start",
       [](FakeTask& t) {
         t.random_order = true;
         // A negative start is brought into range as well: -3 + 8 = 5.
         t.random_start = -3;
       },
       5},
      {"nothing wanted", [](FakeTask& t) { t.had = {0, 1, 2, 3, 4, 5, 6, 7}; }, -1},
      {"skipped file", [](FakeTask& t) { t.files()[0].skipped = true; }, -1},
      {"in progress elsewhere",
       [](FakeTask& t) {
         // IsPieceWanted() still says yes to pieces 0 and 1. They are passed over because
         // UpdatePieceInProgress() refuses a second entry, so the picker has to heed that answer
         // and try the next piece.
         t.in_progress = {0, 1};
       },
       2},
  };
  for (const auto& c : cases) {
    Fixture f(8, 32768, 32768);
    f.RemoteHasAll();
    c.setup(f.task);
    EXPECT_EQ(f.picker.PickNextPiece(10), c.expected) << c.name;
  }
}

TEST(PiecePicker, with_web_ranges_a_connection_splits_off_the_far_end_of_one) {
  // The least a range owner can be: no rate, no last piece and no source. The test needs it for
  // the `current_range` of its base, where the picker notes the range it took.
  class RangeOwner final : public WebRangePeer {
   public:
    std::int32_t RangeRate() const override { return 0; }
    std::int32_t LastFetchedPiece() const override { return -1; }
    TPeerId* RangeSource() const override { return nullptr; }
    void ReleaseRange() override {}
    bool CompleteRange() override { return false; }
  } owner;
  WebRangeList ranges;
  auto web = std::make_unique<WebRange>();
  web->first = web->next = 0;
  web->last = 39;
  ranges.push_back(std::move(web));

  // Pieces of a single block over the same 0 to 39 as the web range. Piece 6 is marked partly
  // stored to show that the split wins over the usual preference for such pieces.
  FakeTask task(40, kBlockSize, kBlockSize);
  task.partial = {6};
  task.ranges = &ranges;
  RecordingSink sink;
  PiecePicker picker(&task, &sink, &owner);
  picker.SetShape(40, kBlockSize);
  auto bits = AllBits(40);
  picker.OnBitfield(bits.data(), bits.size());
  EXPECT_EQ(picker.PickNextPiece(1), 39);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_TRUE(ranges.back()->is_private);
  EXPECT_EQ(owner.current_range, ranges.back().get());
  // Piece 39 is in progress now, and the private range is walked from its end towards its start,
  // away from the web source that comes up from piece 0.
  EXPECT_EQ(picker.PickNextPiece(1), 38) << "then down its private range";

  // A connection that cannot own a range picks as without web ranges.
  FakeTask fresh(40, kBlockSize, kBlockSize);
  // A new task has an empty in-progress set, so the earlier picks cannot influence this one.
  // Without an owner the range list is left aside, and the partly stored piece 6 comes first
  // again.
  fresh.partial = {6};
  fresh.ranges = &ranges;
  PiecePicker plain(&fresh, &sink);
  plain.SetShape(40, kBlockSize);
  plain.OnBitfield(bits.data(), bits.size());
  EXPECT_EQ(plain.PickNextPiece(1), 6);
}

TEST(PiecePicker, picks_only_what_the_remote_has_and_prefers_its_last_have) {
  Fixture f(8, 32768, 32768);
  f.task.random_order = true;
  f.task.random_start = 1;
  // No bitfield has come, so the remote has nothing to offer. This miss sets the flag that the
  // haves below clear.
  EXPECT_EQ(f.picker.PickNextPiece(10), -1);
  EXPECT_TRUE(f.picker.NothingUseful());
  EXPECT_TRUE(f.picker.OnHave(6));
  EXPECT_FALSE(f.picker.OnHave(6));  // no new bit
  EXPECT_TRUE(f.picker.OnHave(3));
  EXPECT_FALSE(f.picker.NothingUseful());  // a needed piece came
  // Counts new pieces only: the repeated have for 6 adds nothing, so three calls make 2.
  EXPECT_EQ(f.picker.TakeHavesSinceLastCount(), 2);
  EXPECT_EQ(f.picker.PickNextPiece(10), 3);  // the last have
  // Piece 3 was entered as in progress by the pick before, so the last have no longer helps and
  // the search finds 6. After that both are taken and the next pick misses.
  EXPECT_EQ(f.picker.PickNextPiece(10), 6);
  EXPECT_EQ(f.picker.PickNextPiece(10), -1);
  // Eight pieces fill one byte, and index 8 would fall into a second one. Both refused indexes
  // also leave the remote's piece count at 2.
  EXPECT_FALSE(f.picker.OnHave(8));  // past the end: ignored, no write outside the bitfield
  EXPECT_FALSE(f.picker.OnHave(-1));
  EXPECT_EQ(f.picker.RemotePieceCount(), 2);
}

TEST(PiecePicker, files_by_priority) {
  Fixture f(9, 32768, 32768);
  f.RemoteHasAll();
  auto& files = f.task.files();
  files = {PickerFile{0, 3, 3 * 32768, 0, false}, PickerFile{3, 3, 3 * 32768, 1, false},
           PickerFile{6, 3, 3 * 32768, -1, false}};
  EXPECT_EQ(f.picker.PickNextPiece(1), 3);  // priority 1 before 0
  f.task.had = {3, 4, 5};
  EXPECT_EQ(f.picker.PickNextPiece(1), 0);
  f.task.had = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(f.picker.PickNextPiece(1), 6);  // -1 is still fetched, last
  // The pick above put only piece 6 in progress, so 7 and 8 are still free and needed. The -1 that
  // follows comes from the file's zero length.
  files[2].length = 0;
  EXPECT_EQ(f.picker.PickNextPiece(1), -1);
}

TEST(PiecePicker, nothing_useful_holds_off_picking_for_a_minute_and_drops_after_90_s) {
  Fixture f(2, 32768, 32768);
  f.RemoteHasAll();
  f.task.had = {0, 1};
  ASSERT_TRUE(f.picker.IssueRequests(1000, 0, false));
  EXPECT_TRUE(f.picker.NothingUseful());
  f.task.had.clear();
  // The pieces are wanted again, but only 59 s have passed since the miss at 1000. The call
  // succeeds without looking for a piece; at 1060 the minute is over and it picks.
  ASSERT_TRUE(f.picker.IssueRequests(1059, 0, false));
  EXPECT_TRUE(f.picker.Outstanding().empty());
  EXPECT_FALSE(f.picker.IsUselessTooLong(1090));
  ASSERT_TRUE(f.picker.IssueRequests(1060, 0, false));
  EXPECT_FALSE(f.picker.Outstanding().empty());
  // 91 s after the miss would be too long, but the pick at 1060 ended that state, so the old time
  // no longer counts.
  EXPECT_FALSE(f.picker.IsUselessTooLong(1091));

  Fixture g(1, 32768, 32768);
  g.RemoteHasAll();
  g.task.had = {0};
  EXPECT_EQ(g.picker.PickNextPiece(500), -1);
  EXPECT_EQ(g.picker.PickNextPiece(550), -1);  // the time of the first miss is kept
  // Counted from the first miss at 500, not from the one at 550. Exactly 90 s is still allowed,
  // and 91 s is not.
  EXPECT_FALSE(g.picker.IsUselessTooLong(590));
  EXPECT_TRUE(g.picker.IsUselessTooLong(591));
}

TEST(PiecePicker, a_piece_needed_again_ends_the_hold_off_when_the_remote_has_it) {
  // Piece 1 was held (say under its check) when the picker looked, so it found nothing; then the
  // piece is needed again. Only a piece the remote has and the task needs ends the minute's wait.
  struct Case {
    const char* name;
    bool remote_has;
    bool still_had;
    bool looks_at_once;
  };
  const Case cases[] = {
      {"needed and the remote has it", true, false, true},
      {"the remote lacks it", false, false, false},
      {"had after all", true, true, false},
  };
  for (const Case& c : cases) {
    Fixture f(2, 32768, 32768);
    // 0xC0 sets the bits of pieces 0 and 1, 0x80 that of piece 0 alone. Piece 0 stays had
    // throughout, so piece 1 is the only one that could be requested.
    std::vector<std::uint8_t> bits(1, c.remote_has ? 0xC0 : 0x80);
    f.picker.OnBitfield(bits.data(), bits.size());
    f.task.had = {0, 1};
    ASSERT_TRUE(f.picker.IssueRequests(1000, 0, false)) << c.name;
    ASSERT_TRUE(f.picker.NothingUseful()) << c.name;
    if (!c.still_had) f.task.had = {0};
    f.picker.OnPieceNeededAgain(1);
    // One second into the hold-off, so requests can appear here only if OnPieceNeededAgain() ended
    // it.
    ASSERT_TRUE(f.picker.IssueRequests(1001, 0, false)) << c.name;
    EXPECT_EQ(!f.picker.Outstanding().empty(), c.looks_at_once) << c.name;
  }
}

TEST(PiecePicker, a_picker_that_found_nothing_still_takes_requests_handed_back) {
  Fixture f(2, 32768, 32768);
  f.RemoteHasAll();
  f.task.had = {0, 1};
  ASSERT_TRUE(f.picker.IssueRequests(1000, 0, false));
  ASSERT_TRUE(f.picker.NothingUseful());
  // Another connection ends and hands back a request of piece 1: taken within the minute.
  f.task.had = {0};
  // At two blocks a piece, block 2 is the first of piece 1, which is why the message below carries
  // index 1 and begin 0. The list target of 2 would leave room for block 3, but the call takes
  // only what was handed back.
  f.task.returned.push_back(PeerBlockRequest{2, 16384, 990});
  ASSERT_TRUE(f.picker.IssueRequests(1001, 0, false));
  ASSERT_EQ(f.picker.Outstanding().size(), 1u);
  EXPECT_EQ(f.picker.Outstanding()[0].block, 2);
  EXPECT_EQ(f.sink.messages, (std::vector<Msg>{{6, 1, 0, 16384}}));
  EXPECT_FALSE(f.picker.NothingUseful());
}

TEST(PiecePicker, end_game_duplicates_are_cancelled_once_a_block_arrives) {
  FakeTask task(1, 32768, 32768);
  // Set before either picker runs. Both share one in-progress set, and without the end game the
  // second picker would be refused piece 0.
  task.end_game = true;
  RecordingSink sink_a, sink_b;
  PiecePicker a(&task, &sink_a), b(&task, &sink_b);
  for (PiecePicker* p : {&a, &b}) {
    p->SetShape(1, 32768);
    auto bits = AllBits(1);
    p->OnBitfield(bits.data(), bits.size());
    ASSERT_TRUE(p->IssueRequests(100, 65536, false));
    ASSERT_EQ(p->RequestsSent(), 2);
  }
  // The same two blocks are asked of both peers. A delivers block 1.
  ASSERT_EQ(a.OnBlockArrived(0, 16384, 16384), BlockArrival::kStore);
  // OnBlockArrived() only judges the block, so the test plays the caller's part and records it as
  // stored before telling the other picker.
  task.stored_blocks.insert({0, 16384});
  ASSERT_TRUE(b.DropDeliveredBlock(a.BlockOf(0, 16384), 16384));
  EXPECT_EQ(sink_b.messages.back(), (Msg{8, 0, 16384, 16384}));
  EXPECT_EQ(b.RequestsSent(), 1);
  EXPECT_EQ(b.Outstanding().size(), 1u);
  // B's copy arrives anyway after the cancel: dropped, the connection stays.
  EXPECT_EQ(b.OnBlockArrived(0, 16384, 16384), BlockArrival::kDiscardLate);
  // A block the peer never had: nothing to cancel.
  ASSERT_TRUE(a.DropDeliveredBlock(a.BlockOf(0, 16384), 16384));
  // Still just the two requests from the start: A's own request for the block left its list on
  // arrival, so no cancel follows.
  EXPECT_EQ(sink_a.messages.size(), 2u);
}

TEST(PiecePicker, block_arrivals) {
  struct Case {
    const char* name;
    std::int64_t piece;
    std::int32_t begin, length;
    bool piece_had;
    bool in_returned;
    BlockArrival expected;
  };
  // The length is checked against a matching request before the piece is looked at, so a wrong
  // length is refused even for a finished piece. Without a matching request there is nothing to
  // compare with, and the block is discarded whatever its length.
  const Case cases[] = {
      {"requested", 0, 0, 16384, false, false, BlockArrival::kStore},
      {"for a finished piece", 0, 0, 16384, true, false, BlockArrival::kDiscardLate},
      {"never requested", 1, 0, 16384, false, false, BlockArrival::kDiscardUnrequested},
      {"in the returned list", 1, 0, 16384, false, true, BlockArrival::kStore},
      {"shorter than asked", 0, 0, 100, false, false, BlockArrival::kRefuse},
      {"longer than asked", 0, 16384, 32768, false, false, BlockArrival::kRefuse},
      {"shorter than asked, for a finished piece", 0, 0, 100, true, false, BlockArrival::kRefuse},
      {"never requested, of another length", 1, 0, 100, false, false, BlockArrival::kDiscardUnrequested},
      {"past the end", 9, 0, 16384, false, false, BlockArrival::kDiscardUnrequested},
  };
  for (const auto& c : cases) {
    Fixture f(2, 32768, 32768);
    // Keeps the picker off piece 1, so just the two blocks of piece 0 are requested and the cases
    // on piece 1 start without a request.
    f.task.in_progress = {1};  // piece 1 is someone else's
    f.RemoteHasAll();
    ASSERT_TRUE(f.picker.IssueRequests(100, 65536, false));
    if (c.piece_had) f.task.had.insert(c.piece);
    if (c.in_returned) f.task.returned.push_back(PeerBlockRequest{f.picker.BlockOf(c.piece, c.begin), c.length, 0});
    EXPECT_EQ(f.picker.OnBlockArrived(c.piece, c.begin, c.length), c.expected) << c.name;
  }
}

TEST(PiecePicker, a_blocking_read_cancels_obtained_blocks_and_shares_stale_ones) {
  Fixture f(4, 65536, 65536);  // look-ahead 128 pieces
  f.RemoteHasAll();
  ASSERT_TRUE(f.picker.IssueRequests(100, 32768, false));  // pick target 4: blocks 0..3 of piece 0, all sent
  ASSERT_EQ(f.picker.RequestsSent(), 4);
  f.task.stored_blocks.insert({0, 16384});
  f.sink.messages.clear();
  ASSERT_TRUE(f.picker.CancelObtainedRequests(105, -1));  // no read waiting: nothing
  EXPECT_TRUE(f.sink.messages.empty());
  // The read waits at piece 0, and block 1 has been stored from elsewhere. Its request is
  // cancelled, while the other three stay in flight.
  ASSERT_TRUE(f.picker.CancelObtainedRequests(105, 0));
  EXPECT_EQ(f.sink.messages, (std::vector<Msg>{{8, 0, 16384, 16384}}));
  EXPECT_EQ(f.picker.Outstanding().size(), 3u);
  EXPECT_EQ(f.picker.RequestsSent(), 3);
  EXPECT_TRUE(f.task.returned.empty());  // not yet 8 s old
  // The requests date from 100, so they are 9 s old here against 5 s in the call before. Copies go
  // to the returned list for other connections to take, and the originals stay in this picker's
  // own list.
  ASSERT_TRUE(f.picker.CancelObtainedRequests(109, 0));
  EXPECT_EQ(f.task.returned.size(), 3u);
  ASSERT_TRUE(f.picker.CancelObtainedRequests(120, 0));
  EXPECT_EQ(f.task.returned.size(), 3u);  // copies are not returned twice
  EXPECT_EQ(f.picker.Outstanding().size(), 3u);
  // Emptied so that IsReturned() no longer finds the copies. The call at 130 for piece 0 can then
  // share them again, which shows that the empty list for piece 1 is due to the read's position.
  f.task.returned.clear();
  ASSERT_TRUE(f.picker.CancelObtainedRequests(130, 1));  // piece 0 is behind the read
  EXPECT_TRUE(f.task.returned.empty());
  ASSERT_TRUE(f.picker.CancelObtainedRequests(130, 0));
  EXPECT_EQ(f.task.returned.size(), 3u);
}

TEST(PiecePicker, completion_cancels_everything) {
  Fixture f(1, 65536, 65536);
  f.RemoteHasAll();
  ASSERT_TRUE(f.picker.IssueRequests(100, 65536, false));
  f.sink.messages.clear();
  // The third argument says that the download is complete. Each of the 4 sent requests gets a
  // cancel (id 8), and the list ends up empty instead of going back to the task.
  ASSERT_TRUE(f.picker.IssueRequests(101, 65536, true));
  EXPECT_EQ(f.sink.messages.size(), 4u);
  for (const auto& m : f.sink.messages) EXPECT_EQ(m.id, 8);
  EXPECT_TRUE(f.picker.Outstanding().empty());
}

TEST(PiecePicker, seed_and_rate_estimates) {
  Fixture f(200, 262144, 262144);
  std::vector<std::uint8_t> half(BitfieldBytes(200), 0);
  for (int p = 0; p < 100; ++p) half[p / 8] |= static_cast<std::uint8_t>(0x80u >> (p % 8));
  f.picker.OnBitfield(half.data(), half.size());
  EXPECT_FALSE(f.picker.IsSeed(10));
  // The pieces of the bitfield are the baseline, not progress. Until a have arrives there is
  // nothing to measure, so the estimate is 0.
  EXPECT_EQ(f.picker.EstimateRate(50), 0);
  for (int p = 100; p < 200; ++p) f.picker.OnHave(p);
  // 100 pieces more after 50 s at 256 KiB: 512 KiB/s.
  EXPECT_EQ(f.picker.EstimateRate(50), 512);
  // The time of the first call that finds a full remote is kept, here 20. The limit is 15 s after
  // it: 35 is still within, 36 is past.
  EXPECT_TRUE(f.picker.IsSeed(20));
  EXPECT_FALSE(f.picker.IsSeedTooLong(35));
  EXPECT_TRUE(f.picker.IsSeedTooLong(36));
}

TEST(PiecePicker, too_slow) {
  struct Row {
    bool p2p, active;
    std::int64_t age;
    bool complete;
    std::int64_t up, avg_up, down, avg_down;
    bool slow;
  };
  // Without P2P a connection is always too slow, and an inactive one with P2P is not. Otherwise
  // the age must exceed 120. An unfinished download is judged by the download pair and a complete
  // one by the upload pair: it is slow when the current rate is 0 and the average is under 19, so
  // 18 fails and 19 passes.
  const Row rows[] = {
      {false, false, 0, false, 0, 0, 0, 0, true},   {true, false, 500, false, 0, 0, 0, 0, false},
      {true, true, 120, false, 0, 0, 0, 0, false},  {true, true, 121, false, 0, 0, 0, 18, true},
      {true, true, 121, false, 0, 0, 0, 19, false}, {true, true, 121, false, 0, 0, 1, 0, false},
      {true, true, 121, true, 0, 18, 0, 0, true},   {true, true, 121, true, 5, 0, 0, 0, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(IsTooSlow(r.p2p, r.active, r.age, r.complete, r.up, r.avg_up, r.down, r.avg_down), r.slow)
        << r.age << " " << r.complete << " " << r.avg_up << " " << r.avg_down;
  }
}

}  // namespace
}  // namespace engine::peers
