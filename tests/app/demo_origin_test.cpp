// SPDX-License-Identifier: MIT
// The demo origin against a small job folder of its own: what nginx, opentracker and the seed
// serve, that it ends with everything it started however it is ended, and what it refuses.
#include "tests/support/demo_origin.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"

namespace {

using test_support::DemoOrigin;
using test_support::DemoOriginOptions;
using test_support::kOriginHttpIp;
using test_support::kOriginHttpPort;
using test_support::kOriginSeedIp;
using test_support::kOriginSeedPort;
using test_support::ReadFile;
using test_support::WriteFile;

// The second address on which the origin must serve HTTP. It has to match the loopback ip that
// SetUp writes into the resource list.
constexpr const char* kMirrorIp = "127.0.0.4";
// Cuts the 260000 bytes of part 4 into 8 pieces, the last one short; 4 full pieces are 131072
// bytes.
constexpr int kPieceLength = 32768;

struct PartSpec {
  const char* name;
  const char* url_name;  // the name as the Url writes it
  std::size_t size;
};
// 1, 2, 3 seeded whole and 4, 5 in part; 4 has 8 pieces of which the seed holds 4.
const PartSpec kParts[7] = {
    {"setup.sh", "setup.sh", 5000},    {"data1.cab", "data1.cab", 300000}, {"data2.cab", "data2.cab", 200000},
    {"data3.cab", "data3.cab", 70000}, {"data4.cab", "data4.cab", 260000}, {"data5.cab", "data5.cab", 131072},
    {"data 6.cab", "data%206.cab", 1},
};

// Builds the path that SetUp puts in the Url key, with the escaped name: part 6 gives
// "/1/6/data%206.cab". Requests and job file share it and so cannot drift apart.
std::string PartPath(int i) { return "/1/" + std::to_string(i) + "/" + kParts[i].url_name; }

// Bounded wait for a condition that other processes make true.
bool Eventually(const std::function<bool()>& done, int timeout_ms) {
  // Measured on the steady clock, and the condition is tested first, so a state already reached
  // costs no sleep. The 50 ms pause keeps repeated process and port probes cheap.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Covers both HTTP addresses, the statistics port, and the tracker and seed ports twice, where the
// calls ending in true ask about UDP. One taken port makes the whole answer false.
bool AllPortsFree() {
  using test_support::PortFree;
  return PortFree(kOriginHttpIp, kOriginHttpPort) && PortFree(kMirrorIp, kOriginHttpPort) &&
         PortFree(test_support::kOriginTrackerIp, test_support::kOriginTrackerPort) &&
         PortFree(test_support::kOriginTrackerIp, test_support::kOriginTrackerPort, true) &&
         PortFree(test_support::kOriginStatsIp, test_support::kOriginStatsPort) &&
         PortFree(kOriginSeedIp, kOriginSeedPort) && PortFree(kOriginSeedIp, kOriginSeedPort, true);
}

// Builds a complete small job folder in the sandbox for each test. The service ports are fixed, so
// two of these tests cannot run at the same time on one machine.
class DemoOriginTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    job_ = sandbox_ / "job";
    std::filesystem::create_directories(job_ + "/parts");
    // The refusal test edits this text by exact match, including the lower-case "[origin]" and the
    // spaces in "Name = data2.cab". Wording changed here has to be changed there too, or the edit
    // does nothing.
    std::string ini =
        "[Job]\nCaption=Demo\nGameFolder=Demo\n"
        "; the parts\n";
    for (int i = 0; i < 7; ++i) {
      const std::string data = test_support::Content(kParts[i].size, 100 + i);
      WriteFile(job_ + "/parts/" + kParts[i].name, data);
      const std::string torrent = "part" + std::to_string(i) + ".torrent";
      // The part file must already be complete, because the torrent stores hashes of its pieces
      // and its length.
      test_support::MakeTorrent(test_support::TorrentMaker::kMktorrent, job_ + "/parts/" + kParts[i].name,
                                job_ + "/" + torrent, kPieceLength);
      const test_support::TorrentReading reading =
          test_support::ReadWithLibtorrent(job_ + "/" + torrent, sandbox_ / ("reading" + std::to_string(i)));
      // Pushed in loop order, so hashes_[i] belongs to part i. The hash is read back with
      // libtorrent, not by the tool that wrote the torrent.
      hashes_.push_back(reading.info_hash);
      ini += "[Part" + std::to_string(i) + "]\nName = " + kParts[i].name + "\nUrl=http://127.0.0.1:18080" +
             PartPath(i) + "\nMd5=0123456789abcdef0123456789abcdef\nSize=" + std::to_string(kParts[i].size) +
             "\nTorrent=" + torrent + "\n";
    }
    // Parts 0 and 6 are in neither seed list: they have torrents and are served over HTTP, but no
    // peer is expected for them.
    ini +=
        "[origin]\nHttp=127.0.0.1:18080\nTracker=127.0.0.1:18069\nStats=127.0.0.1:18090\n"
        "Seed=127.0.0.2:18201\nSeedWhole=1,2,3\nSeedPartial=4,5\nPartsDir=parts\n";
    WriteFile(job_ + "/job.ini", ini);
    WriteFile(job_ + "/resourcelist.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<project><configs><p2p-switch>on</p2p-switch></configs>"
              "<resources><resource id=\"1\" task=\"http://127.0.0.1:18080/1/1/data1.cab\">"
              "<cdn id=\"1\" name=\"m\" middle-dir=\"/mirror/a/\" file-name=\"data1.cab\" open=\"1\">"
              "<ip>127.0.0.4:18080</ip><ip>192.0.2.1</ip></cdn></resource></resources></project>\n");
    // A fatal failure in SetUp skips the test body, so a service left over from elsewhere is
    // reported as such and not as a string of puzzling mismatches.
    ASSERT_TRUE(AllPortsFree()) << "a demo origin port is taken before the test";
  }

  std::string job_;
  std::vector<std::string> hashes_;
};

TEST_F(DemoOriginTest, ServesRangesOfThePartsTheMirrorPathsAndTheResourceList) {
  DemoOrigin origin(job_, sandbox_ / "work");
  ASSERT_TRUE(origin.WaitReady());
  const std::string part1 = ReadFile(job_ + "/parts/data1.cab");
  struct Case {
    std::string range;
    int status;
    std::size_t from;
    std::size_t length;
  };
  // Part 1 has 300000 bytes. A suffix range of 100 starts at 299900, an end beyond the file is cut
  // so that 299990 to 299999 leaves 10 bytes, and a start at 300000 is past the last byte, hence
  // 416.
  const std::vector<Case> cases = {
      {"", 200, 0, part1.size()},
      {"bytes=0-0", 206, 0, 1},
      {"bytes=1000-70999", 206, 1000, 70000},
      {"bytes=-100", 206, part1.size() - 100, 100},
      {"bytes=299990-400000", 206, 299990, 10},
      {"bytes=300000-", 416, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("range " + c.range);
    const test_support::HttpReply reply =
        test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, PartPath(1), c.range);
    EXPECT_EQ(reply.status, c.status);
    // The body is compared for successful replies only; a 416 carries an error text of the
    // server's own.
    if (c.status / 100 == 2) {
      // Compared inside EXPECT_TRUE so that a failure prints the size of the body and not up to
      // 300000 bytes of it.
      EXPECT_TRUE(reply.body == part1.substr(c.from, c.length)) << reply.body.size();
    }
  }

  // A name with a space, written %20 in its Url.
  EXPECT_EQ(test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, PartPath(6)).body,
            ReadFile(job_ + "/parts/data 6.cab"));
  // The resource list's mirror on another loopback address; its mirror off loopback is left alone.
  const test_support::HttpReply mirror =
      test_support::LoopbackHttpGet(kMirrorIp, kOriginHttpPort, "/mirror/a/data1.cab", "bytes=5-9");
  EXPECT_EQ(mirror.status, 206);
  EXPECT_EQ(mirror.body, part1.substr(5, 5));
  // Not const, because the lookup in `headers` with square brackets needs a map that may be
  // changed.
  test_support::HttpReply list = test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, "/resourcelist.xml");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers["content-type"], "application/xml");
  EXPECT_EQ(list.body, ReadFile(job_ + "/resourcelist.xml"));
  // Only what the job names is served: neither the job folder nor the rest of the machine.
  for (const char* path : {"/job.ini", "/1/1/../../job.ini", "/1/1/%2e%2e/%2e%2e/job.ini", "/parts/data1.cab", "/1/1/",
                           "/../../../etc/passwd"}) {
    // Any 4xx answer will do, since servers may reject a climbing path as malformed or as not
    // found.
    EXPECT_EQ(test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, path).status / 100, 4) << path;
  }

  const std::vector<std::string> log = origin.AccessLog();
  // Matches the start of a line, so fields after the range may vary. The logged size is the body
  // sent: bytes 1000 to 70999 are 70000.
  const bool logged = std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.rfind("127.0.0.1 \"GET /1/1/data1.cab HTTP/1.0\" 206 70000 range=\"bytes=1000-70999\"", 0) == 0;
  });
  EXPECT_TRUE(logged) << "access log " << origin.access_log() << ":\n" << ReadFile(origin.access_log());
}

TEST_F(DemoOriginTest, TrackerAnnouncesTheSeedForTheTorrentsItSeedsOnly) {
  DemoOrigin origin(job_, sandbox_ / "work");
  ASSERT_TRUE(origin.WaitReady());
  const std::string seed = std::string(kOriginSeedIp) + ":" + std::to_string(kOriginSeedPort);
  struct Case {
    int part;
    bool seeded;
  };
  // Takes parts from both seed lists and the two parts in neither, so a tracker that names the
  // seed for everything fails as surely as one that names it for nothing.
  for (const Case c : {Case{1, true}, Case{3, true}, Case{4, true}, Case{5, true}, Case{0, false}, Case{6, false}}) {
    SCOPED_TRACE("part " + std::to_string(c.part));
    std::string failure;
    const auto peers = test_support::OriginAnnounce(hashes_[c.part], "127.0.0.3", 6881, "started", &failure);
    ASSERT_TRUE(peers.has_value());
    EXPECT_EQ(failure, "");
    // Exactly one entry is wanted for a seeded torrent: a seed listed twice fails as well as one
    // left out.
    EXPECT_EQ(std::count(peers->begin(), peers->end(), seed), c.seeded ? 1 : 0);
    // Takes the test's own peer out of the swarm again once the answer has been checked.
    test_support::OriginAnnounce(hashes_[c.part], "127.0.0.3", 6881, "stopped");
  }
  EXPECT_TRUE(test_support::UdpTrackerConnects(test_support::kOriginTrackerIp, test_support::kOriginTrackerPort));
  // Only the job's torrents are tracked.
  std::string failure;
  const auto peers =
      test_support::OriginAnnounce("00112233445566778899aabbccddeeff00112233", "127.0.0.3", 6881, "started", &failure);
  // The tracker must answer and give a reason: a value with no peers and a failure text is a
  // refusal, while no value would mean no usable reply.
  ASSERT_TRUE(peers.has_value());
  EXPECT_TRUE(peers->empty());
  EXPECT_NE(failure, "");
}

TEST_F(DemoOriginTest, LeecherGetsWholePartsAndTheHalfOfPartialOnesFromTheSeedAlone) {
  DemoOrigin origin(job_, sandbox_ / "work");
  ASSERT_TRUE(origin.WaitReady());
  test_support::PeerOptions options;
  options.ip = "127.0.0.3";
  // The leecher is given the seed's address directly, so this test does not depend on the
  // tracker's answers.
  options.peers = {std::string(kOriginSeedIp) + ":" + std::to_string(kOriginSeedPort)};
  // Longer than the 60 second waits below, so a slow transfer fails in the wait with the leecher's
  // output and not through its own limit.
  options.time_limit_s = 120;
  {
    SCOPED_TRACE("part 2, seeded whole");
    const std::string save = sandbox_ / "leech2";
    std::filesystem::create_directories(save);
    test_support::LibtorrentPeer leecher(test_support::PeerMode::kLeech, job_ + "/part2.torrent", save,
                                         sandbox_ / "leech2", options);
    ASSERT_TRUE(leecher.WaitFinished(60000)) << leecher.process().Describe();
    EXPECT_TRUE(ReadFile(save + "/data2.cab") == ReadFile(job_ + "/parts/data2.cab"));
  }
  {
    SCOPED_TRACE("part 4, seeded in part: its first 4 of 8 pieces");
    const std::string save = sandbox_ / "leech4";
    std::filesystem::create_directories(save);
    test_support::LibtorrentPeer leecher(test_support::PeerMode::kLeech, job_ + "/part4.torrent", save,
                                         sandbox_ / "leech4", options);
    // 4 pieces of 32768 bytes are 131072 of 260000, which as progress in ten thousandths is 5041
    // after rounding down.
    const std::string half = "progress=" + std::to_string(4 * kPieceLength * 10000LL / 260000);
    ASSERT_TRUE(leecher.process().WaitForText(half, 60000)) << leecher.process().Describe();
    // With 4 pieces available from nobody, the leecher must not report the end; the progress line
    // above shows that it did get the rest.
    EXPECT_EQ(leecher.process().LastLineWith("finished"), "");
  }
  // No web seed: nothing came from nginx to the leecher's address.
  for (const std::string& line : origin.AccessLog()) EXPECT_NE(line.rfind("127.0.0.3 ", 0), 0u) << line;
}

// The ways an origin can end. Stop, interrupt and time limit let it clean up by itself and give an
// exit code; with the two kills the cleanup falls to what is still alive.
enum class Ending { kStop, kInterrupt, kParentDies, kOriginKilled, kTimeLimit };

class DemoOriginEndingTest : public DemoOriginTest, public testing::WithParamInterface<Ending> {};

TEST_P(DemoOriginEndingTest, LeavesNoProcessAndNoPortBehind) {
  DemoOriginOptions options;
  // Puts another process between the test and the origin, so that killing it leaves the origin
  // without its parent.
  options.through_parent = GetParam() == Ending::kParentDies;
  // Leaves room for the start and for the checks before the switch; the wait of 40 seconds further
  // down covers this limit and the cleanup after it.
  if (GetParam() == Ending::kTimeLimit) options.max_seconds = 15;
  DemoOrigin origin(job_, sandbox_ / "work", options);
  ASSERT_TRUE(origin.WaitReady());
  // Taken while everything runs, because the process numbers are needed after the origin has gone.
  const std::map<std::string, int> processes = origin.Processes();
  for (const char* name : {"origin", "watchdog", "nginx", "opentracker", "statistics_server", "seed"}) {
    // Fatal, because the lookups with at() here and in the switch would throw on a missing name.
    ASSERT_TRUE(processes.count(name)) << name << " missing from services.txt";
    EXPECT_TRUE(test_support::ProcessAlive(processes.at(name))) << name;
  }
  // Shows that the port probe does see the running services, which gives the final check for free
  // ports its meaning.
  EXPECT_FALSE(AllPortsFree());

  switch (GetParam()) {
    case Ending::kStop:
      EXPECT_EQ(origin.Stop(), 0) << origin.Output();
      break;
    case Ending::kInterrupt:
      origin.Signal(SIGINT);
      EXPECT_EQ(origin.WaitExit(20000), std::optional<int>(0)) << origin.Output();
      break;
    case Ending::kParentDies:
      // The signal goes to the process in between, not to the origin. No exit code is checked
      // here; the checks after the switch judge the result.
      origin.Signal(SIGKILL);
      break;
    case Ending::kOriginKilled:
      // Nothing of the origin's own cleanup runs: its watchdog must do it.
      test_support::SignalProcess(processes.at("origin"), SIGKILL);
      break;
    case Ending::kTimeLimit:
      EXPECT_EQ(origin.WaitExit(40000), std::optional<int>(0)) << origin.Output();
      break;
  }
  const auto none_alive = [&] {
    return std::none_of(processes.begin(), processes.end(),
                        [](const auto& p) { return test_support::ProcessAlive(p.second); });
  };
  // Needed mainly after the two kills, where nothing has waited for the cleanup yet. The text that
  // follows is built only if the check fails, and it lists what still runs at that moment.
  EXPECT_TRUE(Eventually(none_alive, 20000)) << "still running:\n"
                                             << [&] {
                                                  std::string out;
                                                  for (const auto& [name, pid] : processes) {
                                                    if (test_support::ProcessAlive(pid))
                                                      out += name + " " + std::to_string(pid) + "\n";
                                                  }
                                                  return out;
                                                }();
  // Checked after the processes, since a port can be free only when the service holding it has
  // gone.
  EXPECT_TRUE(Eventually(AllPortsFree, 5000));
}

INSTANTIATE_TEST_SUITE_P(Endings, DemoOriginEndingTest,
                         testing::Values(Ending::kStop, Ending::kInterrupt, Ending::kParentDies, Ending::kOriginKilled,
                                         Ending::kTimeLimit),
                         [](const testing::TestParamInfo<Ending>& info) {
                           // The result becomes part of the test's name, which googletest requires
                           // to be unique and free of spaces and punctuation.
                           switch (info.param) {
                             case Ending::kStop:
                               return std::string("Stop");
                             case Ending::kInterrupt:
                               return std::string("Interrupt");
                             case Ending::kParentDies:
                               return std::string("ParentDies");
                             case Ending::kOriginKilled:
                               return std::string("OriginKilled");
                             case Ending::kTimeLimit:
                               return std::string("TimeLimit");
                           }
                           // Reached by no listed value; it gives the function a result on the
                           // path after the switch.
                           return std::string("Unknown");
                         });

// Runs the script to its end and returns exit code and output, so it suits runs that refuse, go to
// the background or stop. A foreground run that started by mistake is cut off by the timeout.
platform::ProcessResult RunOrigin(const std::vector<std::string>& args, int timeout_ms = 60000) {
  std::vector<std::string> argv{test_support::kPython, test_support::DemoOriginScript()};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::RunProcess(argv, timeout_ms);
}

TEST_F(DemoOriginTest, RefusesToStartOnAPortInUseAndSaysWhich) {
  {
    SCOPED_TRACE("a second origin");
    DemoOrigin first(job_, sandbox_ / "work");
    ASSERT_TRUE(first.WaitReady());
    const std::string services = ReadFile(sandbox_ / "work/services.txt");
    // The second round reuses the folder of the running origin, so the port check has to come
    // before anything in that folder is emptied or rewritten.
    for (const char* work : {"work2", "work"}) {
      SCOPED_TRACE(std::string("in ") + work);
      const platform::ProcessResult second =
          RunOrigin({"--job", job_, "--work", sandbox_ / work, "--foreground", "--max-seconds", "60"});
      // 3 is the exit code for a taken port; a bad job folder gives 1.
      EXPECT_EQ(second.exit_code, 3) << second.output;
      EXPECT_NE(second.output.find("port 18080 (HTTP TCP on 127.0.0.1) is not free"), std::string::npos)
          << second.output;
    }
    EXPECT_FALSE(std::filesystem::exists(sandbox_ / "work2/services.txt"));
    // The first one is untouched, its folder too.
    EXPECT_EQ(ReadFile(sandbox_ / "work/services.txt"), services);
    // Asks the first origin for data again, because an unchanged services.txt alone would not show
    // that it still serves.
    EXPECT_EQ(test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, PartPath(0), "bytes=0-9").status, 206);
  }
  {
    SCOPED_TRACE("another program on the statistics port");
    // The first origin ended with the block above, and its ports must be free before one is taken
    // on purpose. Otherwise the refusal could name the wrong port.
    ASSERT_TRUE(Eventually(AllPortsFree, 10000));
    // Holds the port for as long as the object lives, which covers the whole run of the script.
    test_support::HeldPort held(test_support::kOriginStatsIp, test_support::kOriginStatsPort);
    ASSERT_TRUE(held.ok());
    const platform::ProcessResult refused =
        RunOrigin({"--job", job_, "--work", sandbox_ / "work3", "--foreground", "--max-seconds", "60"});
    EXPECT_EQ(refused.exit_code, 3) << refused.output;
    EXPECT_NE(refused.output.find("port 18090 (statistics server TCP on 127.0.0.1) is not free"), std::string::npos)
        << refused.output;
    // Nothing was started before the ports were checked.
    EXPECT_FALSE(std::filesystem::exists(sandbox_ / "work3/services.txt"));
    // The HTTP port is free although the conflict is on another one, so no service was left
    // running by the refused start.
    EXPECT_TRUE(test_support::PortFree(kOriginHttpIp, kOriginHttpPort));
  }
}

TEST_F(DemoOriginTest, RunsInTheBackgroundUntilStopped) {
  const std::string work = sandbox_ / "work";
  // Without --foreground the command returns once the services are up. The limit of 120 seconds
  // ends them even if this test stops before its own stop command.
  const platform::ProcessResult start = RunOrigin({"--job", job_, "--work", work, "--max-seconds", "120"}, 120000);
  ASSERT_EQ(start.exit_code, 0) << start.output;
  EXPECT_EQ(start.output, "READY\n");
  std::map<std::string, int> processes;
  {
    // Read by hand, one name and process number per line, because no DemoOrigin object owns this
    // run.
    std::ifstream in(work + "/services.txt");
    std::string name;
    int pid = 0;
    while (in >> name >> pid) processes[name] = pid;
  }
  // The origin, its watchdog and the four services: nginx, opentracker, the statistics server and
  // the seed.
  ASSERT_EQ(processes.size(), 6u);
  EXPECT_EQ(test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, PartPath(3), "bytes=0-9").status, 206);
  // The work folder is the sole link to the running origin: the command finds what to end through
  // the files there.
  const platform::ProcessResult stop = RunOrigin({"--stop", "--work", work}, 60000);
  EXPECT_EQ(stop.exit_code, 0) << stop.output;
  // Its success means that nothing of the origin runs or holds a port any more.
  EXPECT_TRUE(std::none_of(processes.begin(), processes.end(),
                           [](const auto& p) { return test_support::ProcessAlive(p.second); }));
  // Looks once and without waiting, since the stop command may return only after the ports are
  // free.
  EXPECT_TRUE(AllPortsFree());
  // Once stopped, there is nothing left to stop.
  EXPECT_EQ(RunOrigin({"--stop", "--work", work}).exit_code, 1);
}

TEST_F(DemoOriginTest, StopFailsNamingAProcessLeftRunningAndAPortLeftBound) {
  const std::string work = sandbox_ / "work";
  const platform::ProcessResult start = RunOrigin({"--job", job_, "--work", work, "--max-seconds", "120"}, 120000);
  ASSERT_EQ(start.exit_code, 0) << start.output;
  // Stand-ins for what a service could leave behind: this test's process and a port it holds.
  const int held_port = test_support::FreePort(kOriginHttpIp);
  ASSERT_NE(held_port, 0);
  test_support::HeldPort held(kOriginHttpIp, held_port);
  ASSERT_TRUE(held.ok());
  // Adds an entry in the file's own "name pid" form. The number is that of the running test, so
  // the stop command has to report this process and leave it alive.
  WriteFile(work + "/services.txt",
            ReadFile(work + "/services.txt") + "bystander " + std::to_string(::getpid()) + "\n");
  // Same idea for a port, in the form "tcp address port". The held socket keeps it bound through
  // the whole stop.
  WriteFile(work + "/ports.txt", ReadFile(work + "/ports.txt") + "tcp 127.0.0.1 " + std::to_string(held_port) + "\n");
  const platform::ProcessResult stop = RunOrigin({"--stop", "--work", work}, 60000);
  // Both leftovers have to be named in one run, so the command cannot end at the first one it
  // finds.
  EXPECT_EQ(stop.exit_code, 1) << stop.output;
  EXPECT_NE(stop.output.find("bystander (pid " + std::to_string(::getpid()) + ") still runs"), std::string::npos)
      << stop.output;
  EXPECT_NE(stop.output.find("TCP port " + std::to_string(held_port) + " on 127.0.0.1 is still bound"),
            std::string::npos)
      << stop.output;
  // What the origin itself started is gone.
  EXPECT_TRUE(AllPortsFree());
}

// The job folder the build's demo uses, from its generator: served as it is written.
TEST(DemoOriginGeneratedJobTest, ServesTheGeneratedDemoJob) {
  // Uses its own folder and not the fixture, whose SetUp would build another job. The check for
  // free ports is therefore repeated here.
  test_support::TempDir dir;
  const std::string job = dir / "job";
  const std::string generator = std::string(PROJECT_TOOLS_DIR) + "/demo_job/make_demo_job.py";
  ASSERT_TRUE(std::filesystem::exists(generator)) << generator;
  test_support::RunChecked({test_support::kPython, generator, "--out", job}, 120000);
  ASSERT_TRUE(AllPortsFree());
  DemoOrigin origin(job, dir / "work");
  ASSERT_TRUE(origin.WaitReady());
  std::ifstream ini(job + "/job.ini");
  std::string url;
  std::string name;
  // Later sections overwrite the values, and the loop ends at the heading of part 3, so `url` and
  // `name` are left with the entries read just before it.
  for (std::string line; std::getline(ini, line) && line != "[Part3]";) {
    if (line.rfind("Url=", 0) == 0) url = line.substr(4);
    if (line.rfind("Name=", 0) == 0) name = line.substr(5);
  }
  const std::string prefix = "http://127.0.0.1:18080";
  // The path is cut off by the length of this prefix below, so a Url with another beginning has to
  // stop the test here.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  const std::string data = ReadFile(job + "/parts/" + name);
  const test_support::HttpReply reply =
      test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, url.substr(prefix.size()), "bytes=100000-100999");
  EXPECT_EQ(reply.status, 206);
  // The part must hold at least 101000 bytes for the comparison to cover the full 1000; with fewer
  // than 100000, substr would throw.
  EXPECT_TRUE(reply.body == data.substr(100000, 1000));
  EXPECT_EQ(test_support::LoopbackHttpGet(kOriginHttpIp, kOriginHttpPort, "/resourcelist.xml").body,
            ReadFile(job + "/resourcelist.xml"));
  EXPECT_NE(origin.Output().find("READY"), std::string::npos);
  EXPECT_EQ(origin.Stop(), 0) << origin.Output();
}

// One way to break a good job folder: `spoil` edits the copy it is given, and `message` is a piece
// of the output that must name the problem.
struct BadJob {
  const char* name;
  std::function<void(const std::string& job)> spoil;
  const char* message;
};

// Changes the first match only, and returns the text as it was when there is none. A case whose
// pattern is missing would leave the job good and fail on its exit code.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

void EditFile(const std::string& path, const std::string& from, const std::string& to) {
  WriteFile(path, Replace(ReadFile(path), from, to));
}

TEST_F(DemoOriginTest, RefusesABadJobFolderWithAClearMessage) {
  std::vector<BadJob> cases = {
      {"no job.ini", [](const std::string& job) { std::filesystem::remove(job + "/job.ini"); }, "job.ini is missing"},
      {"no [Origin]", [](const std::string& job) { EditFile(job + "/job.ini", "[origin]", "[elsewhere]"); },
       "has no [Origin] section"},
      {"a name that climbs out",
       [](const std::string& job) { EditFile(job + "/job.ini", "Name = data2.cab", "Name=../../job.ini"); },
       "[Part2] Name '../../job.ini' is not a plain file name"},
      {"a Url path that climbs out",
       [](const std::string& job) { EditFile(job + "/job.ini", "18080/1/3/data3.cab", "18080/1/%2e%2e/x"); },
       "[Part3] Url path segment '..' is not a plain file name"},
      {"a mirror path that climbs out",
       [](const std::string& job) {
         // Two steps up from the mirror's root. The check has to look at the segments of the path,
         // as the Url case does for parts.
         EditFile(job + "/resourcelist.xml", "middle-dir=\"/mirror/a/\"", "middle-dir=\"/../../\"");
       },
       "mirror path of part 1 segment '..' is not a plain file name"},
      {"a resource list that is not XML",
       [](const std::string& job) { WriteFile(job + "/resourcelist.xml", "<project>"); }, "is not well-formed XML"},
      {"a part file of another size",
       [](const std::string& job) { WriteFile(job + "/parts/data5.cab", std::string(1000, 'x')); },
       "part 5: the file, its torrent and [Part5] Size disagree on its size"},
      {"a torrent that is not one",
       [](const std::string& job) { WriteFile(job + "/part4.torrent", "d4:infod6:lengthi5e"); },
       "is not a single-file v1 torrent"},
      {"a missing part file", [](const std::string& job) { std::filesystem::remove(job + "/parts/setup.sh"); },
       "part 0's file"},
      {"an origin off loopback",
       [](const std::string& job) { EditFile(job + "/job.ini", "Http=127.0.0.1:18080", "Http=192.0.2.1:80"); },
       "[Origin] Http='192.0.2.1:80' is not an ip:port on 127.0.0.0/8"},
      {"a part seeded whole and in part",
       [](const std::string& job) { EditFile(job + "/job.ini", "SeedPartial=4,5", "SeedPartial=3,4"); },
       "SeedWhole and SeedPartial name the same part"},
  };
  // The bytes 0xff and 0xfe cannot occur in UTF-8 text, so decoding must fail and be reported by
  // the name of the file.
  cases.push_back({"a job.ini that is not UTF-8",
                   [](const std::string& job) { EditFile(job + "/job.ini", "Caption=Demo", "Caption=\xff\xfe"); },
                   "job.ini is not UTF-8"});
  cases.push_back({"a multi-file torrent",
                   [](const std::string& job) {
                     // Well-formed bencoding with a "files" list in place of a single "length", so
                     // the refusal has to come from the torrent's kind and not from a parse error.
                     WriteFile(job + "/part4.torrent",
                               "d4:infod5:filesld6:lengthi5e4:pathl1:aeee4:name1:x12:piece lengthi16384e6:pieces20:"
                               "01234567890123456789ee");
                   },
                   "is not a single-file v1 torrent"});
  // An untouched copy to start from, since a case may delete or overwrite files in the job folder.
  const std::string pristine = sandbox_ / "pristine";
  std::filesystem::copy(job_, pristine, std::filesystem::copy_options::recursive);
  for (const BadJob& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed completely before copying, so nothing an earlier case changed is carried into the
    // next.
    std::filesystem::remove_all(job_);
    std::filesystem::copy(pristine, job_, std::filesystem::copy_options::recursive);
    c.spoil(job_);
    const platform::ProcessResult r =
        RunOrigin({"--job", job_, "--work", sandbox_ / "bad", "--foreground", "--max-seconds", "30"});
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // A Python traceback would mean that the script ended by an unhandled exception, even if the
    // wanted words happened to be in it.
    EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << r.output;
    // No services file, so the job was checked before anything was started.
    EXPECT_FALSE(std::filesystem::exists(sandbox_ / "bad/services.txt"));
  }
  // The work folder's path goes into nginx's configuration: one that would read as syntax there is refused.
  std::filesystem::remove_all(job_);
  std::filesystem::copy(pristine, job_, std::filesystem::copy_options::recursive);
  // A semicolon ends a directive in nginx's configuration, so the rest of this folder name would
  // read as another one. The folder must not even be created.
  const platform::ProcessResult r = RunOrigin({"--job", job_, "--work", sandbox_ / "w;error_log x", "--foreground"});
  EXPECT_EQ(r.exit_code, 1) << r.output;
  EXPECT_NE(r.output.find("choose a plain path"), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(sandbox_ / "w;error_log x"));
  // It empties parts of its work folder: never of one with files it did not make.
  std::filesystem::create_directories(sandbox_ / "mine");
  // `www` carries a name from the origin's own layout but is a file it did not make. The refusal
  // has to come before any emptying, so the text must survive.
  WriteFile(sandbox_ / "mine/www", "keep me");
  const platform::ProcessResult foreign = RunOrigin({"--job", job_, "--work", sandbox_ / "mine", "--foreground"});
  EXPECT_EQ(foreign.exit_code, 1) << foreign.output;
  EXPECT_NE(foreign.output.find("a folder with other files in it"), std::string::npos) << foreign.output;
  EXPECT_EQ(ReadFile(sandbox_ / "mine/www"), "keep me");
  EXPECT_TRUE(AllPortsFree());
}

}  // namespace
