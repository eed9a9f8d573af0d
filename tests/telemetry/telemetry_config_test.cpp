// SPDX-License-Identifier: MIT
#include "telemetry/telemetry_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace telemetry {
namespace {

using Urls = std::vector<std::string>;

// The list begins with the key that has no number and goes on with 1, 2 and so on. SubmitUrl and
// SubmitUrl2 without SubmitUrl1 therefore give one URL, and SubmitUrl1 alone gives none. An empty
// value counts as a gap.
TEST(ReadSubmitUrls, reads_numbered_keys_until_the_first_gap) {
  struct Case {
    const char* name;
    std::string ini;
    Urls urls;
  };
  // In "first match wins" the section occurs twice. The second SubmitUrl is ignored, but
  // SubmitUrl1 is still found in the later block, so repeated sections act as one and the earliest
  // value of a key holds.
  const Case cases[] = {
      {"gap after the first", "[S]\nSubmitUrl=http://a/\nSubmitUrl2=http://c/\n", {"http://a/"}},
      {"no unnumbered key", "[S]\nSubmitUrl1=http://b/\n", {}},
      {"three in order",
       "[S]\nSubmitUrl=http://a/\nSubmitUrl1=http://b/\nSubmitUrl2=http://c/\n",
       {"http://a/", "http://b/", "http://c/"}},
      {"empty value ends the list", "[S]\nSubmitUrl=http://a/\nSubmitUrl1=\nSubmitUrl2=http://c/\n", {"http://a/"}},
      {"names ignore case, blanks and quotes go", "[s]\r\n submiturl = \"http://a/\" \r\n", {"http://a/"}},
      {"first match wins",
       "[S]\nSubmitUrl=http://a/\n[S]\nSubmitUrl=http://z/\nSubmitUrl1=http://b/\n",
       {"http://a/", "http://b/"}},
      {"other section ignored", "[T]\nSubmitUrl=http://t/\n[S]\n;SubmitUrl=http://comment/\n", {}},
      {"keys before any section ignored", "SubmitUrl=http://x/\n[S]\n", {}},
      {"utf-8 byte-order mark", "\xEF\xBB\xBF[S]\nSubmitUrl=http://a/\n", {"http://a/"}},
  };
  // The section asked for is always "S", so the row with "[s]" also shows that section names
  // ignore case.
  for (const Case& c : cases) EXPECT_EQ(ReadSubmitUrls(IniText::Parse(c.ini), "S"), c.urls) << c.name;
}

TEST(ReadSubmitUrls, cuts_long_values_to_the_field_size_on_character_boundaries) {
  // 9 characters of prefix and 300 of filler make 309, more than the field takes. The rest is
  // dropped and the URL is still returned.
  const std::string long_url = "http://a/" + std::string(300, 'x');
  Urls urls = ReadSubmitUrls(IniText::Parse("[S]\nSubmitUrl=" + long_url + "\n"), "S");
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(urls[0], long_url.substr(0, kUrlFieldChars - 1));
  // 300 three-byte characters: 259 whole characters remain, no sequence split.
  std::string chinese;
  for (int i = 0; i < 300; ++i) chinese += "中";
  urls = ReadSubmitUrls(IniText::Parse("[S]\nSubmitUrl=" + chinese + "\n"), "S");
  ASSERT_EQ(urls.size(), 1u);
  // The limit counts characters, not bytes: 259 characters of three bytes are 777 bytes of the 900
  // given.
  EXPECT_EQ(urls[0].size(), (kUrlFieldChars - 1) * 3);
}

TEST(ReadKeywordLists, splits_both_lines_and_skips_empty_items) {
  const IniText ini =
      IniText::Parse("[SubmitEventDownload]\nInputDataKeyWord=;;GameID;\nSubmitDataKeyWord=MachId;Mac;OS\n[Other]\n");
  KeywordLists lists = ReadKeywordLists(ini, kSectionDownload);
  EXPECT_EQ(lists.input, (std::vector<std::string>{"GameID"}));
  EXPECT_EQ(lists.submit, (std::vector<std::string>{"MachId", "Mac", "OS"}));
  // The section exists but has neither key; both lists come back empty, with nothing left from the
  // first call.
  lists = ReadKeywordLists(ini, "Other");
  EXPECT_TRUE(lists.input.empty());
  EXPECT_TRUE(lists.submit.empty());
}

TEST(FirstMissingKeyword, names_the_first_keyword_not_in_the_text) {
  // A false result means that no keyword is missing, which holds at once for an empty list.
  EXPECT_FALSE(FirstMissingKeyword({}, "anything"));
  // The order in the text does not matter: DVersion comes first there but second in the list.
  EXPECT_FALSE(FirstMissingKeyword({"GameID", "DVersion"}, ",\"DVersion\":\"1.8\",\"GameID\":\"1\""));
  // OS and Mac are both absent; the order of the keyword list decides which one is reported.
  EXPECT_EQ(FirstMissingKeyword({"GameID", "OS", "Mac"}, "GameID"), "OS");
}

TEST(ShippedTelemetryConfig, names_both_urls_of_the_server_and_the_keyword_lines) {
  // The server address is given without a closing slash, since the expected URLs continue with
  // "/launchersubmit".
  const IniText ini = IniText::Parse(ShippedTelemetryConfig("http://127.0.0.1:9"));
  EXPECT_EQ(ReadSubmitUrls(ini, kSectionDownload), Urls{"http://127.0.0.1:9/launchersubmit/eventInfoSubmit"});
  EXPECT_EQ(ReadSubmitUrls(ini, kSectionBatch), Urls{"http://127.0.0.1:9/launchersubmit/eventListSubmit"});
  for (const char* section : {kSectionDownload, kSectionBatch}) {
    const KeywordLists lists = ReadKeywordLists(ini, section);
    EXPECT_EQ(lists.input, (std::vector<std::string>{"DVersion", "GameID", "GVersion", "AppVersion"}));
    EXPECT_EQ(lists.submit, (std::vector<std::string>{"MachId", "Mac", "OS"}));
  }
  EXPECT_EQ(ini.Value("OsTypeCode", "Other", 16), "999");
  // The default stays on this machine.
  EXPECT_EQ(ReadSubmitUrls(IniText::Parse(ShippedTelemetryConfig()), kSectionBatch)[0].rfind("http://127.0.0.1:", 0),
            0u);
}

// Gives the tests of IniText::Load a sandbox, as they need real files.
class IniFileTest : public test_support::SandboxedTest {};

TEST_F(IniFileTest, loads_files_and_refuses_missing_or_oversized_ones) {
  test_support::WriteFile(sandbox_ / "t.ini", "[S]\nSubmitUrl=http://127.0.0.1:1/x\n");
  const auto ini = IniText::Load(sandbox_ / "t.ini");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ReadSubmitUrls(*ini, "S"), Urls{"http://127.0.0.1:1/x"});
  EXPECT_FALSE(IniText::Load(sandbox_ / "missing.ini"));
  // The filler alone is one byte over the cap. Semicolons start a comment, so the content gives no
  // other reason for a refusal.
  test_support::WriteFile(sandbox_ / "big.ini", "[S]\n" + std::string(kConfigFileCap + 1, ';'));
  EXPECT_FALSE(IniText::Load(sandbox_ / "big.ini"));
  // A line of any length is read without trouble.
  test_support::WriteFile(sandbox_ / "long.ini", "[S]\nJunk=" + std::string(100000, 'j') + "\nSubmitUrl=u\n");
  // The file has 100022 bytes, so this case also needs kConfigFileCap to be at least that large.
  const auto long_ini = IniText::Load(sandbox_ / "long.ini");
  ASSERT_TRUE(long_ini);
  EXPECT_EQ(ReadSubmitUrls(*long_ini, "S"), Urls{"u"});
}

}  // namespace
}  // namespace telemetry
