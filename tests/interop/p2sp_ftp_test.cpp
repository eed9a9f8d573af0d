// SPDX-License-Identifier: MIT
// The engine downloads a single-file torrent of 64 MiB and a bit from one FTP server alone:
// vsftpd and pyftpdlib anonymously, and pyftpdlib with the user and password of the URL.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/ftp_servers.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

// 67,408,865 bytes, not a multiple of the piece or block size: with pieces of 256 KiB the last one
// holds 37,857 bytes, and its last 16 KiB block only 5,089.
constexpr std::int64_t kSize = (std::int64_t{64} << 20) + 300001;

enum class Server { kVsftpd, kPyftpdlib };

struct FtpCase {
  const char* name;
  Server server;
  // Both strings reach only the pyftpdlib server; the vsftpd branch does not read them.
  const char* user;  // "" for anonymous
  const char* password;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of FtpCase;
// without it a failure prints the struct's raw bytes.
void PrintTo(const FtpCase& c, std::ostream* os) { *os << c.name; }

class P2spFtp : public InteropTest, public ::testing::WithParamInterface<FtpCase> {};

TEST_P(P2spFtp, the_engine_downloads_the_file_from_the_ftp_server_alone) {
  const FtpCase c = GetParam();
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), kSize, test_support::kTestAnnounce);

  // Declared outside the branches so that the chosen server lives until the test ends. Exactly one
  // of the two is set, which the choice of `server` below relies on.
  std::unique_ptr<test_support::VsftpdServer> vsftpd;
  std::unique_ptr<test_support::PyftpdlibServer> pyftpdlib;
  std::string url;
  if (c.server == Server::kVsftpd) {
    vsftpd = std::make_unique<test_support::VsftpdServer>(t.data_dir, Folder("vsftpd"));
    ASSERT_TRUE(vsftpd->WaitReady());
    url = vsftpd->Url("/" + t.name);
  } else {
    pyftpdlib = std::make_unique<test_support::PyftpdlibServer>(t.data_dir, Folder("pyftpdlib"), c.user, c.password);
    ASSERT_TRUE(pyftpdlib->WaitReady());
    url = pyftpdlib->Url("/" + t.name);
  }

  EngineOptions e;
  e.torrent = t.torrent;
  e.sources = {url};
  e.save = Folder("engine") + "/save";
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  // Shorter than the 140 s wait below, so that the engine's own time-out comes first.
  e.timeout_s = 120;
  EngineRun engine("engine", e, Folder("engine"));
  test_support::ClientProcess& server = vsftpd ? vsftpd->process() : pyftpdlib->process();
  ASSERT_TRUE(engine.WaitComplete(140000)) << server.Describe(20);
  EXPECT_TRUE(SameFiles(t, e.save));
  // Everything came from the server: no BitTorrent peer sent a byte.
  const StatusCounts counts = engine.LastCounts();
  EXPECT_EQ(counts.done, t.size) << engine.process().Describe(5);
  EXPECT_EQ(counts.bt, 0) << engine.process().Describe(5);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. The last password has "@", a space and ":", which cannot stand unescaped in the
// login part of a URL.
INSTANTIATE_TEST_SUITE_P(Servers, P2spFtp,
                         ::testing::Values(FtpCase{"vsftpd_anonymous", Server::kVsftpd, "", ""},
                                           FtpCase{"pyftpdlib_anonymous", Server::kPyftpdlib, "", ""},
                                           FtpCase{"pyftpdlib_with_login", Server::kPyftpdlib, "fetcher", "p@ss w:rd"}),
                         [](const ::testing::TestParamInfo<FtpCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
