// SPDX-License-Identifier: MIT
// The real program in its real window, on an X server of the test's own (Xvfb), against the demo
// origin: the user's clicks come from xdotool at the window coordinates of the main window's
// buttons. Shutdown after completion is switched on in the settings dialog and reaches logind from
// python3-dbusmock on a private system bus; the install button's question is answered yes, the
// parts verify, the demo installer runs and the program ends. Screenshots land in the build
// folder's artifacts/.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/job_table.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/demo_origin.hpp"
#include "tests/support/private_system_bus.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_window_search.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::ChildProcess;

constexpr const char* kMainTitle = "沃尔纳高速下载器";
constexpr const char* kSettingsTitle = "下载设置";
// Centres of the main window's buttons (client pixels): settings (318, 10, 343, 35) and the place
// that start, pause, continue and install share (318, 244, 403, 276).
constexpr int kSettingsX = 330, kSettingsY = 22;
constexpr int kMainButtonX = 360, kMainButtonY = 260;
// The settings dialog: the shutdown check box (22, 112, 200, 138) and apply (164, 190, 244, 224).
constexpr int kShutdownBoxX = 40, kShutdownBoxY = 125;
constexpr int kApplyX = 204, kApplyY = 207;
// The close button (374, 10, 399, 35); in the close dialog, "exit" (24, 62, 280, 88) and OK (200, 110,
// 280, 144).
constexpr int kCloseX = 386, kCloseY = 22;
constexpr const char* kCloseTitle = "关闭";
constexpr int kExitRadioX = 60, kExitRadioY = 75;
constexpr int kConfirmX = 240, kConfirmY = 127;

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Sets environment variables of this test process (the program inherits them) and restores them.
class Env {
 public:
  void Set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~Env() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ProgramGui : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = test_support::RequireProgram("Xvfb", "xvfb");
    xdotool_ = test_support::RequireProgram("xdotool", "xdotool");
    xwd_ = test_support::RequireProgram("xwd", "x11-apps");
    ASSERT_FALSE(xvfb_.empty() || xdotool_.empty() || xwd_.empty());

    bus_ = std::make_unique<test_support::PrivateSystemBus>(dir_.path());
    ASSERT_TRUE(bus_->ok());
    ASSERT_TRUE(bus_->StartLogind("accept"));

    origin_ = std::make_unique<test_support::DemoOrigin>(EMBEDDED_JOB_DIR, dir_ / "origin");
    ASSERT_TRUE(origin_->WaitReady()) << origin_->Output();

    // The server picks a free display and tells it on the descriptor.
    server_ = std::make_unique<ChildProcess>(std::vector<std::string>{xvfb_, "-displayfd", "1", "-screen", "0",
                                                                      "1024x768x24", "-nolisten", "tcp", "-noreset"});
    const std::optional<std::string> display = server_->ReadLine(30000);
    ASSERT_TRUE(display.has_value()) << "Xvfb did not start";
    display_ = *display;
    env_.Set("DISPLAY", ":" + display_);

    for (const char* sub : {"home", "data", "config", "cwd"}) fs::create_directories(dir_ / sub);
    fs::create_directories(dir_ / "run");
    fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_.Set("HOME", dir_ / "home");
    env_.Set("XDG_DATA_HOME", dir_ / "data");
    env_.Set("XDG_CONFIG_HOME", dir_ / "config");
    env_.Set("XDG_RUNTIME_DIR", dir_ / "run");
    env_.Set("NO_AT_BRIDGE", "1");
    fs::create_directories(artifacts_);
  }

  void TearDown() override {
    program_.reset();
    StopServer();
    server_.reset();
    origin_.reset();
    bus_.reset();
  }

  // SIGTERM, so that the server removes its lock and socket (SIGKILL, the child's end, would not);
  // the server's pid is in its lock file.
  void StopServer() {
    if (display_.empty()) return;
    const std::string lock = "/tmp/.X" + display_ + "-lock";
    std::ifstream in(lock);
    long pid = 0;
    if (!(in >> pid) || pid <= 1) return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 100 && fs::exists(lock); ++i) SleepMs(50);
  }

  // xdotool with `args`; its output lines, or nullopt when it failed.
  std::optional<std::vector<std::string>> Xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {xdotool_};
    argv.insert(argv.end(), args.begin(), args.end());
    const platform::ProcessResult r = platform::RunProcess(argv, 10000);
    if (!r.started || r.timed_out || r.exit_code != 0) return std::nullopt;
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < r.output.size()) {
      std::size_t end = r.output.find('\n', start);
      if (end == std::string::npos) end = r.output.size();
      if (end > start) lines.push_back(r.output.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The program's visible windows whose title is `title` exactly, waiting up to `timeout_ms` for
  // one. (xdotool's own name search does not match these UTF-8 titles, so each is read.)
  std::vector<std::string> WaitWindows(const std::string& title, int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < deadline) {
      std::vector<std::string> found;
      for (const std::string& id : VisibleWindows()) {
        auto name = Xdotool({"getwindowname", id});
        if (name && !name->empty() && (*name)[0] == title) found.push_back(id);
      }
      if (!found.empty()) return found;
      SleepMs(200);
    }
    return {};
  }
  static std::vector<std::string> ProgramWindows() { return {"--onlyvisible", "--class", "tolvane"}; }
  std::vector<std::string> VisibleWindows() {
    return test_support::SearchWindows(ProgramWindows(), 10000).value_or(std::vector<std::string>{});
  }
  bool WaitGone(const std::string& id, int timeout_ms) {
    return test_support::WaitWindowGone(id, ProgramWindows(), timeout_ms);
  }

  // A left click at window pixels (x, y) of window `id`.
  bool ClickIn(const std::string& id, int x, int y) {
    return Xdotool({"mousemove", "--window", id, std::to_string(x), std::to_string(y)}) &&
           Xdotool({"click", "1"}).has_value();
  }

  // The whole screen, or only `window`, as artifacts/<name>.png. (Without a window manager a dialog
  // placed over its owner shows black in a picture of the screen; its own picture shows it.)
  void Screenshot(const std::string& name, const std::string& window = {}) {
    const std::string xwd = dir_ / (name + ".xwd");
    std::vector<std::string> argv = {xwd_, "-silent", "-out", xwd};
    if (window.empty()) {
      argv.push_back("-root");
    } else {
      argv.insert(argv.end(), {"-id", window});
    }
    const platform::ProcessResult shot = platform::RunProcess(argv, 30000);
    ASSERT_EQ(shot.exit_code, 0) << shot.output;
    test_support::RunChecked({test_support::kPython, std::string(PROJECT_TOOLS_DIR) + "/screenshot/xwd_to_png.py", xwd,
                              artifacts_ + "/" + name + ".png"},
                             60000);
  }

  // Starts the program in its own current directory (where it reads its link-limit INI) and
  // returns its main window, "" when none appeared.
  std::string StartProgram() {
    const fs::path here = fs::current_path();
    fs::current_path(dir_ / "cwd");
    program_ = std::make_unique<ChildProcess>(std::vector<std::string>{TOLVANE_PROGRAM});
    fs::current_path(here);
    const std::vector<std::string> mains = WaitWindows(kMainTitle, 60000);
    EXPECT_EQ(mains.size(), 1u) << "the main window did not appear";
    return mains.size() == 1 ? mains[0] : std::string();
  }

  std::string SaveFolder() const { return dir_ / ("home/" + app::BuiltInJobTable().game_folder); }

  test_support::TempDir dir_;
  Env env_;
  std::string xvfb_, xdotool_, xwd_;
  std::unique_ptr<test_support::PrivateSystemBus> bus_;
  std::unique_ptr<test_support::DemoOrigin> origin_;
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
  std::unique_ptr<ChildProcess> program_;
  const std::string artifacts_ = fs::absolute("artifacts");
};

TEST_F(ProgramGui, start_complete_shut_down_verify_and_install_through_the_window) {
  const std::string main = StartProgram();
  ASSERT_FALSE(main.empty());
  Screenshot("program_gui_start");

  // Shutdown after completion, from the settings dialog.
  ASSERT_TRUE(ClickIn(main, kSettingsX, kSettingsY));
  const std::vector<std::string> settings = WaitWindows(kSettingsTitle, 20000);
  ASSERT_EQ(settings.size(), 1u) << "the settings dialog did not open";
  SleepMs(500);
  Screenshot("program_gui_settings", settings[0]);
  ASSERT_TRUE(ClickIn(settings[0], kShutdownBoxX, kShutdownBoxY));
  SleepMs(300);
  ASSERT_TRUE(ClickIn(settings[0], kApplyX, kApplyY));
  ASSERT_TRUE(WaitGone(settings[0], 20000)) << "the settings dialog stayed open";

  ASSERT_TRUE(ClickIn(main, kMainButtonX, kMainButtonY));  // start

  // The job completes: on entering the finished state the program asks logind for the power-off.
  std::vector<std::string> call;
  for (int i = 0; i < 2 && (call.size() < 2 || call[1] != "ScheduleShutdown"); ++i) call = bus_->NextCall(240000);
  ASSERT_GE(call.size(), 4u) << "no shutdown call reached logind";
  EXPECT_EQ(call[1], "ScheduleShutdown");
  EXPECT_EQ(call[2], "poweroff");
  SleepMs(1500);  // the slow tick paints the finished window
  Screenshot("program_gui_finished");

  // Install: the question whether to verify first is answered yes.
  ASSERT_TRUE(ClickIn(main, kMainButtonX, kMainButtonY));
  std::string box;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (box.empty() && Clock::now() < deadline) {
    for (const std::string& id : WaitWindows(kMainTitle, 1000))
      if (id != main) box = id;
  }
  ASSERT_FALSE(box.empty()) << "the verification question did not appear";
  SleepMs(500);
  Screenshot("program_gui_question", box);
  ASSERT_TRUE(Xdotool({"mousemove", "--window", box, "20", "20"}));
  ASSERT_TRUE(Xdotool({"key", "--clearmodifiers", "alt+y"}));

  // The parts verify, the installer starts and the window ends the program.
  EXPECT_EQ(program_->Wait(180000), 0);
  int runs = 0;
  for (int i = 0; i < 100 && runs == 0; ++i) {
    std::ifstream in(SaveFolder() + "/demo_installer_ran.txt");
    for (std::string line; std::getline(in, line);) ++runs;
    if (runs == 0) SleepMs(50);
  }
  EXPECT_EQ(runs, 1) << "the demo installer did not run once";
}

TEST_F(ProgramGui, the_close_button_answered_exit_ends_the_program) {
  const std::string main = StartProgram();
  ASSERT_FALSE(main.empty());
  ASSERT_TRUE(ClickIn(main, kCloseX, kCloseY));
  const std::vector<std::string> close = WaitWindows(kCloseTitle, 20000);
  ASSERT_EQ(close.size(), 1u) << "the close dialog did not open";
  SleepMs(500);
  ASSERT_TRUE(ClickIn(close[0], kExitRadioX, kExitRadioY));
  SleepMs(300);
  ASSERT_TRUE(ClickIn(close[0], kConfirmX, kConfirmY));
  EXPECT_EQ(program_->Wait(60000), 0);
}

}  // namespace
