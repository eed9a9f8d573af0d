// SPDX-License-Identifier: MIT
// The download cap against a real seed: capped, every 10 s of the run stays within the cap (one
// socket read of overshoot allowed); uncapped, the same download from the same seed goes far
// faster. Both runs are measured in this test, so the machine's speed does not matter. Then the
// same cap with a web source (nginx, an FTP server) beside the seed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/ftp_servers.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

using test_support::LibtorrentPeer;
using test_support::PeerMode;
using test_support::PeerOptions;

// The largest socket read of a connection that downloads fast (64 KiB and 1 KiB more).
constexpr std::int64_t kLargestRead = 65536 + 1024;
constexpr std::int64_t kCapKib = 512;

class BtSpeedCap : public InteropTest {};

TEST_F(BtSpeedCap, a_capped_download_stays_within_the_cap_and_an_uncapped_one_goes_far_faster) {
  // 64 KiB pieces, so that nothing the engine counts moves in steps near the size of the cap.
  const TorrentFixture t = MakeTorrent(Folder("seed"), {6291457, 3145727}, 16);
  PeerOptions o;
  o.ip = "127.0.0.4";
  LibtorrentPeer seed(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
  ASSERT_FALSE(seed.WaitListening().empty());
  ASSERT_TRUE(seed.WaitSeeding(60000)) << seed.process().Describe();

  EngineOptions e;
  e.torrent = t.torrent;
  e.sources = {BtNode(seed.address())};
  e.timeout_s = 120;

  // Capped: run until 12 s of transfer are seen, then stop; 9 MiB at 512 KiB/s takes 18 s.
  std::vector<test_support::ClientProcess::Line> capped;
  {
    EngineOptions c = e;
    c.save = Folder("capped") + "/save";
    c.listen = "127.0.0.2:" + std::to_string(test_support::FreePort("127.0.0.2"));
    c.download_limit_kib = kCapKib;
    EngineRun engine("capped engine", c, Folder("capped"));
    const auto moving = engine.process().WaitForLine(
        [](const std::string& l) { return l.rfind("status ", 0) == 0 && test_support::FieldOf(l, "bt") > 0; }, 60000);
    ASSERT_TRUE(moving.has_value()) << engine.process().Describe();
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(12500) &&
           engine.process().Running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    capped = engine.StatusLines();
    engine.process().Stop();
  }
  // Every window of at least 10 s between two status lines.
  const std::int64_t cap = kCapKib * 1024;
  int windows = 0;
  for (std::size_t i = 0; i < capped.size(); ++i) {
    const std::int64_t from = test_support::FieldOf(capped[i].text, "bt");
    if (from <= 0) continue;
    for (std::size_t j = i + 1; j < capped.size(); ++j) {
      const double seconds = std::chrono::duration<double>(capped[j].when - capped[i].when).count();
      if (seconds < 10) continue;
      const std::int64_t moved = test_support::FieldOf(capped[j].text, "bt") - from;
      EXPECT_LE(moved, static_cast<std::int64_t>(cap * seconds) + kLargestRead)
          << "over " << seconds << " s from \"" << capped[i].text << "\" to \"" << capped[j].text << "\"";
      ++windows;
      break;
    }
  }
  ASSERT_GT(windows, 0) << "the capped run gave no 10 s of status lines";
  const std::int64_t capped_total = test_support::FieldOf(capped.back().text, "bt");
  ASSERT_LT(capped_total, t.size) << "the capped run finished: the cap did not hold it";

  // Uncapped, from the same seed: the whole torrent, timed from the first byte to "complete".
  EngineOptions u = e;
  u.save = Folder("uncapped") + "/save";
  u.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  EngineRun engine("uncapped engine", u, Folder("uncapped"));
  ASSERT_TRUE(engine.WaitComplete(120000));
  EXPECT_TRUE(SameFiles(t, u.save));
  const auto lines = engine.process().Lines();
  std::chrono::steady_clock::time_point first_byte = lines.back().when;
  std::chrono::steady_clock::time_point done = lines.back().when;
  for (const auto& l : lines) {
    if (l.text.rfind("status ", 0) == 0 && test_support::FieldOf(l.text, "bt") > 0) {
      first_byte = std::min(first_byte, l.when);
    }
    if (l.text == "complete verified") done = l.when;
  }
  // Status lines come once a second: a download inside one second counts as one second.
  const double seconds = std::max(1.0, std::chrono::duration<double>(done - first_byte).count());
  const double rate = static_cast<double>(t.size) / seconds;
  EXPECT_GT(rate, 4.0 * static_cast<double>(cap)) << "uncapped " << rate << " B/s against a cap of " << cap;
}

// ---- web sources beside the seed

enum class WebServer { kNginx, kPyftpdlib };

struct WebCapCase {
  const char* name;
  WebServer server;
};

void PrintTo(const WebCapCase& c, std::ostream* os) { *os << c.name; }

// Low enough that one socket read past the budget would show.
constexpr std::int64_t kWebCapKib = 128;

class WebSpeedCap : public InteropTest, public ::testing::WithParamInterface<WebCapCase> {};

// The cap holds the web sources to the task's budget as it holds the seed: over every 10 s the
// task's payload rate stays within 10 % of the cap, neither above (a web source read past the
// budget) nor far below.
TEST_P(WebSpeedCap, web_sources_and_a_seed_together_keep_the_tasks_cap) {
  const WebCapCase c = GetParam();
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), std::int64_t{6} << 20, test_support::kTestAnnounce);
  // The seed brings a quarter of the cap: the peer served first in a round takes what the cap
  // allows, so an unlimited seed would leave the web sources nothing to be held to.
  const std::int64_t cap = kWebCapKib * 1024;
  PeerOptions o;
  o.ip = "127.0.0.4";
  o.upload_limit = cap / 4;
  LibtorrentPeer seed(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
  ASSERT_FALSE(seed.WaitListening().empty());
  ASSERT_TRUE(seed.WaitSeeding(60000)) << seed.process().Describe();

  // The file under three paths of one server: three web sources, each with a range of its own.
  // A BitTorrent peer takes the rest of one range for itself; the other two keep theirs.
  const std::string mirror = Folder("mirror");
  std::vector<std::string> paths;
  for (const char* folder : {"a", "b", "c"}) {
    std::filesystem::create_directories(mirror + "/" + folder);
    std::filesystem::create_hard_link(t.data_dir + "/" + t.name, mirror + "/" + folder + "/" + t.name);
    paths.push_back(std::string("/") + folder + "/" + t.name);
  }
  std::unique_ptr<test_support::NginxServer> nginx;
  std::unique_ptr<test_support::PyftpdlibServer> ftp;
  if (c.server == WebServer::kNginx) {
    test_support::NginxOptions n;
    n.root = mirror;
    nginx = std::make_unique<test_support::NginxServer>(Folder("nginx"), n);
    ASSERT_TRUE(nginx->WaitReady());
  } else {
    ftp = std::make_unique<test_support::PyftpdlibServer>(mirror, Folder("pyftpdlib"));
    ASSERT_TRUE(ftp->WaitReady());
  }

  EngineOptions e;
  e.torrent = t.torrent;
  e.sources = {BtNode(seed.address())};
  for (const std::string& path : paths) e.sources.push_back(nginx ? nginx->Url(path) : ftp->Url(path));
  e.save = Folder("engine") + "/save";
  e.listen = "127.0.0.2:" + std::to_string(test_support::FreePort("127.0.0.2"));
  e.download_limit_kib = kWebCapKib;
  e.timeout_s = 120;

  // The engine counts the payload of HTTP and BitTorrent sources; FTP payload is in neither
  // count, so with FTP the engine's current speed (its payload per second, smoothed) is read.
  const auto counted = [](const std::string& l) {
    return test_support::FieldOf(l, "bt", 0) + test_support::FieldOf(l, "http", 0);
  };
  const auto moving = [&](const std::string& l) {
    return l.rfind("status ", 0) == 0 && (counted(l) > 0 || test_support::FieldOf(l, "speed", 0) > 0);
  };
  // Run 12.5 s from the first payload, then stop: 6 MiB at the cap take 48 s, so no source runs
  // out of work while it is measured.
  std::vector<test_support::ClientProcess::Line> lines;
  std::string describe;
  {
    EngineRun engine("engine", e, Folder("engine"));
    ASSERT_TRUE(engine.process().WaitForLine(moving, 60000).has_value()) << engine.process().Describe();
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(12500) &&
           engine.process().Running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    lines = engine.StatusLines();
    describe = engine.process().Describe(20);
    engine.process().Stop();
  }
  std::size_t first = 0;
  while (first < lines.size() && !moving(lines[first].text)) ++first;
  int windows = 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const double seconds = std::chrono::duration<double>(lines[j].when - lines[i].when).count();
      if (seconds < 10) continue;
      double rate = static_cast<double>(counted(lines[j].text) - counted(lines[i].text)) / seconds;
      if (c.server == WebServer::kPyftpdlib) {
        double sum = 0;
        for (std::size_t k = i + 1; k <= j; ++k)
          sum += static_cast<double>(test_support::FieldOf(lines[k].text, "speed", 0));
        rate = sum / static_cast<double>(j - i);
      }
      EXPECT_LE(rate, 1.1 * static_cast<double>(cap))
          << "from \"" << lines[i].text << "\" to \"" << lines[j].text << "\"";
      EXPECT_GE(rate, 0.9 * static_cast<double>(cap))
          << "from \"" << lines[i].text << "\" to \"" << lines[j].text << "\"";
      ++windows;
      break;
    }
  }
  ASSERT_GT(windows, 0) << "no 10 s of status lines\n" << describe;
  // The web sources carried most of it (the seed brings a quarter at most).
  if (c.server == WebServer::kNginx) {
    EXPECT_GT(test_support::FieldOf(lines.back().text, "http", 0), test_support::FieldOf(lines.back().text, "bt", 0))
        << describe;
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, WebSpeedCap,
                         ::testing::Values(WebCapCase{"nginx", WebServer::kNginx},
                                           WebCapCase{"pyftpdlib", WebServer::kPyftpdlib}),
                         [](const ::testing::TestParamInfo<WebCapCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
