// SPDX-License-Identifier: MIT
#pragma once
// Finding windows on the test's X server with xdotool (Debian xdotool). Its search reads every
// window's attributes, and a window that goes away meanwhile (a dialog just closed, the window of
// the test before) ends it with BadWindow: such a search is asked again, never taken for "none".
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The ids of the windows that `criteria` (xdotool search's options, e.g. {"--onlyvisible",
// "--class", "tolvane"}) match, in xdotool's order; empty when none does. nullopt when xdotool gave
// no clean answer within `timeout_ms`.
std::optional<std::vector<std::string>> SearchWindows(const std::vector<std::string>& criteria, int timeout_ms);

// The first window that `criteria` match, waiting up to `timeout_ms` for one; "" when none came.
std::string WaitWindow(const std::vector<std::string>& criteria, int timeout_ms);

// Waits up to `timeout_ms` until window `id` is no longer among those that `criteria` match.
bool WaitWindowGone(const std::string& id, const std::vector<std::string>& criteria, int timeout_ms);

}  // namespace test_support
