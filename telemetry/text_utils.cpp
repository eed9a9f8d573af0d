// SPDX-License-Identifier: MIT
#include "telemetry/text_utils.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/clock.hpp"
#include "platform/code_page.hpp"
#include "platform/local_time.hpp"
#include "platform/random.hpp"

namespace telemetry {
namespace {

// UTF-8 <-> UTF-32 for the wide forms; invalid sequences make the whole conversion fail, as the
// system's strict conversion does.
bool Utf8ToWide(std::string_view in, std::wstring& out) {
  out.clear();
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    if (b0 < 0x80) {
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      cp = b0 & 0x1F;
      extra = 1;
    } else if ((b0 & 0xF0) == 0xE0) {
      cp = b0 & 0x0F;
      extra = 2;
    } else if ((b0 & 0xF8) == 0xF0) {
      cp = b0 & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the text
    // fails here, before the loop reads past it.
    if (i + extra >= in.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(in[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts with 3, then 3 << 6 | 0x29 gives 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    // The smallest code point for each count of extra bytes, which rejects overlong forms: C0 80
    // decodes to 0, below 0x80. Surrogates are refused as well.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(static_cast<wchar_t>(cp));
    i += extra + 1;
  }
  return true;
}

// Keeps the limits of Utf8ToWide: a surrogate or a value past 0x10FFFF fails the whole text. On
// false, out may hold the part already converted, so the caller must discard it.
bool WideToUtf8(std::wstring_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (wchar_t wc : in) {
    const auto cp = static_cast<std::uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      // 0xE9 is written as 0xC0 | 3 and 0x80 | 0x29, which is C3 A9.
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

// Goes by the platform's name for the page rather than its number; a null name counts as not
// UTF-8.
bool IsUtf8Page(int code_page) {
  const char* name = platform::CodePageName(code_page);
  return name != nullptr && std::strcmp(name, "UTF-8") == 0;
}

// Signs and leading blanks are not skipped, so "-5" gives 0. Unsigned arithmetic wraps:
// "18446744073709551616", which is 2^64, gives 0.
template <typename Char>
std::uint64_t ParseDigits(std::basic_string_view<Char> text) {
  std::uint64_t value = 0;
  for (Char c : text) {
    if (c < Char('0') || c > Char('9')) break;
    value = value * 10 + static_cast<std::uint64_t>(c - Char('0'));
  }
  return value;
}

}  // namespace

bool GetModuleDirectory(std::string& out) {
  std::error_code ec;
  // On Linux this link names the running executable. The error_code form does not throw on a
  // failed read; the empty text then leads to "./".
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string text = ec ? std::string() : exe.string();
  const auto slash = text.rfind('/');
  // Taking slash + 1 characters keeps the slash: "/opt/app/run" gives "/opt/app/".
  out = slash == std::string::npos ? std::string("./") : text.substr(0, slash + 1);
  return !out.empty();
}

void CurrentTimeText(std::string& out) {
  char buffer[128];
  const std::size_t n = platform::FormatLocalTime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", platform::WallSeconds());
  out.assign(buffer, n);
}

bool NewSessionId(std::string& out) {
  out.clear();
  std::uint32_t field = 0;
  if (!platform::FillRandom(&field, sizeof field)) return false;
  char buffer[16];
  // The zero padding keeps the length at eight: 0x1A2B becomes "00001A2B".
  std::snprintf(buffer, sizeof buffer, "%08" PRIX32, field);
  out = buffer;
  return true;
}

// UTF-8 is the middle form for every other page. A failure in either step gives the empty text,
// which a caller cannot tell from empty input.
std::string WideToCodePage(int code_page, std::wstring_view text) {
  std::string utf8;
  if (text.empty() || !WideToUtf8(text, utf8)) return {};
  if (IsUtf8Page(code_page)) return utf8;
  return platform::ConvertCodePage(utf8, kCodePageUtf8, code_page).value_or(std::string());
}

std::wstring CodePageToWide(int code_page, std::string_view text) {
  if (text.empty()) return {};
  std::wstring wide;
  if (IsUtf8Page(code_page)) {
    // A failed decode may leave leading characters in wide, so an empty text is returned instead.
    if (!Utf8ToWide(text, wide)) return {};
    return wide;
  }
  const auto utf8 = platform::ConvertCodePage(text, code_page, kCodePageUtf8);
  if (!utf8 || !Utf8ToWide(*utf8, wide)) return {};
  return wide;
}

bool SplitSemicolonList(const char* text, std::size_t length, std::vector<std::string>& items) {
  if (text == nullptr || length == 0) return false;
  std::string_view all(text, length);
  // The list is a C text: a NUL ends it even inside `length`.
  all = all.substr(0, all.find('\0'));
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(';', start);
    if (end == std::string_view::npos) end = all.size();
    if (end > start) items.emplace_back(all.substr(start, end - start));
    // After the last item start is one past the size, which ends the loop. In "a;;b" the second
    // ';' is found at start itself, so nothing is added there.
    start = end + 1;
  }
  return !items.empty();
}

std::uint64_t ParseDecimalUInt64(std::wstring_view text) { return ParseDigits(text); }
std::uint64_t ParseDecimalUInt64(std::string_view text) { return ParseDigits(text); }

}  // namespace telemetry
