// SPDX-License-Identifier: MIT
// One FTP mirror (pyftpdlib) as the only source of a download, with a fault that passes or holds:
// a server busy for its first transfers or its first logins, one that refuses its first transfer
// outright, one that ends every transfer two thirds of the way. Each download must complete with
// the right bytes; the server's log tells how often and when it was asked: after a busy reply
// soon, then later with each in a row; after a refusal not before its hold is over; after a
// transfer cut short at once, on the same login, from the byte after the last one it sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/ftp_servers.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

using Command = test_support::PyftpdlibServer::Command;

// Four pieces of 256 KiB, the last one and its last block short.
constexpr std::int64_t kSize = 1000003;
// The delay after a first failure, in seconds; "at once" is well below it.
constexpr double kFirstRetry = 0.9;
// A retry goes with the engine's connection pass, about once a second, from a quarter of a second
// before its time on; the time a command spends on its way to the server's log counts too.
constexpr double kEarly = 0.4;

struct FtpFaultCase {
  const char* name;
  // Options of tests/support/scripts/ftp_server.py.
  std::vector<std::string> options;
  // The USER and the RETR commands the server sees in all.
  std::size_t logins, transfers;
  // The commands whose gaps `min_gaps` bounds ("USER" or "RETR"), and the least seconds from each
  // to the next, in order; the engine may be up to `slack` seconds later than each, never earlier.
  const char* timed;
  std::vector<double> min_gaps;
  double slack = 3;
  // The web= word some status line shows while the fault lasts.
  const char* reason = nullptr;
  // Each transfer cut two thirds of the way: every RETR after the first at once, each from the
  // byte after the last one the server sent, and no status line with a failure.
  bool cut = false;
};

void PrintTo(const FtpFaultCase& c, std::ostream* os) { *os << c.name; }

// The REST offsets of a server that sends two thirds (rounded up) of what is left each time, when
// the client keeps every byte and asks from the first one missing.
std::vector<std::string> TwoThirdsRests(std::int64_t size) {
  std::vector<std::string> rests;
  for (std::int64_t at = 0; at < size; at += (2 * (size - at) + 2) / 3) rests.push_back(std::to_string(at));
  return rests;
}

std::vector<Command> Only(const std::vector<Command>& all, const std::string& verb) {
  std::vector<Command> out;
  for (const Command& c : all) {
    if (c.verb == verb) out.push_back(c);
  }
  return out;
}

class FtpPassingFault : public InteropTest, public ::testing::WithParamInterface<FtpFaultCase> {};

TEST_P(FtpPassingFault, a_lone_ftp_mirror_brings_the_whole_file) {
  const FtpFaultCase c = GetParam();
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), kSize, test_support::kTestAnnounce);
  test_support::PyftpdlibServer mirror(t.data_dir, Folder("pyftpdlib"), "", "", c.options);
  ASSERT_TRUE(mirror.WaitReady());

  EngineOptions e;
  e.torrent = t.torrent;
  e.save = Folder("engine") + "/save";
  e.sources = {mirror.Url("/" + t.name)};
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  e.timeout_s = 120;
  std::filesystem::create_directories(e.save);
  EngineRun engine("engine", e, Folder("engine"));

  const bool complete = engine.WaitComplete(150000);
  EXPECT_TRUE(complete);
  const std::vector<Command> seen = mirror.Commands();
  std::string log = "---- commands the mirror answered:\n";
  for (const Command& cmd : seen) {
    const double at = std::chrono::duration<double>(cmd.when - seen.front().when).count();
    log += "  +" + std::to_string(at) + " s " + cmd.verb + " " + cmd.argument + " " + std::to_string(cmd.code) + "\n";
  }
  log += engine.process().Describe(10);
  EXPECT_TRUE(SameFiles(t, e.save)) << log;
  const StatusCounts counts = engine.LastCounts();
  EXPECT_EQ(counts.done, t.size) << log;
  EXPECT_EQ(counts.bt, 0) << log;

  const std::vector<Command> logins = Only(seen, "USER");
  const std::vector<Command> transfers = Only(seen, "RETR");
  EXPECT_EQ(logins.size(), c.logins) << log;
  EXPECT_EQ(transfers.size(), c.transfers) << log;
  const std::vector<Command> timed = Only(seen, c.timed);
  for (std::size_t i = 1; i < timed.size() && i - 1 < c.min_gaps.size(); ++i) {
    const double gap = std::chrono::duration<double>(timed[i].when - timed[i - 1].when).count();
    EXPECT_GE(gap, c.min_gaps[i - 1]) << "before " << c.timed << " " << i << "\n" << log;
    EXPECT_LE(gap, c.min_gaps[i - 1] + c.slack) << "before " << c.timed << " " << i << "\n" << log;
  }

  const std::vector<test_support::ClientProcess::Line> status = engine.StatusLines();
  ASSERT_FALSE(status.empty()) << log;
  // Payload ends the failure's mark: the status after the download names none.
  EXPECT_TRUE(status.back().text.ends_with(" web=none")) << status.back().text << "\n" << log;
  if (c.reason != nullptr) {
    const std::string word = std::string(" web=") + c.reason;
    EXPECT_TRUE(std::any_of(status.begin(), status.end(), [&](const auto& l) { return l.text.ends_with(word); }))
        << "no status line ends with" << word << "\n"
        << log;
  }
  if (c.cut) {
    std::vector<std::string> rests;
    for (const Command& cmd : Only(seen, "REST")) rests.push_back(cmd.argument);
    EXPECT_EQ(rests, TwoThirdsRests(t.size)) << log;
    for (std::size_t i = 1; i < transfers.size(); ++i) {
      const double gap = std::chrono::duration<double>(transfers[i].when - transfers[i - 1].when).count();
      EXPECT_LT(gap, kFirstRetry) << "before RETR " << i << "\n" << log;
    }
    for (const auto& l : status) EXPECT_TRUE(l.text.ends_with(" web=none")) << l.text << "\n" << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Mirrors, FtpPassingFault,
    ::testing::Values(
        // Busy twice: asked again after 1 s, then 2 s, each time on a new login.
        FtpFaultCase{"answers_the_first_two_transfers_450_then_serves",
                     {"--busy", "2"},
                     3,
                     3,
                     "RETR",
                     {1 - kEarly, 2 - kEarly},
                     3,
                     "ftp-4xx"},
        FtpFaultCase{"turns_the_first_two_logins_away_with_421_then_serves",
                     {"--busy-logins", "2"},
                     3,
                     1,
                     "USER",
                     {1 - kEarly, 2 - kEarly},
                     3,
                     "ftp-4xx"},
        // A refusal holds its 60 s, though nothing downloads meanwhile (the whole seconds may
        // bring its end a second nearer).
        FtpFaultCase{"refuses_the_first_transfer_with_550_then_serves",
                     {"--refuse", "1"},
                     2,
                     2,
                     "RETR",
                     {60 - 1 - kEarly},
                     1 + 3,
                     "ftp-5xx"},
        // Each transfer brings two thirds of what is left: 13 of them to the last byte, on one
        // login.
        FtpFaultCase{"cuts_every_transfer_at_two_thirds", {"--cut-two-thirds"}, 1, 13, "RETR", {}, 3, nullptr, true}),
    [](const ::testing::TestParamInfo<FtpFaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
