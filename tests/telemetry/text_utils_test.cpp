// SPDX-License-Identifier: MIT
#include "telemetry/text_utils.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace telemetry {
namespace {

// Whether `text` has the shape of `pattern`: 'H' an upper-case hex digit, 'D' a decimal digit,
// anything else itself.
bool HasShape(const std::string& text, const std::string& pattern) {
  // Comparing the lengths first keeps pattern[i] in range in the loop below.
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    // The condition is true on a mismatch. For 'H', 'a' fails because only upper-case letters are
    // taken; for 'D', 'A' fails; a '-' in the pattern takes only '-'. The letters H and D
    // themselves cannot be asked for literally.
    if (pattern[i] == 'H' ? !(digit || (c >= 'A' && c <= 'F')) : pattern[i] == 'D' ? !digit : c != pattern[i])
      return false;
  }
  return true;
}

TEST(SplitSemicolonList, skips_empty_items_and_keeps_order) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
  };
  const Case cases[] = {
      {"DVersion;GameID;GVersion;AppVersion", {"DVersion", "GameID", "GVersion", "AppVersion"}},
      {";;GameID;", {"GameID"}},
      {";;a;;b;", {"a", "b"}},
      {"one", {"one"}},
  };
  for (const Case& c : cases) {
    // A new vector for each row, because the function appends to what it is given.
    std::vector<std::string> items;
    EXPECT_TRUE(SplitSemicolonList(c.text.data(), c.text.size(), items)) << c.text;
    EXPECT_EQ(items, c.items) << c.text;
  }
}

TEST(SplitSemicolonList, refuses_null_empty_and_separator_only_texts) {
  std::vector<std::string> items;
  // The length 5 promises text that is not there, so the null pointer has to be noticed before the
  // first read.
  EXPECT_FALSE(SplitSemicolonList(nullptr, 5, items));
  EXPECT_FALSE(SplitSemicolonList("a;b", 0, items));
  EXPECT_FALSE(SplitSemicolonList(";;;", 3, items));
  EXPECT_TRUE(items.empty());
}

TEST(SplitSemicolonList, reads_only_the_given_length_and_appends) {
  std::vector<std::string> items{"kept"};
  const char text[] = {'a', ';', 'b', ';', 'c'};  // no terminator
  // Length 3 covers "a;b". The 'c' must not appear, and as the array has no terminator, a search
  // for one would run past its end.
  EXPECT_TRUE(SplitSemicolonList(text, 3, items));
  EXPECT_EQ(items, (std::vector<std::string>{"kept", "a", "b"}));
  // An earlier item makes the answer true even when the text adds none.
  EXPECT_TRUE(SplitSemicolonList(";", 1, items));
}

TEST(ParseDecimalUInt64, reads_leading_digits) {
  struct Case {
    std::wstring text;
    std::uint64_t value;
  };
  // The largest value is 2^64 - 1, the top of the result type. "-5" gives 0 because it does not
  // begin with a digit, so 0 can mean either a real zero or no number.
  const Case cases[] = {
      {L"", 0},     {L"0", 0},   {L"4096", 4096}, {L"18446744073709551615", 18446744073709551615ull},
      {L"12a", 12},  // a stray character ends the number instead of giving garbage
      {L"-5", 0},   {L"007", 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimalUInt64(c.text), c.value);
    // Copying character by character is enough here since the texts are plain ASCII. It lets one
    // table test both the wide and the narrow overload.
    const std::string narrow(c.text.begin(), c.text.end());
    EXPECT_EQ(ParseDecimalUInt64(narrow), c.value) << narrow;
  }
}

TEST(CodePageConversion, round_trips_chinese_text_in_each_page) {
  const std::wstring text = L"\u4FEE\u590D\u6587\u4EF6 a1";  // 修复文件 a1
  // Four Chinese characters take three bytes each in UTF-8 and two each in GBK, so the results
  // have 15 and 11 bytes. The space before "a1" also ends the last hex escape, which would
  // otherwise swallow those two characters.
  EXPECT_EQ(WideToCodePage(kCodePageUtf8, text), "\xE4\xBF\xAE\xE5\xA4\x8D\xE6\x96\x87\xE4\xBB\xB6 a1");
  // The ANSI page is expected to behave as UTF-8.
  EXPECT_EQ(WideToCodePage(kCodePageAnsi, text), WideToCodePage(kCodePageUtf8, text));
  const std::string gbk = WideToCodePage(kCodePageChinese, text);
  EXPECT_EQ(gbk, "\xD0\xDE\xB8\xB4\xCE\xC4\xBC\xFE a1");
  for (int page : {kCodePageAnsi, kCodePageChinese, kCodePageUtf8}) {
    EXPECT_EQ(CodePageToWide(page, WideToCodePage(page, text)), text) << page;
  }
}

// Failure and empty input give the same empty text, so a caller that must tell them apart has to
// look at its input. One bad sequence voids the whole result.
TEST(CodePageConversion, gives_empty_text_for_empty_or_unconvertible_input) {
  EXPECT_EQ(WideToCodePage(kCodePageChinese, L""), "");
  EXPECT_EQ(CodePageToWide(kCodePageUtf8, ""), L"");
  EXPECT_EQ(CodePageToWide(kCodePageUtf8, "\xC3"), L"");           // cut sequence
  EXPECT_EQ(CodePageToWide(kCodePageUtf8, "\xC0\xAF"), L"");       // overlong '/'
  EXPECT_EQ(CodePageToWide(kCodePageUtf8, "\xED\xA0\x80"), L"");   // surrogate
  EXPECT_EQ(WideToCodePage(kCodePageChinese, L"\U0001F600"), "");  // not in GBK
  EXPECT_EQ(WideToCodePage(12345, L"abc"), "");                    // unknown page
}

TEST(GetModuleDirectory, names_the_folder_of_the_test_program) {
  std::string dir;
  ASSERT_TRUE(GetModuleDirectory(dir));
  ASSERT_EQ(dir.back(), '/');
  // This holds only while the test program is called text_utils_test. /proc/self/exe is the link
  // that Linux keeps to the running program.
  EXPECT_EQ(std::filesystem::path(dir + "text_utils_test"), std::filesystem::read_symlink("/proc/self/exe"));
}

TEST(SessionAndTimeTexts, have_their_fixed_forms) {
  std::string a;
  std::string b;
  ASSERT_TRUE(NewSessionId(a));
  ASSERT_TRUE(NewSessionId(b));
  EXPECT_TRUE(HasShape(a, "HHHHHHHH")) << a;
  EXPECT_NE(a, b);  // 32 random bits: a clash is a one-in-four-billion event
  std::string time;
  CurrentTimeText(time);
  // Only the shape is checked, not the ranges: "9999-99-99 99:99:99" would pass too.
  EXPECT_TRUE(HasShape(time, "DDDD-DD-DD DD:DD:DD")) << time;
}

}  // namespace
}  // namespace telemetry
