// SPDX-License-Identifier: MIT
#pragma once
// What the interop tests share: torrents of random content made by mktorrent, the engine run as
// its command-line driver (`engine_fetch`), and the checks on what a download left on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/bt_clients.hpp"
#include "tests/support/temp_dir.hpp"

namespace interop {

// A multi-file torrent of random content, with a top folder `name` inside `data_dir`.
struct TorrentFixture {
  std::string torrent;
  std::string data_dir;
  std::string name;
  std::string info_hash;  // v1, hex
  std::int64_t size = 0;
  std::int64_t pieces = 0;
};

// Files of these sizes (piece boundaries fall inside files) under data_dir/name, and their
// torrent made by mktorrent with 2^piece_length_log2-byte pieces.
TorrentFixture MakeTorrent(const std::string& folder, const std::vector<std::int64_t>& file_sizes,
                           int piece_length_log2 = 18);
// The big torrent of the download tests: 64 MiB and a bit more, 259 pieces of 256 KiB (a count
// that leaves spare bits in a bitfield), five files.
TorrentFixture MakeBigTorrent(const std::string& folder);
// A small one for the tests that run a download more than once: 35 pieces, the last one a byte short.
TorrentFixture MakeSmallTorrent(const std::string& folder);
// A single-file torrent, the one file a web server can serve as it is: data_dir/name is the file
// ("payload.bin") of `size` random bytes, with 256 KiB pieces and `announce` as its tracker. The
// bytes differ from test to test (they follow from the running test's name).
TorrentFixture MakeSingleFileTorrent(const std::string& folder, std::int64_t size, const std::string& announce);
// The same content with another tracker: a torrent made again at `torrent_path` with `announce`
// (the info-hash, which leaves the tracker out, stays the same).
TorrentFixture WithTracker(const TorrentFixture& t, const std::string& announce, const std::string& torrent_path);

// Every file of the torrent under `got_dir` equals the one under the fixture's data_dir; the
// first difference as a failure.
::testing::AssertionResult SameFiles(const TorrentFixture& t, const std::string& got_dir);

// "btnode://ip:port"
std::string BtNode(const std::string& address);

struct EngineOptions {
  std::string torrent;
  std::string save;
  std::vector<std::string> sources;      // task lines: "btnode://ip:port", "http://...", "ftp://..."
  std::vector<std::string> web_sources;  // the application's web-source list: "URL" or "URL HOST"
  std::string listen;                    // "ip" or "ip:port"
  bool camouflage = false;
  std::int64_t download_limit_kib = 0;
  std::int64_t upload_limit_kib = 0;
  int seed_seconds = 0;
  int timeout_s = 240;
  std::string lan_interface;
  std::string rendezvous;  // "host:port" of the UDP transport's rendezvous server; empty: none
  test_support::NetNamespace* ns = nullptr;
};

// What a status line of `engine_fetch` says; -1 where a field is missing.
struct StatusCounts {
  std::int64_t done = -1;
  std::int64_t bt = -1;    // stored from BitTorrent peers
  std::int64_t http = -1;  // stored from web sources
};

// One run of `engine_fetch`. It prints "ready done=<bytes>" once its store is prepared, a status
// line every second and "complete verified" once the files check out against the torrent's SHA-1s.
class EngineRun {
 public:
  EngineRun(const std::string& name, const EngineOptions& options, const std::string& work);
  // Waits for the end of the download: true on "complete verified"; false (with the engine's
  // output as a failure) on "complete corrupt", "timeout", an early exit or `timeout_ms`.
  bool WaitComplete(int timeout_ms);
  // The first status line, and the first one with at least `bytes` in from BitTorrent peers.
  std::optional<std::string> WaitStatus(int timeout_ms);
  std::optional<std::string> WaitBtBytes(std::int64_t bytes, int timeout_ms);
  // The bytes the "ready" line says the store counted when it was prepared (what it kept of an
  // earlier run); nullopt when no such line came within `timeout_ms` or before the run ended.
  std::optional<std::int64_t> WaitReady(int timeout_ms);
  // The counts of the last status line so far.
  StatusCounts LastCounts() const;
  test_support::ClientProcess& process() { return process_; }
  const test_support::ClientProcess& process() const { return process_; }
  // The status lines so far with the times they arrived.
  std::vector<test_support::ClientProcess::Line> StatusLines() const;

 private:
  test_support::ClientProcess process_;
};

// When the engine printed its last status line of a download still running: not complete and
// fewer bytes in from BitTorrent peers than `torrent_size`. The epoch when it printed none.
std::chrono::steady_clock::time_point LastUnfinishedStatus(const EngineRun& engine, std::int64_t torrent_size);

// The times a libtorrent peer saw its connection to the engine end while the engine still
// downloaded (before its last status line with fewer bytes in than `torrent_size` and not
// complete), as texts for a failure message. The close libtorrent makes itself once both sides
// have everything does not count.
std::vector<std::string> DropsDuringDownload(const EngineRun& engine, const test_support::LibtorrentPeer& peer,
                                             std::int64_t torrent_size);

// The path of the driver program (set by the build).
std::string EngineFetchPath();

// Base of the interop tests: a sandbox, the torrent of the test and a folder per program.
class InteropTest : public test_support::SandboxedTest {
 protected:
  // A fresh folder for one program's files and logs.
  std::string Folder(const std::string& name);
};

}  // namespace interop
