// SPDX-License-Identifier: MIT
#pragma once
// Text helpers of the statistics client: program folder, time text, session id, code-page
// conversions, semicolon lists and a decimal parser. All are thread-safe and allocate only their
// results.
//
// Narrow texts are UTF-8 unless a code page says otherwise; wide texts are std::wstring (UTF-32
// on Linux), used only where a caller works in wide characters.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

inline constexpr int kCodePageAnsi = 0;  // the program's own narrow texts (UTF-8 here)
inline constexpr int kCodePageChinese = 936;
inline constexpr int kCodePageUtf8 = 65001;

// The folder of the running program with a trailing '/', or "./" when its path is unknown.
// Returns whether `out` is non-empty (always true).
bool GetModuleDirectory(std::string& out);

// The current local time as "%Y-%m-%d %H:%M:%S"; empty when the conversion fails.
void CurrentTimeText(std::string& out);

// Eight upper-case hexadecimal digits of fresh randomness (the first field of a new GUID).
// False, leaving `out` empty, when the system gives no randomness.
[[nodiscard]] bool NewSessionId(std::string& out);

// Conversions between wide text and a code page (0 and 65001: UTF-8; 936: GBK). Empty input or
// text that the page cannot hold gives the empty text, as a failed system conversion does.
std::string WideToCodePage(int code_page, std::wstring_view text);
std::wstring CodePageToWide(int code_page, std::string_view text);

// Appends the items of a ";"-separated list to `items` in order, skipping empty ones. False when
// `text` is null, `length` is 0, or `items` is still empty afterwards. Reads exactly `length`
// bytes (no terminator needed).
bool SplitSemicolonList(const char* text, std::size_t length, std::vector<std::string>& items);

// The value of the leading decimal digits; parsing stops at the first other character (so "12a"
// gives 12 and "" gives 0) and wraps modulo 2^64 past the largest value.
std::uint64_t ParseDecimalUInt64(std::wstring_view text);
std::uint64_t ParseDecimalUInt64(std::string_view text);

}  // namespace telemetry
