// SPDX-License-Identifier: MIT
#include "telemetry/telemetry_config.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "telemetry/text_utils.hpp"

namespace telemetry {
namespace {

// Turns INI text into section, key and value entries, reads the posting URLs and keyword lists
// from them, and produces the shipped INI text. Load reads a file up to the size cap and hands it
// to Parse, which keeps the entries in text order. Value searches them in that order, and
// ReadSubmitUrls and ReadKeywordLists call it with their own field sizes. FirstMissingKeyword
// checks a text against a keyword list.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// An all-blank text moves b up to e, so the second loop does not run and the result is empty.
std::string Trim(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Folds only A to Z, whatever the locale; bytes of UTF-8 sequences must match exactly.
bool EqualsAsciiNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// At most `chars` characters, counting a UTF-8 sequence as one and never splitting it.
std::string CutChars(const std::string& s, std::size_t chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. With chars = 1, C3 A9
    // 61 counts C3, skips A9 and cuts at index 2.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == chars) return s.substr(0, i);
    ++count;
  }
  return s;
}

}  // namespace

IniText IniText::Parse(const std::string& text) {
  IniText ini;
  std::string_view all(text);
  // Left in place, the byte order mark would hide a '[' or ';' at the start of the first line.
  if (all.substr(0, 3) == "\xEF\xBB\xBF") all.remove_prefix(3);
  std::string section;
  bool in_section = false;
  while (!all.empty()) {
    const std::size_t nl = all.find('\n');
    const std::string line = Trim(all.substr(0, nl));
    // The last line may lack a newline; the whole rest is then consumed, which ends the loop.
    all.remove_prefix(nl == std::string_view::npos ? all.size() : nl + 1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.find(']');
      // For "[abc]" close is 4, so three characters are taken; without a ']' the rest of the line
      // is the name.
      section = Trim(std::string_view(line).substr(1, close == std::string::npos ? std::string::npos : close - 1));
      in_section = true;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string value = Trim(std::string_view(line).substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends. Blanks inside the quotes
    // survive, as trimming came first.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // An entry with an empty value is kept; only an empty key is dropped.
    if (!key.empty()) ini.entries_.push_back({section, std::move(key), std::move(value)});
  }
  return ini;
}

std::optional<IniText> IniText::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[8192];
  // The final short block makes read fail, yet gcount still tells how many bytes arrived.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kConfigFileCap) return std::nullopt;
  }
  return Parse(text);
}

// A field_chars of 0 is handled apart, since 0 - 1 would wrap to the largest size and cut nothing.
std::optional<std::string> IniText::Value(const std::string& section, const std::string& key,
                                          std::size_t field_chars) const {
  for (const Entry& e : entries_) {
    if (EqualsAsciiNoCase(e.section, section) && EqualsAsciiNoCase(e.key, key))
      return CutChars(e.value, field_chars == 0 ? 0 : field_chars - 1);
  }
  return std::nullopt;
}

// A gap ends the list: with SubmitUrl and SubmitUrl2 present but no SubmitUrl1, only the first is
// returned.
std::vector<std::string> ReadSubmitUrls(const IniText& ini, const std::string& section) {
  std::vector<std::string> urls;
  for (int index = 0;; ++index) {
    char key[32];
    if (index == 0) {
      std::snprintf(key, sizeof key, "SubmitUrl");
    } else {
      std::snprintf(key, sizeof key, "SubmitUrl%1d", index);
    }
    const auto value = ini.Value(section, key, kUrlFieldChars);
    if (!value || value->empty()) break;
    urls.push_back(*value);
  }
  return urls;
}

KeywordLists ReadKeywordLists(const IniText& ini, const std::string& section) {
  KeywordLists lists;
  // A missing line becomes the empty text, which the split turns into an empty list, so no keyword
  // is required.
  const std::string input = ini.Value(section, "InputDataKeyWord", kKeywordFieldChars).value_or("");
  const std::string submit = ini.Value(section, "SubmitDataKeyWord", kKeywordFieldChars).value_or("");
  (void)SplitSemicolonList(input.data(), input.size(), lists.input);
  (void)SplitSemicolonList(submit.data(), submit.size(), lists.submit);
  return lists;
}

std::string ShippedTelemetryConfig(const std::string& server_base) {
  static constexpr char kKeywords[] =
      "InputDataKeyWord=DVersion;GameID;GVersion;AppVersion\r\n"
      "SubmitDataKeyWord=MachId;Mac;OS\r\n";
  static constexpr char kOsTypeCode[] =
      "[OsTypeCode]\r\n"
      "WIN_XP_SP2=512 \r\nWIN_XP_SP3=513\r\nWIN_2003_SP0=520\r\nWIN_2003_SP1=521\r\nWIN_2003_SP2=522\r\n"
      "WIN_VISTA_SP0=600\r\nWIN_VISTA_SP1=601\r\nWIN_VISTA_SP2=602\r\nWIN_7_SP0=610\r\nWIN_7_SP1=611\r\n"
      "WIN_8_SP0=620\r\nWIN_8_SP1=621\r\nWIN_8.1_SP0=630\r\nOther=999\r\n";
  std::string ini;
  ini += "[SubmitEventDownload]\r\nSubmitUrl=" + server_base + "/launchersubmit/eventInfoSubmit\r\n";
  ini += kKeywords;
  ini += "[SubmitEventDownloadSeveral]\r\nSubmitUrl=" + server_base + "/launchersubmit/eventListSubmit\r\n";
  ini += kKeywords;
  ini += kOsTypeCode;
  return ini;
}

// A plain case-sensitive substring search, so "OS" is also found inside "HOST".
std::optional<std::string> FirstMissingKeyword(const std::vector<std::string>& keywords, const std::string& text) {
  for (const std::string& k : keywords) {
    if (text.find(k) == std::string::npos) return k;
  }
  return std::nullopt;
}

}  // namespace telemetry
