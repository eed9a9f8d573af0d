// SPDX-License-Identifier: MIT
#pragma once
// When a web source is asked again after a failure that may pass on its own (a busy server, a
// line that drops connections, a time-out): soon after the first, then later with each further
// failure in a row, never later than the hold-off its kind of failure has; or when the server
// says, by its "Retry-After" header.
//
// Pure functions; no clock of their own.
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine::peers {

// The first retry's delay; each failure in a row doubles it.
inline constexpr std::int64_t kFirstRetryDelayMs = 1000;

// The delay in milliseconds after the `failures`-th failure in a row (1 for the first): 1 s,
// doubling, at most `cap_seconds`. A server's own delay (`retry_after_seconds`, when set) replaces
// the doubling, at least 1 s and at most the cap.
std::int64_t RetryDelayMs(std::int32_t failures, std::int32_t cap_seconds,
                          std::optional<std::int64_t> retry_after_seconds);

// The seconds from `now` (seconds since 1970) that a "Retry-After" value asks for: delta-seconds,
// or an HTTP-date in any of the three forms HTTP/1.1 names (IMF-fixdate, the obsolete RFC 850 form
// and asctime's); a date already past gives 0. Nullopt for a value of neither form.
std::optional<std::int64_t> ParseRetryAfter(std::string_view value, std::int64_t now);

// Seconds since 1970 of an HTTP-date (always GMT); nullopt for text of no such form or an
// impossible date.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

}  // namespace engine::peers
