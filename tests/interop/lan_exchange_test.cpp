// SPDX-License-Identifier: MIT
// Two engine processes on 127.0.0.2 and 127.0.0.3 find each other by multicast on the loopback
// interface, with no source given, and one completes the torrent from the other. They run in a
// network namespace of their own: the exchange's port is fixed, and nothing else may hear them.
#include <gtest/gtest.h>

#include "tests/interop/interop_fixture.hpp"

namespace interop {
namespace {

class LanExchange : public InteropTest {};

TEST_F(LanExchange, two_engines_on_loopback_find_each_other_and_one_completes_from_the_other) {
  const TorrentFixture t = MakeSmallTorrent(Folder("seed"));
  test_support::NetNamespace ns({});
  ASSERT_TRUE(ns.ok());

  EngineOptions s;
  s.torrent = t.torrent;
  s.save = t.data_dir;
  s.listen = "127.0.0.2:" + std::to_string(test_support::FreePort("127.0.0.2", &ns));
  s.lan_interface = "lo";
  s.seed_seconds = 200;
  s.ns = &ns;
  EngineRun seed("seeding engine", s, Folder("seeding_engine"));
  ASSERT_TRUE(seed.WaitComplete(60000));

  EngineOptions l;
  l.torrent = t.torrent;
  l.save = Folder("leecher") + "/save";
  l.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3", &ns));
  l.lan_interface = "lo";
  l.timeout_s = 180;
  l.ns = &ns;
  EngineRun leecher("leeching engine", l, Folder("leecher"));
  ASSERT_TRUE(leecher.WaitComplete(180000)) << seed.process().Describe();
  EXPECT_TRUE(SameFiles(t, l.save));
}

}  // namespace
}  // namespace interop
