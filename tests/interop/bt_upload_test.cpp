// SPDX-License-Identifier: MIT
// The engine as a seed: standard leechers complete from it (one given its address, one finding it
// through opentracker), and two engines talk to each other with the HTTP camouflage on.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/programs.hpp"

namespace interop {
namespace {

using test_support::Aria2Peer;
using test_support::ClientProcess;
using test_support::LibtorrentPeer;
using test_support::OpenTracker;
using test_support::PeerMode;
using test_support::PeerOptions;

class BtUpload : public InteropTest {
 protected:
  // An engine that picks up the complete files of `t` and seeds them on `ip`.
  std::unique_ptr<EngineRun> StartSeedingEngine(const TorrentFixture& t, const std::string& ip, bool camouflage,
                                                int* port) {
    *port = test_support::FreePort(ip);
    EngineOptions e;
    e.torrent = t.torrent;
    e.save = t.data_dir;
    e.listen = ip + ":" + std::to_string(*port);
    e.camouflage = camouflage;
    e.seed_seconds = 200;
    e.timeout_s = 60;
    auto engine = std::make_unique<EngineRun>("seeding engine on " + e.listen, e, Folder("seeding_engine"));
    // It checks the files it found before it serves them.
    if (!engine->WaitComplete(60000)) return nullptr;
    return engine;
  }
};

TEST_F(BtUpload, a_libtorrent_leecher_given_the_engine_address_completes_from_it) {
  const TorrentFixture t = MakeBigTorrent(Folder("seed"));
  int port = 0;
  auto engine = StartSeedingEngine(t, "127.0.0.2", /*camouflage=*/false, &port);
  ASSERT_NE(engine, nullptr);

  PeerOptions o;
  o.ip = "127.0.0.3";
  o.peers = {"127.0.0.2:" + std::to_string(port)};
  const std::string save = Folder("leecher");
  LibtorrentPeer leecher(PeerMode::kLeech, t.torrent, save, save, o);
  ASSERT_FALSE(leecher.WaitListening().empty());
  ASSERT_TRUE(leecher.WaitFinished(200000)) << leecher.process().Describe() << engine->process().Describe();
  EXPECT_TRUE(SameFiles(t, save));
  EXPECT_TRUE(leecher.WaitDownloaded(t.size, 10000)) << "last counts: " << leecher.Counts().downloaded;
  EXPECT_TRUE(engine->process().Running()) << engine->process().Describe();
}

TEST_F(BtUpload, aria2c_finds_the_engine_through_opentracker_and_completes_from_it) {
  const TorrentFixture t = MakeBigTorrent(Folder("seed"));
  int port = 0;
  auto engine = StartSeedingEngine(t, "127.0.0.2", /*camouflage=*/false, &port);
  ASSERT_NE(engine, nullptr);

  OpenTracker tracker("127.0.0.5", {t.info_hash}, Folder("tracker"));
  ASSERT_TRUE(tracker.WaitReady());
  // The engine has no tracker client yet: announce its address for it.
  const auto peers = tracker.Announce(t.info_hash, "127.0.0.2", port);
  ASSERT_TRUE(peers.has_value());

  PeerOptions o;
  o.ip = "127.0.0.3";
  o.tracker = tracker.AnnounceUrl();
  const std::string save = Folder("leecher");
  Aria2Peer leecher(PeerMode::kLeech, t.torrent, save, save, o);
  ASSERT_TRUE(leecher.WaitFinished(200000))
      << leecher.Describe() << engine->process().Describe() << tracker.process().Describe();
  EXPECT_EQ(leecher.process().Wait(30000), 0) << leecher.process().Describe();
  EXPECT_TRUE(SameFiles(t, save));
}

TEST_F(BtUpload, two_engines_exchange_a_torrent_with_the_camouflage_on) {
  const TorrentFixture t = MakeBigTorrent(Folder("seed"));
  int port = 0;
  auto seed = StartSeedingEngine(t, "127.0.0.2", /*camouflage=*/true, &port);
  ASSERT_NE(seed, nullptr);

  // A relay between the two shows what opens each side of the connection.
  const std::string relay_dir = Folder("relay");
  ClientProcess relay("relay",
                      {test_support::kPython, test_support::SupportScript("tcp_relay.py"), "--listen", "127.0.0.6",
                       "--target", "127.0.0.2:" + std::to_string(port), "--from", "127.0.0.6", "--timeout", "250"},
                      relay_dir + "/relay.log", 260);
  const auto listening = relay.WaitForText("listening ", 10000);
  ASSERT_TRUE(listening.has_value()) << relay.Describe();

  EngineOptions e;
  e.torrent = t.torrent;
  e.save = Folder("leecher") + "/save";
  e.sources = {BtNode(listening->substr(std::strlen("listening ")))};
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  e.camouflage = true;
  EngineRun leecher("leeching engine", e, Folder("leecher"));
  ASSERT_TRUE(leecher.WaitComplete(200000)) << seed->process().Describe() << relay.Describe();
  EXPECT_TRUE(SameFiles(t, e.save));

  // "GET / HTTP/1.0\r\n" in front of the dialler's handshake, "HTTP/1.0 200 OK" in front of the
  // listener's.
  const std::string get_hex = "474554202f20485454502f312e300d0a";
  const std::string http_200_hex = "485454502f312e3020323030204f4b";
  const auto dialler = relay.WaitForText(" dialler ", 1000);
  const auto answer = relay.WaitForText(" listener ", 1000);
  ASSERT_TRUE(dialler.has_value()) << relay.Describe();
  ASSERT_TRUE(answer.has_value()) << relay.Describe();
  EXPECT_EQ(dialler->substr(dialler->rfind(' ') + 1, get_hex.size()), get_hex) << *dialler;
  EXPECT_EQ(answer->substr(answer->rfind(' ') + 1, http_200_hex.size()), http_200_hex) << *answer;
}

}  // namespace
}  // namespace interop
