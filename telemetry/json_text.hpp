// SPDX-License-Identifier: MIT
#pragma once
// The text forms of telemetry: compact JSON, an object's members without braces, JSON string
// escaping for hand-built member lists, and the statistics server's form escaping.
//
// Texts are UTF-8. The compact writer is jsoncpp's FastWriter, which writes every character
// outside ASCII as a \u escape, so the JSON that goes out is pure ASCII.
#include <json/json.h>

#include <string>
#include <string_view>

namespace telemetry {

// The compact form of `value` with no line feed at the end.
std::string WriteCompactJson(const Json::Value& value);

// An object: its members as "name":value joined by ",", in the byte order of the names, without
// braces; any other value: its compact form. A line feed follows in both cases.
std::string WriteObjectMembers(const Json::Value& value);

// `text` as the inside of a JSON string: '"', '\' and control characters escaped, every other
// byte kept (so UTF-8 stays as it is). A text escaped so can never end its string early.
std::string JsonEscape(std::string_view text);

// ASCII letters and digits kept, a space as "_", every other byte as "%XX" (upper-case hex).
// Not standard form encoding: the server turns "_" back into a space before percent-decoding.
std::string FormEscape(std::string_view bytes);

}  // namespace telemetry
