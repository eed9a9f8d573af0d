// SPDX-License-Identifier: MIT
// A scripted peer that misbehaves in one way beside a good libtorrent seed (or alone, where its
// fault must not keep the download from completing): the engine closes that connection or ignores
// what it did, never answers a request it must refuse, completes the download and keeps the good
// seed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/programs.hpp"

namespace interop {
namespace {

using test_support::ClientProcess;
using test_support::LibtorrentPeer;
using test_support::PeerMode;
using test_support::PeerOptions;

enum class Expect {
  kCloseOrIgnore,
  kClose,
  // The connection that carried the fault ends while the download still runs, before it served
  // half of the torrent.
  kCloseAtOnce,
};

struct HostileCase {
  const char* fault;
  bool dials_engine;  // the hostile peer dials the engine; otherwise the engine dials it
  Expect expect;
  bool alone = false;  // no good seed: the engine gets everything from the hostile peer
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.fault << (c.dials_engine ? " dialling" : " dialled") << (c.alone ? " alone" : "");
}

class BtHostilePeer : public InteropTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(BtHostilePeer, is_closed_or_ignored_while_the_download_completes) {
  const HostileCase c = GetParam();
  const TorrentFixture t = MakeSmallTorrent(Folder("seed"));
  ASSERT_NE(t.pieces % 8, 0) << "the torrent must leave spare bits in a bitfield";

  // The good seed is held back so that the engine also asks the hostile peer for pieces.
  std::unique_ptr<LibtorrentPeer> good;
  if (!c.alone) {
    PeerOptions o;
    o.ip = "127.0.0.4";
    o.upload_limit = 1'000'000;
    good = std::make_unique<LibtorrentPeer>(PeerMode::kSeed, t.torrent, t.data_dir, Folder("good_seed"), o);
    ASSERT_FALSE(good->WaitListening().empty());
    ASSERT_TRUE(good->WaitSeeding(60000)) << good->process().Describe();
  }
  const auto describe_good = [&](std::size_t lines) { return good ? good->process().Describe(lines) : ""; };

  const std::string engine_address = "127.0.0.2:" + std::to_string(test_support::FreePort("127.0.0.2"));
  std::vector<std::string> hostile_argv{test_support::kPython,
                                        test_support::SupportScript("hostile_peer.py"),
                                        "--torrent",
                                        t.torrent,
                                        "--data",
                                        t.data_dir,
                                        "--fault",
                                        c.fault,
                                        "--listen",
                                        "127.0.0.5",
                                        "--timeout",
                                        "150"};
  if (c.dials_engine) hostile_argv.insert(hostile_argv.end(), {"--dial", engine_address, "--redial", "5"});
  const std::string hostile_dir = Folder("hostile");

  EngineOptions e;
  e.torrent = t.torrent;
  e.save = Folder("engine") + "/save";
  if (good) e.sources = {BtNode(good->address())};
  e.listen = engine_address;
  e.timeout_s = 150;
  // Some faults go out only once the engine announces pieces: it stays a while after completing.
  e.seed_seconds = 5;
  std::unique_ptr<ClientProcess> hostile;
  if (!c.dials_engine) {
    hostile = std::make_unique<ClientProcess>("hostile peer", hostile_argv, hostile_dir + "/hostile.log", 160);
    const auto listening = hostile->WaitForText("listening ", 10000);
    ASSERT_TRUE(listening.has_value()) << hostile->Describe();
    // The hostile peer comes first, so the engine meets it before it has the data from the other.
    e.sources.insert(e.sources.begin(), BtNode(listening->substr(std::strlen("listening "))));
  }
  EngineRun engine("engine", e, Folder("engine"));
  if (c.dials_engine) {
    ASSERT_TRUE(engine.WaitStatus(30000).has_value()) << engine.process().Describe();
    hostile = std::make_unique<ClientProcess>("hostile peer", hostile_argv, hostile_dir + "/hostile.log", 160);
  }

  ASSERT_TRUE(engine.WaitComplete(150000)) << hostile->Describe() << describe_good(40);
  EXPECT_TRUE(SameFiles(t, e.save));

  const std::string context = hostile->Describe() + engine.process().Describe(20) + describe_good(20);
  // The misbehaviour went out at least once (the engine talked to the hostile peer).
  const std::optional<std::string> fault = hostile->WaitForText("fault ", 5000);
  EXPECT_TRUE(fault.has_value()) << context;
  if (c.expect == Expect::kClose) {
    EXPECT_TRUE(hostile->WaitForText(" by_peer", 10000).has_value()) << "the engine kept the connection\n" << context;
  }
  if (c.expect == Expect::kCloseAtOnce && fault) {
    // "fault <n> <name>" names the connection that carried it.
    const std::string closed = "closed " + fault->substr(6, fault->find(' ', 6) - 6) + " by_peer after=";
    ASSERT_TRUE(hostile->WaitForLine([&](const std::string& l) { return l.rfind(closed, 0) == 0; }, 10000))
        << "the engine kept the connection\n"
        << context;
    for (const auto& l : hostile->Lines()) {
      if (l.text.rfind(closed, 0) != 0) continue;
      EXPECT_TRUE(l.when <= LastUnfinishedStatus(engine, t.size)) << "closed only once the download was complete\n"
                                                                  << context;
      EXPECT_LT(std::stoll(l.text.substr(closed.size())), t.size / 16384 / 2) << "blocks it served\n" << context;
    }
  }
  // A request the engine must refuse is never answered.
  EXPECT_TRUE(hostile->LastLineWith("answered ").empty()) << context;

  // The good seed was not lost while the engine still downloaded.
  if (!good) return;
  const std::vector<std::string> drops = DropsDuringDownload(engine, *good, t.size);
  EXPECT_TRUE(drops.empty()) << "the engine dropped the good seed " << drops.size() << " times, first "
                             << (drops.empty() ? std::string() : drops.front()) << "\n"
                             << context;
}

INSTANTIATE_TEST_SUITE_P(Faults, BtHostilePeer,
                         ::testing::Values(HostileCase{"have_past_end", false, Expect::kCloseOrIgnore},
                                           HostileCase{"bitfield_spare_bits", false, Expect::kCloseOrIgnore},
                                           HostileCase{"bitfield_wrong_length", false, Expect::kCloseOrIgnore},
                                           HostileCase{"oversized_message", false, Expect::kClose},
                                           HostileCase{"big_request", false, Expect::kCloseOrIgnore},
                                           HostileCase{"request_past_end", false, Expect::kCloseOrIgnore},
                                           HostileCase{"bad_piece_data", false, Expect::kClose},
                                           HostileCase{"short_block", false, Expect::kCloseAtOnce},
                                           HostileCase{"short_block", false, Expect::kCloseAtOnce, true},
                                           HostileCase{"garbage_before_handshake", false, Expect::kClose},
                                           HostileCase{"garbage_before_handshake", true, Expect::kClose},
                                           HostileCase{"wrong_info_hash", false, Expect::kClose},
                                           HostileCase{"wrong_info_hash", true, Expect::kClose}),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.fault) +
                                  (info.param.dials_engine ? "_dialling_the_engine" : "_dialled") +
                                  (info.param.alone ? "_alone" : "");
                         });

}  // namespace
}  // namespace interop
