// SPDX-License-Identifier: MIT
// The piece store end to end without the network: blocks in through ReceiveBlock, SHA-1, the
// write-back cache, grown temporary files, final names, save points, full disks and paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/task/pieces.hpp"
#include "engine/task/resume_format.hpp"
#include "platform/file_system.hpp"
#include "platform/payload_files.hpp"
#include "tests/engine/task/store_fixture.hpp"
#include "tests/support/power_cut_file_system.hpp"

namespace engine::task {
namespace {

using test_support::ReadFile;
using test_support::ReadFileOr;
using test_support::WriteFile;
using testing::PieceHashes;
using testing::RecordingOwner;
using testing::StoreLayout;
using testing::StoreTest;

// ---- Arithmetic

TEST(StoreArithmetic, maps_blocks_spans_chunks_and_limits) {
  // With blocks of 16384 bytes, block 3 starts at 49152, which is piece 1 at offset 16384 for
  // pieces of 32768. A negative block and a piece length of zero or less have no answer.
  struct BlockCase {
    std::int64_t block;
    std::int32_t piece_length;
    bool ok;
    std::int64_t piece;
    std::int32_t offset;
  };
  for (const BlockCase& c : std::vector<BlockCase>{{0, 32768, true, 0, 0},
                                                   {3, 32768, true, 1, 16384},
                                                   {16, 262144, true, 1, 0},
                                                   {-1, 32768, false, 0, 0},
                                                   {5, 0, false, 0, 0},
                                                   {5, -16384, false, 0, 0}}) {
    // A value that no valid block maps to, so an output left unwritten shows up.
    std::int64_t piece = -7;
    std::int32_t offset = -7;
    EXPECT_EQ(GlobalBlockToPiece(c.block, c.piece_length, &piece, &offset), c.ok) << c.block;
    if (c.ok) {
      EXPECT_EQ(piece, c.piece);
      EXPECT_EQ(offset, c.offset);
    }
  }
  // Counts the pieces a byte range touches. From 30000, 2768 bytes end exactly at the border 32768
  // and touch one piece, one byte more touches two, and 100000 bytes end at 130000 inside the
  // fourth. An empty range touches none.
  struct SpanCase {
    std::int64_t length, offset, bytes;
    std::int32_t span;
  };
  for (const SpanCase& c : std::vector<SpanCase>{{32768, 0, 0, 0},
                                                 {32768, 0, 1, 1},
                                                 {32768, 0, 32768, 1},
                                                 {32768, 0, 32769, 2},
                                                 {32768, 30000, 2768, 1},
                                                 {32768, 30000, 2769, 2},
                                                 {32768, 30000, 100000, 4}}) {
    EXPECT_EQ(ComputePieceSpan(c.length, c.offset, c.bytes), c.span) << c.offset << "+" << c.bytes;
  }
  // A length of 1 MiB is kept as it is, while the two smaller ones come back eight times as large:
  // 524288 gives 4194304 and 262144 gives 2097152.
  EXPECT_EQ(CheckChunkSize(1048576), 1048576);
  EXPECT_EQ(CheckChunkSize(524288), 4194304);
  EXPECT_EQ(CheckChunkSize(262144), 2097152);
  // A cache unit is 262144 bytes, so 64 units are 16 MiB.
  EXPECT_EQ(CacheSizeOfUnits(64), 16777216);
  const std::int64_t cache = CacheSizeOfUnits(64);
  // The limit steps down at a piece length of 8 MiB: one byte below it is half the cache, 8388608,
  // and from there on a fifth, 16777216 / 5 = 3355443 rounded down.
  EXPECT_EQ(HeldPieceLimit(cache, 8388607), 8388608);
  EXPECT_EQ(HeldPieceLimit(cache, 8388608), 3355443);
  // Longer pieces allow fewer open files; both results equal 33554432 / length + 1, so 8 + 1 and
  // 128 + 1.
  EXPECT_EQ(OpenFileLimit(4194304), 9);
  EXPECT_EQ(OpenFileLimit(262144), 129);
}

// ---- Building

TEST_F(StoreTest, refuses_geometry_that_does_not_fit) {
  // At 32768 bytes a piece this payload makes four pieces, room for 131072 bytes. A file of 140000
  // does not fit in them, and one of 60000 needs only two.
  const std::string payload = testing::Payload(100000, 1);
  struct Case {
    const char* what;
    std::int32_t piece_length;
    std::int64_t file_length;
  };
  for (const Case& c : std::vector<Case>{{"piece length off the block size", 40000, 100000},
                                         {"piece length of 8 KiB", 8192, 100000},
                                         {"files longer than the pieces", 32768, 140000},
                                         {"a whole piece too many", 32768, 60000}}) {
    StoreLayout layout;
    layout.piece_length = c.piece_length;
    layout.files = {{"a.bin", c.file_length}};
    bool built = true;
    TPieces* store = Make(layout, payload, &built);
    EXPECT_FALSE(built) << c.what;
    // Make hands back a store even when building failed, and it can still be asked for its state.
    EXPECT_FALSE(store->IsReady()) << c.what;
  }
}

// The last piece has 100000 - 3 * 32768 = 1696 bytes and therefore a single block, number 6, that
// is shorter than 16384.
TEST_F(StoreTest, last_piece_is_short_and_takes_a_clipped_block) {
  const std::string payload = testing::Payload(100000, 2);
  StoreLayout layout;
  layout.files = {{"a.bin", 100000}};
  bool built = false;
  TPieces* store = Make(layout, payload, &built);
  ASSERT_TRUE(built);
  ASSERT_TRUE(store->IsPrepared());
  EXPECT_EQ(store->GetPieceCount(), 4);
  std::int32_t part = -1;
  EXPECT_EQ(store->GetPieceState(3, &part), 1696);
  bool stored = false;
  // A peer's request for the whole last block: 16384 bytes asked, 1696 taken.
  std::string block = payload.substr(98304);
  // The filler is not part of the payload. Were it hashed or stored with the rest, the piece would
  // fail its check, so the piece being held further down shows that it was cut off.
  block.resize(16384, 'x');
  // The result is the length offered, not the 1696 bytes taken.
  EXPECT_EQ(store->ReceiveBlock(6, 16384, block.data(), nullptr, &stored), 16384);
  EXPECT_TRUE(stored);
  EXPECT_TRUE(store->GetPiece(3)->IsHeld());
}

// ---- Bad input

TEST_F(StoreTest, blocks_and_reads_that_do_not_fit_give_minus_one_and_change_nothing) {
  const std::string payload = testing::Payload(100000, 3);
  StoreLayout layout;
  layout.files = {{"a.bin", 100000}};
  TPieces* store = Make(layout, payload);
  ASSERT_TRUE(store->IsPrepared());
  // One byte more than a block, so the case that is too long still points at bytes that exist.
  const std::string bytes(16385, 'b');
  struct Case {
    const char* what;
    std::int64_t block;
    std::int32_t length;
    const char* data;
  };
  // The file has blocks 0 to 6. The large numbers are there for the arithmetic: 2^50 blocks of
  // 2^14 bytes start at 2^64, which a 64-bit offset cannot hold, so the block number has to be
  // checked before it is multiplied. Block 1 is a full block, so 100 bytes are too few for it.
  for (const Case& c : std::vector<Case>{{"negative block", -1, 16384, bytes.data()},
                                         {"block past the end", 7, 16384, bytes.data()},
                                         {"far past the end", std::int64_t{1} << 50, 16384, bytes.data()},
                                         {"huge block number", INT64_MAX, 16384, bytes.data()},
                                         {"empty block", 0, 0, bytes.data()},
                                         {"negative length", 0, -5, bytes.data()},
                                         {"longer than a block", 0, 16385, bytes.data()},
                                         {"shorter than its sub-block", 1, 100, bytes.data()},
                                         {"no bytes", 0, 16384, nullptr}}) {
    // Set beforehand so that a refused call has to clear it.
    bool stored = true;
    EXPECT_EQ(store->ReceiveBlock(c.block, c.length, c.data, nullptr, &stored), -1) << c.what;
    EXPECT_FALSE(stored) << c.what;
    char out[16384];
    // Reading gets the same bad numbers, and a null target where the case has null data.
    EXPECT_EQ(store->ReadBlock(c.block, c.length, c.data == nullptr ? nullptr : out, 0, false), -1) << c.what;
  }
  // Looks at the state only after the whole row of refusals, so a block that any of them left
  // behind would be seen here.
  for (std::int64_t i = 0; i < store->GetPieceCount(); ++i) {
    EXPECT_EQ(store->GetPieceBytesReceived(i), 0);
    EXPECT_FALSE(store->HasBlock(i, 0, 16384));
  }
  EXPECT_EQ(store->GetBufferedBytes(), 0);
  // An index outside the store gives -1, which cannot be taken for a piece with nothing received.
  EXPECT_EQ(store->GetPieceBytesReceived(-1), -1);
  // The pieces are 0 to 3, so 4 is the first index past the end; setting it is refused too.
  EXPECT_FALSE(store->HasPiece(4));
  EXPECT_FALSE(store->SetPieceHave(4, true));
  // A piece not had is not served for upload.
  char out[16384];
  // Block, length and buffer are all valid here.
  EXPECT_EQ(store->ReadBlock(0, 16384, out, 0, false), -1);
}

// ---- End to end

TEST_F(StoreTest, blocks_become_a_checked_file_under_its_final_name) {
  // Five full pieces and a sixth of 12345 bytes, which is one short block: 81 blocks in all.
  const std::string payload = testing::Payload(5 * 262144 + 12345, 4);
  StoreLayout layout;
  layout.piece_length = 262144;
  layout.files = {{"movie.bin", static_cast<std::int64_t>(payload.size())}};
  bool built = false;
  TPieces* store = Make(layout, payload, &built);
  ASSERT_TRUE(built);
  const std::string final_path = Folder() + "movie.bin";
  const std::string temporary = final_path + ".tvtmp";
  // The file goes by its temporary name from the moment the store is built, before any byte has
  // come.
  EXPECT_EQ(store->GetFile(0)->path.View(), temporary);

  std::vector<std::int64_t> blocks = AllBlocks(payload);
  // A fixed seed gives the same mixed order on each run with a given library, so pieces fill side
  // by side and none is finished from front to back.
  std::shuffle(blocks.begin(), blocks.end(), std::mt19937(4));
  const std::int64_t last = blocks.back();
  blocks.pop_back();
  Feed(store, payload, blocks);
  // Checked pieces wait in memory; none is had before it is written.
  EXPECT_EQ(store->GetDonePieces(), 0);
  // With one block held back, five of the six pieces are complete and have passed their check.
  EXPECT_GT(store->GetHeldCompleteBytes(), 0);
  EXPECT_EQ(owner_.Count(kPiecesEventHave), 0);

  // The last block in writes the whole cache at once: the download is complete when its data is.
  Feed(store, payload, {last});
  // No flush was asked for between the last block and this line.
  EXPECT_TRUE(store->IsComplete());
  EXPECT_EQ(store->GetHeldCompleteBytes(), 0);
  EXPECT_EQ(owner_.Count(kPiecesEventHave), store->GetPieceCount());
  // Grown by real allocation at the first write, not a sparse hole.
  EXPECT_GE(platform::AllocatedBytesOf(temporary), static_cast<std::int64_t>(payload.size()));
  EXPECT_TRUE(ReadFile(temporary) == payload);

  // Served back for upload from disk.
  std::string out(16384, '\0');
  // Block 17 is the second block of piece 1, at file offset 278528.
  EXPECT_EQ(store->ReadBlock(17, 16384, out.data(), 0, false), 16384);
  EXPECT_TRUE(out == payload.substr(17 * 16384, 16384));

  (void)store->CloseFiles(true, true);
  // Closing is what gives a complete file its final name; until then it was complete but still
  // temporary.
  EXPECT_TRUE(ReadFile(final_path) == payload);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_EQ(store->GetFile(0)->path.View(), final_path);
  // Closing also sent the owner a resume dictionary.
  EXPECT_FALSE(owner_.resume.empty());
  // A late copy of a block of a had piece is taken and dropped.
  bool stored = true;
  // The result is the full length, as for a block that was wanted, so a sender of a duplicate is
  // not treated as faulty; only the flag tells that nothing was kept.
  EXPECT_EQ(store->ReceiveBlock(0, 16384, payload.data(), nullptr, &stored), 16384);
  EXPECT_FALSE(stored);
}

TEST_F(StoreTest, a_file_already_at_the_final_name_stays_and_the_temporary_file_is_kept) {
  const std::string payload = testing::Payload(65536, 5);
  StoreLayout layout;
  layout.files = {{"a.bin", 65536}};
  TPieces* store = Make(layout, payload);
  const std::string final_path = Folder() + "a.bin";
  // Put there after the store was built, so the name was free at the start and is found taken only
  // when the file is to be renamed.
  WriteFile(final_path, "someone else's file");
  Feed(store, payload, AllBlocks(payload));
  (void)store->CloseFiles(true, true);
  // A rename that could not be done does not make the download incomplete.
  EXPECT_TRUE(store->IsComplete());
  EXPECT_EQ(ReadFile(final_path), "someone else's file");
  EXPECT_TRUE(ReadFile(final_path + ".tvtmp") == payload);
  // The store tells it by keeping the temporary name and its final path.
  EXPECT_TRUE(store->GetFile(0)->temporary_name);
  EXPECT_EQ(store->GetFile(0)->final_path.View(), final_path);
  // Asking again changes nothing while the other file is still there.
  EXPECT_FALSE(store->MoveToFinalName(store->GetFile(0)));
}

TEST_F(StoreTest, a_piece_that_fails_its_check_is_dropped_and_taken_again) {
  const std::string payload = testing::Payload(131072, 6);
  StoreLayout layout;
  layout.files = {{"a.bin", 131072}};
  TPieces* store = Make(layout, payload);
  std::string bad = payload;
  // Byte 40000 lies in block 2, [32768, 49152), the first of the two blocks of piece 1.
  bad[40000] ^= 0x5A;  // in piece 1, block 2
  // The bad block is accepted at first: the hash covers the whole piece, so nothing can be told
  // before block 3 is in.
  EXPECT_EQ(Feed(store, bad, {2}), 16384);
  bool stored = true;
  // Block 3 itself is intact, but its arrival completes the piece and sets off the check. The hash
  // cannot tell which block was wrong, so both are dropped and both must come again.
  EXPECT_EQ(store->ReceiveBlock(3, 16384, bad.data() + 3 * 16384, nullptr, &stored), kPieceBadData);
  EXPECT_FALSE(stored);
  EXPECT_FALSE(store->GetPiece(1)->IsHeld());
  EXPECT_EQ(store->GetPieceBytesReceived(1), 0);
  EXPECT_FALSE(store->HasBlock(1, 0, 16384));
  EXPECT_TRUE(store->IsPieceNeeded(1));
  // The flush succeeds with nothing to write; a dropped piece must not be tried on the disk.
  ASSERT_TRUE(store->FlushComplete(false));
  EXPECT_FALSE(store->HasPiece(1));
  EXPECT_EQ(owner_.Count(kPiecesEventHave), 0);

  Feed(store, payload, {2, 3});
  ASSERT_TRUE(store->FlushComplete(false));
  EXPECT_TRUE(store->HasPiece(1));
  EXPECT_FALSE(store->HasPiece(0));
  // Piece 1 is written at its own place, offset 32768, although piece 0 before it never arrived.
  EXPECT_TRUE(ReadFile(Folder() + "a.bin.tvtmp").substr(32768, 32768) == payload.substr(32768, 32768));
}

// ---- Checks off the task's thread

TEST_F(StoreTest, a_piece_checked_off_the_thread_counts_only_once_its_outcome_is_applied) {
  // Takes one good and one bad piece through three stages: queued, settled by waiting, and applied
  // without waiting after the bad piece has been sent again.
  const std::string payload = testing::Payload(131072, 16);
  StoreLayout layout;
  layout.files = {{"a.bin", 131072}};
  layout.check_off_thread = true;
  TPieces* store = Make(layout, payload);
  std::string bad = payload;
  bad[40000] ^= 0x5A;  // in piece 1
  // The last block of a piece is taken as stored, a bad one too: the outcome comes later.
  EXPECT_EQ(Feed(store, payload, {0, 1}), 16384);
  // With the check on this thread the last block of the bad piece would give kPieceBadData; here
  // the caller learns of it only through the owner.
  EXPECT_EQ(Feed(store, bad, {2, 3}), 16384);
  // The two questions differ meanwhile: the piece itself is not yet held as checked, but the store
  // answers that it holds it, which keeps the piece from being asked for twice.
  for (std::int64_t i : {0, 1}) {
    EXPECT_TRUE(store->GetPiece(i)->IsUnderCheck()) << i;
    EXPECT_FALSE(store->GetPiece(i)->IsHeld()) << i;
    // Nobody is asked for it meanwhile, and nothing counts it yet.
    EXPECT_TRUE(store->IsPieceHeld(i)) << i;
    EXPECT_FALSE(store->HasPiece(i)) << i;
  }
  // This does not depend on how fast the checker is: an outcome reaches the owner only when the
  // store applies it, and nothing has applied any yet.
  EXPECT_TRUE(owner_.failed_checks.empty());

  // Waits for the checks that are still open and applies them, so the results below are certain
  // without polling.
  store->SettleChecks();
  EXPECT_TRUE(store->GetPiece(0)->IsHeld());
  EXPECT_FALSE(store->IsPieceHeld(1));
  EXPECT_EQ(store->GetPieceBytesReceived(1), 0);
  EXPECT_TRUE(store->IsPieceNeeded(1));
  EXPECT_EQ(owner_.failed_checks, std::vector<std::int32_t>{1});

  // Taken again, piece 1 passes; the round's step that applies outcomes without waiting writes
  // the cache once the last piece is in, as a check on this thread would.
  Feed(store, payload, {2, 3, 4, 5, 6, 7});
  // ApplyFinishedChecks takes only what is finished at that moment, so it is called until the last
  // outcome has come through.
  EXPECT_TRUE(test_support::WaitFor([&] {
    store->ApplyFinishedChecks();
    return store->IsComplete();
  }));
  // Still the one failure from before: piece 1 passed on its second try.
  EXPECT_EQ(owner_.failed_checks.size(), 1u);
  EXPECT_TRUE(ReadFile(Folder() + "a.bin.tvtmp") == payload);
}

TEST_F(StoreTest, ending_a_store_with_checks_under_way_keeps_every_verified_piece_and_no_other) {
  // Six pieces of 4 MiB, more than the checker takes at once; piece 2 is bad.
  constexpr std::int32_t kPiece = 4 << 20;
  const std::string payload = testing::Payload(std::size_t{6} * kPiece, 17);
  std::string bad = payload;
  // The changed byte is 12345 bytes into piece 2, at payload offset 8400953.
  bad[std::size_t{2} * kPiece + 12345] ^= 0x5A;
  // Both ways of ending must settle the open checks first. Ending too early would lose good
  // pieces, and writing without the outcome would put the bad one on disk.
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed as a pause closes it" : "released");
    // Each way has its own owner and folder, so neither the recorded failures nor the file of the
    // first can satisfy the second.
    RecordingOwner* owner = NewOwner();
    StoreLayout layout;
    layout.piece_length = kPiece;
    layout.cache_units = 128;  // 32 MiB: every passed piece waits in memory
    layout.check_off_thread = true;
    const std::string folder = Folder() + (close ? "closed/" : "released/");
    layout.files = {{"a.bin", static_cast<std::int64_t>(payload.size())}};
    TPieces* store = Make(layout, payload, nullptr, owner, nullptr, folder);
    ASSERT_TRUE(store->IsPrepared());
    // Nothing settles the checks after this, so the end of the store has to.
    Feed(store, bad, AllBlocks(bad));
    if (close) {
      (void)store->CloseFiles(true, true);
      for (std::int64_t i = 0; i < 6; ++i) EXPECT_EQ(store->HasPiece(i), i != 2) << i;
      // The failure is reported even though it may come to light only while the store closes.
      EXPECT_EQ(owner->failed_checks, std::vector<std::int32_t>{2});
      ResumeDictReader resume;
      ASSERT_TRUE(resume.Parse(owner->resume.data(), static_cast<std::int64_t>(owner->resume.size())));
      const std::uint8_t* bits = nullptr;
      std::int64_t bits_length = 0;
      // Six pieces need six bits, so the bitfield is a single byte.
      ASSERT_TRUE(resume.GetBitfield(&bits, &bits_length));
      ASSERT_EQ(bits_length, 1);
      // Piece 0 is the highest bit: 1101 1100, with a zero for piece 2 and two unused bits at the
      // end.
      EXPECT_EQ(bits[0], 0xDC);  // pieces 0, 1, 3, 4, 5
    } else {
      // Taken off the fixture's list before it is disposed of here, so the list keeps no pointer
      // to a store that is gone.
      stores_.erase(std::find(stores_.begin(), stores_.end(), store));
      testing::DisposeStore(store);
    }
    // The file keeps its temporary name after either end, because piece 2 is missing.
    const std::string on_disk = ReadFile(folder + "a.bin.tvtmp");
    // The size is full although piece 2 was never written: the file has its whole length and the
    // piece is a gap in the content only.
    ASSERT_EQ(on_disk.size(), payload.size());
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(on_disk.compare(i * kPiece, kPiece, payload, i * kPiece, kPiece) == 0, i != 2) << i;
    }
    EXPECT_NE(on_disk.compare(2 * kPiece, kPiece, bad, 2 * kPiece, kPiece), 0) << "the bad piece reached the disk";
  }
}

// Runs the same three pieces, two good and one bad, through CheckQueuedPieces with both answers of
// its callback; the outcome must be the same, only the thread and the moment differ.
TEST_F(StoreTest, a_pausing_thread_checks_the_queued_pieces_itself_until_it_is_busy_then_the_checker_does) {
  const std::string payload = testing::Payload(131072, 18);
  std::string bad = payload;
  // Byte 70000 lies in [65536, 98304), which is piece 2 with blocks 4 and 5.
  bad[70000] ^= 0x5A;  // in piece 2
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "data waits: the checker's thread" : "nothing to read: the pausing thread");
    RecordingOwner* owner = NewOwner();
    StoreLayout layout;
    layout.files = {{"a.bin", 131072}};
    layout.check_off_thread = true;
    TPieces* store = Make(layout, payload, nullptr, owner, nullptr, Folder() + (busy ? "busy/" : "idle/"));
    Feed(store, payload, {0, 1, 2, 3});
    Feed(store, bad, {4, 5});
    // The callback tells whether the caller has something better to do. While it says no, the
    // queue is worked off on this thread; once it says yes, the rest is left to the checker's
    // thread.
    store->CheckQueuedPieces([busy] { return busy; });
    if (busy) {
      // Here the call may return before any piece is checked, so the outcomes are polled for. They
      // are applied in the order of submission, so once the failure of piece 2 is in, pieces 0 and
      // 1 are settled too.
      EXPECT_TRUE(test_support::WaitFor([&] {
        store->ApplyFinishedChecks();
        return owner->failed_checks.size() == 1;
      }));
    } else {
      // Checked before the call returned: the outcomes are there at once.
      store->ApplyFinishedChecks();
    }
    for (std::int64_t i : {0, 1}) EXPECT_TRUE(store->GetPiece(i)->IsHeld()) << i;
    EXPECT_FALSE(store->IsPieceHeld(2));
    EXPECT_TRUE(store->IsPieceNeeded(2));
    EXPECT_EQ(owner->failed_checks, std::vector<std::int32_t>{2});
  }
}

// The checker reads a piece's buffer from another thread, so a step that frees or writes that
// buffer must first wait for the check and apply its outcome. Each step is run on a piece still
// under check, and the outcome must show in the state afterwards.
TEST_F(StoreTest, a_step_that_would_change_a_piece_under_check_applies_its_check_first) {
  const std::string payload = testing::Payload(131072, 20);
  std::string bad = payload;
  bad[40000] ^= 0x5A;  // in piece 1
  struct Case {
    const char* step;
    bool bad;
    std::function<void(TPieces*, PieceObject*)> run;
    // At most one of the two is true: held is checked and in memory, had is written. Both false
    // means that the piece has to be fetched again.
    bool held, had;  // piece 1 afterwards
  };
  // The bad piece is used for the flush: had it been written without its outcome, it would count
  // as had. Resetting the context leaves a checked piece held, since its bytes are still in the
  // buffer, while dropping the buffer takes even a good piece away.
  const Case cases[] = {
      {"its buffer dropped", false, [](TPieces*, PieceObject* p) { p->DropBuffer(); }, false, false},
      {"its context reset", false, [](TPieces*, PieceObject* p) { p->Reset(); }, true, false},
      {"flushed", true, [](TPieces*, PieceObject* p) { (void)p->Flush(0); }, false, false},
      {"written from its buffer", false, [](TPieces*, PieceObject* p) { (void)p->CompleteFromBuffer(); }, false, true},
      {"the files closed", false, [](TPieces* s, PieceObject*) { (void)s->CloseFiles(true, true); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    RecordingOwner* owner = NewOwner();
    StoreLayout layout;
    layout.files = {{"a.bin", 131072}};
    layout.check_off_thread = true;
    TPieces* store = Make(layout, payload, nullptr, owner, nullptr, Folder() + c.step + "/");
    Feed(store, c.bad ? bad : payload, {2, 3});
    PieceObject* piece = store->GetPiece(1);
    // Certain even if the checker is already done, because the piece stays under check until its
    // outcome is applied on this thread.
    ASSERT_TRUE(piece->IsUnderCheck());
    c.run(store, piece);
    EXPECT_FALSE(piece->IsUnderCheck());
    EXPECT_EQ(owner->failed_checks, c.bad ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{});
    EXPECT_EQ(piece->IsHeld(), c.held);
    EXPECT_EQ(store->HasPiece(1), c.had);
    // A piece that is neither held nor had must not go on counting received bytes, or its blocks
    // would be taken for present.
    if (!c.held && !c.had) {
      EXPECT_EQ(store->GetPieceBytesReceived(1), 0);
    }
  }

  // A step the owner takes while the outcomes are applied: piece 2, whose outcome comes after the
  // failure of piece 1, is settled before its buffer goes, not held afterwards with no bytes.
  StoreLayout layout;
  layout.files = {{"a.bin", 131072}};
  layout.check_off_thread = true;
  TPieces* store = Make(layout, payload, nullptr, &owner_, nullptr, Folder() + "nested/");
  // Runs in the middle of applying outcomes, when piece 1 has just failed and that of piece 2 is
  // not yet applied.
  owner_.on_check_failed = [store](std::int32_t) { store->GetPiece(2)->DropBuffer(); };
  Feed(store, bad, {2, 3});
  // Piece 2 is good and would end up held, were its buffer not dropped by the callback.
  Feed(store, payload, {4, 5});
  store->SettleChecks();
  EXPECT_EQ(owner_.failed_checks, std::vector<std::int32_t>{1});
  EXPECT_FALSE(store->GetPiece(2)->IsUnderCheck());
  EXPECT_FALSE(store->GetPiece(2)->IsHeld());
  EXPECT_TRUE(store->IsPieceNeeded(2));
  EXPECT_EQ(store->GetPieceBytesReceived(2), 0);
  // The callback belongs to this store, so it is removed before the owner can be told of anything
  // else.
  owner_.on_check_failed = nullptr;
}

TEST_F(StoreTest, pieces_under_check_count_against_the_cache_as_held_ones_do) {
  // A cache of four pieces, full of held pieces; a fifth under check pushes the oldest to disk.
  constexpr std::int32_t kPiece = 262144;
  const std::string payload = testing::Payload(std::size_t{6} * kPiece, 19);
  StoreLayout layout;
  layout.piece_length = kPiece;
  layout.cache_units = kCacheUnitsMin;
  layout.check_off_thread = true;
  layout.files = {{"a.bin", static_cast<std::int64_t>(payload.size())}};
  TPieces* store = Make(layout, payload);
  // Fixes the numbers the test rests on: the smallest cache is 1 MiB, exactly four of these
  // pieces.
  ASSERT_EQ(store->CacheSize(), 4 * kPiece);
  std::vector<std::int64_t> first_four(4 * kPiece / kBlockSize);
  std::iota(first_four.begin(), first_four.end(), 0);
  Feed(store, payload, first_four);
  // Settled first, so the four are held pieces and the next one is the only piece under check.
  store->SettleChecks();
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_TRUE(store->GetPiece(i)->IsHeld()) << i;
  // A cache that is exactly full is still within its bound, so nothing has been written.
  EXPECT_FALSE(store->HasPiece(0));

  Feed(store, payload, PieceBlocks(4, kPiece, static_cast<std::int64_t>(payload.size())));
  ASSERT_TRUE(store->GetPiece(4)->IsUnderCheck());
  EXPECT_TRUE(store->HasPiece(0)) << "written while piece 4 waits for its check";
  for (std::int64_t i = 1; i < 4; ++i) EXPECT_TRUE(store->GetPiece(i)->IsHeld()) << i;
  // Three held pieces and the one under check make four, the whole cache. Were the fifth left out
  // of the count until its check is done, memory would run to five pieces.
  EXPECT_LE(store->GetHeldCompleteBytes() + kPiece, store->CacheSize());
}

// ---- Memory

TEST_F(StoreTest, held_pieces_never_exceed_the_cache_between_steps) {
  // 48 pieces of 256 KiB against a cache that has room for four, so most of the payload has to be
  // written along the way.
  const std::string payload = testing::Payload(std::size_t{12} << 20, 7);
  StoreLayout layout;
  layout.piece_length = 262144;
  layout.cache_units = kCacheUnitsMin;  // 1 MiB
  layout.files = {{"big.bin", static_cast<std::int64_t>(payload.size())}};
  TPieces* store = Make(layout, payload);
  ASSERT_TRUE(store->IsPrepared());
  std::int64_t peak = 0;
  for (std::int64_t piece = 0; piece < store->GetPieceCount(); ++piece) {
    Feed(store, payload, PieceBlocks(piece, layout.piece_length, static_cast<std::int64_t>(payload.size())));
    // Measured after each piece, that is between steps; what the store holds for a moment inside a
    // call is not seen here.
    peak = std::max<std::int64_t>(peak, store->GetHeldCompleteBytes());
    // Counts all buffers, also those of pieces that are not complete.
    EXPECT_LE(store->GetBufferedBytes(), store->CacheSize());
  }
  EXPECT_LE(peak, store->CacheSize());
  // The early writes made pieces had without any periodic step.
  EXPECT_GE(store->GetDonePieces(), store->GetPieceCount() - 4);
  ASSERT_TRUE(store->FlushComplete(false));
  EXPECT_TRUE(store->IsComplete());
  EXPECT_TRUE(ReadFile(Folder() + "big.bin.tvtmp") == payload);
}

// Shows the two reasons for the periodic step to write, with a clock the test moves: piece 0 stays
// in memory as long as memory is plentiful, and the unfinished piece 1 is written once it has been
// idle.
TEST_F(StoreTest, periodic_step_keeps_held_pieces_below_half_the_cache_and_writes_idle_pieces) {
  const std::string payload = testing::Payload(std::size_t{4} << 20, 8);
  StoreLayout layout;
  layout.piece_length = 1048576;
  layout.cache_units = 64;  // 16 MiB
  layout.files = {{"a.bin", static_cast<std::int64_t>(payload.size())}};
  TPieces* store = Make(layout, payload);
  // Piece 0 complete (held, kept: far below half the cache); piece 1 has its first 640 KiB.
  Feed(store, payload, PieceBlocks(0, layout.piece_length, static_cast<std::int64_t>(payload.size())));
  std::vector<std::int64_t> first_part;
  // A piece is 64 blocks, so piece 1 begins at block 64.
  for (std::int64_t b = 64; b < 64 + 40; ++b) first_part.push_back(b);
  Feed(store, payload, first_part);
  store->PeriodicFlush();
  EXPECT_TRUE(store->GetPiece(0)->IsHeld());
  EXPECT_FALSE(store->HasPiece(0));
  std::int32_t part = -1;
  (void)store->GetPieceState(1, &part);
  // The second value is how far an unfinished piece has been written. The piece got its blocks
  // just now, so it is not idle and the step leaves it alone.
  EXPECT_EQ(part, 0);

  // Idle for more than 600 s: the contiguous whole units are written and fed to the SHA-1.
  AdvanceSeconds(601);
  store->PeriodicFlush();
  (void)store->GetPieceState(1, &part);
  EXPECT_EQ(part, 655360);
  // The count covers what is in memory; the 655360 bytes that went to disk have left it and show
  // only in the value above.
  EXPECT_EQ(store->GetPieceBytesReceived(1), 0);
  // The rest completes the piece against the saved context.
  std::vector<std::int64_t> rest;
  // Blocks 104 to 127 are 393216 bytes, and 655360 + 393216 is the whole piece of 1048576.
  for (std::int64_t b = 64 + 40; b < 128; ++b) rest.push_back(b);
  Feed(store, payload, rest);
  // The first 640 KiB are no longer in memory, so the hash can only come out right if it goes on
  // from the context saved at the write.
  EXPECT_TRUE(store->GetPiece(1)->IsHeld());
  ASSERT_TRUE(store->FlushComplete(false));
  EXPECT_TRUE(store->HasPiece(0));
  EXPECT_TRUE(store->HasPiece(1));
  // Piece 1 reached the disk in two parts, written at different times; the comparison covers the
  // seam between them.
  EXPECT_TRUE(ReadFile(Folder() + "a.bin.tvtmp").substr(0, 2097152) == payload.substr(0, 2097152));
}

TEST_F(StoreTest, stores_on_several_threads_write_their_own_files) {
  // Each task thread drives its own store; only the disk lock is shared.
  std::vector<std::string> payloads;
  std::vector<TPieces*> stores;
  for (std::uint32_t k = 0; k < 4; ++k) {
    // Each store has its own seed, so bytes written to a neighbour's file would not match.
    payloads.push_back(testing::Payload(std::size_t{1} << 20, 40 + k));
    StoreLayout layout;
    layout.piece_length = 65536;
    layout.cache_units = kCacheUnitsMin;
    layout.files = {{"f" + std::to_string(k), 1 << 20}};
    // Each store reports to an owner of its own, since the owners record events without the test
    // guarding them by a lock.
    stores.push_back(Make(layout, payloads.back(), nullptr, NewOwner()));
  }
  // Started only after all stores and payloads are in their vectors, which therefore do not grow
  // while the threads read them.
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < stores.size(); ++k) {
    // The index is copied because the loop changes it while the thread runs; the vectors can be
    // shared by reference since the threads are joined before they go.
    threads.emplace_back([&, k] {
      for (const std::int64_t block : AllBlocks(payloads[k])) {
        bool stored = false;
        (void)stores[k]->ReceiveBlock(block, 16384, payloads[k].data() + block * 16384, nullptr, &stored);
        // Every sixteenth block, which is every fourth piece, so periodic steps fall among the
        // writes of the other stores.
        if (block % 16 == 0) stores[k]->PeriodicFlush();
      }
      (void)stores[k]->SaveResumePoint();
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < stores.size(); ++k) {
    EXPECT_TRUE(stores[k]->IsComplete()) << k;
    EXPECT_TRUE(ReadFile(Folder() + "f" + std::to_string(k) + ".tvtmp") == payloads[k]) << k;
  }
}

// ---- Durability

TEST_F(StoreTest, save_point_syncs_payload_before_the_resume_data) {
  // Uses a disk that tells durable bytes from merely written ones, and looks at them at the very
  // moment the resume data is handed over.
  test_support::PowerCutFileSystem& disk = UseDisk();
  const std::string payload = testing::Payload(262144, 9);
  StoreLayout layout;
  layout.files = {{"a.bin", 262144}};
  TPieces* store = Make(layout, payload, nullptr, nullptr, nullptr, "/save/");
  ASSERT_TRUE(store->IsPrepared());
  Feed(store, payload,
       AllBlocks(payload).size() > 8 ? std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7} : AllBlocks(payload));
  // A resume dictionary is sent only after the payload it describes is durable.
  bool durable_at_resume = false;
  // The look has to happen inside the event: after SaveResumePoint has returned, the payload would
  // be durable in either order. Only an event with data counts.
  owner_.hook = [&](const TPiecesEvent& e) {
    if (e.type == kPiecesEventResume && e.length_or_kind > 0) {
      const auto bytes = disk.ReadDurable("/save/a.bin.tvtmp");
      durable_at_resume = bytes.has_value() && bytes->substr(0, 131072) == payload.substr(0, 131072);
    }
  };
  ASSERT_TRUE(store->SaveResumePoint());
  EXPECT_TRUE(durable_at_resume);
  // Eight blocks are four of the eight pieces; saving wrote them from the cache before it synced.
  EXPECT_EQ(store->GetDonePieces(), 4);
  // From here on only what was made durable is left, the file's name in its folder included.
  disk.PowerCut();
  const auto durable = disk.ReadDurable("/save/a.bin.tvtmp");
  ASSERT_TRUE(durable.has_value()) << "the new file's name must survive too";
  EXPECT_TRUE(durable->substr(0, 131072) == payload.substr(0, 131072));
}

TEST_F(StoreTest, a_failed_sync_writes_no_resume_data) {
  test_support::PowerCutFileSystem& disk = UseDisk();
  const std::string payload = testing::Payload(65536, 10);
  StoreLayout layout;
  layout.files = {{"a.bin", 65536}};
  TPieces* store = Make(layout, payload, nullptr, nullptr, nullptr, "/save/");
  Feed(store, payload, AllBlocks(payload));
  // Written beforehand, so that the only thing left to go wrong in the save point is the sync.
  ASSERT_TRUE(store->FlushComplete(false));
  // The power goes at the start of the first data sync, so the sync cannot succeed.
  disk.SetCallHook([&](const char* call) {
    if (std::string(call) == "DataSync") disk.PowerCut();
  });
  // Drops what earlier steps may have sent, so anything found below comes from the failed save
  // point.
  owner_.resume.clear();
  EXPECT_FALSE(store->SaveResumePoint());
  disk.SetCallHook(nullptr);
  EXPECT_TRUE(owner_.resume.empty());
}

// ---- Full disk and unwritable folders

TEST_F(StoreTest, full_disk_loses_no_checked_piece_and_the_task_goes_on_when_space_returns) {
  // 3 MiB with 2 MiB taken leave 1 MiB. One piece of 256 KiB would fit, but the file is allocated
  // at its full 2 MiB and does not.
  test_support::PowerCutFileSystem& disk = UseDisk(3 << 20);
  disk.WriteDurable("/filler", std::string(std::size_t{2} << 20, 'f'));
  const std::string payload = testing::Payload(std::size_t{2} << 20, 11);
  StoreLayout layout;
  layout.piece_length = 262144;
  layout.files = {{"a.bin", static_cast<std::int64_t>(payload.size())}};
  RecordingOwner& owner = other_owner_;
  // The task stops at the first want of space, as the task layer does.
  owner.hook = [&](const TPiecesEvent& e) {
    if (e.type == kPiecesEventDiskFull) owner.stopping = true;
  };
  TPieces* store = Make(layout, payload, nullptr, &owner, nullptr, "/save/");
  // Want of space does not spoil the geometry: the store is usable and can try again later.
  ASSERT_TRUE(store->IsReady());
  // Building already met the full disk and set the flag; both are cleared so that the counts below
  // belong to the flush alone.
  owner.stopping = false;
  owner.events.clear();
  Feed(store, payload, PieceBlocks(0, layout.piece_length, static_cast<std::int64_t>(payload.size())));
  EXPECT_FALSE(store->FlushComplete(false));
  EXPECT_EQ(owner.Count(kPiecesEventDiskFull), 1);
  EXPECT_FALSE(store->HasPiece(0));
  EXPECT_TRUE(store->GetPiece(0)->IsHeld()) << "the checked bytes stay in memory";
  // While a checked piece cannot be written there is no save point either.
  EXPECT_FALSE(store->SaveResumePoint());

  // Space comes back while the store waits: it says so and writes.
  owner.stopping = false;
  owner.events.clear();
  // Replaces the hook that stopped the task: now the space is made inside the event, so the store
  // finds it when it tries again.
  owner.hook = [&](const TPiecesEvent& e) {
    if (e.type == kPiecesEventDiskFull) {
      EXPECT_TRUE(platform::RemoveFile("/filler"));
    }
  };
  EXPECT_TRUE(store->FlushComplete(false));
  // One event for the want and one for its end: the store does not repeat itself for each attempt.
  EXPECT_EQ(owner.Count(kPiecesEventDiskFull), 1);
  EXPECT_EQ(owner.Count(kPiecesEventDiskFree), 1);
  EXPECT_TRUE(store->HasPiece(0));
  EXPECT_TRUE(store->SaveResumePoint());
}

TEST_F(StoreTest, waits_for_space_and_reports_when_it_came_free) {
  test_support::PowerCutFileSystem& disk = UseDisk(3 << 20);
  disk.WriteDurable("/filler", std::string(std::size_t{2} << 20, 'f'));
  const std::string payload = testing::Payload(std::size_t{2} << 20, 12);
  StoreLayout layout;
  layout.piece_length = 262144;
  layout.files = {{"a.bin", static_cast<std::int64_t>(payload.size())}};
  RecordingOwner& owner = other_owner_;
  // Frees the space during the event, this time while Make is still building the store, so Make
  // itself has to wait and carry on.
  owner.hook = [&](const TPiecesEvent& e) {
    if (e.type == kPiecesEventDiskFull) {
      EXPECT_TRUE(platform::RemoveFile("/filler"));
    }
  };
  bool built = false;
  TPieces* store = Make(layout, payload, &built, &owner, nullptr, "/save/");
  ASSERT_TRUE(built);
  // Both events came from building; no block has been fed yet.
  EXPECT_EQ(owner.Count(kPiecesEventDiskFull), 1);
  EXPECT_EQ(owner.Count(kPiecesEventDiskFree), 1);
  Feed(store, payload, AllBlocks(payload));
  EXPECT_TRUE(store->FlushComplete(false));
  EXPECT_TRUE(store->IsComplete());
}

TEST_F(StoreTest, a_save_folder_that_cannot_be_written_fails_clearly) {
  // A plain file stands where a folder is needed, so no folder can be made below it, whatever
  // rights the test runs with.
  WriteFile(sandbox_ / "plain-file", "x");
  const std::string payload = testing::Payload(65536, 13);
  StoreLayout layout;
  layout.files = {{"a.bin", 65536}};
  TPieces* store = Make(layout, payload, nullptr, nullptr, nullptr, sandbox_ / "plain-file/save/");
  // The failure is one of the disk and not of the layout, so the store is ready and takes blocks.
  ASSERT_TRUE(store->IsReady());
  EXPECT_GE(owner_.Count(kPiecesEventFileError), 1);
  // The error from building is cleared so that the next count shows that the flush reports it
  // anew.
  owner_.events.clear();
  Feed(store, payload, AllBlocks(payload));
  EXPECT_FALSE(store->FlushComplete(false));
  EXPECT_GE(owner_.Count(kPiecesEventFileError), 1);
  EXPECT_FALSE(store->HasPiece(0));
  // As with a full disk, the checked bytes are kept for a later try.
  EXPECT_TRUE(store->GetPiece(0)->IsHeld());
}

// ---- Paths

TEST_F(StoreTest, entries_outside_the_save_folder_are_refused_and_nothing_is_made_there) {
  const std::string payload = testing::Payload(65536, 14);
  const std::string outside = sandbox_ / "outside.bin";
  struct Case {
    const char* what;
    std::string path;
  };
  // The second path goes down one level and up two, so it ends one level above the save folder, as
  // the first does. Looking only at the start of the path would miss it.
  for (const Case& c : std::vector<Case>{{"climbing out", "../outside.bin"},
                                         {"climbing out deeper", "sub/../../outside.bin"},
                                         {"absolute", outside},
                                         {"empty element", "sub//x.bin"}}) {
    StoreLayout layout;
    // The entry before it is a good one: a single bad entry refuses the whole store, not just that
    // file.
    layout.files = {{"ok.bin", 32768}, {c.path, 32768}};
    bool built = true;
    TPieces* store = Make(layout, payload, &built);
    EXPECT_FALSE(built) << c.what;
    EXPECT_FALSE(store->IsReady()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(outside)) << c.what;
    // Looks for the temporary name as well, since that is the name a file is created under.
    EXPECT_FALSE(std::filesystem::exists(outside + ".tvtmp")) << c.what;
  }
  // The task's own target file is allowed wherever it lies.
  RecordingOwner& owner = other_owner_;
  // The same absolute path that was refused above is accepted once the owner names it as its
  // target.
  owner.target = outside;
  StoreLayout layout;
  layout.files = {{outside, 65536}};
  bool built = false;
  (void)Make(layout, payload, &built, &owner);
  EXPECT_TRUE(built);
  // The file exists after building alone, before any block has come.
  EXPECT_TRUE(std::filesystem::exists(outside + ".tvtmp"));
}

// ---- File selection

TEST_F(StoreTest, skipping_files_excludes_only_pieces_no_kept_file_shares) {
  // Three files over pieces of 32768 bytes: [0, 40000) [40000, 90000) [90000, 131072).
  const std::string payload = testing::Payload(131072, 15);
  StoreLayout layout;
  layout.files = {{"a", 40000}, {"b", 50000}, {"c", 41072}};
  TPieces* store = Make(layout, payload);
  ASSERT_TRUE(store->IsPrepared());
  // File b is [40000, 90000), more than a piece long, and still excludes nothing because both
  // pieces it touches are shared.
  ASSERT_TRUE(store->SetFileSkipped(store->GetFile(1), true));
  // Piece 1 [32768, 65536) shares a, piece 2 [65536, 98304) shares c: none is wholly in b.
  for (std::int64_t i = 0; i < 4; ++i) EXPECT_TRUE(store->IsPieceNeeded(i)) << i;
  // With a and b skipped the bytes [0, 90000) are unwanted. That covers pieces 0 and 1, while
  // piece 2 runs to 98304 and has the first 8304 bytes of c.
  ASSERT_TRUE(store->SetFileSkipped(store->GetFile(0), true));
  EXPECT_FALSE(store->IsPieceNeeded(0));
  EXPECT_FALSE(store->IsPieceNeeded(1));
  EXPECT_TRUE(store->IsPieceNeeded(2));
  // Excluded pieces are counted as done although nothing was received for them.
  EXPECT_EQ(store->GetDonePieces(), 2);
  // 41072 bytes, the length of c. The remaining bytes go by file and not by piece: the 24464 bytes
  // of b in piece 2 are not counted.
  EXPECT_EQ(store->GetRemainingBytes(), 131072 - 90000);
  ASSERT_TRUE(store->SetFileSkipped(store->GetFile(0), false));
  ASSERT_TRUE(store->SetFileSkipped(store->GetFile(1), false));
  // Taking the files back undoes the count in full; the skipped pieces were never marked as really
  // had.
  EXPECT_EQ(store->GetDonePieces(), 0);
  EXPECT_EQ(store->GetRemainingBytes(), 131072);
  EXPECT_EQ(store->GetRemainingPieces(), 4);

  // With b skipped the shared pieces still complete and land in all three files.
  ASSERT_TRUE(store->SetFileSkipped(store->GetFile(1), true));
  Feed(store, payload, AllBlocks(payload));
  ASSERT_TRUE(store->FlushComplete(false));
  EXPECT_TRUE(store->HasPiece(1));
  EXPECT_TRUE(store->HasPiece(2));
  EXPECT_TRUE(ReadFile(Folder() + "a.tvtmp") == payload.substr(0, 40000));
  EXPECT_TRUE(ReadFile(Folder() + "c.tvtmp") == payload.substr(90000));
  // Block 4 is [65536, 81920), wholly inside the skipped file, so this shows that its share of a
  // common piece was kept and can be served.
  std::string out(16384, '\0');
  EXPECT_EQ(store->ReadBlock(4, 16384, out.data(), 0, false), 16384);
  EXPECT_TRUE(out == payload.substr(4 * 16384, 16384));
}

}  // namespace
}  // namespace engine::task
