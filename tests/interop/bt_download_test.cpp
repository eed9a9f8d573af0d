// SPDX-License-Identifier: MIT
// The engine downloads a 64 MiB multi-file torrent from standard seeds, each alone and all three
// together, with camouflage off (standard peers do not read the HTTP preamble).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "tests/interop/interop_fixture.hpp"

namespace interop {
namespace {

using test_support::Aria2Peer;
using test_support::LibtorrentPeer;
using test_support::NetNamespace;
using test_support::PeerMode;
using test_support::PeerOptions;
using test_support::TransmissionSeed;

struct SeedSet {
  const char* name;
  bool transmission;
  bool aria2;
  bool libtorrent;
};

void PrintTo(const SeedSet& s, std::ostream* os) { *os << s.name; }

class BtDownload : public InteropTest, public ::testing::WithParamInterface<SeedSet> {};

TEST_P(BtDownload, completes_and_verifies_a_multi_file_torrent_from_standard_seeds) {
  const SeedSet c = GetParam();
  const TorrentFixture t = MakeBigTorrent(Folder("seed"));
  ASSERT_GE(t.size, 64 << 20);
  ASSERT_GE(t.pieces, 200);

  // transmission dials no 127/8 peer and is reached only from inside a namespace of its own:
  // when it takes part, every program of the test runs there.
  std::unique_ptr<NetNamespace> ns;
  if (c.transmission) {
    ns = std::make_unique<NetNamespace>(std::vector<std::string>{"10.99.0.1", "10.99.0.2", "10.99.0.3", "10.99.0.4"});
    ASSERT_TRUE(ns->ok());
  }
  const std::string engine_ip = ns ? "10.99.0.2" : "127.0.0.2";
  const int seeds = int{c.transmission} + int{c.aria2} + int{c.libtorrent};
  // Together, aria2c and libtorrent are held back so that the download is still running when
  // transmission unchokes the engine (it does so at its next unchoke round, up to 10 s later).
  PeerOptions base;
  base.ns = ns.get();
  const std::int64_t held_back = seeds > 1 ? 1'500'000 : 0;

  std::unique_ptr<TransmissionSeed> transmission;
  std::unique_ptr<Aria2Peer> aria2;
  std::unique_ptr<LibtorrentPeer> libtorrent;
  std::vector<std::string> sources;
  if (c.transmission) {
    PeerOptions o = base;
    o.ip = "10.99.0.1";
    transmission = std::make_unique<TransmissionSeed>(t.torrent, t.data_dir, Folder("transmission"), o);
    ASSERT_TRUE(transmission->WaitSeeding(60000)) << transmission->process().Describe();
    sources.push_back(BtNode(transmission->address()));
  }
  if (c.aria2) {
    PeerOptions o = base;
    o.ip = ns ? "10.99.0.3" : "127.0.0.3";
    o.upload_limit = held_back;
    aria2 = std::make_unique<Aria2Peer>(PeerMode::kSeed, t.torrent, t.data_dir, Folder("aria2"), o);
    ASSERT_TRUE(aria2->WaitSeeding(60000)) << aria2->process().Describe();
    sources.push_back(BtNode(aria2->address()));
  }
  if (c.libtorrent) {
    PeerOptions o = base;
    o.ip = ns ? "10.99.0.4" : "127.0.0.4";
    o.upload_limit = held_back;
    libtorrent = std::make_unique<LibtorrentPeer>(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
    ASSERT_FALSE(libtorrent->WaitListening().empty());
    ASSERT_TRUE(libtorrent->WaitSeeding(60000)) << libtorrent->process().Describe();
    sources.push_back(BtNode(libtorrent->address()));
  }

  EngineOptions e;
  e.torrent = t.torrent;
  e.save = Folder("engine") + "/save";
  e.sources = sources;
  e.listen = engine_ip + ":" + std::to_string(test_support::FreePort(engine_ip, ns.get()));
  e.ns = ns.get();
  EngineRun engine("engine", e, Folder("engine"));
  ASSERT_TRUE(engine.WaitComplete(240000));
  EXPECT_TRUE(SameFiles(t, e.save));

  // No connection to a seed ends while the download runs, in the end game neither (where
  // duplicate requests meet late blocks); libtorrent is the seed that tells.
  if (libtorrent) {
    const std::vector<std::string> drops = DropsDuringDownload(engine, *libtorrent, t.size);
    EXPECT_TRUE(drops.empty()) << "the engine dropped the libtorrent seed " << drops.size() << " times, first "
                               << (drops.empty() ? std::string() : drops.front()) << "\n"
                               << libtorrent->process().Describe();
  }

  // Each seed's own count of what it sent: they print it once a second or so, so wait a little
  // for the last word. Alone, a seed sent the whole torrent (aria2c and transmission round what
  // they print); together, each sent something.
  const std::int64_t expected = seeds == 1 ? t.size * 95 / 100 : 1;
  const auto sent_at_least = [&](const std::function<std::int64_t()>& count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count() < expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return count();
  };
  if (transmission) {
    EXPECT_GE(sent_at_least([&] { return transmission->Counts(t.size).uploaded; }), expected)
        << transmission->process().Describe();
  }
  if (aria2) {
    EXPECT_GE(sent_at_least([&] { return aria2->Counts().uploaded; }), expected) << aria2->process().Describe();
  }
  if (libtorrent) {
    EXPECT_GE(sent_at_least([&] { return libtorrent->Counts().uploaded; }), expected)
        << libtorrent->process().Describe();
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, BtDownload,
                         ::testing::Values(SeedSet{"transmission", true, false, false},
                                           SeedSet{"aria2", false, true, false},
                                           SeedSet{"libtorrent", false, false, true},
                                           SeedSet{"all_three", true, true, true}),
                         [](const ::testing::TestParamInfo<SeedSet>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
