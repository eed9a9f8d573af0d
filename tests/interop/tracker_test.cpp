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
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"

namespace engine::peers {
namespace {

using engine::base::RefPtr;

std::uint32_t Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t ip = 0;
  std::memcpy(&ip, bytes, 4);
  return ip;
}

// A task that records the sources a reply adds.
class RecordingTrackerTask final : public TrackerTask {
 public:
  explicit RecordingTrackerTask(const std::array<std::uint8_t, 20>& hash) : info_hash(hash) {
    const char* id = "-TT0001-interop-0001";
    std::memcpy(peer_id.data(), id, 20);
  }
  std::int64_t GetNow() const override { return engine::base::EngineNowSeconds(); }
  bool IsSizeKnown() const override { return true; }
  bool IsDownloadComplete() const override { return false; }
  bool IsP2PEnabled() const override { return true; }
  std::int64_t GetDownloadBudget() const override { return 1 << 30; }
  std::int64_t GetUploadBudget() const override { return 1 << 30; }
  void AddDownloadedBytes(std::int64_t) override {}
  void CountSendingPeer() override {}

  bool AddSource(const TPeerId& source) override {
    added.push_back(std::to_string(reinterpret_cast<const std::uint8_t*>(&source.ipv4)[0]) + "." +
                    std::to_string(reinterpret_cast<const std::uint8_t*>(&source.ipv4)[1]) + "." +
                    std::to_string(reinterpret_cast<const std::uint8_t*>(&source.ipv4)[2]) + "." +
                    std::to_string(reinterpret_cast<const std::uint8_t*>(&source.ipv4)[3]) + ":" +
                    std::to_string(source.port));
    return true;
  }
  const std::uint8_t* InfoHash() const override { return info_hash.data(); }
  const std::uint8_t* HandshakePeerId() const override { return peer_id.data(); }
  std::int64_t TotalSize() const override { return 1 << 20; }
  std::int64_t StoredBytes() const override { return 0; }
  std::int64_t DownloadedTotal() const override { return 0; }
  std::int64_t UploadedTotal() const override { return 0; }
  std::int32_t ListenPort() const override { return 40123; }
  std::uint32_t ListenAddress() const override { return Ip(127, 0, 0, 1); }
  std::uint32_t TaskNumber() const override { return 1; }

  std::array<std::uint8_t, 20> info_hash;
  std::array<std::uint8_t, 20> peer_id{};
  std::vector<std::string> added;
};

class TrackerInterop : public test_support::SandboxedTest {
 protected:
  void SetUp() override { engine::base::TimeEnsure(); }
  void TearDown() override { engine::base::TimeEnsureStop(); }

  // One announce to `url` (http:// or udp://) for `hash`, run the way the task's rounds run it;
  // the peers it gave as "ip:port".
  static std::vector<std::string> AnnounceOnce(const std::string& url, const std::array<std::uint8_t, 20>& hash) {
    RecordingTrackerTask task(hash);
    RefPtr<TTrackerPeer> peer = RefPtr<TTrackerPeer>::Adopt(new TTrackerPeer(&task, kTrackerEventStarted));
    RefPtr<TPeerId> source = TPeerId::InitFromUrl("tracker://" + url);
    EXPECT_TRUE(source->ParseUrl());
    EXPECT_TRUE(peer->Connect(source.get()));
    EXPECT_TRUE(test_support::WaitFor([&] { return !peer->ProcessDownload(); }, 20000));
    EXPECT_EQ(peer->GetStep(), kStepFinished);
    return task.added;
  }
};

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
  ASSERT_EQ(hex.size(), 40u);
  test_support::OpenTracker tracker("127.0.0.1", {hex}, sandbox_.path());
  ASSERT_TRUE(tracker.WaitReady());

  test_support::PeerOptions options;
  options.ip = "127.0.0.2";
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
