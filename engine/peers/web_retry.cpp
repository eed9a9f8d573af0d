// SPDX-License-Identifier: MIT
#include "engine/peers/web_retry.hpp"

#include <algorithm>
#include <array>

namespace engine::peers {
namespace {

// Longer than any cap a caller gives; keeps the arithmetic far from overflow.
constexpr std::int64_t kLongestDelaySeconds = std::int64_t{1} << 31;

// The position counts from 0, so each parser adds 1 before `MakeTime`: "Nov" is found at 10 and
// becomes month 11.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// A weekday must be one of these names, but its index is not compared with the date that follows.
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// A cursor over the text; each step consumes what it matched, or fails.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}
  bool Done() const { return rest_.empty(); }
  bool Literal(std::string_view word) {
    if (!rest_.starts_with(word)) return false;
    rest_.remove_prefix(word.size());
    return true;
  }
  // Exactly `width` digits.
  bool Digits(std::size_t width, std::int32_t* out) {
    // A longer number is not refused here: "061" read with width 2 gives 6, and the leftover "1"
    // then fails the literal the caller expects next.
    if (rest_.size() < width) return false;
    std::int32_t v = 0;
    for (std::size_t i = 0; i < width; ++i) {
      if (rest_[i] < '0' || rest_[i] > '9') return false;
      v = v * 10 + (rest_[i] - '0');
    }
    // The cursor moves only once every digit has matched, so a failed call leaves both the text
    // and `*out` as they were.
    rest_.remove_prefix(width);
    *out = v;
    return true;
  }
  // One of the names, compared as written (HTTP-dates are case-sensitive); its index.
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, std::int32_t* index) {
    // No name in these tables begins another of the same table, so the first match is the only
    // one.
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        *index = static_cast<std::int32_t>(i);
        return true;
      }
    }
    return false;
  }
  // "hh:mm:ss"
  bool Time(std::int32_t* seconds) {
    std::int32_t h = 0, m = 0, s = 0;
    // "08:49:37" gives 8 * 3600 + 49 * 60 + 37 = 31777. A failure midway leaves the cursor inside
    // the text, so the caller must give up on this scanner.
    if (!Digits(2, &h) || !Literal(":") || !Digits(2, &m) || !Literal(":") || !Digits(2, &s)) return false;
    // A leap second is allowed by the grammar; it counts as the next second.
    if (h > 23 || m > 59 || s > 60) return false;
    *seconds = h * 3600 + m * 60 + s;
    return true;
  }

 private:
  std::string_view rest_;
};

// 2000 is a leap year, 1900 is not.
bool IsLeapYear(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (month 1..12).
std::int64_t DaysFromCivil(std::int64_t y, std::int32_t m, std::int32_t d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, as January of year 0 becomes year -1 above: (-1 - 399) /
  // 400 = -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Five months from March have 153 days, which gives the month's offset without a table. For 6
  // November the month is 8: (153 * 8 + 2) / 5 = 245, and the day makes it 250.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01. For
  // 6 November 1994: 4 * 146097 + 144155 - 719468 = 9075.
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> MakeTime(std::int64_t year, std::int32_t month, std::int32_t day, std::int32_t seconds) {
  static constexpr std::array<std::int32_t, 12> kMonthDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1..12, since it indexes the table unchecked; the parsers get it from a matched
  // name.
  const std::int32_t days_in_month =
      kMonthDays[static_cast<std::size_t>(month - 1)] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day < 1 || day > days_in_month) return std::nullopt;
  // With 9075 days and 31777 seconds the result is 784111777. A time of 23:59:60 runs over into
  // the next day by itself.
  return DaysFromCivil(year, month, day) * 86400 + seconds;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::int64_t> ParseImfFixdate(std::string_view text) {
  Scanner s(text);
  std::int32_t weekday = 0, day = 0, month = 0, year = 0, seconds = 0;
  // The three-letter name also matches the start of "Sunday, ...", but the ", " after it then
  // fails and the text is left to the next form.
  if (!s.Name(kDays, &weekday) || !s.Literal(", ") || !s.Digits(2, &day) || !s.Literal(" ") ||
      !s.Name(kMonths, &month) || !s.Literal(" ") || !s.Digits(4, &year) || !s.Literal(" ") || !s.Time(&seconds) ||
      !s.Literal(" GMT") || !s.Done()) {
    return std::nullopt;
  }
  return MakeTime(year, month + 1, day, seconds);
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year from 70 on is of the 1900s.
std::optional<std::int64_t> ParseRfc850Date(std::string_view text) {
  Scanner s(text);
  std::int32_t weekday = 0, day = 0, month = 0, year = 0, seconds = 0;
  if (!s.Name(kLongDays, &weekday) || !s.Literal(", ") || !s.Digits(2, &day) || !s.Literal("-") ||
      !s.Name(kMonths, &month) || !s.Literal("-") || !s.Digits(2, &year) || !s.Literal(" ") || !s.Time(&seconds) ||
      !s.Literal(" GMT") || !s.Done()) {
    return std::nullopt;
  }
  return MakeTime(year < 70 ? 2000 + year : 1900 + year, month + 1, day, seconds);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<std::int64_t> ParseAsctimeDate(std::string_view text) {
  Scanner s(text);
  std::int32_t weekday = 0, day = 0, month = 0, year = 0, seconds = 0;
  if (!s.Name(kDays, &weekday) || !s.Literal(" ") || !s.Name(kMonths, &month) || !s.Literal(" ")) return std::nullopt;
  // The day fills two columns, so a second blank here means one digit follows ("Nov  6") and no
  // blank means two ("Nov 16").
  if (!(s.Literal(" ") ? s.Digits(1, &day) : s.Digits(2, &day))) return std::nullopt;
  if (!s.Literal(" ") || !s.Time(&seconds) || !s.Literal(" ") || !s.Digits(4, &year) || !s.Done()) return std::nullopt;
  return MakeTime(year, month + 1, day, seconds);
}

std::string_view TrimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

}  // namespace

std::int64_t RetryDelayMs(std::int32_t failures, std::int32_t cap_seconds,
                          std::optional<std::int64_t> retry_after_seconds) {
  // A cap of 0 or less counts as 1 s, so the delay never comes out as zero.
  const std::int64_t cap_ms = std::max<std::int64_t>(cap_seconds, 1) * 1000;
  if (retry_after_seconds.has_value()) {
    // Clamped before the multiplication, so a huge value cannot overflow; 0 becomes 1 s.
    const std::int64_t seconds = std::clamp<std::int64_t>(*retry_after_seconds, 1, kLongestDelaySeconds);
    return std::min(seconds * 1000, cap_ms);
  }
  // Past about 30 doublings every cap is reached; the shift stays defined.
  const std::int32_t doublings = std::clamp(failures - 1, 0, 30);
  // With a cap of 60 s, the 4th failure gives 1000 << 3 = 8000 ms, and the 7th gives 64000, cut to
  // 60000.
  return std::min(kFirstRetryDelayMs << doublings, cap_ms);
}

std::optional<std::int64_t> ParseRetryAfter(std::string_view value, std::int64_t now) {
  const std::string_view v = TrimBlanks(value);
  // Needed before the digit test, which is true for empty text and would turn a blank header into
  // 0 seconds.
  if (v.empty()) return std::nullopt;
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    for (const char c : v) {
      // Capped at each digit, so a number of any length stays within 64 bits.
      seconds = std::min(seconds * 10 + (c - '0'), kLongestDelaySeconds);
    }
    return seconds;
  }
  // Anything with a non-digit lands here, so "-5" or "1.5" is tried as a date and refused.
  const std::optional<std::int64_t> at = ParseHttpDate(v);
  if (!at) return std::nullopt;
  return std::clamp<std::int64_t>(*at - now, 0, kLongestDelaySeconds);
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // The test asks whether a date was found, not whether it is non-zero, so 1970-01-01 00:00:00
  // counts as a result.
  if (auto t = ParseImfFixdate(text)) return t;
  if (auto t = ParseRfc850Date(text)) return t;
  return ParseAsctimeDate(text);
}

}  // namespace engine::peers
