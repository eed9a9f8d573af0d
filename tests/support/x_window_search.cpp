// SPDX-License-Identifier: MIT
#include "tests/support/x_window_search.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process.hpp"
#include "tests/support/programs.hpp"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollPause{20};

int MsLeft(Clock::time_point deadline) {
  // A deadline already past gives a negative count, which is raised to 0 below.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// The ids in a search's output, or nullopt when it holds anything else (an X error's report).
std::optional<std::vector<std::string>> WindowIds(const std::string& output) {
  std::vector<std::string> ids;
  std::size_t at = 0;
  while (at < output.size()) {
    // When no newline is left, find gives npos and the minimum turns it into the end of the text,
    // so an unfinished last line is read too.
    const std::size_t end = std::min(output.find('\n', at), output.size());
    const std::string line = output.substr(at, end - at);
    // An empty line passes this test, since it holds no character other than digits, and is then
    // left out of the ids.
    if (line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (!line.empty()) ids.push_back(line);
    at = end + 1;
  }
  return ids;
}

}  // namespace

std::optional<std::vector<std::string>> SearchWindows(const std::vector<std::string>& criteria, int timeout_ms) {
  const std::string xdotool = RequireProgram("xdotool", "xdotool");
  // Without xdotool the answer is nullopt at once, with no waiting.
  if (xdotool.empty()) return std::nullopt;
  std::vector<std::string> argv = {xdotool, "search"};
  argv.insert(argv.end(), criteria.begin(), criteria.end());
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    // The search gets only the time that is left, but at least 1 ms, so even a timeout of 0 makes
    // one attempt.
    const platform::ProcessResult r = platform::RunProcess(argv, std::max(MsLeft(deadline), 1));
    // 0: found some; 1 with no output: found none; 1 with a report: an X error, asked again.
    if (r.started && !r.timed_out && (r.exit_code == 0 || r.exit_code == 1)) {
      std::optional<std::vector<std::string>> ids = WindowIds(r.output);
      // The exit code and the ids must agree: 0 with at least one id, or 1 with none. Any other
      // pairing is asked again.
      if (ids && (r.exit_code == 0) == !ids->empty()) return ids;
    }
    std::this_thread::sleep_for(kPollPause);
  } while (Clock::now() < deadline);
  return std::nullopt;
}

std::string WaitWindow(const std::vector<std::string>& criteria, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    // Passing on the remaining time keeps the retries inside SearchWindows within this function's
    // own deadline.
    const std::optional<std::vector<std::string>> ids = SearchWindows(criteria, std::max(MsLeft(deadline), 1));
    // No match and no clean answer are treated alike here: both lead to another try.
    if (ids && !ids->empty()) return ids->front();
    std::this_thread::sleep_for(kPollPause);
  } while (Clock::now() < deadline);
  return {};
}

bool WaitWindowGone(const std::string& id, const std::vector<std::string>& criteria, int timeout_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    const std::optional<std::vector<std::string>> ids = SearchWindows(criteria, std::max(MsLeft(deadline), 1));
    // Only a clean answer without the id proves that the window is gone; nullopt does not count.
    // An empty list does, as find then returns its end.
    if (ids && std::find(ids->begin(), ids->end(), id) == ids->end()) return true;
    std::this_thread::sleep_for(kPollPause);
  } while (Clock::now() < deadline);
  return false;
}

}  // namespace test_support
