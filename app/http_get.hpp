// SPDX-License-Identifier: MIT
#pragma once
// One HTTP GET into memory through libcurl's easy interface, for the resource list.
//
// Each call has its own handle and error buffer, so calls may overlap on several threads. Only
// http and https are fetched and followed (at most kHttpGetMaxRedirects redirects); https keeps
// libcurl's certificate and host-name checks against the system's trusted certificates.
#include <atomic>
#include <cstddef>
#include <string>

namespace app {

// A reply body beyond this is a failed fetch: a resource list is a few KiB.
inline constexpr std::size_t kHttpGetBodyMax = 1024 * 1024;
inline constexpr long kHttpGetConnectTimeoutS = 10;
inline constexpr long kHttpGetMaxRedirects = 5;
// Without a total time-out a transfer still ends when fewer than 1 byte per second arrive for
// this long, so that a server that never answers cannot hold a thread for ever.
inline constexpr long kHttpGetStallTimeoutS = 60;

// Fetches `url` into `body` (emptied first). `timeout_s` bounds the whole transfer; 0 for none
// (the connect time-out and the stall time-out still apply). `cancel`, when given, ends the
// transfer within about a second once set.
//
// True when the transfer completed and the HTTP status is outside 400..599. Otherwise false with
// `error` holding the reason ("Connection initializion failed\n" when the handle could not be set
// up, else "Failed to get " + url appended) and the detail on the standard error stream.
// `status` is the last HTTP status seen (0 without a reply).
[[nodiscard]] bool HttpGetToString(const std::string& url, std::string& body, std::string& error, long& status,
                                   long timeout_s, const std::atomic<bool>* cancel = nullptr);

}  // namespace app
