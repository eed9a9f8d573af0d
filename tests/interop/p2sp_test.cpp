// SPDX-License-Identifier: MIT
// One single-file torrent of 64 MiB and a bit, downloaded by the engine from web mirrors and a
// BitTorrent seed as the application meets them: a good mirror, one named through the
// application's list, mirrors that are dead, broken, corrupt, redirecting or ignoring byte
// ranges, each alone or beside a libtorrent seed. Every case ends with the file equal to the
// original, and the engine's status line says which kind of source sent bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/interop_fixture.hpp"
#include "tests/support/http_servers.hpp"
#include "tests/support/torrent_makers.hpp"

namespace interop {
namespace {

using test_support::LibtorrentPeer;
using test_support::NginxOptions;
using test_support::NginxServer;
using test_support::PeerMode;
using test_support::PeerOptions;
using test_support::PythonHttpServer;

// 257 pieces of 256 KiB, the last one and its last block short.
constexpr std::int64_t kSize = (std::int64_t{64} << 20) + 300001;
constexpr std::int64_t kPieceLength = 256 * 1024;
// The block the corrupt mirror changes: the sixth block of the second piece, early in the file so
// that the mirror, which streams from the start, serves it before the slow seed could.
constexpr std::int64_t kBadBlockOffset = kPieceLength + 5 * 16384;

enum class Mirror {
  kNone,
  kNginx,          // nginx serving the file
  kNginxListed,    // the same through the application's list, with a host name of its own
  kDead,           // nothing listens on the port
  kCorrupt,        // nginx serving a copy with one 16 KiB block changed
  kIgnoresRange,   // python3 http.server: 200 and the whole file to every request
  kRedirectChain,  // an absolute 301 and a relative 302, then the file
  kRedirectHttps,  // a 302 to https, which the engine does not speak
  kNotFound,       // 404
  kUnavailable,    // 503
};

// kShare: at least a quarter of the file, where two sources at one rate should each bring about half.
enum class Sent { kNothing, kSome, kShare, kAny };

struct P2spCase {
  const char* name;
  Mirror mirror;
  bool seed;
  std::int64_t mirror_limit;  // bytes per second and connection (nginx limit_rate), 0: none
  std::int64_t seed_limit;    // bytes per second, 0: none
  Sent http;
  Sent bt;
};

void PrintTo(const P2spCase& c, std::ostream* os) { *os << c.name; }

// nginx's `server {}` lines for the mirror: the paths each case asks for, and its rate limit.
std::string NginxLines(const P2spCase& c) {
  std::string lines;
  if (c.mirror_limit > 0) lines += "    limit_rate " + std::to_string(c.mirror_limit) + ";\n";
  // Relative Location values, so that the engine makes them absolute itself.
  lines += "    absolute_redirect off;\n";
  lines += "    location = /start.bin { return 301 http://127.0.0.1:$server_port/hop/payload.bin; }\n";
  lines += "    location = /hop/payload.bin { return 302 /payload.bin; }\n";
  lines += "    location = /secure.bin { return 302 https://127.0.0.1:$server_port/payload.bin; }\n";
  lines += "    location = /busy.bin { return 503; }\n";
  return lines;
}

const char* MirrorPath(Mirror m) {
  switch (m) {
    case Mirror::kRedirectChain:
      return "/start.bin";
    case Mirror::kRedirectHttps:
      return "/secure.bin";
    case Mirror::kNotFound:
      return "/missing.bin";
    case Mirror::kUnavailable:
      return "/busy.bin";
    default:
      return "/payload.bin";
  }
}

// A copy of the file with every byte of one 16 KiB block inverted, in a folder of its own.
std::string CorruptCopy(const TorrentFixture& t, const std::string& folder) {
  const std::string copy = folder + "/" + t.name;
  std::filesystem::copy_file(t.data_dir + "/" + t.name, copy, std::filesystem::copy_options::overwrite_existing);
  std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
  std::vector<char> block(16384);
  f.seekg(kBadBlockOffset);
  f.read(block.data(), static_cast<std::streamsize>(block.size()));
  for (char& b : block) b = static_cast<char>(~b);
  f.seekp(kBadBlockOffset);
  f.write(block.data(), static_cast<std::streamsize>(block.size()));
  if (!f) ADD_FAILURE() << "cannot change the copy " << copy;
  return folder;
}

::testing::AssertionResult SentAsExpected(const char* what, Sent want, std::int64_t bytes, std::int64_t size) {
  if (bytes < 0) return ::testing::AssertionFailure() << "no " << what << "= count in the status line";
  if (want == Sent::kShare && bytes < size / 4) {
    return ::testing::AssertionFailure() << what << "=" << bytes << " of " << size << ": less than a quarter";
  }
  if (want == Sent::kNothing && bytes != 0) {
    return ::testing::AssertionFailure() << what << "=" << bytes << " from a source that should have sent nothing";
  }
  if (want == Sent::kSome && bytes == 0) return ::testing::AssertionFailure() << what << "=0: that source sent nothing";
  return ::testing::AssertionSuccess();
}

// The body bytes of one line of the test's nginx access log ("<request line> <status> <bytes> ...").
std::int64_t NginxBodyBytes(const std::string& line) {
  const std::size_t protocol = line.find(" HTTP/1.");
  if (protocol == std::string::npos) return 0;
  std::istringstream rest(line.substr(protocol + 9));
  int status = 0;
  std::int64_t bytes = 0;
  rest >> status >> bytes;
  return rest ? bytes : 0;
}

class P2spDownload : public InteropTest, public ::testing::WithParamInterface<P2spCase> {};

TEST_P(P2spDownload, ends_with_the_right_file_and_bytes_from_the_sources_that_serve) {
  const P2spCase c = GetParam();
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), kSize, test_support::kTestAnnounce);
  ASSERT_EQ(t.pieces, (kSize + kPieceLength - 1) / kPieceLength);

  EngineOptions e;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<PythonHttpServer> python;
  switch (c.mirror) {
    case Mirror::kNone:
      break;
    case Mirror::kDead:
      // A port just taken from the kernel and given back: nothing listens there.
      e.sources.push_back("http://127.0.0.1:" + std::to_string(test_support::FreePort("127.0.0.1")) + "/payload.bin");
      break;
    case Mirror::kIgnoresRange:
      python = std::make_unique<PythonHttpServer>(t.data_dir, Folder("python"));
      ASSERT_TRUE(python->WaitReady());
      e.sources.push_back(python->Url("/payload.bin"));
      break;
    case Mirror::kNginxListed: {
      // The default server has nothing: only a request with the listed host name finds the file.
      NginxOptions o;
      o.root = Folder("empty");
      o.virtual_hosts.push_back({"localhost", t.data_dir, NginxLines(c)});
      nginx = std::make_unique<NginxServer>(Folder("nginx"), o);
      ASSERT_TRUE(nginx->WaitReady());
      e.web_sources.push_back(nginx->Url("/payload.bin") + " localhost");
      break;
    }
    default: {
      NginxOptions o;
      o.root = c.mirror == Mirror::kCorrupt ? CorruptCopy(t, Folder("corrupt")) : t.data_dir;
      o.extra = NginxLines(c);
      nginx = std::make_unique<NginxServer>(Folder("nginx"), o);
      ASSERT_TRUE(nginx->WaitReady());
      e.sources.push_back(nginx->Url(MirrorPath(c.mirror)));
      break;
    }
  }

  std::unique_ptr<LibtorrentPeer> seed;
  if (c.seed) {
    PeerOptions o;
    o.ip = "127.0.0.2";
    o.upload_limit = c.seed_limit;
    seed = std::make_unique<LibtorrentPeer>(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
    ASSERT_FALSE(seed->WaitListening().empty());
    ASSERT_TRUE(seed->WaitSeeding(60000)) << seed->process().Describe();
    e.sources.push_back(BtNode(seed->address()));
  }

  e.torrent = t.torrent;
  e.save = Folder("engine") + "/save";
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  e.timeout_s = 150;
  EngineRun engine("engine", e, Folder("engine"));
  auto context = [&] {
    std::string text;
    if (seed) text += seed->process().Describe(10);
    if (nginx) {
      text += "---- nginx access log, last lines:\n";
      const std::vector<std::string> log = nginx->AccessLog();
      for (std::size_t i = log.size() > 20 ? log.size() - 20 : 0; i < log.size(); ++i) text += "  " + log[i] + "\n";
    }
    if (python) text += python->process().Describe(10);
    return text;
  };
  ASSERT_TRUE(engine.WaitComplete(170000)) << context();
  EXPECT_TRUE(SameFiles(t, e.save));

  const StatusCounts counts = engine.LastCounts();
  EXPECT_TRUE(SentAsExpected("http", c.http, counts.http, t.size)) << engine.process().Describe(5) << context();
  EXPECT_TRUE(SentAsExpected("bt", c.bt, counts.bt, t.size)) << engine.process().Describe(5) << context();
  const std::int64_t stored = counts.http + counts.bt;
  if (c.mirror == Mirror::kCorrupt) {
    // The mirror's copy of the bad piece failed its check and the piece came once more (the block
    // that completed the bad copy is refused, so it does not count as stored).
    EXPECT_GE(stored, t.size + kPieceLength - 16384) << "the bad piece was not fetched again\n" << context();
  } else {
    // Bytes stored at the wrong place (a whole file taken as the answer to a range) fail their
    // pieces and come again; a few blocks twice in the end game are all that may repeat.
    EXPECT_LE(stored, t.size + t.size / 8) << engine.process().Describe(5) << context();
    EXPECT_GE(stored, t.size);
  }
  // What nginx sent, the bodies it queued before a connection closed included: little more than
  // the file, however the work was shared and however often the engine asked again.
  if (nginx) {
    std::int64_t sent = 0;
    for (const std::string& line : nginx->AccessLog()) sent += NginxBodyBytes(line);
    EXPECT_LE(sent, t.size + t.size / 10) << context();
  }
}

// Rates that make a case take about 15 s, so that a source that joins late still has work.
constexpr std::int64_t kShared = 2 << 20;

INSTANTIATE_TEST_SUITE_P(
    Sources, P2spDownload,
    ::testing::Values(
        P2spCase{"nginx_alone", Mirror::kNginx, false, 0, 0, Sent::kSome, Sent::kNothing},
        P2spCase{"nginx_from_the_application_list", Mirror::kNginxListed, false, 0, 0, Sent::kSome, Sent::kNothing},
        P2spCase{"seed_alone", Mirror::kNone, true, 0, 0, Sent::kNothing, Sent::kSome},
        // The seed works down from the end of the mirror's range while the mirror works up from its
        // start: at one rate each brings about half.
        P2spCase{"nginx_and_seed_at_once", Mirror::kNginx, true, kShared, kShared, Sent::kShare, Sent::kShare},
        P2spCase{"dead_mirror_and_seed", Mirror::kDead, true, 0, 0, Sent::kNothing, Sent::kSome},
        // The mirror streams from the start at full speed, so it serves the bad piece before the
        // seed could; it is held off for it, and the seed brings what the mirror did not.
        P2spCase{"corrupt_mirror_and_seed", Mirror::kCorrupt, true, 0, kShared, Sent::kSome, Sent::kAny},
        // Alone, the first answer, from byte 0, brings the whole file; beside a seed, whose pieces
        // make gaps in the stream, a whole file sent to a later range must not be stored as that
        // range.
        P2spCase{"server_that_ignores_ranges_alone", Mirror::kIgnoresRange, false, 0, 0, Sent::kSome, Sent::kNothing},
        P2spCase{"server_that_ignores_ranges_and_seed", Mirror::kIgnoresRange, true, 0, kShared, Sent::kAny,
                 Sent::kAny},
        P2spCase{"redirect_chain_into_nginx", Mirror::kRedirectChain, false, 0, 0, Sent::kSome, Sent::kNothing},
        P2spCase{"redirect_to_https_and_seed", Mirror::kRedirectHttps, true, 0, 0, Sent::kNothing, Sent::kSome},
        P2spCase{"not_found_mirror_and_seed", Mirror::kNotFound, true, 0, 0, Sent::kNothing, Sent::kSome},
        P2spCase{"unavailable_mirror_and_seed", Mirror::kUnavailable, true, 0, 0, Sent::kNothing, Sent::kSome}),
    [](const ::testing::TestParamInfo<P2spCase>& info) { return std::string(info.param.name); });

// ---- what the origin sends

class OriginTraffic : public InteropTest {};

// Under the task's cap a web source works for long: the engine's passes that look for more web
// sources (every tenth idle one, every sixteenth slow second) must not open more connections to
// the one listed source, each of which would have nginx queue megabytes of the file.
TEST_F(OriginTraffic, a_capped_download_from_one_listed_nginx_makes_it_send_about_the_file) {
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), std::int64_t{4} << 20, test_support::kTestAnnounce);
  NginxOptions o;
  o.root = t.data_dir;
  NginxServer nginx(Folder("nginx"), o);
  ASSERT_TRUE(nginx.WaitReady());

  EngineOptions e;
  e.torrent = t.torrent;
  // As the application names its mirror: a line of the task and an entry of its list.
  e.sources = {nginx.Url("/" + t.name)};
  e.web_sources = {nginx.Url("/" + t.name)};
  e.save = Folder("engine") + "/save";
  e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
  e.download_limit_kib = 128;  // 32 s for the file
  e.timeout_s = 60;
  EngineRun engine("engine", e, Folder("engine"));
  ASSERT_TRUE(engine.WaitStatus(30000).has_value()) << engine.process().Describe();
  // Past the tenth pass and the sixteenth slow second, then stopped.
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(18) && engine.process().Running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  engine.process().Stop();

  std::int64_t sent = 0;
  std::string log;
  for (const std::string& line : nginx.AccessLog()) {
    sent += NginxBodyBytes(line);
    log += "  " + line + "\n";
  }
  EXPECT_LE(sent, t.size + t.size / 10) << "nginx access log:\n" << log << engine.process().Describe(5);
}

// ---- failing mirrors

// A mirror that misbehaves in one way, beside a libtorrent seed (the download must take about the
// time the seed takes alone) or alone (it must complete where its bytes can be used; where they
// cannot, it must be asked a bounded number of times and the status line must say why).
struct FailingMirrorCase {
  const char* name;
  // What answers: a fault of tests/support/scripts/hostile_http.py, or nginx asked for a path of
  // `FailingNginxLines` when null.
  const char* fault;
  const char* nginx_path;
  bool listed;   // named through the application's list instead of the task's lines
  bool partial;  // the first half of the file is on the disk already
  bool seed;
  // Seconds the engine takes by rule to tell the failure (beside a seed) or runs (alone; 0: until
  // the file is complete).
  int seconds;
  std::size_t max_requests;  // what the mirror may see in all
  // Every request after the first asks for a Range: a body cut short is asked again from where
  // its data stopped, never as the whole file.
  bool ranged_retries = false;
  // The "web=" word the last status line ends with (alone, unfinished); null: not looked at.
  const char* reason = nullptr;
  // Options of the scripted server.
  std::vector<std::string> options = {};
};

void PrintTo(const FailingMirrorCase& c, std::ostream* os) { *os << c.name; }

std::string FailingNginxLines() {
  return "    location = /e403 { return 403; }\n"
         "    location = /e404 { return 404; }\n"
         "    location = /e416 { return 416; }\n"
         "    location = /secure.bin { return 302 https://127.0.0.1:$server_port/payload.bin; }\n";
}

// 4 pieces of 256 KiB, as small as the web start window shows itself on.
constexpr std::int64_t kSmallSize = std::int64_t{1} << 20;
// Slack on the seed's own time for a loaded machine.
constexpr double kSlackSeconds = 5;

class FailingMirror : public InteropTest, public ::testing::WithParamInterface<FailingMirrorCase> {
 protected:
  // One engine run from `sources` (and the listed `web_sources`) into a fresh folder; its seconds
  // until "complete verified", -1 when it ended otherwise.
  double Run(const TorrentFixture& t, const std::string& name, const std::vector<std::string>& sources,
             const std::vector<std::string>& web_sources, bool partial, int timeout_s) {
    EngineOptions e;
    e.torrent = t.torrent;
    e.save = Folder(name) + "/save";
    e.sources = sources;
    e.web_sources = web_sources;
    e.listen = "127.0.0.3:" + std::to_string(test_support::FreePort("127.0.0.3"));
    e.timeout_s = timeout_s;
    std::filesystem::create_directories(e.save);
    if (partial) {
      // The first half as it should be, the rest zeros: the engine's check at start keeps the first.
      std::string half = test_support::ReadFile(t.data_dir + "/" + t.name);
      std::fill(half.begin() + static_cast<std::ptrdiff_t>(half.size() / 2), half.end(), '\0');
      test_support::WriteFile(e.save + "/" + t.name, half);
    }
    const auto start = std::chrono::steady_clock::now();
    runs_.push_back(std::make_unique<EngineRun>(name, e, Folder(name)));
    EngineRun& engine = *runs_.back();
    const auto end = engine.process().WaitForLine(
        [](const std::string& l) {
          return l.rfind("complete ", 0) == 0 || l == "timeout" || l.rfind("failed ", 0) == 0;
        },
        (timeout_s + 20) * 1000);
    if (!end || *end != "complete verified") return -1;
    EXPECT_TRUE(SameFiles(t, e.save));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::vector<std::unique_ptr<EngineRun>> runs_;
};

TEST_P(FailingMirror, is_held_off_and_leaves_the_pieces_to_others) {
  const FailingMirrorCase c = GetParam();
  const TorrentFixture t = MakeSingleFileTorrent(Folder("origin"), kSmallSize, test_support::kTestAnnounce);

  std::unique_ptr<test_support::ScriptedHttpServer> scripted;
  std::unique_ptr<NginxServer> nginx;
  std::string url;
  if (c.fault != nullptr) {
    scripted = std::make_unique<test_support::ScriptedHttpServer>(c.fault, t.data_dir + "/" + t.name, "/payload.bin",
                                                                  Folder("mirror"), "127.0.0.4", c.options);
    ASSERT_TRUE(scripted->WaitReady());
    url = scripted->Url("/payload.bin");
  } else {
    NginxOptions o;
    o.root = t.data_dir;
    o.extra = FailingNginxLines();
    nginx = std::make_unique<NginxServer>(Folder("mirror"), o);
    ASSERT_TRUE(nginx->WaitReady());
    url = nginx->Url(c.nginx_path);
  }
  // The requests the mirror saw, and whether each carried a Range.
  auto requests = [&] {
    std::vector<std::string> out;
    if (scripted) {
      for (const auto& r : scripted->Requests()) out.push_back(r.line + " range=" + r.range);
    } else {
      for (const std::string& l : nginx->AccessLog()) out.push_back(l);
    }
    return out;
  };
  auto context = [&] {
    std::string text = "---- requests the mirror saw:\n";
    for (const std::string& r : requests()) text += "  " + r + "\n";
    for (const auto& run : runs_) text += run->process().Describe(15);
    return text;
  };

  std::vector<std::string> sources;
  std::unique_ptr<LibtorrentPeer> seed;
  if (c.seed) {
    PeerOptions o;
    o.ip = "127.0.0.2";
    seed = std::make_unique<LibtorrentPeer>(PeerMode::kSeed, t.torrent, t.data_dir, Folder("libtorrent"), o);
    ASSERT_FALSE(seed->WaitListening().empty());
    ASSERT_TRUE(seed->WaitSeeding(60000)) << seed->process().Describe();
    sources.push_back(BtNode(seed->address()));
  }
  std::vector<std::string> web_sources;
  (c.listed ? web_sources : sources).push_back(url);

  if (c.seed) {
    const double alone = Run(t, "seed_alone", {BtNode(seed->address())}, {}, c.partial, 60);
    ASSERT_GT(alone, 0) << context();
    const double with_mirror = Run(t, "beside_the_mirror", sources, web_sources, c.partial, 90);
    ASSERT_GT(with_mirror, 0) << context();
    EXPECT_LE(with_mirror, alone + c.seconds + kSlackSeconds) << "the seed alone took " << alone << " s\n" << context();
  } else {
    const double took = Run(t, "mirror_alone", sources, web_sources, c.partial, c.seconds > 0 ? c.seconds : 60);
    if (c.seconds == 0) {
      EXPECT_GT(took, 0) << "the download did not complete\n" << context();
    }
    if (c.reason != nullptr) {
      const std::string last = runs_.back()->process().LastLineWith("status ");
      EXPECT_TRUE(last.ends_with(std::string(" web=") + c.reason)) << last << "\n" << context();
    }
    const std::vector<std::string> seen = requests();
    for (std::size_t i = 1; i < seen.size() && c.ranged_retries; ++i) {
      EXPECT_NE(seen[i].find("range=bytes="), std::string::npos) << "request " << i << "\n" << context();
    }
  }
  EXPECT_LE(requests().size(), c.max_requests) << context();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FailingMirror,
    ::testing::Values(
        // Beside a seed: the mirror fails at once (or at its header time-out) and is held off, or
        // brings its share.
        FailingMirrorCase{"redirect_chain_of_ten", "redirect_chain", nullptr, false, false, true, 0, 16},
        FailingMirrorCase{"redirect_to_https", nullptr, "/secure.bin", false, false, true, 0, 3},
        FailingMirrorCase{"chunked_without_a_size", "chunked", nullptr, false, false, true, 0, 3},
        FailingMirrorCase{"chunked_gzip", "chunked_gzip", nullptr, false, false, true, 0, 3},
        FailingMirrorCase{"trickling_headers", "trickle_headers", nullptr, false, false, true, 15, 3},
        FailingMirrorCase{"headers_past_the_cap", "huge_headers", nullptr, false, false, true, 0, 3},
        FailingMirrorCase{"bare_cr_line_ends", "bare_cr", nullptr, false, false, true, 0, 3},
        FailingMirrorCase{"garbage_status_line", "garbage_status", nullptr, false, false, true, 0, 3},
        FailingMirrorCase{"empty_reply", "empty_reply", nullptr, false, false, true, 0, 3},
        // Alone: removed for a minute, whichever list names it again; no bursts.
        FailingMirrorCase{"listed_403_alone", nullptr, "/e403", true, false, false, 15, 2, false, "http-4xx"},
        FailingMirrorCase{"listed_404_alone", nullptr, "/e404", true, false, false, 15, 2, false, "http-4xx"},
        FailingMirrorCase{"listed_416_alone", nullptr, "/e416", true, false, false, 15, 2, false, "http-4xx"},
        // Alone, 30 s: bodies that cannot be used, and servers that never give the file.
        FailingMirrorCase{"content_length_past_the_file_alone", "long_length", nullptr, false, false, false, 30, 2,
                          false, "size-mismatch"},
        FailingMirrorCase{"redirect_to_https_alone", "https_redirect", nullptr, false, false, false, 30, 2, false,
                          "redirect-refused"},
        // A connection that ends before its answer may be a passing fault: asked again after 1, 2, 4, 8
        // and 15 s.
        FailingMirrorCase{"closes_without_a_reply_alone", "empty_reply", nullptr, false, false, false, 30, 7, false,
                          "no-answer"},
        // Data that fails its check: held off 15 s, and the piece is left to others for a minute.
        FailingMirrorCase{"corrupt_piece_alone", "corrupt_piece", nullptr, false, false, false, 30, 3, false,
                          "bad-piece"},
        // 21 hops at a pass each.
        FailingMirrorCase{"redirect_chain_past_the_cap_alone",
                          "redirect_chain",
                          nullptr,
                          false,
                          false,
                          false,
                          40,
                          22,
                          false,
                          "too-many-redirects",
                          {"--hops", "25"}},
        // Alone and complete: a whole file to a Range, bodies that name no size, redirects that
        // name the port or climb with "..", a chain of ten, bodies cut short.
        FailingMirrorCase{"whole_file_to_a_range_on_resume_alone", "ignores_range", nullptr, false, true, false, 0, 3},
        FailingMirrorCase{"chunked_alone", "chunked", nullptr, false, false, false, 0, 2},
        FailingMirrorCase{"ended_by_the_close_alone", "no_length", nullptr, false, false, false, 0, 2},
        FailingMirrorCase{"redirect_chain_of_ten_alone", "redirect_chain", nullptr, false, false, false, 0, 13},
        FailingMirrorCase{"redirect_built_from_the_host_line", "host_redirect", nullptr, false, false, false, 0, 4},
        FailingMirrorCase{"relative_redirect_with_dot_segments", "dot_redirect", nullptr, false, false, false, 0, 4},
        FailingMirrorCase{"body_cut_short_alone", "cut_body", nullptr, false, false, false, 0, 4, true},
        FailingMirrorCase{"body_reset_alone", "reset_body", nullptr, false, false, false, 0, 40, true}),
    [](const ::testing::TestParamInfo<FailingMirrorCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace interop
