// SPDX-License-Identifier: MIT
// The command-line driver as the interop tests and the bench run it: its refusals of bad
// arguments, a seed whose files are complete, a store that claims pieces its files do not hold,
// and the time limit.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/bencode.hpp"
#include "engine/base/byte_buffer.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/metainfo_reader.hpp"
#include "engine/task/resume_format.hpp"
#include "platform/file_backend.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"

namespace engine::task {
namespace {

namespace fs = std::filesystem;

constexpr int kExitComplete = 0;
constexpr int kExitCorrupt = 1;
constexpr int kExitTimeout = 2;
constexpr int kExitUsage = 64;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool HasLine(const std::string& output, const std::string& wanted) {
  for (const std::string& line : Lines(output)) {
    if (line == wanted) return true;
  }
  return false;
}

struct StatusLine {
  long long progress = 0, done = 0, bt = 0, http = 0, speed = 0, code = 0, wasted = 0;
  std::string web;
};

// The line in exactly its documented form, or nullopt.
std::optional<StatusLine> ParseStatusLine(const std::string& line) {
  StatusLine s;
  char web[64] = {};
  if (std::sscanf(line.c_str(),
                  "status progress=%lld done=%lld bt=%lld http=%lld speed=%lld code=%lld wasted=%lld web=%63s",
                  &s.progress, &s.done, &s.bt, &s.http, &s.speed, &s.code, &s.wasted, web) != 8) {
    return std::nullopt;
  }
  s.web = web;
  const std::string again = "status progress=" + std::to_string(s.progress) + " done=" + std::to_string(s.done) +
                            " bt=" + std::to_string(s.bt) + " http=" + std::to_string(s.http) +
                            " speed=" + std::to_string(s.speed) + " code=" + std::to_string(s.code) +
                            " wasted=" + std::to_string(s.wasted) + " web=" + s.web;
  if (again != line) return std::nullopt;
  return s;
}

// Two files across several 32 KiB pieces, the second not ending on a piece boundary.
class EngineFetchTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    fs::create_directories(save_ + "/pack/sub");
    test_support::WriteFile(save_ + "/pack/a.bin", test_support::Content(70000, 1));
    test_support::WriteFile(save_ + "/pack/sub/b.bin", test_support::Content(45000, 2));
    const std::string mktorrent = test_support::RequireProgram("mktorrent", "mktorrent");
    ASSERT_FALSE(mktorrent.empty());
    test_support::RunChecked(
        {mktorrent, "-l", "15", "-a", test_support::kTestAnnounce, "-o", torrent_, save_ + "/pack"});
  }

  platform::ProcessResult Fetch(std::vector<std::string> args) {
    args.insert(args.begin(), ENGINE_FETCH_PATH);
    return platform::RunProcess(args, 60000);
  }
  // The driver on the torrent and the save folder, listening on a loopback port of its own.
  platform::ProcessResult FetchSeed(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--torrent", torrent_,   "--save",
                                     save_,       "--listen", "127.0.0.2:" + std::to_string(FreePort())};
    args.insert(args.end(), more.begin(), more.end());
    return Fetch(args);
  }

  static int FreePort() {
    int error = 0;
    const platform::SocketHandle s = platform::OpenSocket(platform::SocketKind::kStream, &error);
    EXPECT_NE(s, platform::kInvalidSocket);
    platform::Ipv4Endpoint local{engine::base::MakeIPv4(127, 0, 0, 2), 0};
    EXPECT_TRUE(platform::BindSocket(s, local, &error));
    EXPECT_TRUE(platform::GetLocalEndpoint(s, &local, &error));
    platform::CloseSocket(s);
    return local.port;
  }

  // Flips one byte of the second file without changing its size.
  void FlipByte(std::int64_t offset) {
    std::fstream f(save_ + "/pack/sub/b.bin", std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    f.seekg(offset);
    const char c = static_cast<char>(f.get());
    f.seekp(offset);
    f.put(static_cast<char>(c ^ 0x40));
  }

  // A side-info file whose resume data says every piece is stored and both files have the sizes
  // they have: the engine takes that over without reading the files again.
  // `stale`: the claim carries times other than the files' own, as if they were written to since.
  void WriteResumeClaimingEverything(bool stale) {
    const std::string bytes = test_support::ReadFile(torrent_);
    std::unique_ptr<engine::base::QElement> root = engine::base::BencodeParse(bytes.data(), bytes.size());
    ASSERT_NE(root, nullptr);
    MetainfoFields fields;
    ASSERT_EQ(ReadMetainfo(root.get(), &fields), MetainfoError::kNone);
    InfoLayout layout;
    ASSERT_EQ(ReadInfoDictionary(fields.info, SaveFolder(), "", &layout), MetainfoError::kNone);

    ResumeState state;
    state.has_info_hash = true;
    std::memcpy(state.info_hash, fields.info_hash, kInfoHashBytes);
    for (const InfoFile& f : layout.files) {
      ResumeFileState file;
      file.path = f.path;
      file.size = static_cast<std::int64_t>(fs::file_size(f.path));
      // The files' own last-write times, so that the store takes the claim.
      platform::PathInfo info;
      ASSERT_FALSE(platform::CurrentFileBackend().Stat(f.path, info));
      const std::uint64_t time = FileTimeFromUnixNanoseconds(info.modified_ns) + (stale ? 10 : 0);
      file.low = static_cast<std::uint32_t>(time);
      file.high = static_cast<std::uint32_t>(time >> 32);
      state.files.push_back(file);
    }
    state.bitfield.assign(static_cast<std::size_t>((layout.piece_count + 7) / 8), 0);
    for (std::int64_t i = 0; i < layout.piece_count; ++i) state.bitfield[i / 8] |= 0x80u >> (i % 8);
    engine::base::QByteBuffer resume;
    ASSERT_TRUE(BuildResumeDict(state, resume));
    const std::string dict(resume.Data(), static_cast<std::size_t>(resume.Length()));
    test_support::WriteFile(SaveFolder() + std::string(fields.info_hash_text.View()) + ".tvinfo",
                            "d4:bits" + std::to_string(dict.size()) + ":" + dict + "e");
  }

  std::string SaveFolder() const { return fs::absolute(save_).lexically_normal().string() + "/"; }

  const std::string save_ = sandbox_ / "save";
  const std::string torrent_ = sandbox_ / "pack.torrent";
};

TEST_F(EngineFetchTest, refuses_bad_arguments_with_a_message_and_status_64) {
  test_support::WriteFile(sandbox_ / "not.torrent", "this is not bencoded");
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const std::vector<std::string> base = {"--torrent", torrent_, "--save", save_};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {{}, "--torrent is required"},
      {{"--torrent", torrent_}, "--save is required"},
      {with({"--bogus", "1"}), "unknown option --bogus"},
      {with({"--timeout"}), "needs a value"},
      {with({"--listen", "300.0.0.2"}), "not an IPv4 address"},
      {with({"--listen", "0.0.0.0"}), "not an IPv4 address"},
      {with({"--listen", "127.0.0.2.7"}), "not an IPv4 address"},
      {with({"--listen", "127.0.0.2:0"}), "port is not 1..65535"},
      {with({"--listen", "127.0.0.2:65536"}), "port is not 1..65535"},
      {with({"--listen", "127.0.0.2:"}), "port is not 1..65535"},
      {with({"--camouflage", "2"}), "not 0 or 1"},
      {with({"--download-limit", "32767"}), "not a speed"},
      {with({"--upload-limit", "-1"}), "not a speed"},
      {with({"--timeout", "0"}), "not a positive number"},
      {with({"--seed-seconds", "x"}), "not a number"},
      {with({"--source", "btnode://127.0.0.3:1\nbtnode://127.0.0.4:1"}), "not one source line"},
      // A line break or a second blank would pair later URLs with the wrong host names.
      {with({"--web-source", "http://127.0.0.1:1/a\nhttp://127.0.0.1:1/b"}), "not one URL"},
      {with({"--web-source", "http://127.0.0.1:1/a\rmirror"}), "not one URL"},
      {with({"--web-source", "http://127.0.0.1:1/a mirror other"}), "at most one host name"},
      {with({"--web-source", "http://127.0.0.1:1/a "}), "at most one host name"},
      {with({"--web-source", " mirror"}), "at most one host name"},
      {{"--torrent", torrent_ + "\nbtnode://127.0.0.3:1", "--save", save_}, "a path with a line break"},
      {with({"--lan-interface", "lo"}), "needs --listen"},
      {with({"--listen", "127.0.0.2", "--lan-interface", "no-such-interface0"}), "no interface"},
      {with({"--listen", "127.0.0.2", "--lan-interface", "../lo"}), "not an interface name"},
      {with({"--rendezvous", "127.0.0.1"}), "not HOST:PORT"},
      {with({"--rendezvous", ":82"}), "not HOST:PORT"},
      {with({"--rendezvous", "127.0.0.1:0"}), "not HOST:PORT"},
      {with({"--rendezvous", "a b:82"}), "refused the rendezvous server"},
      {{"--torrent", sandbox_ / "not.torrent", "--save", save_}, "not valid bencode"},
      {{"--torrent", sandbox_ / "missing.torrent", "--save", save_}, "cannot open the torrent"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const platform::ProcessResult r = Fetch(c.args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, kExitUsage);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("status "), std::string::npos) << "no task was made";
  }
}

TEST_F(EngineFetchTest, help_names_every_option) {
  const platform::ProcessResult r = Fetch({"--help"});
  ASSERT_EQ(r.exit_code, kExitComplete) << r.output;
  for (const char* option :
       {"--torrent", "--save", "--source", "--web-source", "--listen", "--camouflage", "--download-limit",
        "--upload-limit", "--seed-seconds", "--timeout", "--lan-interface", "--verify", "--rendezvous"}) {
    EXPECT_NE(r.output.find(std::string(option) + " "), std::string::npos) << option << " missing in\n" << r.output;
  }
}

TEST_F(EngineFetchTest, a_seed_with_complete_files_reports_them_verified_and_prints_status_lines) {
  // A web-source list is taken (a complete task never connects it).
  const platform::ProcessResult seed =
      FetchSeed({"--camouflage", "0", "--seed-seconds", "1", "--timeout", "30", "--web-source",
                 "http://127.0.0.1:9/pack.bin mirror.invalid", "--web-source", "http://127.0.0.1:9/other.bin"});
  ASSERT_EQ(seed.exit_code, kExitComplete) << seed.output;
  EXPECT_TRUE(HasLine(seed.output, "ready done=115000")) << seed.output;
  EXPECT_TRUE(HasLine(seed.output, "complete verified")) << seed.output;
  std::optional<StatusLine> last;
  for (const std::string& line : Lines(seed.output)) {
    if (line.rfind("status ", 0) != 0) continue;
    last = ParseStatusLine(line);
    EXPECT_TRUE(last.has_value()) << line;
  }
  ASSERT_TRUE(last.has_value()) << seed.output;
  EXPECT_EQ(last->progress, 10000);
  EXPECT_EQ(last->done, 70000 + 45000);
  EXPECT_EQ(last->code, 20206);
  EXPECT_EQ(last->web, "none");
  EXPECT_EQ(last->bt, 0);
  EXPECT_EQ(last->http, 0);
  EXPECT_EQ(last->wasted, 0);
  // Seeding leaves the files as they were.
  EXPECT_EQ(test_support::ReadFile(save_ + "/pack/sub/b.bin"), test_support::Content(45000, 2));
}

TEST_F(EngineFetchTest, several_torrents_are_tasks_of_one_engine_and_their_status_is_summed) {
  test_support::WriteFile(save_ + "/single.bin", test_support::Content(30000, 3));
  const std::string single = sandbox_ / "single.torrent";
  test_support::RunChecked({test_support::RequireProgram("mktorrent", "mktorrent"), "-l", "15", "-a",
                            test_support::kTestAnnounce, "-o", single, save_ + "/single.bin"});
  const platform::ProcessResult seed = FetchSeed({"--camouflage", "0", "--timeout", "30", "--torrent", single});
  ASSERT_EQ(seed.exit_code, kExitComplete) << seed.output;
  EXPECT_TRUE(HasLine(seed.output, "complete verified")) << seed.output;
  std::optional<StatusLine> last;
  for (const std::string& line : Lines(seed.output)) {
    if (line.rfind("status ", 0) == 0) last = ParseStatusLine(line);
  }
  ASSERT_TRUE(last.has_value()) << seed.output;
  EXPECT_EQ(last->done, 70000 + 45000 + 30000);
  EXPECT_EQ(last->progress, 10000);
  EXPECT_EQ(last->code, 20206);
}

TEST_F(EngineFetchTest, files_that_do_not_match_their_pieces_are_never_reported_verified) {
  struct Case {
    const char* name;
    bool resume_claims_everything;  // else the engine checks the files itself
    bool stale;                     // the claim's file times are not the files' own
    int exit_code;
    const char* last_line;
    const char* ready_line;  // what the store counts once prepared
  };
  const Case cases[] = {
      // The store trusts resume data that agrees on sizes and times; the driver's own check does not.
      {"stored state claims the bad piece", true, false, kExitCorrupt, "complete corrupt", "ready done=115000"},
      // The engine's check finds the last piece (16696 bytes) bad and waits for a peer that never comes.
      {"the engine checks the files", false, false, kExitTimeout, "timeout", "ready done=98304"},
      // A claim about files changed since it was written is not taken: the engine checks them.
      {"stored state older than the files", true, true, kExitTimeout, "timeout", "ready done=98304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the state an earlier run left.
    for (const fs::directory_entry& e : fs::directory_iterator(save_)) {
      if (e.path().filename().string().find(".tvinfo") != std::string::npos) fs::remove(e.path());
    }
    test_support::WriteFile(save_ + "/pack/sub/b.bin", test_support::Content(45000, 2));
    FlipByte(44000);
    if (c.resume_claims_everything) WriteResumeClaimingEverything(c.stale);
    const platform::ProcessResult r = FetchSeed({"--timeout", "2"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.output;
    const std::vector<std::string> lines = Lines(r.output);
    EXPECT_FALSE(HasLine(r.output, "complete verified")) << r.output;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(HasLine(r.output, c.last_line)) << r.output;
    EXPECT_TRUE(HasLine(r.output, c.ready_line)) << r.output;
  }
}

}  // namespace
}  // namespace engine::task
