// SPDX-License-Identifier: MIT
#include "telemetry/bounded_xml.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telemetry {
namespace {

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Levels of <a> around nothing, closed again.
std::string Nested(int levels) { return Repeat("<a>", levels) + Repeat("</a>", levels); }

TEST(XmlNestingWithin, counts_what_the_parser_nests_and_no_markup_hides_it) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  const Case cases[] = {
      {"at the bound", Nested(32), true},
      {"over the bound", Nested(33), false},
      {"a self-closed element inside the bound", Repeat("<a>", 32) + "<b/>" + Repeat("</a>", 32), true},
      {"tags inside a comment", "<r><!--" + Repeat("<a>", 40) + "--></r>", true},
      {"tags inside CDATA", "<r><![CDATA[" + Repeat("<a>", 40) + "]]></r>", true},
      {"a quoted '>' does not end the tag", Repeat("<a x=\">\">", 33), false},
      // Each of these once let a document of any depth past the count.
      {"end tags before the root", Repeat("</x>", 40) + "<r>" + Nested(40) + "</r>", false},
      {"a declaration ends at its first '>'", "<?xml version=\"1.0\"><r>" + Nested(40) + "</r><!-- ?> -->", false},
      {"a quote in markup that starts no element", "<r><1 \"x>" + Nested(40) + "<z a=\"\"/></r>", false},
      {"'/>' in text between open tags", "<r>" + Repeat("<a>/>", 40) + Repeat("</a>", 40) + "</r>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlNestingWithin(c.text, 32), c.within) << c.name;
}

TEST(ParseBoundedXml, refuses_a_deep_text_unparsed_and_parses_one_that_ends_mid_character) {
  TiXmlDocument deep;
  EXPECT_FALSE(ParseBoundedXml("<r>" + Nested(40) + "</r>", 32, TIXML_ENCODING_UTF8, deep));
  EXPECT_EQ(deep.RootElement(), nullptr);
  EXPECT_FALSE(deep.Error());

  // The parser steps over the announced length of a UTF-8 sequence, past the end of the text;
  // under the address sanitizer a read beyond the copy is a failure of its own.
  for (const char* text : {"<r>\xE8", "<r a=\"\xF0", "<r>&am", "<r>x</r>\xE8"}) {
    TiXmlDocument document;
    EXPECT_TRUE(ParseBoundedXml(text, 32, TIXML_ENCODING_UTF8, document)) << text;
  }
  TiXmlDocument document;
  ASSERT_TRUE(ParseBoundedXml("<r><a k=\"v\"/></r>", 32, TIXML_ENCODING_UTF8, document));
  ASSERT_FALSE(document.Error());
  EXPECT_STREQ(document.RootElement()->FirstChildElement("a")->Attribute("k"), "v");
}

}  // namespace
}  // namespace telemetry
