// SPDX-License-Identifier: MIT
// The application object over the offscreen backend and a recording engine: the single-instance
// guard around the window's run, the message boxes on the window layer, and the end of the
// program in each job state and during a repair wait, in order: the workers end, the exit
// telemetry is drained, the engine stops its tasks, and only then is the guard let go.
#include "app/window/tolvane_ui_app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/base64.hpp"
#include "engine/base/md5.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/support/recording_process_terminator.hpp"
#include "ui/offscreen_backend.hpp"

namespace app::window {
namespace {

namespace fs = std::filesystem;

std::string Md5Text(const std::string& bytes) {
  engine::base::MD5Context context;
  engine::base::MD5Init(&context);
  engine::base::MD5Update(&context, bytes.data(), static_cast<std::int64_t>(bytes.size()));
  std::uint8_t digest[16];
  engine::base::MD5Final(digest, &context);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : digest) out += {hex[b >> 4], hex[b & 15]};
  return out;
}

// The program's end as one ordered list of what happened.
class EndLog {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(what);
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The telemetry's end, logged.
class LoggedTelemetry final : public TelemetryCalls {
 public:
  explicit LoggedTelemetry(EndLog& log) : log_(log) {}
  bool CollectDataUpload(const char*, const char*, const char*, const char*, const char*) override { return true; }
  void ShutdownDataUpload() override { log_.Add("telemetry drained"); }

 private:
  EndLog& log_;
};

// The recording engine, with its end logged.
class LoggedEngine final : public app_test::ForwardingEngine {
 public:
  LoggedEngine(app_test::RecordingEngine& inner, EndLog& log) : ForwardingEngine(inner), log_(log) {}
  std::int32_t EngineShutdown() override {
    log_.Add("engine stopped its tasks");
    return ForwardingEngine::EngineShutdown();
  }

 private:
  EndLog& log_;
};

// The rig's clock, except that a repair wait lasts until the controller ends it.
class RepairWaitClock final : public ControllerClock {
 public:
  RepairWaitClock(app_test::ManualControllerClock& inner, EndLog& log) : inner_(inner), log_(log) {}
  std::uint32_t TickCount() override { return inner_.TickCount(); }
  std::int64_t WallSeconds() override { return inner_.WallSeconds(); }
  bool Sleep(std::uint32_t ms, const std::atomic<bool>& stop) override {
    if (ms != 1000) return inner_.Sleep(ms, stop);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      waiting_ = true;
    }
    changed_.notify_all();
    // Only the controller's stop flag ends this wait; it has no way to notify, so it is looked at often.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop) changed_.wait_for(lock, std::chrono::milliseconds(2));
    log_.Add("repair wait ended");
    return false;
  }
  // Waits (bounded) until a repair wait has begun.
  bool WaitUntilWaiting() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waiting_; });
  }

 private:
  app_test::ManualControllerClock& inner_;
  EndLog& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool waiting_ = false;
};

class AppRig {
 public:
  AppRig()
      : engine(rig.engine, log),
        telemetry(log),
        clock(rig.clock, log),
        guard_folder(rig.dir.path() + "/run"),
        save_folder(rig.env.save_candidates[0] + "/" + rig.job.game_folder) {
    fs::create_directories(guard_folder);
    fs::permissions(guard_folder, fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(rig.env.current_directory);
    // Part files whose digests the job expects, so that a verification can run over them.
    for (int i = 0; i < kPartCount; ++i) {
      parts[i] = "part " + std::to_string(i) + std::string(100 + i, static_cast<char>('a' + i));
      rig.job.parts[i].md5 = Md5Text(parts[i]);
      rig.job.parts[i].size = static_cast<std::uint32_t>(parts[i].size());
    }
  }

  AppServices Services() {
    AppServices s;
    s.backend = &backend;
    s.controller = rig.Services();
    s.controller.engine = &engine;
    s.controller.telemetry = &telemetry;
    s.controller.clock = &clock;
    s.terminator = &terminator;
    s.instance.folder = guard_folder;
    s.dialog.current_directory = rig.env.current_directory;
    return s;
  }

  std::string PartPath(int part) const {
    return save_folder + "/" + Base64DecodeString(rig.job.parts[part].name_base64);
  }
  void WriteParts(int damaged) {
    fs::create_directories(save_folder);
    for (int i = 0; i < kPartCount; ++i) {
      std::ofstream out(PartPath(i), std::ios::binary | std::ios::trunc);
      out << parts[i] << (i == damaged ? "x" : "");
    }
  }
  void SetTasks(const std::function<void(app_test::FakeTask&)>& change) {
    std::lock_guard<std::mutex> guard(rig.engine.mutex);
    for (auto& [handle, task] : rig.engine.tasks) change(task);
  }
  // The close button, answered "exit" in the close dialog.
  void CloseWithExit(CzqpTolvaneUIDlg& dlg) {
    backend.ScriptDialog([](ui::DialogDriver& d) {
      d.Click(CExitWndSetDlg::kIdExit);
      d.Click(CExitWndSetDlg::kIdConfirm);
    });
    ASSERT_TRUE(backend.Click(dlg.Window(), kIdClose));
  }

  app_test::ControllerRig rig;
  EndLog log;
  LoggedEngine engine;
  LoggedTelemetry telemetry;
  RepairWaitClock clock;
  ui::OffscreenBackend backend;
  test_support::RecordingProcessTerminator terminator;
  std::string guard_folder;
  std::string save_folder;
  std::string parts[kPartCount];
};

// What the user does before the close, on the UI thread inside the window's run.
struct EndCase {
  const char* name;
  std::int32_t state_at_close;
  std::function<void(AppRig&, CzqpTolvaneUIDlg&)> before_close;
  bool repair_wait = false;
};

void Start(AppRig& t, CzqpTolvaneUIDlg& dlg) {
  ASSERT_TRUE(t.backend.Click(dlg.Window(), kIdStart));
  t.SetTasks([](app_test::FakeTask& task) {
    task.status.progress = 4000;
    task.status.currentSpeed = 8192;
  });
  t.backend.AdvanceTime(2100);
}

void Finish(AppRig& t, CzqpTolvaneUIDlg& dlg) {
  Start(t, dlg);
  t.SetTasks([](app_test::FakeTask& task) {
    task.complete = true;
    task.running = false;
    task.status.progress = 10000;
  });
  t.backend.AdvanceTime(1100);
}

TEST(TolvaneUIApp, closing_in_each_job_state_ends_the_program_in_order) {
  const EndCase cases[] = {
      {"ready", kStateReady, [](AppRig&, CzqpTolvaneUIDlg&) {}},
      {"downloading", kStateDownloading, [](AppRig& t, CzqpTolvaneUIDlg& d) { Start(t, d); }},
      {"paused", kStatePause,
       [](AppRig& t, CzqpTolvaneUIDlg& d) {
         Start(t, d);
         ASSERT_TRUE(t.backend.Click(d.Window(), kIdPause));
         t.backend.AdvanceTime(200);
       }},
      {"finished", kStateFinished, [](AppRig& t, CzqpTolvaneUIDlg& d) { Finish(t, d); }},
      {"repair wait", kStateCheckRecover,
       [](AppRig& t, CzqpTolvaneUIDlg& d) {
         t.WriteParts(/*damaged=*/3);
         Finish(t, d);
         t.backend.FakeMessageBoxes().ScriptAnswer(ui::MessageBoxAnswer::kYes);  // verify first
         ASSERT_TRUE(t.backend.Click(d.Window(), kIdInstall));
         ASSERT_TRUE(t.clock.WaitUntilWaiting());
       },
       true},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    AppRig t;
    CzqpTolvaneUIApp app(t.Services());
    std::int32_t state_at_close = -1;
    bool guard_held_at_close = false;
    t.backend.Loop().Post([&] {
      CzqpTolvaneUIDlg* dlg = app.MainWindow();
      ASSERT_NE(dlg, nullptr);
      c.before_close(t, *dlg);
      state_at_close = dlg->Controller().GetJobState();
      guard_held_at_close = app.HoldsGuard();
      t.CloseWithExit(*dlg);
    });
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(state_at_close, c.state_at_close);
    EXPECT_TRUE(guard_held_at_close);
    EXPECT_EQ(app.MainWindow(), nullptr);

    std::vector<std::string> expected = {"telemetry drained", "engine stopped its tasks"};
    if (c.repair_wait) expected.insert(expected.begin(), "repair wait ended");
    EXPECT_EQ(t.log.Events(), expected);
    // The exit was the user's: no "maybe crashed" report.
    EXPECT_TRUE(t.rig.reports.WithCode("11990501").empty());
    EXPECT_EQ(t.backend.FakeTray().IsShown(), false);

    // The guard is let go last: a new start finds no other instance once ExitInstance ran.
    EXPECT_TRUE(app.HoldsGuard());
    EXPECT_EQ(app.ExitInstance(), 0);
    EXPECT_FALSE(app.HoldsGuard());
    test_support::RecordingProcessTerminator terminator;
    platform::InstanceOptions options;
    options.folder = t.guard_folder;
    platform::InstanceResult again = platform::InstanceGuard::Acquire(
        t.rig.job.parts[0].md5, [](std::function<void()>) {}, terminator, options);
    EXPECT_EQ(again.outcome, platform::InstanceOutcome::kFirst) << again.error;
  }
}

TEST(TolvaneUIApp, a_request_from_outside_ends_the_window_as_an_exit_that_was_not_the_users) {
  AppRig t;
  CzqpTolvaneUIApp app(t.Services());
  t.backend.Loop().Post([&] {
    Start(t, *app.MainWindow());
    app.OnEndRequest();
  });
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(t.log.Events(), (std::vector<std::string>{"telemetry drained", "engine stopped its tasks"}));
  EXPECT_EQ(t.rig.reports.WithCode("11990501").size(), 1u);
}

TEST(TolvaneUIApp, a_later_start_brings_the_running_window_forward_and_ends_without_one) {
  AppRig t;
  CzqpTolvaneUIApp app(t.Services());
  platform::InstanceOutcome later = platform::InstanceOutcome::kFailed;
  int foreground_before = -1, foreground_after = -1;
  t.backend.Loop().Post([&] {
    CzqpTolvaneUIDlg* dlg = app.MainWindow();
    dlg->Window().Hide();  // as in the tray
    foreground_before = t.backend.ForegroundCount(dlg->Window());
    // The later start's request arrives on the guard's thread and is answered from the UI loop:
    // the later start runs on a thread of its own while this loop keeps going.
    std::atomic<bool> done{false};
    std::thread second([&] {
      ui::OffscreenBackend other_backend;
      test_support::RecordingProcessTerminator other_terminator;
      AppServices s;
      s.backend = &other_backend;
      s.controller.job = &t.rig.job;
      s.terminator = &other_terminator;
      s.instance.folder = t.guard_folder;
      CzqpTolvaneUIApp second_app(s);
      second_app.CheckSingleInstance();
      later = second_app.Outcome().value_or(platform::InstanceOutcome::kFailed);
      done = true;
    });
    for (int i = 0; i < 3000 && !done; ++i) {
      t.backend.PumpPosted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    second.join();
    foreground_after = t.backend.ForegroundCount(dlg->Window());
    EXPECT_EQ(dlg->Window().GetShowState(), ui::ShowState::kShown);
    t.CloseWithExit(*dlg);
  });
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(later, platform::InstanceOutcome::kOtherAnswered);
  EXPECT_EQ(foreground_after, foreground_before + 1);
  EXPECT_TRUE(t.terminator.asked.empty());
}

TEST(TolvaneUIApp, boxes_of_other_threads_are_shown_without_waiting_and_modal_ones_answer_the_controller) {
  ui::OffscreenBackend backend;
  UiMessageBoxPresenter presenter(backend.MessageBoxes());
  backend.FakeMessageBoxes().ScriptAnswer(ui::MessageBoxAnswer::kYes);
  EXPECT_EQ(presenter.Show(0, "是否验证安装文件的正确性？", "沃尔纳高速下载器", telemetry::kMbYesNo), kAnswerYes);
  EXPECT_EQ(presenter.Show(0, "closed", "c", telemetry::kMbYesNo), kAnswerNo);  // the fake's default for yes/no
  int from_thread = -1;
  std::thread([&] {
    from_thread = presenter.Show(0, "async", "c", telemetry::kMbOk | telemetry::kMbIconWarning);
  }).join();
  EXPECT_EQ(from_thread, kAnswerOk);
  presenter.Close();
  EXPECT_EQ(presenter.Show(0, "dropped", "c", telemetry::kMbOk), 0);
  const std::vector<ui::ShownMessageBox> shown = backend.FakeMessageBoxes().Shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].buttons, ui::MessageBoxButtons::kYesNo);
  EXPECT_FALSE(shown[0].async);
  EXPECT_TRUE(shown[2].async);
  EXPECT_EQ(shown[2].icon, ui::MessageBoxIcon::kWarning);
  EXPECT_EQ(AnswerCode(ui::MessageBoxAnswer::kClosed), kAnswerCancel);
}

}  // namespace
}  // namespace app::window
