// SPDX-License-Identifier: MIT
// An FTP web source against real servers on loopback: vsftpd (anonymous) and pyftpdlib (anonymous
// and with a password). The peer fetches the pieces a recording task wants, range by range, with
// fresh transfers wherever a gap is too wide to read through, and the secret never reaches the
// engine's log.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_log.hpp"
#include "engine/peers/ftp_peer.hpp"
#include "tests/support/ftp_servers.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/recording_web_task.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using engine::base::RefPtr;
using engine::peers::TFtpPeer;
using engine::peers::TPeerId;
using test_support::RecordingWebTask;

// 65536 bytes make four blocks of 16384, the block size that the count at the end of Fetch works
// with.
constexpr std::int32_t kPieceLength = 65536;
constexpr std::int32_t kPieceCount = 20;
constexpr const char* kUser = "fetcher";
constexpr const char* kPassword = "Pa55-w0rd-not-for-logs";

// Builds 19 * 65536 + 12345 = 1257529 bytes, so the last piece holds 12345 bytes and fits in a
// single block. The generator starts from a fixed state, so each call returns the same bytes and a
// failing case can be repeated.
std::string Content() {
  std::string s(static_cast<std::size_t>(kPieceCount - 1) * kPieceLength + 12345, '\0');
  // The state must not start at zero: shifts and XORs of zero stay zero, all pieces would be
  // equal, and data stored under the wrong piece would still compare as right.
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

enum class Server { kVsftpd, kPyftpdlib };

struct Case {
  const char* name;
  Server server;
  bool with_password;
  std::vector<std::int32_t> wanted;  // the pieces to fetch
  // A lower bound, so a peer that restarts more often still passes. Three runs of pieces have two
  // gaps between them and ask for 3.
  std::size_t min_transfers;         // "retr" commands at least (each gap too wide restarts)
};

class FtpSourceTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    clock_.StartClockThread();
    engine::base::CreateEngineLog();
    // EngineLogs lists this folder, and directory_iterator throws on a missing one, so it is
    // created before the log is pointed into it.
    log_dir_ = sandbox_ / "log";
    std::filesystem::create_directories(log_dir_);
    engine::base::EngineLog()->SetLogPath((log_dir_ + "/engine").c_str());
    engine::base::EngineLog()->SetLevels(0, engine::base::kLogOff);
  }
  void TearDown() override { engine::base::DestroyEngineLog(); }

  // Every log file the engine wrote, joined.
  std::string EngineLogs() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir_)) {
      all += test_support::ReadFile(entry.path().string());
    }
    return all;
  }

  // Runs one case from starting the server to reading its log. A failed ASSERT_ leaves only this
  // function, so the loop in the calling test goes on to its next case. Folder names carry the
  // case name because the cases of one test share a sandbox.
  void Fetch(const Case& c) {
    SCOPED_TRACE(c.name);
    const std::string content = Content();
    const std::string root = sandbox_ / (std::string("root-") + c.name);
    std::filesystem::create_directories(root + "/pub");
    test_support::WriteFile(root + "/pub/data.bin", content);
    const std::string work = sandbox_ / (std::string("work-") + c.name);
    std::filesystem::create_directories(work);

    // One of the two is set, and the log check below picks the server by testing vsftpd. Both live
    // until the end of the function because the log is read after the peer is gone.
    std::unique_ptr<test_support::VsftpdServer> vsftpd;
    std::unique_ptr<test_support::PyftpdlibServer> pyftpdlib;
    std::string url;
    if (c.server == Server::kVsftpd) {
      vsftpd = std::make_unique<test_support::VsftpdServer>(root, work);
      ASSERT_TRUE(vsftpd->WaitReady());
      url = vsftpd->Url("/pub/data.bin");
    } else {
      pyftpdlib = std::make_unique<test_support::PyftpdlibServer>(root, work, c.with_password ? kUser : "",
                                                                  c.with_password ? kPassword : "");
      ASSERT_TRUE(pyftpdlib->WaitReady());
      url = pyftpdlib->Url("/pub/data.bin");
    }

    RecordingWebTask task(content, kPieceLength);
    task.WantOnly(c.wanted);
    RefPtr<TPeerId> source = TPeerId::InitFromUrl(url);
    ASSERT_TRUE(source->ParseUrl());
    {
      // The peer holds a pointer to task, which is declared outside this block and so outlives it.
      RefPtr<TFtpPeer> peer = RefPtr<TFtpPeer>::Adopt(new TFtpPeer(&task));
      ASSERT_TRUE(peer->Connect(source.get()));
      // Written on each poll, so after the wait it tells a peer that ended from one still running
      // when the time ran out.
      bool alive = true;
      test_support::WaitFor(
          [&] {
            alive = peer->ProcessDownload();
            return !alive;
          },
          60000);
      EXPECT_FALSE(alive) << "the peer did not finish";
      EXPECT_EQ(peer->GetStep(), engine::peers::kStepFinished);
      EXPECT_TRUE(task.hold_offs().empty());
    }
    for (const std::int32_t p : c.wanted) {
      EXPECT_TRUE(task.HasPiece(p)) << p;
      // EXPECT_TRUE on the comparison, since EXPECT_EQ would print up to 64 KiB of binary data for
      // each differing piece.
      EXPECT_TRUE(task.StoredPiece(p) == task.ContentPiece(p)) << "piece " << p << " differs";
    }
    EXPECT_EQ(task.stored_blocks, [&] {
      std::int32_t blocks = 0;
      for (const std::int32_t p : c.wanted) {
        // Rounds up: a full piece gives (65536 + 16383) / 16384 = 4, the last one (12345 + 16383)
        // / 16384 = 1. All twenty pieces give 19 * 4 + 1 = 77.
        blocks += static_cast<std::int32_t>((task.ContentPiece(p).size() + 16383) / 16384);
      }
      return blocks;
    }());
    EXPECT_EQ(source->FileSize(), static_cast<std::int64_t>(content.size()));
    // The server's own log: the first transfer starts at the first wanted block, and each gap too
    // wide to read through started another.
    std::string log = vsftpd ? vsftpd->ProtocolLog() : pyftpdlib->ProtocolLog();
    // The searches below use lower-case commands, so the log's own letter case does not matter.
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : log) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A case starting at piece 7 looks for "rest 458752", and one starting at piece 0 expects an
    // explicit "rest 0".
    const std::string first_rest = "rest " + std::to_string(std::int64_t{c.wanted.front()} * kPieceLength);
    EXPECT_NE(log.find(first_rest), std::string::npos) << log;
    std::size_t transfers = 0;
    for (std::size_t at = log.find("retr "); at != std::string::npos; at = log.find("retr ", at + 1)) ++transfers;
    EXPECT_GE(transfers, c.min_transfers) << log;
    if (c.with_password) {
      EXPECT_EQ(EngineLogs().find(kPassword), std::string::npos);
    }
  }

  test_support::ManualClockSource clock_;
  // Must stay below clock_: it takes that member's address, and reverse destruction ends it first.
  test_support::ScopedClockSource scoped_{&clock_};
  std::string log_dir_;
};

// Both ends of a run are included: {2, 4} gives 2, 3, 4. Runs must be in ascending order, as Fetch
// takes the first element for the start of the first transfer.
std::vector<std::int32_t> Pieces(std::initializer_list<std::pair<std::int32_t, std::int32_t>> runs) {
  std::vector<std::int32_t> out;
  for (const auto& [first, last] : runs) {
    for (std::int32_t p = first; p <= last; ++p) out.push_back(p);
  }
  return out;
}

TEST_F(FtpSourceTest, Vsftpd) {
  for (const Case& c : {
           Case{"vsftpd, every piece", Server::kVsftpd, false, Pieces({{0, kPieceCount - 1}}), 1},
           Case{"vsftpd, three ranges", Server::kVsftpd, false, Pieces({{2, 4}, {9, 11}, {17, kPieceCount - 1}}), 3},
       }) {
    Fetch(c);
  }
}

TEST_F(FtpSourceTest, Pyftpdlib) {
  for (const Case& c : {
           Case{"pyftpdlib anonymous", Server::kPyftpdlib, false, Pieces({{0, kPieceCount - 1}}), 1},
           Case{"pyftpdlib with a password", Server::kPyftpdlib, true, Pieces({{0, 5}, {12, kPieceCount - 1}}), 2},
           Case{"pyftpdlib, a restart at a later block", Server::kPyftpdlib, true, Pieces({{7, 8}}), 1},
       }) {
    Fetch(c);
  }
}

}  // namespace
