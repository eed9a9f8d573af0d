// SPDX-License-Identifier: MIT
#include "telemetry/json_text.hpp"

namespace telemetry {

// Turns JSON values and raw bytes into the texts that telemetry sends. WriteObjectMembers builds
// its output from WriteCompactJson, once for a name and once for its value, while JsonEscape and
// FormEscape walk their input byte by byte and need no JSON value. No state is shared, so calls
// can come in any order.
std::string WriteCompactJson(const Json::Value& value) {
  Json::FastWriter writer;
  writer.omitEndingLineFeed();
  return writer.write(value);
}

std::string WriteObjectMembers(const Json::Value& value) {
  if (!value.isObject()) return WriteCompactJson(value) + "\n";
  std::string out;
  bool first = true;
  // getMemberNames gives the names in the map's order: ascending bytes.
  for (const std::string& name : value.getMemberNames()) {
    if (!first) out += ',';
    first = false;
    // The name goes through the writer as a JSON string, which quotes and escapes it.
    out += WriteCompactJson(Json::Value(name));
    out += ':';
    out += WriteCompactJson(value[name]);
  }
  out += '\n';
  return out;
}

std::string JsonEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += c;
        }
    }
  }
  return out;
}

std::string FormEscape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three output bytes per input byte is the worst case.
  out.reserve(bytes.size() * 3);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
      out += c;
    } else if (b == ' ') {
      out += '_';
    } else {
      // A literal "_" lands here and becomes %5F, so it stays distinct from a space.
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace telemetry
