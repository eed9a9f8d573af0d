// SPDX-License-Identifier: MIT
// The piece checker on its own: the order of its outcomes whichever thread hashed a piece, a bad
// piece among good ones, the bound on the bytes it holds, and its end with work pending.
#include "engine/task/piece_checker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "tests/engine/task/store_fixture.hpp"

namespace engine::task {
namespace {

using Outcome = PieceChecker::Outcome;

// A complete piece in a block buffer, with the hash of its bytes (or of other bytes: a bad piece).
class HeldPiece {
 public:
  HeldPiece(std::int32_t index, std::int32_t size, bool good) : index_(index), size_(size) {
    const std::string bytes = testing::Payload(static_cast<std::size_t>(size), static_cast<std::uint32_t>(index));
    std::string hashed = bytes;
    if (!good) hashed[hashed.size() / 2] ^= 0x5A;
    hash_ = testing::Sha1(hashed.data(), hashed.size());
    EXPECT_TRUE(buffer_.SetUp(size, 0));
    for (std::int32_t at = 0; at < size; at += kBlockSize) {
      const std::int32_t n = std::min(kBlockSize, size - at);
      EXPECT_EQ(buffer_.Store(bytes.data() + at, n, at), 1);
    }
  }

  PieceChecker::Check Check() const {
    PieceChecker::Check check;
    check.index = index_;
    check.buffer = &buffer_;
    check.piece_size = size_;
    EXPECT_EQ(engine::base::SHA1Reset(&check.context), engine::base::shaSuccess);
    check.hash = reinterpret_cast<const std::uint8_t*>(hash_.data());
    return check;
  }

 private:
  std::int32_t index_;
  std::int32_t size_;
  std::string hash_;
  PieceBlockBuffer buffer_;
};

std::vector<std::unique_ptr<HeldPiece>> MakePieces(std::int32_t count, std::int32_t size, std::int32_t bad = -1) {
  std::vector<std::unique_ptr<HeldPiece>> pieces;
  for (std::int32_t i = 0; i < count; ++i) pieces.push_back(std::make_unique<HeldPiece>(i, size, i != bad));
  return pieces;
}

std::vector<Outcome> Taken(PieceChecker& checker) {
  std::vector<Outcome> out;
  checker.TakeFinished(&out);
  return out;
}

TEST(PieceChecker, outcomes_come_in_submission_order_whichever_thread_checked_them_and_a_bad_piece_fails) {
  constexpr std::int32_t kSize = 262144;
  const auto pieces = MakePieces(6, kSize, 2);
  PieceChecker checker;
  for (std::int32_t i = 0; i < 4; ++i) checker.Submit(pieces[i]->Check());
  // Piece 0 here, pieces 1 to 3 on the checker's thread, then 4 and 5 here again.
  EXPECT_TRUE(checker.CheckOneHere());
  checker.Wake();
  EXPECT_FALSE(checker.CheckOneHere()) << "the checker's thread works through the queue";
  checker.WaitIdle();
  EXPECT_FALSE(checker.HasQueued());
  checker.Submit(pieces[4]->Check());
  checker.Submit(pieces[5]->Check());
  EXPECT_TRUE(checker.CheckOneHere());
  EXPECT_TRUE(checker.CheckOneHere());
  EXPECT_FALSE(checker.CheckOneHere()) << "nothing queued";

  const std::vector<Outcome> out = Taken(checker);
  ASSERT_EQ(out.size(), 6u);
  for (std::int32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(out[i].index, i);
    EXPECT_EQ(out[i].passed, i != 2) << i;
  }
  EXPECT_TRUE(Taken(checker).empty()) << "each outcome is taken once";
}

TEST(PieceChecker, submit_waits_at_the_bound_until_the_thread_has_drained_and_one_piece_always_goes_in) {
  // 3 MiB wake the thread; 2 MiB more would pass the 4 MiB bound, so the second submit returns
  // only once the first piece is checked.
  const std::int32_t big = static_cast<std::int32_t>(PieceChecker::kMaxPendingBytes * 3 / 4);
  const std::int32_t second = static_cast<std::int32_t>(PieceChecker::kMaxPendingBytes / 2);
  HeldPiece first_piece(0, big, true);
  HeldPiece second_piece(1, second, true);
  PieceChecker checker;
  checker.Submit(first_piece.Check());
  checker.Submit(second_piece.Check());
  const std::vector<Outcome> drained = Taken(checker);
  ASSERT_FALSE(drained.empty()) << "the second submit did not wait for the first check";
  EXPECT_EQ(drained[0].index, 0);
  EXPECT_TRUE(drained[0].passed);
  checker.WaitIdle();
  std::vector<Outcome> rest = Taken(checker);
  EXPECT_EQ(drained.size() + rest.size(), 2u);

  // A piece larger than the bound is taken when nothing else is pending.
  HeldPiece huge(2, static_cast<std::int32_t>(PieceChecker::kMaxPendingBytes + kBlockSize), true);
  checker.Submit(huge.Check());
  checker.WaitIdle();
  rest = Taken(checker);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].index, 2);
  EXPECT_TRUE(rest[0].passed);
}

TEST(PieceChecker, ends_promptly_with_checks_pending_and_what_it_reported_stays_in_order) {
  constexpr std::int32_t kPieces = 6;
  constexpr std::int32_t kBad = 1;
  struct Case {
    const char* name;
    std::int64_t piece_size;
    bool thread_asleep;         // at the end
    std::int32_t checked_here;  // on the test's thread, before the end
    std::size_t fewest, most;   // outcomes reported before the end
  } cases[] = {
      // Six pieces stay below the bytes that wake the thread: the two checked here are all that
      // is reported, and four checks wait at the end.
      {"the thread asleep", PieceChecker::kWakeCheckerBytes / 8, true, 2, 2, 2},
      // A quarter of the bound each: the thread wakes at the second, and the fifth and sixth
      // submits wait for room, so at least two checks have finished when the last submit returns.
      {"the thread at work", PieceChecker::kMaxPendingBytes / 4, false, 0, 2, kPieces},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pieces = MakePieces(kPieces, static_cast<std::int32_t>(c.piece_size), kBad);
    auto checker = std::make_unique<PieceChecker>();
    for (const auto& piece : pieces) checker->Submit(piece->Check());
    for (std::int32_t i = 0; i < c.checked_here; ++i) EXPECT_TRUE(checker->CheckOneHere()) << i;
    const std::vector<Outcome> reported = Taken(*checker);
    ASSERT_GE(reported.size(), c.fewest);
    ASSERT_LE(reported.size(), c.most);
    for (std::size_t i = 0; i < reported.size(); ++i) {
      EXPECT_EQ(reported[i].index, static_cast<std::int32_t>(i));
      EXPECT_EQ(reported[i].passed, reported[i].index != kBad) << i;
    }
    if (c.thread_asleep) {
      EXPECT_TRUE(checker->HasQueued()) << "the end is to find checks that nobody started";
    }

    std::future<void> ended = std::async(std::launch::async, [&] { checker.reset(); });
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the destructor hangs";
    // The buffers go as soon as the checker has ended, as a store's pieces do: a check still
    // running after the end would read freed bytes, which the sanitizer trees report.
    pieces.clear();
  }
}

}  // namespace
}  // namespace engine::task
