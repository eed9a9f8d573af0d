// SPDX-License-Identifier: MIT
// The download cap against a real seed: capped, every 10 s of the run stays within the cap (one
// socket read of overshoot allowed); uncapped, the same download from the same seed goes far
// faster. Both runs are measured in this test, so the machine's speed does not matter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/interop/interop_fixture.hpp"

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

}  // namespace
}  // namespace interop
