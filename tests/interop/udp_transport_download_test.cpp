// SPDX-License-Identifier: MIT
// Two engine processes, one seeding and one downloading, with only the UDP transport between
// them: in a network namespace of the test's own, every TCP connection to either engine is
// refused and the LAN exchange's multicast is dropped, and the rendezvous double reports a public
// address other than the engines' own, so both see themselves behind NAT and want the transport.
// The downloader knows the seed by a "btnode://" line alone.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/programs.hpp"

namespace interop {
namespace {

// Refuses TCP to the engines' addresses (a reset, so that each TCP attempt ends at once) and
// drops multicast, the LAN exchange's way of finding the seed.
constexpr const char* kNoTcpRules =
    "table inet udp_transport_only {\n"
    "  chain out {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    ip daddr { 127.0.0.2, 127.0.0.3 } meta l4proto tcp reject with tcp reset\n"
    "    ip daddr 224.0.0.0/4 drop\n"
    "  }\n"
    "}\n";

class UdpTransportDownload : public InteropTest {};

TEST_F(UdpTransportDownload, two_engines_behind_nat_complete_a_torrent_over_the_transport_alone) {
  const TorrentFixture t = MakeSmallTorrent(Folder("seed"));
  test_support::NetNamespace ns({});
  ASSERT_TRUE(ns.ok());
  ASSERT_FALSE(test_support::RequireProgram("nft", "nftables").empty());
  const std::string rules = Folder("nft") + "/rules.nft";
  std::ofstream(rules) << kNoTcpRules;
  ASSERT_EQ(test_support::RunChecked(ns.Wrap({"nft", "-f", rules}), 10000).exit_code, 0);

  const int rendezvous_port = test_support::FreePort("127.0.0.1", &ns, /*also_udp=*/true);
  test_support::ClientProcess rendezvous(
      "rendezvous double",
      {RENDEZVOUS_DOUBLE_PATH, "--ip", "127.0.0.1", "--port", std::to_string(rendezvous_port), "--report", "10.9.9.9",
       "--ignore-stdin", "--log", Folder("rendezvous") + "/datagrams.log"},
      Folder("rendezvous") + "/out.log", 200, &ns);
  ASSERT_TRUE(rendezvous.WaitForText("listening", 10000)) << rendezvous.Describe();
  const std::string rendezvous_at = "127.0.0.1:" + std::to_string(rendezvous_port);

  EngineOptions s;
  s.torrent = t.torrent;
  s.save = t.data_dir;
  const std::string seed_address = "127.0.0.2:" + std::to_string(test_support::FreePort("127.0.0.2", &ns));
  s.listen = seed_address;
  s.rendezvous = rendezvous_at;
  s.seed_seconds = 150;
  s.ns = &ns;
  EngineRun seed("seeding engine", s, Folder("seeding_engine"));
  ASSERT_TRUE(seed.WaitComplete(60000));

  EngineOptions l;
  l.torrent = t.torrent;
  l.save = Folder("leecher") + "/save";
  l.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3", &ns));
  l.sources = {BtNode(seed_address)};
  l.rendezvous = rendezvous_at;
  l.timeout_s = 120;
  l.ns = &ns;
  EngineRun leecher("leeching engine", l, Folder("leecher"));
  ASSERT_TRUE(leecher.WaitComplete(130000)) << seed.process().Describe() << rendezvous.Describe();
  EXPECT_TRUE(SameFiles(t, l.save));
  // Every byte came from the seed as a BitTorrent peer: the task has no web source.
  const StatusCounts counts = leecher.LastCounts();
  EXPECT_EQ(counts.bt, t.size);
  EXPECT_EQ(counts.http, 0);
  // The engines registered, and the downloader asked the rendezvous server for the seed.
  std::ifstream datagrams(Folder("rendezvous") + "/datagrams.log");
  int registrations = 0;
  int batches = 0;
  for (std::string line; std::getline(datagrams, line);) {
    registrations += line.find(" registration ") != std::string::npos ? 1 : 0;
    batches += line.find(" batch ") != std::string::npos ? 1 : 0;
  }
  EXPECT_GE(registrations, 2);
  EXPECT_GE(batches, 1);
}

}  // namespace
}  // namespace interop
