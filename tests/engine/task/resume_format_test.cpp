// SPDX-License-Identifier: MIT
// The resume formats read back from side-info and cache files: exact bytes where the format is
// fixed, and truncated, corrupted and hostile inputs, each refused (whole or per entry) without
// a crash and without letting an unchecked value through.
#include "engine/task/resume_format.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/sha1.hpp"

namespace engine::task {
namespace {

using engine::base::QByteBuffer;
using engine::base::SHA1Context;

// The length is passed explicitly, so NUL bytes inside the buffer survive into the string.
std::string Text(const QByteBuffer& b) { return std::string(b.Data(), static_cast<std::size_t>(b.Length())); }

// 4 pieces of 1 MiB, the last one 512 KiB.
const PieceGeometry kGeometry{4, 1048576, 3 * 1048576 + 524288};

// The context of a message of `part` bytes of a fixed pattern.
SHA1Context ContextAfter(std::int64_t part) {
  // Every byte depends only on its position, so two calls with the same length give the same
  // context. Tests rely on that when they build a fresh copy and change a single field of it.
  SHA1Context c;
  EXPECT_EQ(engine::base::SHA1Reset(&c), engine::base::shaSuccess);
  std::vector<char> bytes(static_cast<std::size_t>(part));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  EXPECT_EQ(engine::base::SHA1Input(&c, bytes.data(), part), engine::base::shaSuccess);
  return c;
}

// This takes the raw memory of the whole object, any padding included, since that is the form in
// which a context is stored after "Status". Comparing two such strings therefore compares every
// byte of the contexts.
std::string ContextBytes(const SHA1Context& c) { return std::string(reinterpret_cast<const char*>(&c), sizeof c); }

// A bencoded leaf of raw bytes.
std::string Leaf(const std::string& bytes) { return std::to_string(bytes.size()) + ":" + bytes; }
// Zero is written out as a number here: Keyed("CRC32", 0) gives "5:CRC32i0e". The real writer
// leaves the number off for zero, so tests that need a bare key use Leaf alone.
std::string Keyed(const std::string& key, std::int64_t value) { return Leaf(key) + "i" + std::to_string(value) + "e"; }

// One "PieceStatus" item as text; `crc` < 0 means the right check.
std::string StatusItem(std::int64_t index, std::int64_t part, const std::string& context, std::int64_t crc = -1) {
  // StoredContextCheck gets a bare pointer without a length, so it is called only when there are
  // 104 bytes behind it. The index is narrowed first: 1 << 40 becomes 0, so that item carries the
  // check of index 0 while its "Index" value stays huge.
  if (crc < 0 && context.size() >= 104) crc = StoredContextCheck(static_cast<std::int32_t>(index), context.data());
  // The order of the keys is part of the format, and "Status" has no number of its own: the
  // context follows it as a second leaf. Items in another order or with a number on "Status" are
  // expected to come back as kMalformed.
  return "d" + Keyed("Index", index) + Keyed("Part", part) + Leaf("Status") + Leaf(context) + Keyed("CRC32", crc) + "e";
}

// Each file is a name leaf followed by an empty dictionary "de". A kept file has a bare name and a
// skipped one has i1e after its name, so b.cab becomes "5:b.cab" "i1e" "de".
TEST(ResumeFormat, file_selection_list_has_its_fixed_bytes_and_reads_back) {
  QByteBuffer out;
  ASSERT_TRUE(BuildFileSelection({{"a.cab", false}, {"b.cab", true}}, out));
  EXPECT_EQ(Text(out), "l5:a.cabde5:b.cabi1edee");
  std::vector<std::string> skipped;
  ASSERT_TRUE(ParseFileSelection(out.Data(), out.Length(), &skipped));
  EXPECT_EQ(skipped, std::vector<std::string>{"b.cab"});
}

// Names are read at even positions only, because each is paired with the dictionary after it. In
// "l1:x5:a.cabi1ee" the leaf x is at position 0 and a.cab at position 1, so a.cab is not taken as
// skipped even though it carries a 1.
TEST(ResumeFormat, file_selection_reader_refuses_or_ignores_what_is_not_a_name) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::vector<std::string> skipped;
  };
  // Any nonzero number means skipped, so -1 skips and an explicit 0 keeps. A list without entries
  // is refused, while a list whose files are all kept succeeds with an empty result. The NUL case
  // passes its length of 12 because a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {"empty input", "", false, {}},
      {"empty list", "le", false, {}},
      {"a dictionary", "d5:a.cabi1ee", false, {}},
      {"truncated", "l5:a.cabde5:b.ca", false, {}},
      {"all kept", "l5:a.cabde5:b.cabdee", true, {}},
      {"explicit zero keeps", "l5:a.cabi0edee", true, {}},
      {"negative number skips", "l5:a.cabi-1edee", true, {"a.cab"}},
      {"a container where a name belongs is passed over", "lde5:a.cabi1ee", true, {}},
      {"a name at an odd position is not a name", "l1:x5:a.cabi1ee", true, {}},
      {"names with NUL keep their bytes", std::string("l3:a\0bi1edee", 12), true, {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts with an old entry, so a reader that appended to it instead of replacing it
    // would fail the comparison.
    std::vector<std::string> skipped{"stale"};
    EXPECT_EQ(ParseFileSelection(c.bytes.data(), static_cast<std::int64_t>(c.bytes.size()), &skipped), c.ok);
    // After a refusal the content of the output is not checked, so callers have only the return
    // value to go by.
    if (c.ok) {
      EXPECT_EQ(skipped, c.skipped);
    }
  }
}

// Zero is written by leaving the number off: High and Priority are 0 here and appear as "4:High"
// and "8:Priority" with nothing after them, while Low keeps its i5e. With no pieces the
// "PieceStatus" list is still written, as "le", and without has_info_hash there is no hash key.
TEST(ResumeFormat, resume_dictionary_writes_zero_values_as_bare_keys) {
  ResumeState state;
  state.files.push_back({"/d/a", 5, 0, 10, 0});
  state.bitfield = {0x80};
  QByteBuffer out;
  ASSERT_TRUE(BuildResumeDict(state, out));
  // The literal is split before the last "e" because a hex escape takes every hex digit that
  // follows, and "\x80e" would be read as one character.
  EXPECT_EQ(Text(out),
            "d4:/d/a3:Lowi5e4:High4:Sizei10e8:Priority11:PieceStatusle8:BitField1:\x80"
            "e");
}

TEST(ResumeFormat, resume_dictionary_round_trips_every_value) {
  ResumeState state;
  state.has_info_hash = true;
  // The first byte is zero and the others run from 201 to 219, so a hash handled as NUL-terminated
  // text or as signed characters would not compare correctly.
  for (int i = 0; i < kInfoHashBytes; ++i) state.info_hash[i] = static_cast<std::uint8_t>(i == 0 ? 0 : 200 + i);
  // The low half of the time has its top bit set. It must come back as 0x89abcdef and not as a
  // negative number.
  state.files.push_back({"/save/a.bin", 0x89abcdefu, 0x01d9aaaau, 1048576, 2});
  // Size -1 with a zero time is how a file that did not exist is recorded. The negative priority
  // shows that the sign is kept too.
  state.files.push_back({"/save/b.bin", 0, 0, -1, -3});
  ResumePieceState piece;
  // Piece 2 is outside the bitfield below. A context for a piece that the bitfield already marks
  // as had would be refused on reading.
  piece.index = 2;
  piece.part = 262144;
  piece.context = ContextAfter(piece.part);
  state.pieces.push_back(piece);
  state.bitfield = {0xc0};  // pieces 0 and 1 had
  QByteBuffer out;
  ASSERT_TRUE(BuildResumeDict(state, out));

  ResumeDictReader reader;
  ASSERT_TRUE(reader.Parse(out.Data(), out.Length()));
  EXPECT_TRUE(reader.InfoHashAgrees(state.info_hash));
  std::uint8_t other[kInfoHashBytes] = {};
  EXPECT_FALSE(reader.InfoHashAgrees(other));

  StoredFileRecord a;
  ASSERT_TRUE(reader.FindFile("/save/a.bin", "", &a));
  EXPECT_EQ(a.low, 0x89abcdef);
  EXPECT_EQ(a.high, 0x01d9aaaa);
  EXPECT_EQ(a.size, 1048576);
  EXPECT_TRUE(a.has_priority);
  EXPECT_EQ(a.priority, 2);
  StoredFileRecord b;
  // Found through its final path while the entry uses another name.
  ASSERT_TRUE(reader.FindFile("/save/b.bin.tvtmp", "/save/b.bin", &b));
  EXPECT_TRUE(b.TimeIsZero());
  EXPECT_EQ(b.size, -1);
  EXPECT_EQ(b.priority, -3);
  // A path that was never stored must not match another record.
  EXPECT_FALSE(reader.FindFile("/save/c.bin", "", &b));

  const std::uint8_t* bits = nullptr;
  std::int64_t bits_length = 0;
  ASSERT_TRUE(reader.GetBitfield(&bits, &bits_length));
  ASSERT_EQ(bits_length, 1);
  EXPECT_EQ(bits[0], 0xc0);

  // The bitfield just read is handed back in, because contexts are checked against the pieces it
  // marks: 0xc0 is binary 11000000, so pieces 0 and 1 are had and piece 2 may still have a
  // context.
  const auto contexts = reader.PieceContexts(kGeometry, bits, bits_length);
  ASSERT_EQ(contexts.size(), 1u);
  EXPECT_EQ(contexts[0].index, 2);
  EXPECT_EQ(contexts[0].part, 262144);
  EXPECT_EQ(ContextBytes(contexts[0].context), ContextBytes(piece.context));
}

TEST(ResumeFormat, bare_keys_of_zero_values_do_not_hide_the_keys_after_them) {
  // Zero values are written as bare keys, which a key-value walk would pair with what follows.
  struct Case {
    const char* name;
    ResumeFileState file;
  };
  const std::vector<Case> cases = {
      {"priority 0", {"/s/a", 1, 1, 10, 0}},
      {"empty file", {"/s/a", 1, 1, 0, 1}},
      {"missing file", {"/s/a", 0, 0, -1, 0}},
      {"every value 0", {"/s/a", 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeState state;
    state.has_info_hash = true;
    state.info_hash[0] = 9;
    // The same values are stored under two paths, so finding "/s/b" means getting past all the
    // bare keys that the first file left behind.
    state.files = {c.file, c.file};
    state.files[1].path = "/s/b";
    ResumePieceState piece;
    piece.index = 0;
    piece.part = 131072;
    piece.context = ContextAfter(piece.part);
    state.pieces.push_back(piece);
    // Bits count from the top: 0x20 is binary 00100000, which marks piece 2. Piece 0 is not had,
    // so its context must be accepted.
    state.bitfield = {0x20};
    QByteBuffer out;
    ASSERT_TRUE(BuildResumeDict(state, out));
    ResumeDictReader reader;
    ASSERT_TRUE(reader.Parse(out.Data(), out.Length()));
    std::uint8_t other[kInfoHashBytes] = {};
    // A missing hash counts as agreement, so a refusal here proves that the hash key was found
    // despite the bare keys.
    EXPECT_FALSE(reader.InfoHashAgrees(other));
    StoredFileRecord record;
    ASSERT_TRUE(reader.FindFile("/s/b", "", &record));
    EXPECT_EQ(record.size, c.file.size);
    const std::uint8_t* bits = nullptr;
    std::int64_t length = 0;
    ASSERT_TRUE(reader.GetBitfield(&bits, &length));
    ASSERT_EQ(length, 1);
    EXPECT_EQ(bits[0], 0x20);
    EXPECT_EQ(reader.PieceContexts(kGeometry, bits, length).size(), 1u);
  }
}

TEST(ResumeFormat, piece_status_entries_are_taken_only_when_every_value_checks_out) {
  const std::string good = ContextBytes(ContextAfter(262144));
  // StatusItem computes the check over the changed context, so the check is right and the entry
  // can be refused only for what the context says.
  auto with = [&](const std::function<void(SHA1Context&)>& change) {
    SHA1Context c = ContextAfter(262144);
    change(c);
    return ContextBytes(c);
  };
  struct Case {
    const char* name;
    std::string item;
    PieceStatusFault fault;
  };
  // Each bad item is otherwise as good as it can be. Part 200000 is 3125 whole 64-byte blocks, so
  // its context is consistent and only the unit is wrong. Piece 3 has 524288 bytes, so part 262144
  // fits and 655360 does not. The check with an upper half would match if it were cut to 32 bits.
  // After 262144 bytes the block index has to be 0, which is why 5 disagrees.
  const std::vector<Case> cases = {
      {"valid", StatusItem(1, 262144, good), PieceStatusFault::kNone},
      {"valid on the short last piece", StatusItem(3, 262144, good), PieceStatusFault::kNone},
      {"check does not match", StatusItem(1, 262144, good, 12345), PieceStatusFault::kBadCheck},
      {"check with an upper half",
       StatusItem(1, 262144, good, (std::int64_t{1} << 32) + StoredContextCheck(1, good.data())),
       PieceStatusFault::kBadCheck},
      {"check of another index", StatusItem(1, 262144, good, StoredContextCheck(2, good.data())),
       PieceStatusFault::kBadCheck},
      {"index past the last piece", StatusItem(4, 262144, good), PieceStatusFault::kBadIndex},
      {"negative index", StatusItem(-1, 262144, good), PieceStatusFault::kBadIndex},
      {"huge index", StatusItem(std::int64_t{1} << 40, 262144, good), PieceStatusFault::kBadIndex},
      {"piece had by the stored bitfield", StatusItem(0, 262144, good), PieceStatusFault::kBadIndex},
      {"part 200000 is not a multiple of the unit", StatusItem(1, 200000, ContextBytes(ContextAfter(200000))),
       PieceStatusFault::kBadPart},
      {"part of a whole piece", StatusItem(1, 1048576, ContextBytes(ContextAfter(1048576))),
       PieceStatusFault::kBadPart},
      {"part past the short last piece", StatusItem(3, 655360, ContextBytes(ContextAfter(655360))),
       PieceStatusFault::kBadPart},
      {"negative part", StatusItem(1, -131072, good), PieceStatusFault::kBadPart},
      {"part 0 is a bare key",
       "d" + Keyed("Index", 1) + Leaf("Part") + Leaf("Status") + Leaf(good) + Keyed("CRC32", 0) + "e",
       PieceStatusFault::kBadPart},
      {"block index far outside the block",
       StatusItem(1, 262144, with([](SHA1Context& c) { c.Message_Block_Index = 30000; })),
       PieceStatusFault::kBadContext},
      {"negative block index", StatusItem(1, 262144, with([](SHA1Context& c) { c.Message_Block_Index = -1; })),
       PieceStatusFault::kBadContext},
      {"block index that disagrees with part",
       StatusItem(1, 262144, with([](SHA1Context& c) { c.Message_Block_Index = 5; })), PieceStatusFault::kBadContext},
      {"bit count of another length", StatusItem(1, 262144, ContextBytes(ContextAfter(131072))),
       PieceStatusFault::kBadContext},
      {"bit count in the high word", StatusItem(1, 262144, with([](SHA1Context& c) { c.Length_High = 1; })),
       PieceStatusFault::kBadContext},
      {"finished context", StatusItem(1, 262144, with([](SHA1Context& c) { c.Computed = 1; })),
       PieceStatusFault::kBadContext},
      {"corrupted context", StatusItem(1, 262144, with([](SHA1Context& c) { c.Corrupted = 3; })),
       PieceStatusFault::kBadContext},
      {"context one byte short", StatusItem(1, 262144, good.substr(0, 103), 0), PieceStatusFault::kMalformed},
      {"keys in another order",
       "d" + Keyed("Part", 262144) + Keyed("Index", 1) + Leaf("Status") + Leaf(good) +
           Keyed("CRC32", StoredContextCheck(1, good.data())) + "e",
       PieceStatusFault::kMalformed},
      {"status carrying a number",
       "d" + Keyed("Index", 1) + Keyed("Part", 262144) + Keyed("Status", 1) + Leaf(good) +
           Keyed("CRC32", StoredContextCheck(1, good.data())) + "e",
       PieceStatusFault::kMalformed},
      {"no check", "d" + Keyed("Index", 1) + Keyed("Part", 262144) + Leaf("Status") + Leaf(good) + "e",
       PieceStatusFault::kMalformed},
      {"context as a list",
       "d" + Keyed("Index", 1) + Keyed("Part", 262144) + Leaf("Status") + "l" + Leaf(good) + "e" + Keyed("CRC32", 0) +
           "e",
       PieceStatusFault::kMalformed},
      {"a list, not a dictionary", "l" + Keyed("Index", 1) + "e", PieceStatusFault::kMalformed},
      {"a bare leaf", Leaf("Index"), PieceStatusFault::kMalformed},
  };
  const std::uint8_t have[] = {0x80};  // piece 0 had
  // All items go into one list, so this also shows that a bad entry does not stop the reading of
  // those after it.
  std::string list;
  for (const Case& c : cases) list += c.item;
  const std::string dict = "d" + Leaf("PieceStatus") + "l" + list + "e" + Leaf("BitField") + Leaf("\x80") + "e";
  ResumeDictReader reader;
  ASSERT_TRUE(reader.Parse(dict.data(), static_cast<std::int64_t>(dict.size())));
  std::vector<PieceStatusFault> faults;
  const auto taken = reader.PieceContexts(kGeometry, have, 1, &faults);
  // There is one fault per list item, in list order and with kNone for those taken, so positions
  // in both vectors correspond.
  ASSERT_EQ(faults.size(), cases.size());
  // The first item already takes piece 1, yet later items for piece 1 must report their own fault.
  // A repeated piece would give kBadIndex, so that test has to come after the others.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(faults[i], cases[i].fault);
  }
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].index, 1);
  EXPECT_EQ(taken[1].index, 3);
}

// Both items are identical and valid, so only the repetition can refuse the second. The first one
// stays. A null bitfield of length 0 means that no piece is had yet.
TEST(ResumeFormat, a_second_entry_for_a_piece_is_refused) {
  const std::string good = ContextBytes(ContextAfter(131072));
  const std::string dict =
      "d" + Leaf("PieceStatus") + "l" + StatusItem(1, 131072, good) + StatusItem(1, 131072, good) + "ee";
  ResumeDictReader reader;
  ASSERT_TRUE(reader.Parse(dict.data(), static_cast<std::int64_t>(dict.size())));
  std::vector<PieceStatusFault> faults;
  EXPECT_EQ(reader.PieceContexts(kGeometry, nullptr, 0, &faults).size(), 1u);
  EXPECT_EQ(faults, (std::vector<PieceStatusFault>{PieceStatusFault::kNone, PieceStatusFault::kBadIndex}));
}

// FindFile takes the three children directly after the path, in this order, and does not search
// for them by name. Keys of another file could otherwise be taken for this one's.
TEST(ResumeFormat, file_records_need_low_high_and_size_right_after_the_path) {
  struct Case {
    const char* name;
    std::string dict;
    bool found;
  };
  const std::string path = Leaf("/s/a");
  const std::vector<Case> cases = {
      {"complete", "d" + path + Keyed("Low", 1) + Keyed("High", 2) + Keyed("Size", 3) + "e", true},
      {"path as the last child", "d" + Keyed("Low", 1) + path + "e", false},
      {"size missing", "d" + path + Keyed("Low", 1) + Keyed("High", 2) + "e", false},
      {"order changed", "d" + path + Keyed("High", 2) + Keyed("Low", 1) + Keyed("Size", 3) + "e", false},
      {"a container between", "d" + path + "de" + Keyed("Low", 1) + Keyed("High", 2) + Keyed("Size", 3) + "e", false},
      {"a key that only begins with the path",
       "d" + Leaf("/s/ab") + Keyed("Low", 1) + Keyed("High", 2) + Keyed("Size", 3) + "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeDictReader reader;
    ASSERT_TRUE(reader.Parse(c.dict.data(), static_cast<std::int64_t>(c.dict.size())));
    StoredFileRecord record;
    EXPECT_EQ(reader.FindFile("/s/a", "", &record), c.found);
    // None of these records has a "Priority" key. The record is still found, and has_priority
    // tells a missing priority from a stored 0.
    if (c.found) {
      EXPECT_FALSE(record.has_priority);
    }
  }
}

// Size and time must both be equal, and size -1 stands for a file that is not there. A zero time
// is accepted only for such a missing file: an existing file stored without a time never matches,
// even when the disk also gives 0.
TEST(ResumeFormat, stored_file_agrees_with_the_disk_only_as_it_was_written) {
  struct Case {
    const char* name;
    StoredFileRecord record;
    std::int64_t on_disk;
    std::uint64_t time_on_disk;
    bool matches;
  };
  // The high half is shifted up by 32 bits and joined with the low half, so this is the time of a
  // record with low 7 and high 1. If a low half such as 0xF0000000 were sign-extended, it would
  // overwrite the high half.
  const std::uint64_t t71 = (1ull << 32) | 7;
  const std::vector<Case> cases = {
      {"same size and time", {7, 1, 100}, 100, t71, true},
      {"another size", {7, 1, 100}, 99, t71, false},
      {"written to since (another time)", {7, 1, 100}, 100, t71 + 1, false},
      {"existing file stored without a time", {0, 0, 100}, 100, 0, false},
      {"deleted since, stored with a time", {7, 1, 100}, -1, 0, false},
      {"missing then and now", {0, 0, -1}, -1, 0, true},
      {"missing then, present now", {0, 0, -1}, 0, t71, false},
      {"only the high half of the time", {0, 1, 100}, 100, 1ull << 32, true},
      {"a low half with its top bit set", {0xF0000000, 2, 100}, 100, (2ull << 32) | 0xF0000000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StoredFileMatches(c.record, c.on_disk, c.time_on_disk), c.matches);
  }
}

// Only a 20-byte leaf can disagree. A hash that is absent, of another length or of another type
// counts as agreement, so true does not prove that a hash was stored.
TEST(ResumeFormat, info_hash_is_compared_only_when_it_is_twenty_bytes) {
  std::uint8_t ours[kInfoHashBytes];
  std::memset(ours, 'h', sizeof ours);
  struct Case {
    const char* name;
    std::string dict;
    bool agrees;
  };
  const std::vector<Case> cases = {
      {"absent", "de", true},
      {"equal", "d" + Leaf("infohash") + Leaf(std::string(20, 'h')) + "e", true},
      {"different", "d" + Leaf("infohash") + Leaf(std::string(20, 'x')) + "e", false},
      {"19 bytes", "d" + Leaf("infohash") + Leaf(std::string(19, 'x')) + "e", true},
      {"a list", "d" + Leaf("infohash") + "l" + Leaf(std::string(20, 'x')) + "ee", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeDictReader reader;
    ASSERT_TRUE(reader.Parse(c.dict.data(), static_cast<std::int64_t>(c.dict.size())));
    EXPECT_EQ(reader.InfoHashAgrees(ours), c.agrees);
  }
}

TEST(ResumeFormat, every_truncation_of_a_resume_dictionary_is_refused_or_read_safely) {
  ResumeState state;
  state.has_info_hash = true;
  state.files.push_back({"/save/a.bin", 1, 2, 3, 0});
  ResumePieceState piece;
  piece.index = 1;
  piece.part = 131072;
  piece.context = ContextAfter(piece.part);
  state.pieces.push_back(piece);
  state.bitfield = {0x10};
  QByteBuffer out;
  ASSERT_TRUE(BuildResumeDict(state, out));
  const std::string whole = Text(out);
  // The loop stops before the full length. Each shorter prefix lacks at least the final "e" of the
  // dictionary, so Parse must refuse all of them, including the empty one.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    // A copy of exactly n bytes, so that the sanitizer sees any read past them.
    std::vector<char> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
    ResumeDictReader reader;
    EXPECT_FALSE(reader.Parse(bytes.data(), static_cast<std::int64_t>(n)));
    // After a failed Parse the reader must act as if it were empty, and not give out entries from
    // the part it got through.
    StoredFileRecord record;
    EXPECT_FALSE(reader.FindFile("/save/a.bin", "", &record));
    EXPECT_TRUE(reader.PieceContexts(kGeometry, nullptr, 0).empty());
  }
  ResumeDictReader reader;
  ASSERT_TRUE(reader.Parse(whole.data(), static_cast<std::int64_t>(whole.size())));
  // The full text gives its one context, so the empty results above come from the truncation. 0x10
  // marks piece 3 and leaves piece 1 open.
  EXPECT_EQ(reader.PieceContexts(kGeometry, state.bitfield.data(), 1).size(), 1u);
}

TEST(ResumeFormat, every_single_byte_change_of_a_stored_context_is_caught) {
  const SHA1Context context = ContextAfter(131072);
  const std::string good = ContextBytes(context);
  // The check is taken once from the unchanged context and passed along explicitly. Left to its
  // default, StatusItem would compute a matching check for the changed bytes.
  const std::int64_t check = StoredContextCheck(1, good.data());
  for (std::size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    std::string bad = good;
    // XOR with a nonzero value changes the byte whatever it was. The leaf is read by its length,
    // so the item still parses with any byte in it.
    bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    const std::string item = StatusItem(1, 131072, bad, check);
    auto root = engine::base::BencodeParse(item.data(), static_cast<std::int64_t>(item.size()));
    ASSERT_TRUE(root);
    // Which fault is reported depends on the byte that was hit, so the test asks only that there
    // is one.
    EXPECT_NE(CheckPieceStatus(root.get(), kGeometry, nullptr, 0, nullptr), PieceStatusFault::kNone);
  }
}

// The length must be at least 1 and below the piece length plus 1 MiB: with 1 MiB pieces 2097151
// passes and 2097152 does not. The index must be below the piece count, here 4.
TEST(ResumeFormat, cache_record_headers_are_bounded_by_the_store) {
  struct Case {
    const char* name;
    std::uint32_t length;
    std::uint32_t index;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"smallest", 1, 0, true},
      {"length 0", 0, 0, false},
      {"just below the piece length plus 1 MiB", 1048576 + 1048575, 3, true},
      {"the piece length plus 1 MiB", 1048576 + 1048576, 0, false},
      {"index past the last piece", 100, 4, false},
      {"largest index", 100, 0xffffffffu, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t header[kCacheRecordHeaderBytes];
    EncodeCacheRecordHeader(header, c.length, 0xdeadbeef, c.index);
    CacheRecordHeader parsed;
    ASSERT_EQ(ParseCacheRecordHeader(header, kGeometry, &parsed), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed.length, c.length);
      EXPECT_EQ(parsed.check, 0xdeadbeefu);
      EXPECT_EQ(parsed.index, c.index);
    }
  }
}

TEST(ResumeFormat, a_cache_record_check_depends_on_info_hash_index_and_every_image_byte) {
  std::uint8_t hash[kInfoHashBytes] = {1, 2, 3};
  std::uint8_t other_hash[kInfoHashBytes] = {1, 2, 4};
  std::string image(100, 'i');
  const std::uint32_t check = CacheRecordCheck(hash, 7, image.data(), 100);
  EXPECT_NE(CacheRecordCheck(other_hash, 7, image.data(), 100), check);
  EXPECT_NE(CacheRecordCheck(hash, 8, image.data(), 100), check);
  // Only the last byte changes, which would go unnoticed if the check stopped short of the full
  // length.
  image[99] = 'j';
  EXPECT_NE(CacheRecordCheck(hash, 7, image.data(), 100), check);
}

// An image with blocks at the given offsets (in this order) of a piece, start 0.
std::string MakeImage(const std::vector<std::int32_t>& offsets, std::int32_t start = 0, std::int64_t received = -1) {
  QByteBuffer out;
  // By default the received count is that of the blocks given. A caller passes its own count when
  // the blocks and the count must differ.
  if (received < 0) received = static_cast<std::int64_t>(offsets.size()) * 16384;
  AppendImageHeader(out, static_cast<std::uint32_t>(received), static_cast<std::uint32_t>(start),
                    static_cast<std::uint32_t>(offsets.size()));
  std::vector<char> block(16384);
  for (std::int32_t offset : offsets) {
    // The pattern starts at the block's number, so blocks differ from each other: the block at
    // 49152 is number 3 and its byte 1 is 4.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(offset / 16384 + i);
    AppendImageBlock(out, offset, block.data(), 16384);
  }
  return Text(out);
}

TEST(ResumeFormat, block_image_keeps_the_arrival_order_and_its_layout) {
  const std::string image = MakeImage({49152, 0, 16384});
  // The header takes 16 bytes and each block 16400: 4 for the offset, 4 for the length, 16384 of
  // data and 8 zero bytes.
  ASSERT_EQ(image.size(), 16u + 3 * 16400);
  ParsedImage parsed;
  ASSERT_TRUE(ParseBlockImage(image.data(), static_cast<std::int64_t>(image.size()), 1048576, &parsed));
  EXPECT_EQ(parsed.received, 3 * 16384);
  EXPECT_EQ(parsed.start, 0);
  ASSERT_EQ(parsed.blocks.size(), 3u);
  EXPECT_EQ(parsed.blocks[0].offset, 49152);
  EXPECT_EQ(parsed.blocks[1].offset, 0);
  EXPECT_EQ(parsed.blocks[2].offset, 16384);
  EXPECT_EQ(parsed.blocks[0].bytes[1], static_cast<char>(3 + 1));
  // Each block: offset, 16384, the bytes, then 8 zero bytes.
  EXPECT_EQ(std::memcmp(image.data() + 16 + 16400 + 4, "\x00\x40\x00\x00", 4), 0);
  EXPECT_EQ(image.substr(16 + 16400 - 8, 8), std::string(8, '\0'));
}

// The stored size does not depend on the data length: after 8 bytes of fields and 1696 of data,
// 14696 zero bytes fill the block up to 16400. Block positions can therefore be computed by
// multiplication.
TEST(ResumeFormat, a_short_last_sub_block_is_padded_to_a_whole_block) {
  QByteBuffer out;
  const std::string tail(1696, 't');
  AppendImageBlock(out, 16384, tail.data(), 1696);
  ASSERT_EQ(out.Length(), 16400);
  const std::string block = Text(out);
  EXPECT_EQ(block.substr(8, 1696), tail);
  EXPECT_EQ(block.substr(8 + 1696), std::string(16400 - 8 - 1696, '\0'));
}

TEST(ResumeFormat, hostile_block_images_are_refused_whole) {
  // The image is taken by value, so the good one stays unchanged for the other cases. The number
  // is written low byte first, as the format stores it.
  auto patch = [](std::string image, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(v >> (8 * i));
    return image;
  };
  const std::string good = MakeImage({0, 16384, 49152});
  struct Case {
    const char* name;
    std::string image;
    std::int32_t piece_size;
    bool ok;
  };
  // Header fields are at 0 (received), 4 (start) and 8 (count), and the second block begins at 16
  // + 16400. A count of 4 needs 65616 bytes where 49216 are present. Offset 0x7fffc000 is a
  // multiple of 16384, but adding a block length to it overflows 32 signed bits. In the last case
  // the final sub-block has 1696 real bytes, yet the block is stored whole and is accepted.
  const std::vector<Case> cases = {
      {"good", good, 1048576, true},
      {"trailing bytes after the blocks", good + "xyz", 1048576, true},
      {"header only", good.substr(0, 16), 1048576, false},
      {"one byte short", good.substr(0, good.size() - 1), 1048576, false},
      {"block count 0", patch(good, 8, 0), 1048576, false},
      {"block count 513", patch(good, 8, 513), 1048576, false},
      {"block count larger than the bytes", patch(good, 8, 4), 1048576, false},
      {"block count wrapping", patch(good, 8, 0xffffffffu), 1048576, false},
      {"bytes received 0", patch(good, 0, 0), 1048576, false},
      {"bytes received beyond the piece", patch(good, 0, 1048577), 1048576, false},
      {"start not a sub-block offset", patch(good, 4, 100), 1048576, false},
      {"start at the piece end", patch(good, 4, 1048576), 1048576, false},
      {"block below start", MakeImage({0, 131072}, 131072, 16384), 1048576, false},
      {"block offset not a sub-block offset", patch(good, 16 + 16400, 16385), 1048576, false},
      {"block offset at the piece end", patch(good, 16 + 16400, 1048576), 1048576, false},
      {"block offset far beyond the piece", patch(good, 16, 0x7fffc000u), 1048576, false},
      {"block length field 16383", patch(good, 16 + 4, 16383), 1048576, false},
      {"same offset twice", MakeImage({16384, 16384}), 1048576, false},
      {"block in a smaller piece", good, 49152, false},
      {"last block in the last sub-block of a short piece", MakeImage({32768}), 32768 + 1696, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedImage parsed;
    EXPECT_EQ(ParseBlockImage(c.image.data(), static_cast<std::int64_t>(c.image.size()), c.piece_size, &parsed), c.ok);
  }
}

// The division by 100 rounds down, also below zero, so 99 ns adds nothing and -100 ns gives
// exactly one step less. The smallest input shows the difference: its quotient is
// -92233720368547758.08, which becomes -92233720368547759 and gives a result ending in 241.
// Rounding toward zero would end in 242.
TEST(ResumeFormat, file_time_counts_hundred_nanosecond_steps_from_1601) {
  struct Case {
    std::int64_t unix_ns;
    std::uint64_t file_time;
  };
  const std::vector<Case> cases = {
      {0, 116444736000000000u},
      {99, 116444736000000000u},
      {100, 116444736000000001u},
      {-100, 116444735999999999u},
      {1700000000LL * 1000000000LL, 133444736000000000u},
      {std::numeric_limits<std::int64_t>::min(), 24211015631452241u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix_ns);
    EXPECT_EQ(FileTimeFromUnixNanoseconds(c.unix_ns), c.file_time);
  }
}

}  // namespace
}  // namespace engine::task
