// SPDX-License-Identifier: MIT
// The built-in demo job from start to installer through the controller's commands, without a
// window, against the demo origin: the real engine, nginx, opentracker and a libtorrent seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/base64.hpp"
#include "app/job_table.hpp"
#include "engine/base/md5.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/demo_origin.hpp"
#include "tests/support/temp_dir.hpp"

namespace app_test {
namespace {

namespace fs = std::filesystem;

// One "status ..." line of the driver.
struct Status {
  int state = -1;
  int progress = 0;
  std::int64_t bt = 0;
  std::int64_t http = 0;
};

std::int64_t Field(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stoll(line.substr(at + name.size() + 2));
}

std::string Md5Of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  engine::base::MD5Context context;
  engine::base::MD5Init(&context);
  char buffer[65536];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) engine::base::MD5Update(&context, buffer, in.gcount());
  std::uint8_t digest[16];
  engine::base::MD5Final(digest, &context);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

class WholeJob : public ::testing::Test {
 protected:
  // nginx paced, so that the download lasts long enough on loopback for a pause, a restart in the
  // middle and the seed's share.
  WholeJob() : origin_(EMBEDDED_JOB_DIR, dir_ / "origin", Paced()) {}
  static test_support::DemoOriginOptions Paced() {
    test_support::DemoOriginOptions o;
    o.http_rate_kib = 256;
    return o;
  }

  void SetUp() override { ASSERT_TRUE(origin_.WaitReady()) << origin_.Output(); }

  // The driver for this test's folders; `extra` are more options.
  std::unique_ptr<test_support::ChildProcess> StartDriver(const std::vector<std::string>& extra = {}) {
    fs::create_directories(save_root_);
    fs::create_directories(cwd_);
    std::vector<std::string> argv = {JOB_DRIVER, "--data-home", data_home_, "--save-root", save_root_, "--cwd", cwd_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::ChildProcess>(argv, /*with_input=*/true);
  }

  // Reads lines until one starts with `prefix` and `accept` holds for it, within `timeout_ms`.
  // Status lines update the byte counts seen.
  std::optional<std::string> WaitFor(test_support::ChildProcess& driver, const std::string& prefix,
                                     const std::function<bool(const std::string&)>& accept, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const std::optional<std::string> line =
          driver.ReadLine(static_cast<int>(std::max<std::int64_t>(1, left.count())));
      if (!line) return std::nullopt;
      transcript_.push_back(*line);
      if (line->rfind("status ", 0) == 0) {
        max_bt_ = std::max(max_bt_, Field(*line, "bt"));
        max_http_ = std::max(max_http_, Field(*line, "http"));
      }
      if (line->rfind("box ", 0) == 0) boxes_.push_back(line->substr(4));
      if (line->rfind(prefix, 0) == 0 && accept(*line)) return line;
    }
    return std::nullopt;
  }
  std::optional<std::string> WaitLine(test_support::ChildProcess& driver, const std::string& prefix, int timeout_ms) {
    return WaitFor(
        driver, prefix, [](const std::string&) { return true; }, timeout_ms);
  }
  std::optional<std::string> WaitState(test_support::ChildProcess& driver, int state, int timeout_ms) {
    const std::string want = "state " + std::to_string(state);
    return WaitFor(
        driver, want, [&](const std::string& l) { return l == want; }, timeout_ms);
  }
  std::optional<std::string> WaitProgress(test_support::ChildProcess& driver, int at_least, int timeout_ms) {
    return WaitFor(
        driver, "status ", [&](const std::string& l) { return Field(l, "progress") >= at_least; }, timeout_ms);
  }
  std::string Transcript() const {
    std::string out;
    const std::size_t from = transcript_.size() > 60 ? transcript_.size() - 60 : 0;
    for (std::size_t i = from; i < transcript_.size(); ++i) out += transcript_[i] + "\n";
    return out;
  }

  std::string SaveFolder() const { return save_root_ + "/" + app::BuiltInJobTable().game_folder; }
  std::string PartPath(int part) const {
    return SaveFolder() + "/" + app::Base64DecodeString(app::BuiltInJobTable().parts[part].name_base64);
  }
  // Each part's file is there with its expected digest.
  void ExpectPartsIntact() {
    for (int i = 0; i < app::kPartCount; ++i) {
      SCOPED_TRACE(PartPath(i));
      EXPECT_EQ(Md5Of(PartPath(i)), app::BuiltInJobTable().parts[i].md5);
    }
  }
  int InstallerRuns() const {
    std::ifstream in(SaveFolder() + "/demo_installer_ran.txt");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  test_support::TempDir dir_;
  test_support::DemoOrigin origin_;
  const std::string data_home_ = dir_ / "data";
  const std::string save_root_ = dir_ / "downloads";
  const std::string cwd_ = dir_ / "cwd";
  std::vector<std::string> transcript_;
  std::vector<std::string> boxes_;
  std::int64_t max_bt_ = 0;
  std::int64_t max_http_ = 0;
};

TEST_F(WholeJob, start_pause_continue_restart_complete_verify_and_install) {
  {
    auto driver = StartDriver();
    ASSERT_TRUE(WaitLine(*driver, "init 0 state=1", 60000)) << Transcript();
    ASSERT_TRUE(driver->WriteLine("main"));  // start
    ASSERT_TRUE(WaitProgress(*driver, 1000, 120000)) << Transcript();
    ASSERT_TRUE(driver->WriteLine("main"));  // pause
    ASSERT_TRUE(WaitState(*driver, 5, 30000)) << Transcript();
    ASSERT_TRUE(driver->WriteLine("main"));  // continue
    ASSERT_TRUE(WaitState(*driver, 6, 30000)) << Transcript();
    ASSERT_TRUE(WaitProgress(*driver, 3000, 120000)) << Transcript();
    ASSERT_TRUE(driver->WriteLine("quit"));
    ASSERT_TRUE(WaitLine(*driver, "exit", 60000)) << Transcript();
    EXPECT_EQ(driver->Wait(30000), 0);
  }
  // The second run takes the job up from its task INI and side-info files.
  auto driver = StartDriver();
  const auto init = WaitLine(*driver, "init ", 60000);
  ASSERT_TRUE(init) << Transcript();
  EXPECT_TRUE(*init == "init 1 state=15" || *init == "init 1 state=16") << *init;
  ASSERT_TRUE(WaitState(*driver, 8, 240000)) << Transcript();
  EXPECT_GT(max_bt_, 0) << "no byte came from the seed\n" << Transcript();
  EXPECT_GT(max_http_, 0) << "no byte came from nginx\n" << Transcript();
  ExpectPartsIntact();

  ASSERT_TRUE(driver->WriteLine("main"));  // install: the verification question is answered yes
  ASSERT_TRUE(WaitState(*driver, 10, 30000)) << Transcript();
  ASSERT_TRUE(WaitLine(*driver, "installer started", 120000)) << Transcript();
  ASSERT_TRUE(WaitLine(*driver, "exit", 60000)) << Transcript();
  EXPECT_EQ(driver->Wait(30000), 0);
  EXPECT_NE(std::find(boxes_.begin(), boxes_.end(), "是否验证安装文件的正确性？"), boxes_.end()) << Transcript();
  // The stand-in installer appends one line per start; give it a moment to run.
  for (int i = 0; i < 100 && InstallerRuns() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(InstallerRuns(), 1);
}

TEST_F(WholeJob, a_part_corrupted_on_disk_is_fetched_again_and_then_verifies) {
  auto driver = StartDriver();
  ASSERT_TRUE(WaitLine(*driver, "init 0", 60000)) << Transcript();
  ASSERT_TRUE(driver->WriteLine("main"));
  ASSERT_TRUE(WaitState(*driver, 8, 240000)) << Transcript();
  ExpectPartsIntact();
  {
    // Bytes of part 2 go bad in place: same size.
    std::fstream f(PartPath(2), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(100000);
    const std::string junk(5000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_TRUE(driver->WriteLine("main"));
  ASSERT_TRUE(WaitState(*driver, 11, 60000)) << Transcript();  // a repair round
  ASSERT_TRUE(WaitLine(*driver, "installer started", 240000)) << Transcript();
  ASSERT_TRUE(WaitLine(*driver, "exit", 60000)) << Transcript();
  ExpectPartsIntact();
}

TEST_F(WholeJob, a_part_that_never_matches_ends_the_job_failed_after_five_rounds) {
  auto driver = StartDriver({"--wrong-md5", "3"});
  ASSERT_TRUE(WaitLine(*driver, "init 0", 60000)) << Transcript();
  ASSERT_TRUE(driver->WriteLine("main"));
  ASSERT_TRUE(WaitState(*driver, 8, 240000)) << Transcript();
  ASSERT_TRUE(driver->WriteLine("main"));
  ASSERT_TRUE(WaitState(*driver, 7, 240000)) << Transcript();
  ASSERT_TRUE(driver->WriteLine("quit"));
  ASSERT_TRUE(WaitLine(*driver, "exit", 60000)) << Transcript();
  // The box has a thread of its own: it is in the output by the end.
  const std::string failed = "修复失败：";
  EXPECT_TRUE(std::any_of(boxes_.begin(), boxes_.end(), [&](const std::string& b) { return b.rfind(failed, 0) == 0; }))
      << Transcript();
  EXPECT_EQ(InstallerRuns(), 0);
}

}  // namespace
}  // namespace app_test
