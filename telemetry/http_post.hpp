// SPDX-License-Identifier: MIT
#pragma once
// Form posts to the statistics server through libcurl's easy interface.
//
// Bodies and replies are never logged: they carry the machine's identifiers. Only http and https
// URLs are followed; https keeps libcurl's certificate and host-name checks.
#include <string>
#include <vector>

namespace telemetry {

inline constexpr long kSubmitConnectTimeoutS = 3;
inline constexpr long kSubmitTimeoutS = 3;
// The part of a reply that is kept; the rest is read and dropped.
inline constexpr std::size_t kReplyKeepBytes = 64 * 1024;

// POSTs `form` (application/x-www-form-urlencoded) to `url`; the reply body goes to `reply`.
// Returns libcurl's result code (0: the exchange completed, whatever the HTTP status).
int HttpPostForm(const std::string& url, const std::string& form, std::string& reply, long connect_timeout_s,
                 long timeout_s);

// Posts `form` to each non-empty URL in turn until a reply contains "\"error\":0": 1 then, 0 when
// no URL accepts it. The HTTP status is not looked at.
int PostToSubmitUrls(const std::vector<std::string>& urls, const std::string& form, long connect_timeout_s,
                     long timeout_s);

}  // namespace telemetry
