// SPDX-License-Identifier: MIT
#include "telemetry/bounded_xml.hpp"

#include <string>

namespace telemetry {
namespace {

// Where the parser reads past the terminator: at most three bytes after a lead byte, a few more
// for an entity's name; it stops at the first NUL it lands on.
constexpr std::size_t kParserSlack = 16;

// Whether the parser starts an element at "<c": a letter, '_' or any byte from 0x7F up.
bool StartsElementName(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u >= 0x7F;
}

}  // namespace

bool XmlNestingWithin(std::string_view text, int max_depth) {
  int depth = 0;
  std::size_t i = 0;
  const auto skip_past = [&](std::string_view end) {
    const std::size_t at = text.find(end, i);
    i = at == std::string_view::npos ? text.size() : at + end.size();
  };
  while (i < text.size()) {
    if (text[i] != '<') {
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("<!--")) {
      skip_past("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skip_past("]]>");
    } else if (rest.starts_with("</")) {
      if (depth > 0) --depth;
      skip_past(">");
    } else if (rest.size() < 2 || !StartsElementName(rest[1])) {
      skip_past(">");
    } else {
      char quote = 0;
      bool closed_here = false;
      for (++i; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          closed_here = text[i - 1] == '/';
          ++i;
          break;
        }
      }
      if (!closed_here && ++depth > max_depth) return false;
    }
  }
  return true;
}

bool ParseBoundedXml(std::string_view text, int max_depth, TiXmlEncoding encoding, TiXmlDocument& document) {
  if (!XmlNestingWithin(text, max_depth)) return false;
  std::string copy;
  copy.reserve(text.size() + kParserSlack);
  copy.append(text).append(kParserSlack, '\0');
  document.Parse(copy.c_str(), nullptr, encoding);
  return true;
}

}  // namespace telemetry
