// SPDX-License-Identifier: MIT
#include "engine/peers/ip_filter.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace engine::peers {
namespace {

using test_support::SandboxedTest;
using test_support::WriteFile;

// Puts the first octet in the top byte, so numeric order is address order: Host(10, 0, 0, 7) is
// 0x0A000007. Parts are not masked, so one above 255 would spill into the octet to its left.
constexpr std::uint32_t Host(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// An address as a socket holds it: the first octet first in memory.
std::uint32_t Net(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Copying the bytes keeps their order in memory, so the number differs by machine: on a
  // little-endian one Net(10, 0, 0, 7) is 0x0700000A. IsBlocked is given this form, while the
  // stored ranges are compared with Host values.
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// The map is keyed by the last address of a range and holds the first as its value, so the pair is
// swapped here to read as (first, last). The expected lists rely on the map being walked in
// ascending order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> AsList(const IpRangeMap& ranges) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (const auto& [last, first] : ranges) out.emplace_back(first, last);
  return out;
}

TEST(IpFilterParse, dotted_quad_accepts_only_four_parts_of_0_to_255) {
  struct Case {
    const char* text;
    bool ok;
    std::uint32_t address;
  };
  // Leading zeros stay decimal, so 010 is 10 and not octal 8, but a part may have at most three
  // digits, which is why 0001 is refused. The wrap noted below is 300 - 256 = 44.
  const Case cases[] = {
      {"10.0.0.7", true, Host(10, 0, 0, 7)},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"010.001.000.009", true, Host(10, 1, 0, 9)},
      {"300.1.1.1", false, 0},  // would wrap to 44.1.1.1
      {"1.2.3.256", false, 0},
      {"1.2.3.1000", false, 0},
      {"0001.2.3.4", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..3.4", false, 0},
      {".1.2.3", false, 0},
      {"1.2.3.", false, 0},
      {"1.2.3.4 ", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.x", false, 0},
      {"a.b.c.d", false, 0},
      {"-1.2.3.4", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // The seed matches no expected address, so a parser that answered true without storing a
    // result would be caught. What the output holds after a refusal is left open.
    std::uint32_t address = 12345;
    EXPECT_EQ(CIPFilter::ParseDottedQuad(c.text, address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

TEST(IpFilterParse, range_line_table_shows_what_is_kept) {
  struct Case {
    std::string line;
    bool ok;
    std::uint32_t first;
    std::uint32_t last;
    std::int32_t level;
  };
  // A level too large for 32 bits is accepted and saturates at 2147483647 instead of wrapping,
  // where it might have come out as a low level.
  const Case cases[] = {
      {"10.0.0.0-10.0.0.255 50", true, Host(10, 0, 0, 0), Host(10, 0, 0, 255), 50},
      {"  \t10.0.0.0-10.0.0.255 50", true, Host(10, 0, 0, 0), Host(10, 0, 0, 255), 50},
      {"1.2.3.4-1.2.3.4 0 trailing words", true, Host(1, 2, 3, 4), Host(1, 2, 3, 4), 0},
      {"1.2.3.4-1.2.3.9 7\r", true, Host(1, 2, 3, 4), Host(1, 2, 3, 9), 7},
      {"1.2.3.4-1.2.3.9 -3", true, Host(1, 2, 3, 4), Host(1, 2, 3, 9), -3},
      // Order and level are judged by the loader, not here.
      {"1.2.3.9-1.2.3.4 200", true, Host(1, 2, 3, 9), Host(1, 2, 3, 4), 200},
      {"1.2.3.4-1.2.3.9 99999999999999", true, Host(1, 2, 3, 4), Host(1, 2, 3, 9), 2147483647},
      {"0.0.0.0-255.255.255.255 1", true, 0, 0xFFFFFFFFu, 1},
      {"1.2.3.4-1.2.3.9", false, 0, 0, 0},         // no blank after the range
      {"1.2.3.4-1.2.3.9 ", false, 0, 0, 0},        // no level
      {"1.2.3.4-1.2.3.9 x", false, 0, 0, 0},       // level not a number
      {"1.2.3.4 - 1.2.3.9 , 5", false, 0, 0, 0},   // blank before the '-'
      {"name:1.2.3.4-1.2.3.9 5", false, 0, 0, 0},  // does not begin with a digit
      {"1.2.3.4-1.2.3.9\t5", false, 0, 0, 0},      // a tab is not the blank
      {"300.2.3.4-1.2.3.9 5", false, 0, 0, 0},
      {"1.2.3.4-1.2.3.999 5", false, 0, 0, 0},
      {"1.2.3-1.2.3.9 5", false, 0, 0, 0},
      {"1.2.3.4--1.2.3.9 5", false, 0, 0, 0},
      {"1.2.3.4-1.2.3.9-1.2.3.10 5", false, 0, 0, 0},
      {std::string("1.2.3.4\0-1.2.3.9 5", 18), false, 0, 0, 0},
      {"   ", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::int32_t level = 0;
    EXPECT_EQ(CIPFilter::ParseRangeLine(c.line, first, last, level), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(first, c.first) << c.line;
      EXPECT_EQ(last, c.last) << c.line;
      EXPECT_EQ(level, c.level) << c.line;
    }
  }
}

TEST(IpFilterMerge, ranges_stay_disjoint_whatever_the_order_of_arrival) {
  using List = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    const char* name;
    List added;
    List stored;
  };
  // Both ends of a range belong to it, so 10-20 and 20-30 share address 20 and join, while 10-20
  // and 21-30 share nothing and stay two entries. A joined range takes the lowest first and
  // highest last: 15-55 over 10-20, 30-40 and 50-60 gives 10-60. The cases ending at 0xFFFFFFFF
  // matter because last + 1 would wrap to 0 there.
  const Case cases[] = {
      {"disjoint", {{10, 20}, {30, 40}}, {{10, 20}, {30, 40}}},
      {"adjacent ranges stay apart", {{10, 20}, {21, 30}}, {{10, 20}, {21, 30}}},
      {"overlap at the end", {{0, 9}, {5, 20}}, {{0, 20}}},
      {"overlap at the start", {{5, 20}, {0, 9}}, {{0, 20}}},
      {"sharing one address", {{10, 20}, {20, 30}}, {{10, 30}}},
      {"inside a stored one", {{0, 100}, {10, 20}}, {{0, 100}}},
      {"equal", {{10, 20}, {10, 20}}, {{10, 20}}},
      {"covers one", {{10, 20}, {5, 50}}, {{5, 50}}},
      {"covers several", {{10, 20}, {30, 40}, {60, 70}, {5, 50}}, {{5, 50}, {60, 70}}},
      {"spans several, overlapping both ends", {{10, 20}, {30, 40}, {50, 60}, {15, 55}}, {{10, 60}}},
      {"whole space", {{1, 2}, {0xFFFFFFF0u, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}}, {{0, 0xFFFFFFFFu}}},
      {"extremes", {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0, 0}}, {{0, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu}}},
  };
  for (const Case& c : cases) {
    IpRangeMap ranges;
    // Ranges go in one at a time in the listed order, since the result has to hold after each
    // arrival and not just for sorted input.
    for (const auto& [first, last] : c.added) MergeRange(ranges, first, last);
    EXPECT_EQ(AsList(ranges), c.stored) << c.name;
  }
}

class IpFilterFile : public SandboxedTest {
 protected:
  // Uses one fixed file name, so a test that writes twice has to load the first text before
  // writing the second.
  std::string Write(const std::string& text) {
    const std::string path = sandbox_ / "filter.txt";
    WriteFile(path, text);
    return path;
  }
  // GoogleTest builds a new fixture object for each test, so ranges add up across loads within a
  // test but never from one test to the next.
  CIPFilter filter_;
};

TEST_F(IpFilterFile, blocks_addresses_inside_loaded_ranges_only) {
  const std::string path = Write(
      "# comment\n"
      "\n"
      "10.0.0.0-10.0.0.255 50\n"
      "192.168.1.10-192.168.1.20 126\n"
      "0.0.0.0-0.0.0.0 0\n"
      "255.255.255.255-255.255.255.255 0\n");
  IpFilterLoadReport report;
  EXPECT_EQ(filter_.LoadFile(path, &report), 4);
  EXPECT_FALSE(report.error);
  // The comment and the empty line count as lines too, while the final newline does not start a
  // seventh.
  EXPECT_EQ(report.lines, 6u);
  EXPECT_EQ(report.ranges_kept, 4u);
  struct Case {
    std::uint32_t address;
    bool blocked;
  };
  // Each wider range is probed at both ends and one address beyond them. The reversed entry
  // catches a lookup that mixes up byte order: on a little-endian machine, an unconverted Net(7,
  // 0, 0, 10) would be taken for 10.0.0.7.
  const Case cases[] = {
      {Net(10, 0, 0, 7), true},         {Net(10, 0, 0, 0), true},       {Net(10, 0, 0, 255), true},
      {Net(10, 0, 1, 0), false},        {Net(9, 255, 255, 255), false}, {Net(192, 168, 1, 9), false},
      {Net(192, 168, 1, 10), true},     {Net(192, 168, 1, 20), true},   {Net(192, 168, 1, 21), false},
      {Net(0, 0, 0, 0), true},          {Net(0, 0, 0, 1), false},       {Net(255, 255, 255, 255), true},
      {Net(255, 255, 255, 254), false}, {Net(7, 0, 0, 10), false},  // 10.0.0.7 with its bytes reversed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(filter_.IsBlocked(c.address), c.blocked) << std::hex << c.address;
  }
}

TEST_F(IpFilterFile, skips_ranges_at_or_above_the_threshold_reversed_or_malformed) {
  const std::string path = Write(
      "1.0.0.0-1.0.0.9 127\n"
      "2.0.0.0-2.0.0.9 500\n"
      "3.0.0.9-3.0.0.0 0\n"
      "4.0.0.0-4.0.0.9\n"
      "300.0.0.0-300.0.0.9 0\n"
      "5.0.0.0-5.0.0.9 126\n");
  IpFilterLoadReport report;
  EXPECT_EQ(filter_.LoadFile(path, &report), 1);
  // Lines that parse but are not wanted count as ignored: levels 127 and 500, and the reversed
  // range. Lines that do not parse count as refused: the one without a level and the one with 300.
  // Level 126 is the highest still kept.
  EXPECT_EQ(report.ranges_ignored, 3u);
  EXPECT_EQ(report.lines_refused, 2u);
  // The parentheses around the expected value keep the macro from splitting it at the commas
  // inside the braces.
  EXPECT_EQ(AsList(filter_.Ranges()), (decltype(AsList(filter_.Ranges())){{Host(5, 0, 0, 0), Host(5, 0, 0, 9)}}));
  // 300.0.0.0 must not be read as 44.0.0.0.
  EXPECT_FALSE(filter_.IsBlocked(Net(44, 0, 0, 5)));
}

TEST_F(IpFilterFile, answer_is_the_change_in_stored_ranges_across_loads) {
  EXPECT_EQ(filter_.LoadFile(Write("1.0.0.0-1.0.0.9 0\n")), 1);
  EXPECT_EQ(filter_.LoadFile(Write("1.0.0.5-1.0.0.20 0\n")), 0);
  EXPECT_EQ(AsList(filter_.Ranges()), (decltype(AsList(filter_.Ranges())){{Host(1, 0, 0, 0), Host(1, 0, 0, 20)}}));
  EXPECT_EQ(filter_.LoadFile(Write("1.0.0.3-1.0.0.4 0\n")), 0);
  EXPECT_EQ(filter_.LoadFile(Write("2.0.0.0-2.0.0.9 0\n3.0.0.0-3.0.0.9 0\n")), 2);
  // One range over all three: two fewer.
  EXPECT_EQ(filter_.LoadFile(Write("0.0.0.0-4.0.0.0 0\n")), -2);
  EXPECT_TRUE(filter_.IsBlocked(Net(2, 5, 0, 0)));  // between the old ranges
  EXPECT_EQ(filter_.Ranges().size(), 1u);
}

TEST_F(IpFilterFile, long_lines_are_skipped_and_reading_goes_on) {
  // The text before the padding is 18 characters, so this line is exactly as long as the limit
  // allows. Words after the level are ignored, so the padding does not affect the range.
  const std::string fits = "1.0.0.0-1.0.0.9 0 " + std::string(kIpFilterMaxLineLength - 18, 'x');
  ASSERT_EQ(fits.size(), kIpFilterMaxLineLength);
  // The last line is 18 characters over the limit and has no newline, so skipping it must also
  // stop at the end of the file.
  const std::string path =
      Write(fits + "\n" + "2.0.0.0-2.0.0.9 0 " + std::string(200000, 'y') + "\n" + "3.0.0.0-3.0.0.9 0\n" +
            "4.0.0.0-4.0.0.9 0 " + std::string(kIpFilterMaxLineLength, 'z'));
  IpFilterLoadReport report;
  EXPECT_EQ(filter_.LoadFile(path, &report), 2);
  EXPECT_EQ(report.long_lines, 2u);
  EXPECT_EQ(report.lines, 4u);
  EXPECT_TRUE(filter_.IsBlocked(Net(1, 0, 0, 5)));
  EXPECT_FALSE(filter_.IsBlocked(Net(2, 0, 0, 5)));
  EXPECT_TRUE(filter_.IsBlocked(Net(3, 0, 0, 5)));
  EXPECT_FALSE(filter_.IsBlocked(Net(4, 0, 0, 5)));
}

TEST_F(IpFilterFile, binary_junk_is_refused_line_by_line) {
  std::string junk;
  // 131 is odd, so every run of 256 bytes holds each byte value once, newline and NUL included.
  // The junk therefore breaks into many lines, the first newline being at index 129.
  for (int i = 0; i < 70000; ++i) junk.push_back(static_cast<char>((i * 131 + 7) % 256));
  // A good line after the junk still loads; the NULs after it are one more refused line.
  const std::string path = Write(junk + "\n5.0.0.0-5.0.0.9 0\r\n" + std::string("\0\0\0", 3));
  IpFilterLoadReport report;
  EXPECT_EQ(filter_.LoadFile(path, &report), 1);
  EXPECT_FALSE(report.error);
  EXPECT_TRUE(filter_.IsBlocked(Net(5, 0, 0, 9)));
}

TEST_F(IpFilterFile, failed_loads_answer_minus_one_and_leave_the_filter_unchanged) {
  ASSERT_EQ(filter_.LoadFile(Write("1.0.0.0-1.0.0.9 0\n")), 1);
  // A copy, not a reference, so that the comparison after the failed loads is with the old
  // contents.
  const IpRangeMap before = filter_.Ranges();

  IpFilterLoadReport report;
  EXPECT_EQ(filter_.LoadFile(sandbox_ / "missing.txt", &report), -1);
  EXPECT_EQ(report.error, std::errc::no_such_file_or_directory);

  EXPECT_EQ(filter_.LoadFile(sandbox_.path(), &report), -1);  // a folder cannot be read as lines
  EXPECT_TRUE(report.error);

  const std::string big = Write("2.0.0.0-2.0.0.9 0\n3.0.0.0-3.0.0.9 0\n");
  // The third argument caps the file size. The text is 36 bytes against a cap of 10, and neither
  // of its valid ranges may be kept.
  EXPECT_EQ(filter_.LoadFile(big, &report, 10), -1);
  EXPECT_EQ(report.error, std::errc::file_too_large);
  EXPECT_EQ(filter_.Ranges(), before);

  CIPFilter empty;
  EXPECT_EQ(empty.LoadFile(sandbox_ / "missing.txt"), -1);
  EXPECT_TRUE(empty.Ranges().empty());
  EXPECT_FALSE(empty.IsBlocked(Net(1, 0, 0, 5)));
}

TEST_F(IpFilterFile, empty_file_and_cleared_filter_block_nothing) {
  // An empty file is a successful load that changes nothing, so the answer is 0 and not -1.
  EXPECT_EQ(filter_.LoadFile(Write("")), 0);
  EXPECT_FALSE(filter_.IsBlocked(Net(0, 0, 0, 0)));
  ASSERT_EQ(filter_.LoadFile(Write("0.0.0.0-255.255.255.255 0\n")), 1);
  EXPECT_TRUE(filter_.IsBlocked(Net(8, 8, 8, 8)));

  CIPFilter copy;
  // Has to come before Clear, so that the last check can show that clearing the source leaves the
  // copy's ranges in place.
  copy.Assign(filter_);
  EXPECT_TRUE(copy.IsBlocked(Net(8, 8, 8, 8)));

  filter_.Clear();
  EXPECT_TRUE(filter_.Ranges().empty());
  EXPECT_EQ(filter_.Threshold(), kIpFilterDefaultThreshold);
  EXPECT_FALSE(filter_.IsBlocked(Net(8, 8, 8, 8)));
  EXPECT_TRUE(copy.IsBlocked(Net(8, 8, 8, 8)));  // the copy owns its ranges
}

}  // namespace
}  // namespace engine::peers
