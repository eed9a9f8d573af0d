// SPDX-License-Identifier: MIT
#pragma once
// Parsing outside XML text with TinyXML safely. The parser recurses once per element level, so a
// deep document must be refused before it is parsed; and it steps over a UTF-8 sequence by the
// length its lead byte announces, so a text that ends inside one (or inside an entity) is read a
// few bytes past its terminator. The inventory selection file and the gateway's device
// description go through here.
//
// Pure functions; thread-safe.
#include <tinyxml.h>

#include <string_view>

namespace telemetry {

// Whether the elements of `text` nest at most `max_depth` deep. The count follows the parser's
// reading of markup, and where that is unclear it counts more rather than less: comments and
// CDATA end at their closing marks; declarations, doctypes and any other '<' that does not start
// an element end at their first '>' (the parser ends them there or later); an end tag outside
// every element changes nothing; only inside an element's own tag does a quote hide a '>'.
bool XmlNestingWithin(std::string_view text, int max_depth);

// Parses `text` into `document` from a copy with room after its end. False, with `document`
// untouched, when the nesting is deeper than `max_depth`; otherwise the document tells whether
// the text parsed (`Error()`).
[[nodiscard]] bool ParseBoundedXml(std::string_view text, int max_depth, TiXmlEncoding encoding,
                                   TiXmlDocument& document);

}  // namespace telemetry
