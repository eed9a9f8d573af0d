// SPDX-License-Identifier: MIT
#pragma once
// What the tests of started programs look at: the records of the fake xdg-open
// (tests/support/scripts/fake_xdg_open.sh) and the zombies among this process's children.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {

struct XdgOpenCall {
  std::string cwd;
  std::vector<std::string> args;
};

inline std::vector<XdgOpenCall> ParseXdgOpenLog(const std::string& text) {
  std::vector<XdgOpenCall> calls;
  bool open = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a record still being written
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("call ", 0) == 0) {
      calls.push_back({});
      open = true;
    } else if (open && line.rfind("cwd ", 0) == 0) {
      calls.back().cwd = line.substr(4);
    } else if (open && line.rfind("arg ", 0) == 0) {
      calls.back().args.push_back(line.substr(4));
    } else if (line == "end") {
      open = false;
    }
  }
  if (open) calls.pop_back();
  return calls;
}

// Polls a file that a started program writes: a program of our own, not a timer, so a bounded
// wait on its output is the only way to see it.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The children of this process that have ended but were not reaped.
inline int ZombieChildren() {
  const std::string self = std::filesystem::read_symlink("/proc/self").string();
  int zombies = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) continue;
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    size_t ppid_start = close + 4;
    size_t ppid_end = stat.find(' ', ppid_start);
    if (stat.substr(ppid_start, ppid_end - ppid_start) == self && state == 'Z') ++zombies;
  }
  return zombies;
}

// A folder first on PATH that holds the fake xdg-open, which appends its records to log().
class FakeXdgOpenTest : public SandboxedTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(sandbox_ / "bin");
    std::filesystem::copy_file(std::string(PROJECT_TOOLS_DIR) + "/../tests/support/scripts/fake_xdg_open.sh",
                               sandbox_ / "bin/xdg-open");
    std::filesystem::permissions(sandbox_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.Set("PATH", (sandbox_ / "bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    env_.Set("FAKE_XDG_OPEN_LOG", log());
  }
  std::string log() const { return sandbox_ / "xdg-open.log"; }
  // Waits until the fake has recorded `count` calls; its records.
  std::vector<XdgOpenCall> WaitForCalls(size_t count) {
    std::vector<XdgOpenCall> calls;
    WaitFor([&] {
      calls = ParseXdgOpenLog(ReadFileOr(log()));
      return calls.size() >= count;
    });
    return calls;
  }
  void ExpectNoZombieStays() {
    EXPECT_TRUE(WaitFor([] { return ZombieChildren() == 0; })) << "a started program was not reaped";
  }

  ScopedEnv env_;
};

}  // namespace test_support
