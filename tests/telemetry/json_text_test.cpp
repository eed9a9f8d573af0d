// SPDX-License-Identifier: MIT
#include "telemetry/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telemetry {
namespace {

// Checks the text helpers for form escaping, JSON writing and JSON string escaping by comparing
// their output with exact expected text. One further test parses an escaped string back, to show
// that it stays a single value.
TEST(FormEscape, keeps_letters_and_digits_and_escapes_every_other_byte) {
  struct Case {
    std::string in, out;
  };
  // A space becomes an underscore, so a real underscore must be escaped to keep the two apart. The
  // null byte case needs an explicit length, or the string would end before it.
  const Case cases[] = {
      {"aZ9", "aZ9"},
      {" ", "_"},
      {"_", "%5F"},
      {"/", "%2F"},
      {"\xE6", "%E6"},
      {"\n", "%0A"},
      {"a=b&c+d", "a%3Db%26c%2Bd"},
      {std::string("\0x", 2), "%00x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormEscape(c.in), c.out) << c.in;
}

TEST(WriteObjectMembers, writes_members_in_byte_order_without_braces_and_ends_with_a_line_feed) {
  Json::Value members(Json::objectValue);
  members["Sessionid"] = "ABCD1234";
  members["OS"] = "999642";
  members["Mac"] = "00-11";
  members["Sequence"] = Json::UInt64(18446744073709551615ull);
  members["CPU"] = "x";
  EXPECT_EQ(WriteObjectMembers(members),
            "\"CPU\":\"x\",\"Mac\":\"00-11\",\"OS\":\"999642\",\"Sequence\":18446744073709551615,"
            "\"Sessionid\":\"ABCD1234\"\n");
  // Without members only the closing line feed is left.
  EXPECT_EQ(WriteObjectMembers(Json::Value(Json::objectValue)), "\n");
}

TEST(WriteObjectMembers, writes_other_values_compactly) {
  Json::Value array(Json::arrayValue);
  array.append(0);
  Json::Value entry(Json::objectValue);
  entry["info"] = "{\"a\":1\n}";
  entry["code"] = "11010000";
  array.append(entry);
  // Only an object loses its outer braces; an array keeps its brackets. The line feed inside info
  // is escaped, the one at the end is a real byte.
  EXPECT_EQ(WriteObjectMembers(array), "[0,{\"code\":\"11010000\",\"info\":\"{\\\"a\\\":1\\n}\"}]\n");
  EXPECT_EQ(WriteObjectMembers(Json::Value("s")), "\"s\"\n");
}

// Chinese texts leave as \u escapes of the compact writer: the JSON that goes out is ASCII.
TEST(WriteCompactJson, writes_chinese_text_as_unicode_escapes) {
  EXPECT_EQ(WriteCompactJson(Json::Value("修复次数：1")), "\"\\u4fee\\u590d\\u6b21\\u6570\\uff1a1\"");
}

TEST(JsonEscape, escapes_what_could_end_a_string_and_keeps_utf8) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"C:\\dir\\f", "C:\\\\dir\\\\f"},
      {"x\ny\r\t", "x\\ny\\r\\t"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"修复", "修复"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonEscape(c.in), c.out) << c.in;
}

TEST(JsonEscape, makes_a_forged_member_stay_inside_its_string) {
  // Unescaped, the quote after x would close Filename and add a MachId member.
  const std::string hostile = "x\",\"MachId\":\"forged";
  const std::string object = "{\"Filename\":\"" + JsonEscape(hostile) + "\"}";
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  ASSERT_TRUE(reader->parse(object.data(), object.data() + object.size(), &parsed, &errors)) << errors;
  EXPECT_EQ(parsed.getMemberNames(), std::vector<std::string>{"Filename"});
  EXPECT_EQ(parsed["Filename"].asString(), hostile);
}

}  // namespace
}  // namespace telemetry
