// SPDX-License-Identifier: MIT
#include "tests/interop/interop_fixture.hpp"

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "tests/support/programs.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

// Random bytes, streamed to the file so that 64 MiB never sit in memory twice.
void WriteRandomFile(const std::string& path, std::int64_t size, std::uint64_t seed) {
  // The output of mt19937_64 is fixed by the standard, so the same seed and size give the same
  // file on every run.
  std::mt19937_64 gen(seed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> chunk(8192);
  std::int64_t left = size;
  while (left > 0) {
    for (auto& w : chunk) w = gen();
    // The chunk is 8192 words of 8 bytes, 64 KiB, and is always filled whole. Only the last write
    // is cut: a file of 1 byte takes the first byte of a full chunk, and a size of 0 leaves an
    // empty file.
    const std::int64_t take = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size() * 8));
    out.write(reinterpret_cast<const char*>(chunk.data()), take);
    left -= take;
  }
  // A stream that failed to open or write stays failed, so one test after the loop covers the
  // steps before it.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

// Compares in steps of 1 MiB and stops at the first difference. `why` is written only when the
// result is false.
bool SameFile(const std::string& a, const std::string& b, std::string* why) {
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) {
    *why = "missing: " + (fa ? b : a);
    return false;
  }
  std::vector<char> ba(1 << 20);
  std::vector<char> bb(1 << 20);
  std::int64_t offset = 0;
  for (;;) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    // A read that hits the end still reports the bytes it got, and later reads report 0, so the
    // counts alone drive the loop.
    const auto na = fa.gcount();
    const auto nb = fb.gcount();
    // The common part is compared before the lengths, so a file that is both damaged and cut short
    // is reported by its first wrong byte.
    for (std::streamsize i = 0; i < std::min(na, nb); ++i) {
      if (ba[i] != bb[i]) {
        *why = b + " differs at byte " + std::to_string(offset + i);
        return false;
      }
    }
    if (na != nb) {
      *why = b + " has a different length";
      return false;
    }
    // Reached only with equal counts, so zero means both files ended together. A file of exactly 1
    // MiB needs a second round to get here.
    if (na == 0) return true;
    offset += na;
  }
}

}  // namespace

// The order matters: the files must be complete before mktorrent hashes them, and the torrent must
// exist before libtorrent reads it. The info-hash and piece count come from that reading, while
// the size is summed here.
TorrentFixture MakeTorrent(const std::string& folder, const std::vector<std::int64_t>& file_sizes,
                           int piece_length_log2) {
  TorrentFixture t;
  t.data_dir = folder + "/data";
  t.name = "payload";
  const std::string top = t.data_dir + "/" + t.name;
  std::filesystem::create_directories(top + "/sub");
  for (std::size_t i = 0; i < file_sizes.size(); ++i) {
    // Files with an odd index go into the subfolder, so two or more files also exercise nested
    // paths: part0.bin, sub/part1.bin, part2.bin.
    const std::string file = (i % 2 ? top + "/sub/" : top + "/") + "part" + std::to_string(i) + ".bin";
    // A seed of its own for each file keeps files of one torrent from starting with the same
    // bytes.
    WriteRandomFile(file, file_sizes[i], 1000 + i);
    t.size += file_sizes[i];
  }
  t.torrent = folder + "/payload.torrent";
  // Non-private, no date, no tracker that answers: peers come from each test.
  test_support::RunChecked({test_support::RequireProgram("mktorrent", "mktorrent"), "-d", "-l",
                            std::to_string(piece_length_log2), "-a", test_support::kTestAnnounce, "-o", t.torrent, top},
                           120000);
  const test_support::TorrentReading r = test_support::ReadWithLibtorrent(t.torrent, folder + "/reading.txt");
  t.info_hash = r.info_hash;
  t.pieces = r.num_pieces;
  return t;
}

TorrentFixture MakeBigTorrent(const std::string& folder) {
  // 64 MiB + 3 pieces - 12345 bytes: 259 pieces, the last one short.
  return MakeTorrent(folder, {33554431, 1, 20971529, 7340033, 6016957});
}

TorrentFixture MakeSmallTorrent(const std::string& folder) { return MakeTorrent(folder, {5242881, 3145727, 786431}); }

TorrentFixture MakeSingleFileTorrent(const std::string& folder, std::int64_t size, const std::string& announce) {
  TorrentFixture t;
  t.data_dir = folder + "/data";
  t.name = "payload.bin";
  std::filesystem::create_directories(t.data_dir);
  const std::string file = t.data_dir + "/" + t.name;
  // Content of its own for each test: engines of tests that run at once find each other through
  // the LAN exchange on loopback and would trade pieces of one torrent across tests.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The suite name is included so that tests of the same name in two suites get different content.
  // Outside a running test there is no test info, and all such callers share one seed.
  const std::string test_name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "";
  WriteRandomFile(file, size, std::hash<std::string>{}(test_name));
  t.size = size;
  t.torrent = folder + "/payload.torrent";
  // mktorrent gets the file itself instead of a folder, which makes a single-file torrent. The
  // "18" is the exponent of the piece length: 2^18 = 262144 bytes.
  test_support::RunChecked(
      {test_support::RequireProgram("mktorrent", "mktorrent"), "-d", "-l", "18", "-a", announce, "-o", t.torrent, file},
      120000);
  const test_support::TorrentReading r = test_support::ReadWithLibtorrent(t.torrent, folder + "/reading.txt");
  t.info_hash = r.info_hash;
  t.pieces = r.num_pieces;
  return t;
}

// Only the torrent path differs in the returned fixture; the data stays shared with `t`. The piece
// length is read from the old torrent because it is part of the hashed info dictionary, and
// another one would change the info-hash.
TorrentFixture WithTracker(const TorrentFixture& t, const std::string& announce, const std::string& torrent_path) {
  TorrentFixture again = t;
  again.torrent = torrent_path;
  const test_support::TorrentReading r = test_support::ReadWithLibtorrent(t.torrent, torrent_path + ".reading.txt");
  test_support::RunChecked({test_support::RequireProgram("mktorrent", "mktorrent"), "-d", "-l",
                            std::to_string(std::countr_zero(static_cast<std::uint64_t>(r.piece_length))), "-a",
                            announce, "-o", torrent_path, t.data_dir + "/" + t.name},
                           120000);
  const test_support::TorrentReading made = test_support::ReadWithLibtorrent(torrent_path, torrent_path + ".made.txt");
  // Peers of the old and the new torrent can meet only under one info-hash, so a mismatch is
  // reported here, not later as a download that finds nobody.
  EXPECT_EQ(made.info_hash, t.info_hash) << "mktorrent made other pieces of the same content";
  return again;
}

::testing::AssertionResult SameFiles(const TorrentFixture& t, const std::string& got_dir) {
  const std::string expected_top = t.data_dir + "/" + t.name;
  // A single-file torrent has the file itself at data_dir/name, so there is no folder to walk.
  if (std::filesystem::is_regular_file(expected_top)) {
    std::string why;
    if (!SameFile(expected_top, got_dir + "/" + t.name, &why)) return ::testing::AssertionFailure() << why;
    return ::testing::AssertionSuccess() << "the file is equal";
  }
  std::int64_t files = 0;
  // Walks the expected side only: a file missing from the download fails, while additional files
  // under got_dir are not looked at.
  for (const auto& e : std::filesystem::recursive_directory_iterator(expected_top)) {
    if (!e.is_regular_file()) continue;
    // Relative to data_dir, so the top folder stays in the path: payload/sub/part1.bin is looked
    // for at got_dir/payload/sub/part1.bin.
    const std::string rel = std::filesystem::relative(e.path(), t.data_dir).string();
    std::string why;
    if (!SameFile(e.path().string(), got_dir + "/" + rel, &why)) return ::testing::AssertionFailure() << why;
    ++files;
  }
  return ::testing::AssertionSuccess() << files << " files equal";
}

std::string BtNode(const std::string& address) { return "btnode://" + address; }

std::string EngineFetchPath() { return ENGINE_FETCH_PATH; }

namespace {

// Camouflage and timeout are passed on every run; the options below them add a flag only when set,
// so an empty string or a zero leaves the driver's own default in force.
std::vector<std::string> EngineArgv(const EngineOptions& o) {
  std::vector<std::string> argv{EngineFetchPath(),
                                "--torrent",
                                o.torrent,
                                "--save",
                                o.save,
                                "--camouflage",
                                o.camouflage ? "1" : "0",
                                "--timeout",
                                std::to_string(o.timeout_s)};
  for (const std::string& s : o.sources) argv.insert(argv.end(), {"--source", s});
  // Each entry is one argument, so a "URL HOST" pair keeps its space and is not split.
  for (const std::string& s : o.web_sources) argv.insert(argv.end(), {"--web-source", s});
  if (!o.listen.empty()) argv.insert(argv.end(), {"--listen", o.listen});
  if (o.download_limit_kib > 0) argv.insert(argv.end(), {"--download-limit", std::to_string(o.download_limit_kib)});
  if (o.upload_limit_kib > 0) argv.insert(argv.end(), {"--upload-limit", std::to_string(o.upload_limit_kib)});
  if (o.seed_seconds > 0) argv.insert(argv.end(), {"--seed-seconds", std::to_string(o.seed_seconds)});
  if (!o.lan_interface.empty()) argv.insert(argv.end(), {"--lan-interface", o.lan_interface});
  if (!o.rendezvous.empty()) argv.insert(argv.end(), {"--rendezvous", o.rendezvous});
  return argv;
}

}  // namespace

// The limit given to the process lies 15 s beyond the engine's own timeout and seeding time, 240 +
// 0 + 15 = 255 with the defaults, so the engine can print its own end line first.
EngineRun::EngineRun(const std::string& name, const EngineOptions& options, const std::string& work)
    : process_(name, EngineArgv(options), work + "/engine_fetch.log", options.timeout_s + options.seed_seconds + 15,
               options.ns) {
  std::filesystem::create_directories(options.save);
}

// Waits for any end line, not just the good one, so a failed run returns at once without using up
// `timeout_ms`. The failure recorded is not fatal: callers must check the result if they cannot go
// on.
bool EngineRun::WaitComplete(int timeout_ms) {
  const auto line = process_.WaitForLine(
      [](const std::string& l) { return l.rfind("complete ", 0) == 0 || l == "timeout" || l.rfind("failed ", 0) == 0; },
      timeout_ms);
  if (line && *line == "complete verified") return true;
  ADD_FAILURE() << "the engine did not complete the download (" << (line ? *line : std::string("no end line")) << ")\n"
                << process_.Describe();
  return false;
}

// With a bound of 0 any status line that has a "bt" field matches, as a missing field reads as -1.
std::optional<std::string> EngineRun::WaitStatus(int timeout_ms) { return WaitBtBytes(0, timeout_ms); }

std::optional<std::string> EngineRun::WaitBtBytes(std::int64_t bytes, int timeout_ms) {
  return process_.WaitForLine(
      [&](const std::string& l) { return l.rfind("status ", 0) == 0 && test_support::FieldOf(l, "bt") >= bytes; },
      timeout_ms);
}

std::optional<std::int64_t> EngineRun::WaitReady(int timeout_ms) {
  const auto line = process_.WaitForLine([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, timeout_ms);
  if (!line) return std::nullopt;
  return test_support::FieldOf(*line, "done");
}

StatusCounts EngineRun::LastCounts() const {
  const std::string line = process_.LastLineWith("status ");
  // Filled by position, so the order must follow the fields of StatusCounts; all three have the
  // same type and a swap would compile.
  return {test_support::FieldOf(line, "done"), test_support::FieldOf(line, "bt"), test_support::FieldOf(line, "http")};
}

std::vector<test_support::ClientProcess::Line> EngineRun::StatusLines() const {
  std::vector<test_support::ClientProcess::Line> out;
  for (auto& l : process_.Lines()) {
    if (l.text.rfind("status ", 0) == 0) out.push_back(l);
  }
  return out;
}

// The result starts at the clock's epoch, earlier than any line's arrival, so DropsDuringDownload
// reports nothing when no unfinished status was seen.
std::chrono::steady_clock::time_point LastUnfinishedStatus(const EngineRun& engine, std::int64_t torrent_size) {
  std::chrono::steady_clock::time_point last_unfinished{};
  for (const auto& l : engine.StatusLines()) {
    // Progress of 10000 stands for complete. Either sign of completion is enough to rule a line
    // out: full progress, or all bytes in from peers while progress still lags.
    if (test_support::FieldOf(l.text, "progress") < 10000 && test_support::FieldOf(l.text, "bt") < torrent_size) {
      last_unfinished = l.when;
    }
  }
  return last_unfinished;
}

std::vector<std::string> DropsDuringDownload(const EngineRun& engine, const test_support::LibtorrentPeer& peer,
                                             std::int64_t torrent_size) {
  const std::chrono::steady_clock::time_point last_unfinished = LastUnfinishedStatus(engine, torrent_size);
  std::vector<std::string> drops;
  for (const auto& l : peer.process().Lines()) {
    // libtorrent closes on its own once both sides have everything, which the engine's status
    // line may show a second later.
    if (l.text.find("upload to upload connection") != std::string::npos) continue;
    // Both programs' lines carry arrival times of one steady clock, so they can be compared
    // directly. With the last unfinished status at 12.0 s, a disconnect at 9.5 s is listed as
    // 2.500000 s before the end, and one at 12.3 s is left out.
    if (l.text.rfind("disconnected ", 0) == 0 && l.when <= last_unfinished) {
      drops.push_back(std::to_string(std::chrono::duration<double>(last_unfinished - l.when).count()) +
                      " s before the end: " + l.text);
    }
  }
  return drops;
}

std::string InteropTest::Folder(const std::string& name) {
  const std::string path = sandbox_ / name;
  // An existing folder is no error: asking twice for one name gives the same path with its
  // contents kept, so programs that must not share files need different names.
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace interop
