// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/byte_block.hpp"
#include "engine/base/helpers.hpp"
#include "engine/base/number_text.hpp"
#include "engine/base/path_helpers.hpp"
#include "engine/base/q_str.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::base {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

// Copies exactly length() bytes, so the NUL behind them is left out. An empty block with null data
// gives an empty range.
Bytes BlockBytes(const ByteBlock& b) { return Bytes(b.data(), b.data() + b.length()); }

void SetBlock(ByteBlock& b, const Bytes& bytes) { b.SetBytes(bytes.data(), static_cast<std::int32_t>(bytes.size())); }

// ---------------------------------------------------------------------------------------------------------
// ByteBlock

TEST(byte_block, tests_bits_most_significant_first_and_refuses_numbers_outside_the_block) {
  // Bit n lies in byte n/8 under the mask 0x80 >> (n%8). Bit 34 is byte 4, mask 0x20, and 0xA5 has
  // it set; bit 33 uses mask 0x40, which is clear.
  ByteBlock b;
  SetBlock(b, {0x80, 0x01, 0xFF, 0x00, 0xA5});
  struct Case {
    std::int64_t bit;
    bool set;
  };
  // The block holds bits 0 to 39. Numbers beyond it read as clear, and so do negative ones: -8
  // divided by 8 would otherwise index the byte before the block.
  const Case cases[] = {
      {0, true},
      {1, false},
      {7, false},
      {8, false},
      {15, true},
      {16, true},
      {23, true},
      {24, false},
      {31, false},
      {32, true},
      {33, false},
      {34, true},
      {39, true},
      {40, false},
      {41, false},
      {-1, false},
      {-8, false},
      {std::numeric_limits<std::int64_t>::min(), false},
      {std::numeric_limits<std::int64_t>::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    EXPECT_EQ(b.TestBit(c.bit), c.set);
  }
  ByteBlock one;
  SetBlock(one, {0xFF});
  EXPECT_TRUE(one.TestBit(7));
  EXPECT_FALSE(one.TestBit(8));
  const ByteBlock empty;
  EXPECT_FALSE(empty.TestBit(0));
}

TEST(byte_block, reports_whether_setting_a_bit_changed_it) {
  // The steps share one block, so the bytes expected after a step are the starting point of the
  // next and the order matters.
  struct Step {
    std::int64_t bit;
    bool on;
    bool changed;
    Bytes after;
  };
  const Step steps[] = {
      {0, true, true, {0x80, 0x00}},
      {0, true, false, {0x80, 0x00}},
      {9, true, true, {0x80, 0x40}},
      {15, true, true, {0x80, 0x41}},
      {0, false, true, {0x00, 0x41}},
      {0, false, false, {0x00, 0x41}},
      {16, true, false, {0x00, 0x41}},
      {-1, true, false, {0x00, 0x41}},
      {std::numeric_limits<std::int64_t>::max(), true, false, {0x00, 0x41}},
  };
  ByteBlock b;
  SetBlock(b, {0x00, 0x00});
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.bit) + (s.on ? " on" : " off"));
    // The result is true only if the bit really flipped. Setting bit 0 a second time and setting a
    // bit outside the block both give false.
    EXPECT_EQ(b.SetBit(s.bit, s.on), s.changed);
    EXPECT_EQ(BlockBytes(b), s.after);
    // Bit 16 is the first bit behind a two-byte block and would land in this NUL, so a bound that
    // is off by one shows here.
    EXPECT_EQ(b.data()[b.length()], 0) << "the NUL after the bytes was overwritten";
  }
  ByteBlock empty;
  EXPECT_FALSE(empty.SetBit(0, true));
}

TEST(byte_block, answers_all_bits_set_only_for_bits_the_block_holds) {
  struct Case {
    Bytes bytes;
    std::int64_t n;
    bool all;
  };
  // Whole bytes must be 0xFF and the rest is compared under a mask of its leading bits. For 10
  // bits the second byte needs 0xC0: 0xC0 passes and 0x80 does not, though 0x80 is enough for 9.
  // Bits after n do not matter, and n of zero or less gives false, not a vacuous true.
  const Case cases[] = {
      {{0xFF, 0xC0}, 10, true},
      {{0xFF, 0x80}, 10, false},
      {{0xFE, 0xFF}, 10, false},
      {{0xFF, 0x80}, 9, true},
      {{0xFF}, 8, true},
      {{0xFF}, 1, true},
      {{0x80}, 1, true},
      {{0x7F}, 1, false},
      {{0xFF}, 9, false},    // shorter than n bits
      {{0xFF}, 100, false},  // shorter than n bits
      {{0xFF, 0xFF}, 16, true},
      {{0xFF, 0xFF, 0x00}, 16, true},
      {{0xFF, 0xF0}, 12, true},
      {{0xFF, 0xF0}, 13, false},
      {{0xFF, 0xFF, 0xFF, 0xFE}, 31, true},
      {{0xFF, 0xFF, 0xFF, 0xFE}, 32, false},
      {{0xFF, 0xFF, 0x7F, 0xFF}, 32, false},
      {{0xFF}, 0, false},
      {{0xFF}, -1, false},
      {{}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + ", n " + std::to_string(c.n));
    ByteBlock b;
    SetBlock(b, c.bytes);
    EXPECT_EQ(b.AllBitsSet(c.n), c.all);
  }
}

TEST(byte_block, grows_with_zero_bytes_keeping_the_old_ones) {
  ByteBlock b;
  // Growing by zero or a negative amount is refused and leaves the block empty.
  EXPECT_FALSE(b.Grow(0));
  EXPECT_FALSE(b.Grow(-3));
  EXPECT_EQ(b.length(), 0);
  ASSERT_TRUE(b.Grow(2));
  EXPECT_EQ(BlockBytes(b), (Bytes{0x00, 0x00}));
  EXPECT_EQ(b.data()[2], 0);
  ASSERT_TRUE(b.SetBit(3, true));
  // The argument is the number of bytes to add, not the new size: 2 and then 3 give 5. Bit 3 was
  // set as 0x10 in the first byte and has to survive the move.
  ASSERT_TRUE(b.Grow(3));
  EXPECT_EQ(BlockBytes(b), (Bytes{0x10, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(b.data()[5], 0);
  // Five bytes plus the 32-bit maximum do not fit the length, so the call must refuse before the
  // sum overflows and leave the block as it was.
  EXPECT_FALSE(b.Grow(std::numeric_limits<std::int32_t>::max()));
  EXPECT_EQ(b.length(), 5);
}

TEST(byte_block, fills_every_byte_and_leaves_an_empty_block_alone) {
  ByteBlock b;
  // There is nothing to fill, and filling does not create bytes.
  b.Fill(true);
  EXPECT_EQ(b.length(), 0);
  SetBlock(b, {0x12, 0x34, 0x56});
  b.Fill(true);
  EXPECT_EQ(BlockBytes(b), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(b.AllBitsSet(24));
  b.Fill(false);
  EXPECT_EQ(BlockBytes(b), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(b.data()[3], 0);
}

TEST(byte_block, copies_bytes_followed_by_a_nul) {
  ByteBlock b;
  SetBlock(b, {0x00, 0x41, 0x42});
  EXPECT_EQ(b.length(), 3);
  EXPECT_EQ(BlockBytes(b), (Bytes{0x00, 0x41, 0x42}));
  EXPECT_EQ(b.data()[3], 0);
  // A null source empties the block whatever the length says, and data() becomes null.
  b.SetBytes(nullptr, 3);
  EXPECT_EQ(b.length(), 0);
  EXPECT_EQ(b.data(), nullptr);
  SetBlock(b, {0x01});
  // A zero length empties the block even with a valid source, and a negative one counts as empty
  // too.
  b.SetBytes("abc", 0);
  EXPECT_EQ(b.length(), 0);
  b.SetBytes("abc", -1);
  EXPECT_EQ(b.length(), 0);
}

TEST(byte_block, sets_its_bytes_from_a_part_of_its_own_bytes) {
  ByteBlock b;
  SetBlock(b, {0x01, 0x02, 0x03, 0x04});
  // The source lies inside the block's own storage. Freeing or overwriting that storage before the
  // copy is done would lose the bytes 0x02 and 0x03.
  b.SetBytes(b.data() + 1, 2);
  EXPECT_EQ(BlockBytes(b), (Bytes{0x02, 0x03}));
  // Setting the block to itself is the full overlap and must change nothing.
  b.SetBytes(b.data(), b.length());
  EXPECT_EQ(BlockBytes(b), (Bytes{0x02, 0x03}));
  EXPECT_EQ(b.data()[2], 0);
}

TEST(byte_block, takes_the_bytes_of_a_string) {
  ByteBlock b;
  // The length is passed because the first byte is zero; a NUL-terminated reading would stop at
  // once.
  const QStr bits = QStr::InitBytes("\x00\xff\x80", 3);
  b.Assign(bits);
  EXPECT_EQ(BlockBytes(b), (Bytes{0x00, 0xFF, 0x80}));
  EXPECT_TRUE(b.TestBit(8));

  // An equal length is copied into the bytes the block has.
  const std::uint8_t* before = b.data();
  b.Assign(QStr::InitBytes("\xff\xff\xff", 3));
  EXPECT_EQ(b.data(), before);
  EXPECT_TRUE(b.AllBitsSet(24));

  b.Assign(QStr::InitText("longer text"));
  EXPECT_EQ(b.length(), 11);
  // Reading the block as a C string relies on the NUL kept after its bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data())), "longer text");
  b.Assign(QStr());
  EXPECT_EQ(b.length(), 0);
}

TEST(byte_block, counts_the_bytes_of_a_bitfield) {
  // The count rounds up to whole bytes, so 8 bits need 1 and 9 need 2. The last pair, 2^33 bits in
  // 2^30 bytes, needs 64-bit arithmetic.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 0}, {1, 1},  {7, 1},  {8, 1},
                                                         {9, 2}, {16, 2}, {17, 3}, {1LL << 33, 1LL << 30}};
  for (const auto& [bits, bytes] : cases) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(BitfieldBytes(bits), bytes);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Number texts

TEST(number_text, parses_signed_32_bit_values_stopping_silently) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  // Parsing takes one optional sign and then digits, and stops at the first other character
  // without reporting an error. Values too large wrap modulo 2^32: 123456789012 less 29 times
  // 4294967296 is -1097262572. In "-0x5" the sign rules out hexadecimal, so only the "0" before
  // the "x" is read.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {"42", 42},
      {" -42", -42},
      {"\t \t-42", -42},
      {"+7", 7},
      {"-", 0},
      {"+", 0},
      {"--5", 0},
      {"+-5", 0},
      {"- 5", 0},
      {"12abc", 12},
      {"12 34", 12},
      {"abc", 0},
      {"\n5", 0},  // only blanks and tabs are skipped
      {"0x1f", 31},
      {"0X1Fz", 31},
      {" 0xA", 10},
      {"0x", 0},
      {"0xg", 0},
      {"-0x5", 0},  // no sign for hexadecimal
      {"0xffffffff", -1},
      {"0x7fffffff", 2147483647},
      {"0x00000000000010", 0},  // at most 12 hexadecimal digits: 0x000000000000
      {"000000000042999", 42},  // at most 12 decimal digits
      {"-000000000042999", -42},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::numeric_limits<std::int32_t>::min()},  // wraps
      {"4294967297", 1},
      {"123456789012", -1097262572},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(ParseInt32(c.text), c.value);
    // Null is tested with the pointer overload only, since a string_view may not be built from a
    // null pointer. For the other texts both overloads must agree.
    if (c.text != nullptr) {
      EXPECT_EQ(ParseInt32(std::string_view(c.text)), c.value);
    }
  }
}

TEST(number_text, parses_signed_64_bit_values_wrapping_modulo_2_64) {
  struct Case {
    const char* text;
    std::int64_t value;
  };
  // Too many digits wrap instead of saturating: 99999999999999999999 less 5 times 2^64 is
  // 7766279631452241919. 4294967297 is kept whole here, where the 32-bit parser gives 1.
  const Case cases[] = {
      {nullptr, 0},
      {"", 0},
      {" -42", -42},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999", 7766279631452241919LL},
      {"11111111111111111111111111111111", static_cast<std::int64_t>(13368089053625086407ULL)},
      {"000000000000000000000000000000071", 7},  // at most 32 digits
      {"0x7fffffffffffffff", std::numeric_limits<std::int64_t>::max()},
      {"0xFFFFFFFFFFFFFFFF", -1},
      {"0x10000000000000000", 0},
      {"4294967297", 4294967297LL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
    EXPECT_EQ(ParseInt64(c.text), c.value);
    if (c.text != nullptr) {
      EXPECT_EQ(ParseInt64(std::string_view(c.text)), c.value);
    }
  }
}

TEST(number_text, reads_a_view_no_further_than_its_length) {
  struct Case {
    std::string bytes;
    std::size_t length;
    std::int64_t value;
  };
  // Cutting "0x1f" shows the bound at work: one byte is "0", two are a prefix without digits and
  // give 0, three are "0x1" and give 1. A NUL inside the view ends the number like any other
  // character that is not a digit.
  const Case cases[] = {
      {"12345", 3, 123},
      {"12345", 0, 0},
      {"-9", 1, 0},
      {"0x1f", 1, 0},
      {"0x1f", 2, 0},
      {"0x1f", 3, 1},
      {" 42", 1, 0},
      {"1234", 4, 1234},
      {"0x12", 4, 18},
      {"7\0"
       "8"s,
       3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + ", length " + std::to_string(c.length));
    // Exactly `length` bytes on the heap, no NUL after them: a read past the view is caught.
    std::unique_ptr<char[]> exact(new char[c.length]);
    std::memcpy(exact.get(), c.bytes.data(), c.length);
    const std::string_view view(exact.get(), c.length);
    EXPECT_EQ(ParseInt64(view), c.value);
    // The expected values are small enough for 32 bits, so both parsers must give the same number.
    EXPECT_EQ(ParseInt32(view), static_cast<std::int32_t>(c.value));
  }
}

TEST(number_text, formats_the_exact_decimal_text_of_32_bit_values) {
  struct Signed {
    std::int32_t value;
    const char* text;
  };
  // The minimum has no positive counterpart in 32 bits, so its digits cannot come from simply
  // negating the value.
  const Signed signed_cases[] = {
      {0, "0"},
      {7, "7"},
      {-1, "-1"},
      {10, "10"},
      {-10, "-10"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
  };
  for (const Signed& c : signed_cases) {
    SCOPED_TRACE(c.text);
    char buffer[kNumberTextSize];
    // The fill makes a missing terminator visible, because the text would run on into the "Z"
    // bytes.
    std::memset(buffer, 'Z', sizeof buffer);
    // The returned pointer is the start of the buffer, so the text must begin at its first byte.
    EXPECT_EQ(FormatDecimal(buffer, c.value), buffer);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(ParseInt32(buffer), c.value);
  }
  struct Unsigned {
    std::uint32_t value;
    const char* text;
  };
  // Values above the signed maximum must come out without a sign: 2147483648 would be negative if
  // it were treated as signed.
  const Unsigned unsigned_cases[] = {
      {0, "0"},
      {2147483648u, "2147483648"},
      {std::numeric_limits<std::uint32_t>::max(), "4294967295"},
  };
  for (const Unsigned& c : unsigned_cases) {
    SCOPED_TRACE(c.text);
    char buffer[kNumberTextSize];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(FormatUnsigned(buffer, c.value), buffer);
    EXPECT_STREQ(buffer, c.text);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Paths

class path_helpers : public test_support::SandboxedTest {
 protected:
  std::string At(const std::string& relative) const { return sandbox_ / relative; }
  bool IsFolder(const std::string& relative) const { return fs::is_directory(At(relative)); }
  // Looks at the entry itself without following a link, so a link to nowhere still counts as
  // present.
  bool Exists(const std::string& relative) const { return fs::exists(fs::symlink_status(At(relative))); }
};

TEST_F(path_helpers, creates_every_folder_before_a_file_name) {
  // With false the last part is taken as a file name: the folders before it are made and the file
  // itself is not.
  EXPECT_TRUE(CreateDirectoryPath(At("a/b/c/file.txt"), false));
  EXPECT_TRUE(IsFolder("a"));
  EXPECT_TRUE(IsFolder("a/b"));
  EXPECT_TRUE(IsFolder("a/b/c"));
  EXPECT_FALSE(Exists("a/b/c/file.txt"));
  // Again, with everything in place.
  EXPECT_TRUE(CreateDirectoryPath(At("a/b/c/file.txt"), false));
}

TEST_F(path_helpers, creates_the_last_part_when_asked_to) {
  EXPECT_TRUE(CreateDirectoryPath(At("x/y/last"), true));
  EXPECT_TRUE(IsFolder("x/y/last"));
  // Folders that already stand count as success, so the call can be repeated.
  EXPECT_TRUE(CreateDirectoryPath(At("x/y/last"), true));
}

TEST_F(path_helpers, creates_every_folder_of_a_path_ending_in_a_separator) {
  // Behind a trailing separator there is no last part left to decide about, so both settings of
  // the flag must make the same folders.
  for (const bool include_last : {false, true}) {
    SCOPED_TRACE(include_last);
    const std::string top = include_last ? "with" : "without";
    EXPECT_TRUE(CreateDirectoryPath(At(top + "/p/q/"), include_last));
    EXPECT_TRUE(IsFolder(top + "/p/q"));
  }
  // The empty part between the two slashes is passed over.
  EXPECT_TRUE(CreateDirectoryPath(At("double//slash/"), false));
  EXPECT_TRUE(IsFolder("double/slash"));
}

TEST_F(path_helpers, stops_at_a_file_standing_where_a_folder_should_be) {
  ASSERT_TRUE(CreateDirectoryPath(At("kept/"), false));
  test_support::WriteFile(At("kept/blocker"), "a file");
  EXPECT_FALSE(CreateDirectoryPath(At("kept/blocker/deeper/file.txt"), false));
  EXPECT_FALSE(CreateDirectoryPath(At("kept/blocker/deeper/"), false));
  EXPECT_TRUE(IsFolder("kept"));
  // The file in the way is neither replaced nor emptied by the failed calls.
  EXPECT_EQ(test_support::ReadFile(At("kept/blocker")), "a file");
  EXPECT_FALSE(Exists("kept/blocker/deeper"));

  // The last part is a file and the caller wants a folder there.
  EXPECT_FALSE(CreateDirectoryPath(At("kept/blocker"), true));
  // With false only "kept" has to be a folder. What "blocker" is does not matter, so the same path
  // succeeds.
  EXPECT_TRUE(CreateDirectoryPath(At("kept/blocker"), false));
}

TEST_F(path_helpers, refuses_an_empty_path_or_one_with_a_nul) {
  EXPECT_FALSE(CreateDirectoryPath("", false));
  EXPECT_FALSE(CreateDirectoryPath("", true));
  // The s suffix keeps the NUL in the string. A system call would see only the part before it and
  // create "before", so the path must be refused before any folder is made.
  const std::string with_nul = At("before") + "\0after/inner/"s;
  EXPECT_FALSE(CreateDirectoryPath(with_nul, true));
  EXPECT_FALSE(Exists("before"));
  EXPECT_TRUE(fs::is_empty(sandbox_.path()));
}

TEST_F(path_helpers, tests_access_by_the_read_only_mode_bits) {
  test_support::WriteFile(At("writable"), "w");
  test_support::WriteFile(At("read-only"), "r");
  // No one has write permission now, which is what the kAccessWrite case for this file depends on.
  fs::permissions(At("read-only"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(CreateDirectoryPath(At("folder/"), false));
  struct Case {
    std::string path;
    int mode;
    int result;
  };
  // The results follow the C convention of 0 for yes and -1 for no. A missing path fails in either
  // mode.
  const Case cases[] = {
      {At("missing"), 0, -1},  {At("missing"), kAccessWrite, -1},
      {At("writable"), 0, 0},  {At("writable"), kAccessWrite, 0},
      {At("read-only"), 0, 0}, {At("read-only"), kAccessWrite, -1},
      {At("read-only"), 4, 0}, {At("folder"), kAccessWrite, 0},
  };
  // The answer does not depend on who runs the test: root may write a read-only file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    EXPECT_EQ(FileAccess(c.path.c_str(), c.mode), c.result);
  }
  EXPECT_EQ(FileAccess(nullptr, 0), -1);
}

TEST_F(path_helpers, makes_one_folder_or_accepts_one_that_stands) {
  EXPECT_EQ(MakeDirectory(At("new").c_str()), 0);
  EXPECT_TRUE(IsFolder("new"));
  // An existing folder is success, but an existing file of that name, tested below, is not.
  EXPECT_EQ(MakeDirectory(At("new").c_str()), 0);
  // Makes one level only and does not create a missing parent, unlike CreateDirectoryPath.
  EXPECT_EQ(MakeDirectory(At("no/parent").c_str()), -1);
  test_support::WriteFile(At("file"), "");
  EXPECT_EQ(MakeDirectory(At("file").c_str()), -1);
  EXPECT_EQ(MakeDirectory(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------------------
// One-line helpers

TEST(helpers, answer_the_small_questions_at_their_limits) {
  constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
  constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(MinInt(kMin32, kMax32), kMin32);
  EXPECT_EQ(MaxInt(kMin32, kMax32), kMax32);
  EXPECT_EQ(MinInt(-1, -1), -1);

  // The magnitude of the 64-bit minimum is 2^63, one more than the maximum, so the result stops at
  // the maximum instead of overflowing.
  const std::pair<std::int64_t, std::int64_t> abs_cases[] = {
      {0, 0},
      {5, 5},
      {-5, 5},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {-std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()},  // saturates
  };
  for (const auto& [in, out] : abs_cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Abs64(in), out);
  }

  // Ports run from 1 to 65535. Zero is refused, and 65536 must not be cut to 16 bits, where it
  // would turn into 0.
  const std::pair<std::int64_t, bool> port_cases[] = {{0, false},    {1, true},      {80, true},
                                                      {65535, true}, {65536, false}, {-1, false}};
  for (const auto& [port, valid] : port_cases) {
    SCOPED_TRACE(port);
    EXPECT_EQ(IsValidPort(port), valid);
  }

  // Only 0 and -1 are refused here; -2 is accepted, so a plain test for negative values would be
  // wrong.
  EXPECT_FALSE(IsValidHandleValue(0));
  EXPECT_FALSE(IsValidHandleValue(-1));
  EXPECT_TRUE(IsValidHandleValue(1));
  EXPECT_TRUE(IsValidHandleValue(-2));
}

TEST(helpers, allocate_buffers_with_a_nul_at_the_end) {
  for (const std::int64_t n : {-4, 0, 1, 5}) {
    SCOPED_TRACE(n);
    // Lengths below 1 count as 1 and the NUL comes on top, so -4 and 0 give 2 bytes and 5 gives 6.
    const std::size_t size = static_cast<std::size_t>(n < 1 ? 1 : n) + 1;
    std::unique_ptr<char[]> zeroed = AllocTextBuffer(n, true);
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(zeroed[i], '\0');
    std::unique_ptr<char[]> raw = AllocTextBuffer(n, false);
    // Without zeroing, only the final NUL is checked; the bytes before it have no promised value.
    EXPECT_EQ(raw[size - 1], '\0');
  }
  std::unique_ptr<char[]> bytes = AllocBytesNul(3);
  EXPECT_EQ(bytes[3], '\0');
  // Even a length of zero gives one byte to hold the NUL, so the result can be read as an empty
  // text.
  std::unique_ptr<char[]> none = AllocBytesNul(0);
  EXPECT_EQ(none[0], '\0');
}

TEST(helpers, copy_a_text_into_a_fixed_field_whole_characters_and_a_nul) {
  struct Case {
    const char* text;
    std::size_t size;
    std::string copied;
  };
  const std::string download = "\xe4\xb8\x8b\xe8\xbd\xbd";  // two 3-byte UTF-8 characters
  // The size includes the NUL. The two characters take 6 bytes, so size 7 holds both. Size 6
  // leaves room for 5 bytes: the first character fits, and the second is dropped whole instead of
  // being split after two bytes. Size 3 leaves room for 2 and gives an empty text.
  const Case cases[] = {
      {"abc", 10, "abc"},
      {"abc", 4, "abc"},
      {"abcdef", 4, "abc"},
      {"abc", 1, ""},
      {nullptr, 8, ""},
      {nullptr, 1, ""},
      {"", 5, ""},
      {download.c_str(), 7, download},
      {download.c_str(), 6, "\xe4\xb8\x8b"},
      {download.c_str(), 4, "\xe4\xb8\x8b"},
      {download.c_str(), 3, ""},
      {"a\xc3\xa9", 3, "a"},
      {"a\xc3\xa9", 4, "a\xc3\xa9"},
      {"a\xf0\x9f\x98\x80", 5, "a"},
      {"a\xf0\x9f\x98\x80z", 6, "a\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text != nullptr ? c.text : "(null)") + ", size " + std::to_string(c.size));
    // A field of exactly `size` bytes: a write past it is caught.
    std::unique_ptr<char[]> field(new char[c.size]);
    std::memset(field.get(), 'Z', c.size);
    EXPECT_EQ(MbsnbcpyText(field.get(), c.text, c.size), field.get());
    EXPECT_EQ(std::string(field.get()), c.copied);
  }
  char untouched = 'Z';
  // A field of size zero has no room even for the NUL, so nothing may be written.
  EXPECT_EQ(MbsnbcpyText(&untouched, "abc", 0), &untouched);
  EXPECT_EQ(untouched, 'Z');
  EXPECT_EQ(MbsnbcpyText(nullptr, "abc", 4), nullptr);
}

}  // namespace
}  // namespace engine::base
