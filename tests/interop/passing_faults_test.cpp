// SPDX-License-Identifier: MIT
// One web mirror as the only source of a download, with a fault that passes: a server busy for a
// few seconds (500 or 503, with or without its own Retry-After), one that leaves its first answers
// unanswered, a line that cuts or resets every body part of the way. Each download must complete
// with the right bytes; the mirror's log tells how often and when it was asked: after a failure
// soon, then later with each failure in a row (or when the server said), and at once after a body
// that brought bytes before it was cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

// Four pieces of 256 KiB, the last one and its last block short.
constexpr std::int64_t kSize = 1000003;
// The delay after a first failure, in seconds; "at once" is well below it.
constexpr double kFirstRetry = 0.9;

struct PassingFaultCase {
  const char* name;
  // The fault of tests/support/scripts/hostile_http.py and its options.
  const char* fault;
  std::vector<std::string> options;
  // The requests the mirror may see in all, at least and at most.
  std::size_t min_requests, max_requests;
  // The least seconds from each request to the next, in order (the first gaps); the engine may be
  // up to `slack` seconds later than each, never earlier.
  std::vector<double> min_gaps;
  double slack = 3;
  // The web= word some status line shows while the fault lasts (null: not looked at).
  const char* reason = nullptr;
  // A body cut after bytes came is asked for again at once, from where its bytes stopped: no gap
  // as long as the first retry delay, and every request after the first with a Range.
  bool cut = false;
};

void PrintTo(const PassingFaultCase& c, std::ostream* os) { *os << c.name; }

class PassingFault : public InteropTest, public ::testing::WithParamInterface<PassingFaultCase> {};

TEST_P(PassingFault, a_lone_mirror_brings_the_whole_file) {
  const PassingFaultCase c = GetParam();
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), kSize, test_support::kTestAnnounce);
  test_support::ScriptedHttpServer mirror(c.fault, t.data_dir + "/" + t.name, "/payload.bin", Folder("mirror"),
                                          "127.0.0.4", c.options);
  ASSERT_TRUE(mirror.WaitReady());

  EngineOptions e;
  e.torrent = t.torrent;
  e.save = Folder("engine") + "/save";
  e.sources = {mirror.Url("/payload.bin")};
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  e.timeout_s = 120;
  std::filesystem::create_directories(e.save);
  EngineRun engine("engine", e, Folder("engine"));

  const std::vector<test_support::ScriptedHttpServer::Request> seen = [&] {
    const bool complete = engine.WaitComplete(150000);
    EXPECT_TRUE(complete);
    return mirror.Requests();
  }();
  std::string log = "---- requests the mirror saw:\n";
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const double at = std::chrono::duration<double>(seen[i].when - seen.front().when).count();
    log += "  +" + std::to_string(at) + " s " + seen[i].line + " range=" + seen[i].range + "\n";
  }
  log += engine.process().Describe(10);
  EXPECT_TRUE(SameFiles(t, e.save)) << log;
  EXPECT_GE(seen.size(), c.min_requests) << log;
  EXPECT_LE(seen.size(), c.max_requests) << log;
  // The status tells the failure while it lasts, and none once the mirror delivered again.
  const std::vector<test_support::ClientProcess::Line> status = engine.StatusLines();
  ASSERT_FALSE(status.empty()) << log;
  EXPECT_TRUE(status.back().text.ends_with(" web=none")) << status.back().text << "\n" << log;
  const auto says = [&](const std::string& word) {
    return std::any_of(status.begin(), status.end(), [&](const auto& l) { return l.text.ends_with(" web=" + word); });
  };
  if (c.reason != nullptr) {
    EXPECT_TRUE(says(c.reason)) << "no status line names " << c.reason << "\n" << log;
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const double gap = std::chrono::duration<double>(seen[i].when - seen[i - 1].when).count();
    if (i - 1 < c.min_gaps.size()) {
      EXPECT_GE(gap, c.min_gaps[i - 1]) << "before request " << i << "\n" << log;
      EXPECT_LE(gap, c.min_gaps[i - 1] + c.slack) << "before request " << i << "\n" << log;
    }
    if (c.cut) {
      EXPECT_LT(gap, kFirstRetry) << "before request " << i << "\n" << log;
      EXPECT_FALSE(seen[i].range.empty()) << "request " << i << "\n" << log;
    }
  }
}

// A retry goes with the engine's connection pass, about once a second, from a quarter of a second
// before its time on; the time a request spends on its way to the mirror's log counts too.
constexpr double kEarly = 0.4;

INSTANTIATE_TEST_SUITE_P(
    Mirrors, PassingFault,
    ::testing::Values(
        // Busy twice: asked again after 1 s, then 2 s.
        PassingFaultCase{"answers_500_twice_then_serves",
                         "fail_then_serve",
                         {"--status", "500 Internal Server Error", "--times", "2"},
                         3,
                         3,
                         {1 - kEarly, 2 - kEarly},
                         3,
                         "http-5xx"},
        // The server's own delay instead of the doubling.
        PassingFaultCase{"answers_503_with_retry_after_2_twice_then_serves",
                         "fail_then_serve",
                         {"--times", "2", "--retry-after", "2"},
                         3,
                         3,
                         {2 - kEarly, 2 - kEarly},
                         3,
                         "http-5xx"},
        // An HTTP-date 4 s ahead, which the date's whole seconds may bring 1 s nearer.
        PassingFaultCase{"answers_503_with_a_retry_after_date_twice_then_serves",
                         "fail_then_serve",
                         {"--times", "2", "--retry-date", "4"},
                         3,
                         3,
                         {3 - kEarly, 3 - kEarly},
                         3,
                         "http-5xx"},
        // Each unanswered request ends at the header time-out (15 s and some of the next second),
        // then waits 1, 2, 4 s.
        PassingFaultCase{"leaves_three_requests_unanswered_then_serves",
                         "silent_then_serve",
                         {"--times", "3"},
                         4,
                         4,
                         {15 + 1 - kEarly, 15 + 2 - kEarly, 15 + 4 - kEarly},
                         3,
                         "timed-out"},
        // Each answer brings two thirds of what is left: about 13 answers to the last byte.
        PassingFaultCase{"cuts_every_body_at_two_thirds", "cut_two_thirds", {}, 10, 16, {}, 3, nullptr, true},
        // Each brings half of what is left: about 20.
        PassingFaultCase{
            "resets_every_connection_half_way_through_its_body", "reset_half", {}, 15, 24, {}, 3, nullptr, true}),
    [](const ::testing::TestParamInfo<PassingFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
