// SPDX-License-Identifier: MIT
#include "platform/crash_handler.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

// The random number is cut to its last two digits and padded, so 199 gives "99" and 7 gives "07".
// The year is padded to four digits, 999 giving "0999".
TEST(FormatCrashFileName, writes_date_time_milliseconds_and_random_number) {
  struct Case {
    CrashTime time;
    unsigned random;
    std::string name;
  };
  const Case cases[] = {
      {{2026, 12, 19, 9, 5, 7, 123}, 42, "2026-12-19-09-05-07-123-42.dmp"},
      {{2026, 1, 2, 0, 0, 0, 5}, 7, "2026-01-02-00-00-00-05-07.dmp"},  // milliseconds take two digits or three
      {{999, 1, 1, 23, 59, 59, 999}, 199, "0999-01-01-23-59-59-999-99.dmp"},
  };
  for (const Case& c : cases) {
    char out[64];
    // The result is the length without the closing NUL, which is what name.size() counts.
    EXPECT_EQ(FormatCrashFileName(c.time, c.random, out, sizeof out), c.name.size());
    EXPECT_EQ(std::string(out), c.name);
  }
  // The name needs 30 characters and a NUL, so 20 bytes are too few. The buffer starts as "x" to
  // prove that a failed call empties it rather than leaving old or cut text behind.
  char small[20] = "x";
  EXPECT_EQ(FormatCrashFileName(cases[0].time, 1, small, sizeof small), 0u);
  EXPECT_STREQ(small, "");
}

// Times before 1970 must round down, not toward zero: -1 ms is 23:59:59.999 of the day before. The
// offset is added before the split into fields, so 22:13:20 plus eight hours becomes 06:13:20 on
// the next day. The two dates of 29 February cover an ordinary leap year and the century year
// 2000.
TEST(CrashTimeFromUnixMs, gives_the_calendar_time) {
  struct Case {
    std::int64_t ms;
    std::int64_t offset_s;
    CrashTime t;
  };
  const Case cases[] = {
      {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
      {1700000000123, 0, {2023, 11, 14, 22, 13, 20, 123}},
      {1700000000123, 8 * 3600, {2023, 11, 15, 6, 13, 20, 123}},
      {1709164800000, 0, {2024, 2, 29, 0, 0, 0, 0}},
      {951782400000, 0, {2000, 2, 29, 0, 0, 0, 0}},
      {-1, 0, {1969, 12, 31, 23, 59, 59, 999}},
      {0, -5 * 3600, {1969, 12, 31, 19, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const CrashTime t = CrashTimeFromUnixMs(c.ms, c.offset_s);
    // The fields are compared as two vectors, so one failure prints both full times instead of a
    // single differing field.
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              std::vector<int>({c.t.year, c.t.month, c.t.day, c.t.hour, c.t.minute, c.t.second, c.t.millisecond}))
        << c.ms << " " << c.offset_s;
  }
}

// The first two ways fault for real, kAbort calls abort, and the last three raise their signal
// without a fault behind it.
enum class Crash { kBadWrite, kStackOverflow, kAbort, kBus, kFpe, kIll };

// Deep enough recursion that the stack runs out; the buffer keeps frames from being merged.
volatile int recursion_limit = 1 << 30;
// Being volatile, the address is unknown to the compiler, which therefore cannot treat the write
// as a constant bad access and drop or replace it.
volatile std::uintptr_t bad_address = 16;

// The addition after the inner call keeps that call from being a tail call that could reuse the
// frame. With at least 4 KiB per frame, an 8 MiB stack is gone before 2048 calls, far below the
// limit of 1 << 30.
int Recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth >= recursion_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

// Runs in the forked child and must not return. The folder is changed first because
// InstallCrashHandler is given no path, while the test looks for the report in dir.
[[noreturn]] void CrashIn(const std::string& dir, Crash how) {
  std::filesystem::current_path(dir);
  InstallCrashHandler();
  switch (how) {
    case Crash::kBadWrite:
      *reinterpret_cast<volatile int*>(bad_address) = 1;
      break;
    case Crash::kStackOverflow: {
      // The call goes through a volatile pointer, so the compiler cannot see which function runs
      // and cannot fold the recursion away.
      int (*volatile recurse)(int) = Recurse;
      std::exit(recurse(0));
    }
    case Crash::kAbort:
      std::abort();
    case Crash::kBus:
      std::raise(SIGBUS);
      break;
    case Crash::kFpe:
      std::raise(SIGFPE);
      break;
    case Crash::kIll:
      std::raise(SIGILL);
      break;
  }
  // Reached if a signal did not end the process. The normal exit then fails the KilledBySignal
  // check in the parent.
  std::exit(0);
}

// Other files in the folder are passed over, and the order of the result is whatever the directory
// gives.
std::vector<std::filesystem::path> DumpFiles(const std::string& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".dmp") found.push_back(e.path());
  return found;
}

class CrashHandlerTest : public test_support::SandboxedTest {};

// Each crash leaves one report named by date and time, and the process still dies by its signal.
TEST_F(CrashHandlerTest, a_crashing_child_writes_a_report_and_dies_by_its_signal) {
  // Forked without re-running the program, so the child crashes in this test's own folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    Crash how;
    int signal;
  };
  const Case cases[] = {
      {"bad-write", Crash::kBadWrite, SIGSEGV},
      {"stack-overflow", Crash::kStackOverflow, SIGSEGV},
      {"abort", Crash::kAbort, SIGABRT},
      {"bus", Crash::kBus, SIGBUS},
      {"fpe", Crash::kFpe, SIGFPE},
      {"ill", Crash::kIll, SIGILL},
  };
  for (const Case& c : cases) {
    // Each way of crashing gets a folder of its own, so the count of one report below cannot be
    // met by a report from an earlier case.
    const std::string dir = sandbox_ / c.name;
    std::filesystem::create_directory(dir);
    // The child alone changes its folder and crashes; the parent keeps its own state.
    // KilledBySignal refuses an ordinary exit, so a handler that wrote its report and then called
    // exit would fail here. The empty pattern accepts whatever goes to stderr.
    EXPECT_EXIT(CrashIn(dir, c.how), ::testing::KilledBySignal(c.signal), "") << c.name;
    const auto files = DumpFiles(dir);
    ASSERT_EQ(files.size(), 1u) << c.name;
    const std::string name = files[0].filename().string();
    // YYYY-MM-DD-hh-mm-ss-mmm-NN.dmp
    std::vector<std::string> fields;
    std::string rest = name.substr(0, name.size() - 4);
    // Each round stores the text before the first dash and erases it together with the dash. The
    // last field has no dash after it, so it is added once the loop ends:
    // "2026-12-19-09-05-07-123-42" gives eight fields.
    for (std::size_t at; (at = rest.find('-')) != std::string::npos; rest.erase(0, at + 1))
      fields.push_back(rest.substr(0, at));
    fields.push_back(rest);
    ASSERT_EQ(fields.size(), 8u) << name;
    EXPECT_EQ(fields[0].size(), 4u) << name;
    const std::string report = test_support::ReadFile(files[0].string());
    EXPECT_NE(report.find("signal: " + std::to_string(c.signal)), std::string::npos) << c.name;
    // Both headings are located so that the search below covers just the text between them. The
    // memory map may name the program too and would otherwise hide an empty backtrace.
    const auto trace = report.find("backtrace:\n");
    const auto maps = report.find("memory map:\n");
    ASSERT_NE(trace, std::string::npos) << c.name;
    ASSERT_NE(maps, std::string::npos) << c.name;
    // At least one frame of this program in the backtrace itself.
    EXPECT_NE(report.substr(trace, maps - trace).find("crash_handler_test"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace platform
