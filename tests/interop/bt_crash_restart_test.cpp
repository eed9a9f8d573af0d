// SPDX-License-Identifier: MIT
// The engine killed with SIGKILL in the middle of downloads from real sources, then started again
// on the same folder, as after a crash of the machine's user: every restart starts, keeps what was
// verified on disk at the kill but for the last 20 s of download, counts no piece whose bytes on
// disk are wrong, and the download ends with the right files. bench/crash_restart.py holds the
// engine to the same rules over hundreds of kills at random moments.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/task/resume_format.hpp"
#include "tests/interop/interop_fixture.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::ClientProcess;
using test_support::FieldOf;
using test_support::LibtorrentPeer;
using test_support::PeerMode;
using test_support::PeerOptions;

// The engine saves once more than 20 whole seconds went by, so up to 22 s apart, and its status
// lines come once a second: what it received in this long before a kill may be lost.
constexpr auto kLossWindow = std::chrono::seconds(23);

// The file of the download as it stands in `save`: the final name, else the temporary one.
std::string StoredPath(const std::string& save, const std::string& path) {
  const std::string final_path = save + "/" + path;
  return fs::exists(final_path) ? final_path : final_path + ".tvtmp";
}

// Which pieces of the torrent have, under `save`, the bytes of the original files.
std::vector<bool> GoodPieces(const TorrentFixture& t, const test_support::TorrentReading& r, const std::string& save) {
  std::vector<bool> good(static_cast<std::size_t>(r.num_pieces), true);
  std::vector<char> want(1 << 16);
  std::vector<char> got(want.size());
  std::int64_t offset = 0;  // of the file in the torrent
  for (const auto& [length, path] : r.files) {
    std::ifstream original(t.data_dir + "/" + path, std::ios::binary);
    std::ifstream stored(StoredPath(save, path), std::ios::binary);
    for (std::int64_t at = 0; at < length;) {
      const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(want.size()), length - at);
      original.read(want.data(), n);
      stored.read(got.data(), n);
      const std::int64_t have = stored.gcount();
      // Piece by piece over the chunk: a byte that differs or is missing spoils its piece.
      for (std::int64_t from = 0; from < n;) {
        const std::int64_t piece = (offset + at + from) / r.piece_length;
        const std::int64_t to = std::min(n, (piece + 1) * r.piece_length - offset - at);
        if (to > have || std::memcmp(want.data() + from, got.data() + from, static_cast<std::size_t>(to - from)) != 0) {
          good[static_cast<std::size_t>(piece)] = false;
        }
        from = to;
      }
      at += n;
    }
    offset += length;
  }
  return good;
}

std::int64_t BytesOf(const std::vector<bool>& pieces, const test_support::TorrentReading& r, std::int64_t size) {
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i])
      bytes += std::min<std::int64_t>(r.piece_length, size - static_cast<std::int64_t>(i) * r.piece_length);
  }
  return bytes;
}

// The pieces that the resume data in the side-info names as stored: those a restart counts
// without reading them. None when there is no side-info or no bitfield in it.
std::vector<bool> ClaimedPieces(const std::string& side_info, std::int64_t pieces) {
  std::vector<bool> claimed(static_cast<std::size_t>(pieces), false);
  const std::string bytes = test_support::ReadFileOr(side_info);
  const std::unique_ptr<engine::base::QElement> root =
      engine::base::BencodeParse(bytes.data(), static_cast<std::int64_t>(bytes.size()));
  const engine::base::QElement* bits = root ? root->FindValue("bits", -1) : nullptr;
  engine::task::ResumeDictReader reader;
  const std::uint8_t* field = nullptr;
  std::int64_t length = 0;
  if (bits == nullptr || !reader.Parse(bits->GetBytes(), bits->GetBytesLength()) ||
      !reader.GetBitfield(&field, &length)) {
    return claimed;
  }
  for (std::int64_t i = 0; i < pieces && i / 8 < length; ++i) claimed[i] = (field[i / 8] & (0x80u >> (i % 8))) != 0;
  return claimed;
}

std::string PieceList(const std::vector<bool>& pieces) {
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i]) text += " " + std::to_string(i);
  }
  return text;
}

// A moment to kill a run at: blocks until it comes and answers true, or false when the run
// ended first or the moment did not come in its time.
struct Moment {
  std::string name;
  std::function<bool(EngineRun&)> reached;
};

// Polls `reached` every millisecond while the run lasts, for at most `timeout`.
bool PollUntil(EngineRun& run, const std::function<bool()>& reached, std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && run.process().Running()) {
    if (reached()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The bytes the run received from its sources (bt + http of a status line).
std::int64_t Received(const std::string& status_line) {
  return FieldOf(status_line, "bt", 0) + FieldOf(status_line, "http", 0);
}

fs::file_time_type WrittenAt(const std::string& path) {
  std::error_code error;
  const fs::file_time_type t = fs::last_write_time(path, error);
  return error ? fs::file_time_type{} : t;
}

Moment OnTheFirstStatusLine() {
  return {"at its first status line, while it prepares",
          [](EngineRun& run) { return run.WaitStatus(30000).has_value(); }};
}

Moment AfterReceiving(std::int64_t bytes) {
  return {"after receiving " + std::to_string(bytes) + " bytes", [bytes](EngineRun& run) {
            return run.process()
                .WaitForLine(
                    [bytes](const std::string& l) { return l.rfind("status ", 0) == 0 && Received(l) >= bytes; },
                    120000)
                .has_value();
          }};
}

// While the side-info is written at a save: its temporary file is there, or the file was just
// replaced when the write was too quick to be seen.
Moment DuringASave(const std::string& side_info) {
  return {"during a save of the side-info", [side_info](EngineRun& run) {
            const fs::path folder = fs::path(side_info).parent_path();
            const std::string temporary = "." + fs::path(side_info).filename().string() + ".tmp-";
            const fs::file_time_type before = WrittenAt(side_info);
            return PollUntil(
                run,
                [&] {
                  for (const auto& entry : fs::directory_iterator(folder)) {
                    if (entry.path().filename().string().rfind(temporary, 0) == 0) return true;
                  }
                  return WrittenAt(side_info) != before;
                },
                std::chrono::seconds(60));
          }};
}

Moment AfterASaveAndReceiving(const std::string& side_info, std::int64_t bytes) {
  return {"after a save and " + std::to_string(bytes) + " bytes more", [side_info, bytes](EngineRun& run) {
            const fs::file_time_type before = WrittenAt(side_info);
            if (!PollUntil(
                    run, [&] { return WrittenAt(side_info) != before; }, std::chrono::seconds(60))) {
              return false;
            }
            const std::int64_t then = Received(run.process().LastLineWith("status "));
            return AfterReceiving(then + bytes).reached(run);
          }};
}

Moment OnTheFinalName(const std::string& path) {
  return {"as the file takes its final name", [path](EngineRun& run) {
            return PollUntil(
                run, [&] { return fs::exists(path); }, std::chrono::seconds(150));
          }};
}

// What the next restart is held to: the bytes verified at the last kill, those of the pieces
// that matched on disk then, and the loss allowed.
struct Expectation {
  std::int64_t verified = 0;
  std::int64_t good = -1;
  std::int64_t allowed = 0;
  std::string kill = "none";
};

class BtCrashRestart : public InteropTest {
 protected:
  // A libtorrent seed of `t` on `ip`, listening and seeding (a failure of the test otherwise).
  std::unique_ptr<LibtorrentPeer> StartSeed(const TorrentFixture& t, const std::string& ip, std::int64_t upload_limit) {
    PeerOptions o;
    o.ip = ip;
    o.upload_limit = upload_limit;
    auto seed = std::make_unique<LibtorrentPeer>(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
    EXPECT_FALSE(seed->WaitListening().empty());
    EXPECT_TRUE(seed->WaitSeeding(60000)) << seed->process().Describe();
    return seed;
  }

  // The engine's download of `t` from `sources`, listening on a free port of `ip`.
  EngineOptions Download(const TorrentFixture& t, const std::vector<std::string>& sources, const std::string& ip) {
    EngineOptions e;
    e.torrent = t.torrent;
    e.save = Folder("engine") + "/save";
    e.sources = sources;
    e.listen = ip + ":" + std::to_string(test_support::FreePort(ip));
    return e;
  }

  // Downloads `t` with `e`, killing the engine at each moment in turn and starting it again on
  // the same folder; the run after the last kill must complete. Checks each kill and restart, and
  // the files at the end.
  void KillAndRestart(const TorrentFixture& t, const EngineOptions& e, const std::vector<Moment>& moments) {
    const test_support::TorrentReading reading = test_support::ReadWithLibtorrent(t.torrent, Folder("reading") + "/r");
    const std::string side_info = e.save + "/" + t.info_hash + ".tvinfo";
    Expectation expected;
    for (std::size_t i = 0; i <= moments.size(); ++i) {
      const bool last = i == moments.size();
      const std::string name = last ? "the run after the last kill" : "the run killed " + moments[i].name;
      SCOPED_TRACE(name);
      EngineRun run(name, e, Folder("run" + std::to_string(i)));
      if (last) {
        ASSERT_TRUE(run.WaitComplete(240000));
        // Its stop removes the side-info: what is left is looked at once the engine has ended.
        EXPECT_EQ(run.process().Wait(60000), 0) << run.process().Describe();
      } else {
        ASSERT_TRUE(moments[i].reached(run)) << "the moment did not come\n" << run.process().Describe();
        run.process().Kill();
      }
      CheckRestart(run, expected, last);
      if (!last) expected = CheckKill(t, reading, run, side_info, moments[i].name, expected);
    }
    EXPECT_TRUE(SameFiles(t, e.save));
    EXPECT_FALSE(fs::exists(side_info)) << "the side-info outlived the download";
    for (const auto& [length, path] : reading.files) EXPECT_FALSE(fs::exists(e.save + "/" + path + ".tvtmp")) << path;
  }

 private:
  static void CheckRestart(EngineRun& run, const Expectation& expected, bool last) {
    const std::optional<std::int64_t> kept = run.WaitReady(0);
    if (!kept) {
      // A run killed while it prepared passes the last kill's figures on.
      EXPECT_FALSE(last) << "the last run never said it was ready\n" << run.process().Describe();
      return;
    }
    EXPECT_GE(*kept, expected.verified - expected.allowed)
        << "the restart after the kill " << expected.kill << " kept " << *kept << " of the " << expected.verified
        << " bytes verified at the kill, more than the last 20 s of download lost";
    if (expected.good >= 0) {
      EXPECT_LE(*kept, expected.good) << "the restart after the kill " << expected.kill
                                      << " counts more bytes than matched on disk at the kill";
    }
  }

  static Expectation CheckKill(const TorrentFixture& t, const test_support::TorrentReading& r, EngineRun& run,
                               const std::string& side_info, const std::string& moment, Expectation carried) {
    const std::vector<bool> good = GoodPieces(t, r, fs::path(side_info).parent_path());
    const std::int64_t good_bytes = BytesOf(good, r, t.size);
    std::vector<bool> wrong = ClaimedPieces(side_info, r.num_pieces);
    for (std::size_t p = 0; p < wrong.size(); ++p) wrong[p] = wrong[p] && !good[p];
    EXPECT_EQ(PieceList(wrong), "") << "the side-info names pieces whose bytes on disk are wrong";

    // The status lines from the one that said the store was ready on.
    std::vector<ClientProcess::Line> status;
    bool ready = false;
    for (const ClientProcess::Line& l : run.process().Lines()) {
      ready = ready || l.text.rfind("ready ", 0) == 0;
      if (ready && l.text.rfind("status ", 0) == 0) status.push_back(l);
    }
    if (status.empty()) {
      carried.good = good_bytes;
      return carried;
    }
    const ClientProcess::Line& at_kill = status.back();
    const std::int64_t verified = FieldOf(at_kill.text, "done");
    EXPECT_LE(verified, good_bytes) << "the engine counted bytes that do not match on disk: " << at_kill.text;
    std::int64_t window_start = 0;
    for (const ClientProcess::Line& l : status) {
      if (l.when <= at_kill.when - kLossWindow) window_start = Received(l.text);
    }
    return {verified, good_bytes, Received(at_kill.text) - window_start, moment};
  }
};

TEST_F(BtCrashRestart, a_download_killed_midway_completes_with_correct_files_after_a_restart) {
  const TorrentFixture t = MakeBigTorrent(Folder("seed"));
  // Held to 4 MB/s, so that the kill lands in the middle of the download.
  const std::unique_ptr<LibtorrentPeer> seed = StartSeed(t, "127.0.0.4", 4'000'000);
  ASSERT_FALSE(HasFailure());
  const EngineOptions e = Download(t, {BtNode(seed->address())}, "127.0.0.2");
  // A third of the torrent in: pieces on disk, others in flight.
  const Moment midway{"a third of the way in", [&t](EngineRun& run) {
                        const auto line = run.WaitBtBytes(t.size / 3, 120000);
                        if (!line) return false;
                        EXPECT_LT(FieldOf(*line, "bt"), t.size * 9 / 10) << "the download was nearly over at the kill";
                        EXPECT_LT(FieldOf(*line, "progress"), 10000) << *line;
                        return true;
                      }};
  KillAndRestart(t, e, {midway});
}

TEST_F(BtCrashRestart, kills_while_preparing_transferring_saving_and_renaming_lose_nothing_verified) {
  // 64 MiB from an nginx mirror and a libtorrent seed with the engine held to 1 MiB/s: a minute
  // of download, so that runs live through their 20 s saves. The sources are held to 640 kB/s
  // each as well, so that the download cannot end before the last kill even where the engine's
  // own limit lets more through.
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), std::int64_t{64} << 20, test_support::kTestAnnounce);
  test_support::NginxOptions n;
  n.root = t.data_dir;
  n.extra = "    limit_rate 640k;\n";
  test_support::NginxServer nginx(Folder("nginx"), n);
  ASSERT_TRUE(nginx.WaitReady());
  const std::unique_ptr<LibtorrentPeer> seed = StartSeed(t, "127.0.0.2", 640'000);
  ASSERT_FALSE(HasFailure());
  EngineOptions e = Download(t, {nginx.Url("/" + t.name), BtNode(seed->address())}, "127.0.0.3");
  e.download_limit_kib = 1024;
  const std::string side_info = e.save + "/" + t.info_hash + ".tvinfo";
  KillAndRestart(t, e,
                 {OnTheFirstStatusLine(), AfterReceiving(std::int64_t{6} << 20), DuringASave(side_info),
                  AfterASaveAndReceiving(side_info, std::int64_t{4} << 20), OnTheFinalName(e.save + "/" + t.name)});
}

}  // namespace
}  // namespace interop
