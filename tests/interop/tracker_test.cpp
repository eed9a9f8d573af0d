// SPDX-License-Identifier: MIT
// The tracker announce against opentracker: a peer that announced first (a scripted announce, and a
// python3-libtorrent seed) comes back to our announce, over HTTP and over UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/tracker_peer.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/recording_tracker_task.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"

namespace engine::peers {
namespace {

using engine::base::RefPtr;

// Announces to a running opentracker through the engine's own tracker peer and looks for a peer
// that announced there earlier. Each test starts the tracker with its info-hash, has a peer
// announce itself, then passes the HTTP URL and the UDP URL made from it to AnnounceOnce. Each
// AnnounceOnce call builds its own recording task, so an address found in one round cannot satisfy
// the check in the next. The engine's time calls in SetUp and TearDown bracket each test.
class TrackerInterop : public test_support::SandboxedTest {
 protected:
  void SetUp() override { engine::base::TimeEnsure(); }
  void TearDown() override { engine::base::TimeEnsureStop(); }

  // One announce to `url` (http:// or udp://) for `hash`, run the way the task's rounds run it;
  // the peers it gave as "ip:port".
  static std::vector<std::string> AnnounceOnce(const std::string& url, const std::array<std::uint8_t, 20>& hash) {
    // The peer gets a bare pointer to this task, so the task is declared first: locals are
    // destroyed in reverse order, and the reference to the peer goes before the task does.
    test_support::RecordingTrackerTask task;
    task.info_hash = hash;
    // The literal is exactly 20 characters long, the size of a peer id; its terminating NUL is not
    // copied.
    std::memcpy(task.peer_id.data(), "-TT0001-interop-0001", 20);
    task.total_size = 1 << 20;
    task.stored_bytes = task.downloaded_total = task.uploaded_total = 0;
    task.listen_port = 40123;
    task.listen_address = test_support::Ipv4(127, 0, 0, 1);
    task.task_number = 1;
    RefPtr<TTrackerPeer> peer = RefPtr<TTrackerPeer>::Adopt(new TTrackerPeer(&task, kTrackerEventStarted));
    RefPtr<TPeerId> source = TPeerId::InitFromUrl("tracker://" + url);
    // EXPECT rather than ASSERT here: gtest's fatal assertions return without a value and do not
    // compile in a function that returns one.
    EXPECT_TRUE(source->ParseUrl());
    EXPECT_TRUE(peer->Connect(source.get()));
    // Polls for up to 20 seconds until ProcessDownload returns false. That only says the round is
    // over, so the step is compared next to tell a finished announce from a failed one.
    EXPECT_TRUE(test_support::WaitFor([&] { return !peer->ProcessDownload(); }, 20000));
    EXPECT_EQ(peer->GetStep(), kStepFinished);
    return task.AddedAddresses();
  }
};

// Reads two digits per byte, so "3a" gives 58. Fewer than 40 digits leave the remaining bytes
// zero, an odd last digit is dropped, and anything past 40 is ignored.
std::array<std::uint8_t, 20> HashFromHex(const std::string& hex) {
  std::array<std::uint8_t, 20> hash{};
  for (std::size_t i = 0; i < 20 && 2 * i + 1 < hex.size(); ++i)
    hash[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return hash;
}

TEST_F(TrackerInterop, announce_gets_the_announced_peer_back_over_http_and_udp) {
  std::array<std::uint8_t, 20> hash{};
  std::string hex;
  for (int i = 0; i < 20; ++i) {
    // The largest value is 0x30 + 19 * 7 = 181, which still fits in a byte; the hex text starts
    // "30373e".
    hash[i] = static_cast<std::uint8_t>(0x30 + i * 7);
    char two[3];
    std::snprintf(two, sizeof two, "%02x", hash[i]);
    hex += two;
  }
  test_support::OpenTracker tracker("127.0.0.1", {hex}, sandbox_.path());
  ASSERT_TRUE(tracker.WaitReady());
  // Another client of the swarm, announced from its own address with a known port.
  ASSERT_TRUE(tracker.Announce(hex, "127.0.0.2", 6881).has_value());

  const std::string http = tracker.AnnounceUrl();
  // Drops the four letters "http" and keeps the rest from "://" on, so host, port and path stay
  // the same.
  const std::string udp = "udp" + http.substr(4);
  for (const std::string& url : {http, udp}) {
    SCOPED_TRACE(url);
    const std::vector<std::string> peers = AnnounceOnce(url, hash);
    EXPECT_NE(std::find(peers.begin(), peers.end(), "127.0.0.2:6881"), peers.end())
        << testing::PrintToString(peers) << "\n"
        << tracker.process().Describe();
  }
}

TEST_F(TrackerInterop, a_libtorrent_seed_comes_back_over_http_and_udp) {
  const std::string data = sandbox_ / "data";
  std::filesystem::create_directories(data);
  test_support::WriteFile(data + "/payload.bin", test_support::Content(300000, 7));
  const std::string torrent = sandbox_ / "payload.torrent";
  test_support::MakeTorrent(test_support::TorrentMaker::kMktorrent, data + "/payload.bin", torrent, 65536);
  const std::string hex = test_support::ReadWithLibtorrent(torrent, sandbox_ / "reading.txt").info_hash;
  // HashFromHex would quietly pad a shorter hash with zeros, so the length is checked before it is
  // used.
  ASSERT_EQ(hex.size(), 40u);
  test_support::OpenTracker tracker("127.0.0.1", {hex}, sandbox_.path());
  ASSERT_TRUE(tracker.WaitReady());

  test_support::PeerOptions options;
  options.ip = "127.0.0.2";
  // The seed is given the HTTP URL alone, yet the UDP round below must find it too.
  options.tracker = tracker.AnnounceUrl();
  test_support::LibtorrentPeer seed(test_support::PeerMode::kSeed, torrent, data, sandbox_ / "seed", options);
  const std::string address = seed.WaitListening();
  ASSERT_FALSE(address.empty());
  ASSERT_TRUE(seed.WaitSeeding(60000)) << seed.process().Describe();

  const std::string http = tracker.AnnounceUrl();
  const std::string udp = "udp" + http.substr(4);
  for (const std::string& url : {http, udp}) {
    SCOPED_TRACE(url);
    // The seed announces on its own time: ask until its address comes back.
    std::vector<std::string> peers;
    const auto found = [&] { return std::find(peers.begin(), peers.end(), address) != peers.end(); };
    // The deadline is looked at only between announces, so a slow one can run past the 30 seconds.
    // An announce that fails its own checks fails the test even if a later one finds the seed.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !found() && std::chrono::steady_clock::now() < deadline;) {
      peers = AnnounceOnce(url, HashFromHex(hex));
      if (!found()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(found()) << testing::PrintToString(peers) << "\n"
                         << seed.process().Describe() << tracker.process().Describe();
  }
}

}  // namespace
}  // namespace engine::peers
