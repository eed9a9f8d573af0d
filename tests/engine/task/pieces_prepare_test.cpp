// SPDX-License-Identifier: MIT
// Preparing a store: the SHA-1 check of files already on disk, a store without hashes, assume
// complete, and taking over a previous store.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/task/pieces.hpp"
#include "tests/engine/task/store_fixture.hpp"
#include "tests/support/power_cut_file_system.hpp"

namespace engine::task {
namespace {

using test_support::WriteFile;
using testing::StoreLayout;
using testing::StoreTest;

// Walks the indexes in order and returns one bit for each piece, so comparing the result with a
// list also checks the number of pieces: a store that counts one too many differs in length.
std::vector<bool> HaveBits(TPieces* store) {
  std::vector<bool> bits;
  for (std::int64_t i = 0; i < store->GetPieceCount(); ++i) bits.push_back(store->HasPiece(i));
  return bits;
}

// Lays files down before the store is built, so the bits can only come from the check that Make
// sets off. The 300000 bytes give nine pieces of 32768 and a last one of 5088.
TEST_F(StoreTest, file_check_finds_exactly_the_pieces_on_disk) {
  // Two files that meet inside a piece, so the check carries bytes from one file to the next.
  const std::string payload = testing::Payload(100000 + 200000, 21);
  struct Case {
    const char* what;
    std::string first;   // the first file's bytes on disk ("-" = missing)
    std::string second;  // the second file's
    std::vector<bool> had;
  };
  // The second file starts at payload byte 100000, so payload byte 150000 is its byte 50000;
  // 150000 / 32768 puts the change in piece 4.
  std::string corrupt = payload.substr(100000);
  corrupt[150000 - 100000] ^= 1;  // piece 4 [131072, 163840)
  const std::vector<bool> all(10, true);
  std::vector<bool> no4 = all;
  no4[4] = false;
  // Piece 3 is [98304, 131072): its first 1696 bytes come from the missing file, so it fails
  // although the rest is there.
  std::vector<bool> first_missing = all;
  for (int i = 0; i <= 3; ++i) first_missing[i] = false;  // piece 3 also holds the second file's start
  // With 130000 of its bytes the disk ends at payload byte 230000. Piece 7 starts at 229376 and
  // has only 624 bytes, and pieces 8 and 9 have none.
  std::vector<bool> second_short = all;
  for (int i = 7; i <= 9; ++i) second_short[i] = false;
  for (const Case& c : std::vector<Case>{
           {"intact", payload.substr(0, 100000), payload.substr(100000), all},
           {"one byte changed", payload.substr(0, 100000), corrupt, no4},
           {"first file missing", "-", payload.substr(100000), first_missing},
           {"second file cut short", payload.substr(0, 100000), payload.substr(100000, 130000), second_short},
           {"nothing on disk", "-", "-", std::vector<bool>(10, false)}}) {
    // Without this the files of the case before would still lie in the folder, and a "-" would not
    // mean missing.
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder());
    if (c.first != "-") WriteFile(Folder() + "a", c.first);
    if (c.second != "-") WriteFile(Folder() + "b", c.second);
    StoreLayout layout;
    layout.files = {{"a", 100000}, {"b", 200000}};
    bool built = false;
    TPieces* store = Make(layout, payload, &built);
    EXPECT_TRUE(built) << c.what;
    EXPECT_TRUE(store->IsPrepared()) << c.what;
    EXPECT_EQ(HaveBits(store), c.had) << c.what;
    std::int64_t had_bytes = 0;
    for (std::int64_t i = 0; i < store->GetPieceCount(); ++i) {
      std::int32_t part = 0;
      // For a piece that is had the call gives its own length, so piece 9 adds 5088 and not 32768:
      // the intact case sums to 300000, the one without piece 4 to 267232.
      if (store->HasPiece(i)) had_bytes += store->GetPieceState(i, &part);
    }
    EXPECT_EQ(store->GetDoneBytes(), had_bytes) << c.what;
  }
}

// The right bytes are already durable on the disk, so a store that looked at them would have
// something to find; the test shows by the count of ReadAt calls that it does not look.
TEST_F(StoreTest, store_without_hashes_reads_nothing_and_has_nothing) {
  test_support::PowerCutFileSystem& disk = UseDisk();
  const std::string payload = testing::Payload(65536, 22);
  disk.WriteDurable("/save/a", payload);
  int reads = 0;
  disk.SetCallHook([&](const char* call) { reads += std::string(call) == "ReadAt" ? 1 : 0; });
  StoreLayout layout;
  layout.checking = false;
  layout.files = {{"a", 65536}};
  bool built = false;
  TPieces* store = Make(layout, payload, &built, nullptr, nullptr, "/save/");
  // The hook refers to the local counter, so it comes off before the counter goes out of scope.
  disk.SetCallHook(nullptr);
  EXPECT_TRUE(built);
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(store->IsPrepared());
  EXPECT_EQ(store->GetDonePieces(), 0);
  // All 65536 bytes remain to be fetched, whatever the file holds.
  EXPECT_EQ(store->GetRemainingBytes(), 65536);
}

TEST_F(StoreTest, assume_complete_trusts_full_sized_files_only) {
  const std::string payload = testing::Payload(98304, 23);
  struct Case {
    const char* what;
    std::size_t on_disk;
    bool built;
    bool complete;
  };
  for (const Case& c : std::vector<Case>{{"right size", 98304, true, true}, {"one file short", 98303, false, false}}) {
    std::filesystem::remove_all(Folder());
    std::filesystem::create_directories(Folder());
    WriteFile(Folder() + "a", payload.substr(0, c.on_disk));
    // Both cases share one owner; the event of the first would otherwise be counted in the second,
    // which expects none.
    owner_.events.clear();
    StoreLayout layout;
    layout.assume_complete = true;
    layout.files = {{"a", 98304}};
    // Starts as the opposite of what is expected, so a flag that Make leaves alone fails the test.
    bool built = !c.built;
    TPieces* store = Make(layout, payload, &built);
    EXPECT_EQ(built, c.built) << c.what;
    EXPECT_EQ(store->IsComplete(), c.complete) << c.what;
    EXPECT_EQ(owner_.Count(kPiecesEventAllSet), c.complete ? 1 : 0) << c.what;
    // One missing byte costs the whole claim: the store does not keep the two pieces that the
    // 98303 bytes still cover in full.
    if (!c.complete) {
      EXPECT_EQ(store->GetDonePieces(), 0) << c.what;
      EXPECT_EQ(store->GetDoneBytes(), 0) << c.what;
    }
  }
}

// Builds a store of eight pieces of 256 KiB in three states, written, held and half received, and
// hands it to a new store of four pieces of 512 KiB over the same bytes.
TEST_F(StoreTest, take_over_into_a_new_piece_length_keeps_what_was_checked) {
  const std::string payload = testing::Payload(std::size_t{2} << 20, 24);
  StoreLayout old_layout;
  old_layout.piece_length = 262144;
  old_layout.files = {{"a", static_cast<std::int64_t>(payload.size())}};
  TPieces* old_store = Make(old_layout, payload);
  // Pieces 0..3 written, 4 held in memory only, 5 half received, 6..7 nothing.
  std::vector<std::int64_t> blocks;
  // Sixteen blocks make an old piece, so blocks 0 to 79 are pieces 0 to 4 and the next eight are
  // the first half of piece 5.
  for (std::int64_t b = 0; b < 5 * 16; ++b) blocks.push_back(b);
  for (std::int64_t b = 5 * 16; b < 5 * 16 + 8; ++b) blocks.push_back(b);
  Feed(old_store, payload, std::vector<std::int64_t>(blocks.begin(), blocks.begin() + 4 * 16));
  // The flush lies between the two feeds on purpose: what came before it is on disk, what comes
  // after stays in memory.
  ASSERT_TRUE(old_store->FlushComplete(false));
  Feed(old_store, payload, std::vector<std::int64_t>(blocks.begin() + 4 * 16, blocks.end()));
  // Piece 4 is complete as well, but a piece is counted only once it is written.
  ASSERT_EQ(old_store->GetDonePieces(), 4);

  StoreLayout layout = old_layout;
  layout.piece_length = 524288;
  bool built = false;
  TPieces* store = Make(layout, payload, &built, &other_owner_, old_store);
  ASSERT_TRUE(built);
  EXPECT_TRUE(store->IsPrepared());
  // New pieces 0 and 1 lie on written old pieces; new piece 2 holds old 4 (memory) and 5 (half).
  EXPECT_TRUE(store->HasPiece(0));
  EXPECT_TRUE(store->HasPiece(1));
  EXPECT_FALSE(store->HasPiece(2));
  // 393216 of 524288 bytes: the new store takes over bytes that were never on disk, even those of
  // a piece that was not complete.
  EXPECT_EQ(store->GetPieceBytesReceived(2), 262144 + 8 * 16384);
  // Sends all 32 blocks of the new piece, also the 24 it already has; the repeats must not spoil
  // it.
  Feed(store, payload, PieceBlocks(2, layout.piece_length, static_cast<std::int64_t>(payload.size())));
  ASSERT_TRUE(store->FlushComplete(false));
  EXPECT_TRUE(store->HasPiece(2));
  EXPECT_FALSE(store->HasPiece(3));

  // A previous store of another total length does not fit.
  StoreLayout other = old_layout;
  // 1835008 bytes against the 2097152 of the new layout.
  other.files = {{"b", static_cast<std::int64_t>(payload.size()) - 262144}};
  TPieces* unfit = Make(other, payload.substr(0, payload.size() - 262144));
  // Receives the built flag, so false at the end is the refusal; it starts as true so that Make
  // has to clear it.
  bool refused = true;
  (void)Make(layout, payload, &refused, &other_owner_, unfit);
  EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace engine::task
