// SPDX-License-Identifier: MIT
#include "platform/code_page.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

// "download Chinese" in code page 936 and in UTF-8.
const std::string kGbkName = "\xcf\xc2\xd4\xd8\xd6\xd0\xce\xc4";
const std::string kUtf8Name = "\xe4\xb8\x8b\xe8\xbd\xbd\xe4\xb8\xad\xe6\x96\x87";

// The code page numbers 0 and 65001 both mean UTF-8 here, so the same name is sent through each of
// them. The name between "file-" and ".bin" shows that ASCII bytes pass unchanged beside two-byte
// characters.
TEST(code_page, converts_a_code_page_936_name_to_utf8_and_back) {
  EXPECT_EQ(ConvertCodePage(kGbkName, 936, 65001), kUtf8Name);
  EXPECT_EQ(ConvertCodePage(kGbkName, 936, 0), kUtf8Name);
  EXPECT_EQ(ConvertCodePage(kUtf8Name, 0, 936), kGbkName);
  EXPECT_EQ(ConvertCodePage("file-" + kGbkName + ".bin", 936, 0), "file-" + kUtf8Name + ".bin");
  EXPECT_EQ(ConvertCodePage(kUtf8Name, 65001, 0), kUtf8Name);
}

TEST(code_page, keeps_embedded_nul_bytes_and_converts_an_empty_text) {
  // The s suffix builds a string of three bytes. As a plain literal the text would end at the NUL
  // and the test would see just "a".
  EXPECT_EQ(ConvertCodePage("a\0b"s, 936, 0), "a\0b"s);
  EXPECT_EQ(ConvertCodePage("", 936, 0), "");
}

// One bad sequence fails the whole call: the first case has four good characters before the lone
// lead byte and still gives nullopt, not a shortened text.
TEST(code_page, fails_on_a_sequence_that_does_not_convert) {
  struct Case {
    const char* name;
    std::string bytes;
    int from;
    int to;
  };
  // "ab\xff" and "cd" are separate literals because a hex escape takes in every hex digit after
  // it, and c and d are hex digits.
  const Case cases[] = {
      {"a lone lead byte at the end", kGbkName + "\xcf", 936, 0},
      {"a byte that is no character of 936",
       "ab\xff"
       "cd",
       936, 0},
      {"a cut UTF-8 character", "\xe4\xb8", 0, 936},
      {"a stray UTF-8 continuation byte", "a\x80z", 0, 936},
      {"a character that 936 lacks", "\xf0\x9f\x98\x80", 0, 936},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConvertCodePage(c.bytes, c.from, c.to), std::nullopt);
  }
}

TEST(code_page, fails_for_an_unknown_page) {
  // 1249 and 1259 lie just outside the range 1250 to 1258, and 65002 lies one past 65001, so an
  // off-by-one in a range check shows up here.
  for (const int page : {-1, 1, 12345, 1249, 1259, 65002}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(CodePageName(page), nullptr);
    EXPECT_EQ(ConvertCodePage("abc", page, 0), std::nullopt);
    EXPECT_EQ(ConvertCodePage("abc", 0, page), std::nullopt);
  }
}

TEST(code_page, names_the_pages_it_knows) {
  EXPECT_STREQ(CodePageName(0), "UTF-8");
  EXPECT_STREQ(CodePageName(65001), "UTF-8");
  EXPECT_STREQ(CodePageName(936), "GBK");
  EXPECT_STREQ(CodePageName(1250), "CP1250");
  EXPECT_STREQ(CodePageName(1258), "CP1258");
  // Every page it names is one that iconv opens.
  for (int page = 0; page <= 65535; ++page) {
    if (CodePageName(page) == nullptr) continue;
    SCOPED_TRACE(page);
    // The text in the foreign page is not compared with "A" itself, so a page that encodes it in
    // other bytes still passes if the way back restores it.
    const std::optional<std::string> there = ConvertCodePage("A", 0, page);
    ASSERT_TRUE(there.has_value());
    EXPECT_EQ(ConvertCodePage(*there, page, 0), "A");
  }
}

}  // namespace
}  // namespace platform
