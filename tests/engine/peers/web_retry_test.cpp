// SPDX-License-Identifier: MIT
// When a failed web source is asked again: the doubling delay and its cap, and the server's
// "Retry-After" in each of its forms.
#include "engine/peers/web_retry.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace engine::peers {
namespace {

TEST(RetryDelay, doubles_from_one_second_up_to_the_cap_and_takes_the_servers_delay_within_it) {
  struct Case {
    std::int32_t failures, cap;
    std::optional<std::int64_t> retry_after;
    std::int64_t ms;
  } cases[] = {
      {1, 60, std::nullopt, 1000},
      {2, 60, std::nullopt, 2000},
      {3, 60, std::nullopt, 4000},
      {6, 60, std::nullopt, 32000},
      {7, 60, std::nullopt, 60000},
      {5, 15, std::nullopt, 15000},
      {1000, 60, std::nullopt, 60000},
      // A count that never rose still waits the first delay; a cap below a second is one.
      {0, 60, std::nullopt, 1000},
      {1, 0, std::nullopt, 1000},
      {1, 60, 5, 5000},
      {9, 60, 5, 5000},  // the server's word over the doubling
      {1, 60, 0, 1000},
      {1, 60, -3, 1000},  // never sooner than a second
      {1, 60, 86400, 60000},
      {1, 15, std::int64_t{1} << 40, 15000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelayMs(c.failures, c.cap, c.retry_after), c.ms)
        << c.failures << " failures, cap " << c.cap << ", retry-after " << c.retry_after.value_or(-99);
  }
}

TEST(RetryAfter, reads_delta_seconds_and_the_three_date_forms) {
  // 1994-11-06 08:49:37 GMT.
  constexpr std::int64_t kThen = 784111777;
  struct Case {
    const char* value;
    std::int64_t now;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"120", 0, 120},
      {" 7 ", 0, 7},
      {"0", 0, 0},
      {"99999999999999999999", 0, std::int64_t{1} << 31},  // held far from overflow
      {"Sun, 06 Nov 1994 08:49:37 GMT", kThen - 30, 30},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kThen - 30, 30},
      {"Sun Nov  6 08:49:37 1994", kThen - 30, 30},
      {"Sun, 06 Nov 1994 08:49:37 GMT", kThen + 5, 0},  // past: at once
      {"", 0, std::nullopt},
      {"-5", 0, std::nullopt},
      {"1.5", 0, std::nullopt},
      {"soon", 0, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", kThen, std::nullopt},
      {"sun, 06 nov 1994 08:49:37 GMT", kThen, std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", kThen, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", kThen, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRetryAfter(c.value, c.now), c.seconds) << "'" << c.value << "'";
  }
}

TEST(HttpDate, accepts_real_dates_only) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 23:59:59 GMT", 951868799},
      {"Sat, 01 Jan 2000 00:00:00 GMT", 946684800},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Saturday, 01-Jan-00 00:00:00 GMT", 946684800},  // two-digit years before 70 are of the 2000s
      {"Fri Dec 31 23:59:59 1999", 946684799},
      {"Thu, 29 Feb 2001 00:00:00 GMT", std::nullopt},  // no leap day that year
      {"Mon, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Wed, 31 Apr 2026 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Apr 2026 24:00:00 GMT", std::nullopt},
      {"Wed, 01 Foo 2026 00:00:00 GMT", std::nullopt},
      {"Wed, 01 Apr 2026 00:00 GMT", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHttpDate(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace engine::peers
