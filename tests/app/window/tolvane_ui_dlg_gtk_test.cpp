// SPDX-License-Identifier: MIT
// The main window on the real GTK backend (an Xvfb that this test starts): it opens, runs its loop
// and ends through a remembered exit choice, as the program does; and it answers a paint and a
// click while its timers wait for seven tasks to stop or for a slow logind on a private bus.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/window/tolvane_ui_dlg.hpp"
#include "platform/process.hpp"
#include "platform/system_shutdown.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/app/controller_state_access.hpp"
#include "tests/app/window/own_gtk_display.hpp"
#include "tests/support/private_system_bus.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/x_shown_pixels.hpp"
#include "tests/support/x_window_search.hpp"
#include "ui/image_compare.hpp"

namespace app::window {
namespace {

TEST(MainDialogGtk, opens_on_the_display_and_ends_by_the_close_button) {
  app_test::OwnGtkDisplay& display = app_test::OwnGtkDisplay::Shared();
  ASSERT_NE(display.Backend(), nullptr) << display.Error();
  ui::Backend* backend = display.Backend();
  app_test::ControllerRig rig;
  ui::ShowState shown_state = ui::ShowState::kHidden;
  {
    CzqpTolvaneUIDlg dlg(*backend, rig.Services(), MainDialogOptions{rig.dir.path()});
    // Runs once the loop runs: the window is up by then; closing it with the stored exit choice ends
    // the loop, and DoModal returns.
    int saved = 0;
    backend->Loop().Post([&] {
      shown_state = dlg.Window().GetShowState();
      saved = dlg.Controller().SaveCloseChoice(2);
      dlg.OnCommand(kIdClose);
      if (!dlg.Destroyed()) dlg.DestroyWindow();  // the loop ends either way
    });
    // Bounded: a loop that did not end fails the test instead of hanging it.
    bool gave_up = false;
    const ui::TimerId guard = backend->Loop().StartUiTimer(30000, [&] {
      gave_up = true;
      if (!dlg.Destroyed()) dlg.DestroyWindow();
    });
    EXPECT_EQ(dlg.DoModal(), 0);
    backend->Loop().StopTimer(guard);
    EXPECT_FALSE(gave_up) << "the window's loop did not end within 30 s";
    EXPECT_EQ(saved, 1);
    EXPECT_TRUE(dlg.Destroyed());
    EXPECT_EQ(dlg.Window().GetShowState(), ui::ShowState::kHidden);
  }
  EXPECT_EQ(shown_state, ui::ShowState::kShown);
  EXPECT_EQ(rig.engine.CallsNamed("EngineShutdown").size(), 1u);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How soon the window must answer: a bound on its thread, not a speed figure.
constexpr milliseconds kAnswerBound{200};
// How long one attempt waits for an answer before it counts as missed.
constexpr milliseconds kAttemptLimit{1500};
constexpr int kAttempts = 3;
// The part-list toggle spot, in window pixels.
constexpr int kToggleX = 200, kToggleY = 290;

// The shared display's backend for the tests below.
class MainDialogGtkAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = app_test::OwnGtkDisplay::Shared().Backend();
    ASSERT_NE(backend_, nullptr) << app_test::OwnGtkDisplay::Shared().Error();
  }
  ui::Backend* backend_ = nullptr;
};

// Runs `dlg` modally; `on_loop` runs on the UI thread once the loop runs. The loop is ended after
// 60 s at the latest, which fails the test instead of hanging it.
void RunModal(ui::Backend& backend, CzqpTolvaneUIDlg& dlg, std::function<void()> on_loop) {
  backend.Loop().Post(std::move(on_loop));
  bool gave_up = false;
  const ui::TimerId guard = backend.Loop().StartUiTimer(60000, [&] {
    gave_up = true;
    if (!dlg.Destroyed()) dlg.DestroyWindow();
  });
  EXPECT_EQ(dlg.DoModal(), 0);
  backend.Loop().StopTimer(guard);
  EXPECT_FALSE(gave_up) << "the window's loop did not end within 60 s";
}

// Ends `dlg` from another thread as the close button with a remembered exit does.
void PostClose(ui::Backend& backend, CzqpTolvaneUIDlg& dlg) {
  backend.Loop().Post([&dlg] {
    (void)dlg.Controller().SaveCloseChoice(2);
    dlg.OnCommand(kIdClose);
    if (!dlg.Destroyed()) dlg.DestroyWindow();
  });
}

// Draws nothing and takes no input; notes each paint of the banner spot it covers, which only a
// repaint of the whole window (the part list opening or closing) or of the probe itself reaches.
class PaintProbe final : public ui::Control {
 public:
  PaintProbe() : Control(9001, ui::Rect{20, 60, 40, 80}) {}
  void Paint(ui::Canvas&) override {
    last_paint_.store(Clock::now().time_since_epoch().count());
    ++paints_;
  }
  bool HitTest(ui::Point) const override { return false; }
  bool TakesFocus() const override { return false; }

  int Paints() const { return paints_.load(); }
  Clock::time_point LastPaint() const { return Clock::time_point(Clock::duration(last_paint_.load())); }
  // Waits until more than `seen` paints happened, at most until `deadline`.
  bool WaitPaintAfter(int seen, Clock::time_point deadline) const {
    while (paints_.load() <= seen) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
  }

 private:
  std::atomic<Clock::rep> last_paint_{0};
  std::atomic<int> paints_{0};
};

struct Answers {
  Clock::duration paint = Clock::duration::max();
  Clock::duration click = Clock::duration::max();
  int clicks = 0;  // clicks that reached the window (each toggles the part list)
};

// From a thread other than the UI thread: a repaint of the probe posted to the loop, and a click on
// the part-list toggle sent through the X server, each timed until the probe is painted. The click
// is timed from the end of xdotool, when the X server holds the event. Each is tried up to three
// times and the fastest answer counts: a busy machine may delay one, a blocked window answers none.
Answers MeasureAnswers(ui::Backend& backend, PaintProbe& probe, const std::string& window_id) {
  Answers a;
  for (int i = 0; i < kAttempts && a.paint > kAnswerBound; ++i) {
    const int seen = probe.Paints();
    const Clock::time_point asked = Clock::now();
    backend.Loop().Post([&probe] { probe.Invalidate(); });
    if (probe.WaitPaintAfter(seen, asked + kAttemptLimit)) a.paint = std::min(a.paint, probe.LastPaint() - asked);
  }
  if (window_id.empty()) return a;  // no window to click on, which the caller reported
  const std::string xdotool = test_support::RequireProgram("xdotool", "xdotool");
  for (int i = 0; i < kAttempts && a.click > kAnswerBound; ++i) {
    const int seen = probe.Paints();
    const platform::ProcessResult r = platform::RunProcess(
        {xdotool, "mousemove", "--window", window_id, std::to_string(kToggleX), std::to_string(kToggleY), "click", "1"},
        10000);
    const Clock::time_point sent = Clock::now();
    if (!r.started || r.exit_code != 0) {
      ADD_FAILURE() << "xdotool: " << r.output;
      break;
    }
    ++a.clicks;
    if (probe.WaitPaintAfter(seen, sent + kAttemptLimit))
      a.click = std::min(a.click, std::max(Clock::duration::zero(), probe.LastPaint() - sent));
  }
  return a;
}

// What finds the main window: a visible window of this program's class (GTK names the class after
// the program) on this server.
std::vector<std::string> MainWindowCriteria() {
  return {"--onlyvisible", "--class", std::filesystem::read_symlink("/proc/self/exe").filename()};
}

std::string Ms(Clock::duration d) {
  return d == Clock::duration::max() ? "no answer"
                                     : std::to_string(std::chrono::duration_cast<milliseconds>(d).count()) + " ms";
}

void ExpectAnswered(const Answers& a) {
  ::testing::Test::RecordProperty("paint", Ms(a.paint));
  ::testing::Test::RecordProperty("click", Ms(a.click));
  EXPECT_LE(a.paint, kAnswerBound) << "paint: " << Ms(a.paint);
  EXPECT_LE(a.click, kAnswerBound) << "click: " << Ms(a.click);
}

// The rig's engine with the engine's API lock: status reads wait while a stop runs, as in the
// engine, and a stop lasts until the test lets it end.
class HeldStopEngine final : public app_test::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  std::int32_t EngineStopTasks(const EngineTaskHandle* hs, std::int32_t n, std::int32_t r, std::int32_t* out) override {
    std::lock_guard<std::mutex> api(api_);
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(60), [&] { return released_; });
    stopping_ = false;
    lock.unlock();
    return ForwardingEngine::EngineStopTasks(hs, n, r, out);
  }
  std::int32_t EngineGetTaskStatus(EngineTaskHandle h, app::EngineTaskStatus* s) override {
    std::lock_guard<std::mutex> api(api_);
    return ForwardingEngine::EngineGetTaskStatus(h, s);
  }
  std::int32_t EngineIsTaskComplete(EngineTaskHandle h, std::int32_t* c) override {
    std::lock_guard<std::mutex> api(api_);
    return ForwardingEngine::EngineIsTaskComplete(h, c);
  }
  bool WaitStopping(milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stopping_; });
  }
  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex api_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool released_ = false;
};

TEST_F(MainDialogGtkAnswers, answers_a_paint_and_a_click_while_a_disk_full_status_stops_all_seven_tasks) {
  app_test::ControllerRig rig;
  HeldStopEngine engine(rig.engine);
  app::ControllerServices services = rig.Services();
  services.engine = &engine;
  CzqpTolvaneUIDlg dlg(*backend_, services, MainDialogOptions{rig.dir.path()});
  PaintProbe* probe = dlg.Window().Emplace<PaintProbe>();

  Answers answers;
  bool stopping_throughout = false;
  bool hidden_during_stop = false;
  std::thread user([&] {
    const std::string id = test_support::WaitWindow(MainWindowCriteria(), 20000);
    EXPECT_FALSE(id.empty()) << "no main window on the display";
    // The first status read after this finds part 2 out of disk space while downloading.
    backend_->Loop().Post([&] {
      dlg.OnCommand(kIdStart);
      app_test::SetState(dlg.Controller(), kStateDownloading);
      app_test::Script(rig.engine, dlg.Controller().View().handles[2],
                       [](app_test::FakeTask& t) { t.status.statusCode = 20210; });
    });
    if (engine.WaitStopping(milliseconds(30000))) {
      answers = MeasureAnswers(*backend_, *probe, id);
      stopping_throughout = engine.Stopping();
    } else {
      ADD_FAILURE() << "the tasks were never stopped";
    }
    // Closed while the stop still runs: the window leaves the screen at once, although the exit
    // waits for the timer thread. The stop is held until the window is gone, so a window that
    // waited for it would never go: the bound only gives a busy machine's searches their time.
    PostClose(*backend_, dlg);
    hidden_during_stop = test_support::WaitWindowGone(id, MainWindowCriteria(), 10000) && engine.Stopping();
    engine.Release();
  });
  RunModal(*backend_, dlg, [] {});
  user.join();

  EXPECT_TRUE(stopping_throughout) << "the stop ended before the window was asked";
  EXPECT_TRUE(hidden_during_stop) << "the closed window stayed on the screen while the tasks stopped";
  ExpectAnswered(answers);
  EXPECT_EQ(dlg.Collapsed(), answers.clicks % 2 == 0) << "each click toggles the part list";
  ASSERT_EQ(rig.engine.CallsNamed("EngineStopTasks").size(), 1u);
  EXPECT_EQ(rig.engine.CallsNamed("EngineStopTasks")[0].a, 7) << "all seven tasks";
  EXPECT_EQ(dlg.Controller().GetJobState(), kStatePause);
}

// Runs `work` on the UI thread and waits for it, at most 10 s; false when it did not run by then.
bool OnUiThread(ui::Backend& backend, std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  backend.Loop().Post([work = std::move(work), done] {
    work();
    done->set_value();
  });
  return ran.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// What the X server shows of the main window in `rect` (window pixels): the mapped toplevel titled
// `title` that is no dialog. Empty when there is none. UI thread.
ui::Image ShownPixels(const std::string& title, ui::Rect rect) {
  ui::Image image;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && image.IsEmpty(); w = w->next) {
    GtkWidget* widget = GTK_WIDGET(w->data);
    const char* name = gtk_window_get_title(GTK_WINDOW(widget));
    if (GTK_IS_DIALOG(widget) || !gtk_widget_get_mapped(widget) || !name || title != name) continue;
    image = test_support::ShownPixels(widget, rect);
  }
  g_list_free(windows);
  return image;
}

TEST_F(MainDialogGtkAnswers, the_settings_button_is_drawn_normal_again_once_its_dialog_is_cancelled) {
  app_test::ControllerRig rig;
  CzqpTolvaneUIDlg dlg(*backend_, rig.Services(), MainDialogOptions{rig.dir.path()});
  const DialogRect place = FindMainButton(kIdSettings)->rect;
  const ui::Rect gear{place.left, place.top, place.right, place.bottom};
  const std::string title = rig.job.caption;
  const std::string xdotool = test_support::RequireProgram("xdotool", "xdotool");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), xdotool);
    const platform::ProcessResult r = platform::RunProcess(args, 10000);
    EXPECT_TRUE(r.started && r.exit_code == 0) << r.output;
  };
  auto shown = [&] {
    ui::Image image;
    EXPECT_TRUE(OnUiThread(*backend_, [&] { image = ShownPixels(title, gear); }));
    return image;
  };
  // Polls the screen for at most 3 s until `wanted` says yes of the gear's pixels.
  auto wait_for = [&](const std::function<bool(const ui::Image&)>& wanted) {
    ui::Image last;
    for (int i = 0; i < 60; ++i) {
      last = shown();
      if (wanted(last)) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return last;
  };
  auto same = [](const ui::Image& a, const ui::Image& b) { return ui::CompareImages(a, b, 0).Matches(); };

  ui::Image normal, hover, after;
  bool hovered_at_close = true;
  std::thread user([&] {
    const std::string id = test_support::WaitWindow(MainWindowCriteria(), 20000);
    if (id.empty()) {
      ADD_FAILURE() << "no main window on the display";
    } else {
      normal = wait_for([](const ui::Image& i) { return !i.IsEmpty(); });
      run({"mousemove", "--window", id, std::to_string(gear.left + gear.Width() / 2),
           std::to_string(gear.top + gear.Height() / 2)});
      hover = wait_for([&](const ui::Image& i) { return !i.IsEmpty() && !same(i, normal); });
      run({"click", "1"});
      // The dialog is the program's other window; its cancel button sits at (254, 190, 334, 224).
      std::string box;
      for (int i = 0; i < 200 && box.empty(); ++i) {
        for (const std::string& w :
             test_support::SearchWindows(MainWindowCriteria(), 10000).value_or(std::vector<std::string>{}))
          if (w != id) box = w;
        if (box.empty()) std::this_thread::sleep_for(milliseconds(50));
      }
      if (box.empty()) {
        ADD_FAILURE() << "the settings dialog did not open";
      } else {
        run({"mousemove", "--window", box, "294", "207", "click", "1"});
        EXPECT_TRUE(test_support::WaitWindowGone(box, MainWindowCriteria(), 20000)) << "the dialog stayed open";
        after = wait_for([&](const ui::Image& i) { return same(i, normal); });
        EXPECT_TRUE(OnUiThread(*backend_, [&] { hovered_at_close = dlg.Button(kIdSettings)->Flags().hover; }));
      }
    }
    PostClose(*backend_, dlg);
  });
  RunModal(*backend_, dlg, [] {});
  user.join();

  ASSERT_FALSE(normal.IsEmpty());
  EXPECT_FALSE(same(hover, normal)) << "the pointer over the button shows its hover face";
  EXPECT_TRUE(same(after, normal)) << "the button still shows its hover face";
  EXPECT_FALSE(hovered_at_close);
}

// logind's shutdown request, noting when it returned.
class TimedShutdown final : public platform::SystemShutdown {
 public:
  bool ScheduleWarnedShutdown(std::uint32_t delay, const std::string& message) override {
    const bool result = real_.ScheduleWarnedShutdown(delay, message);
    returned_ = true;
    return result;
  }
  bool Returned() const { return returned_.load(); }

 private:
  // Longer than the test could need: the test ends the call by stopping logind.
  platform::LogindShutdown real_{std::chrono::seconds(30)};
  std::atomic<bool> returned_{false};
};

TEST_F(MainDialogGtkAnswers, answers_a_paint_and_a_click_while_the_shutdown_request_waits_on_a_slow_logind) {
  app_test::ControllerRig rig;
  test_support::PrivateSystemBus bus(rig.dir.path());
  ASSERT_TRUE(bus.ok());
  // logind that takes the request and never answers it.
  ASSERT_TRUE(bus.StartLogind("hang"));
  TimedShutdown shutdown;
  app::ControllerServices services = rig.Services();
  services.shutdown = &shutdown;
  CzqpTolvaneUIDlg dlg(*backend_, services, MainDialogOptions{rig.dir.path()});
  PaintProbe* probe = dlg.Window().Emplace<PaintProbe>();

  Answers answers;
  bool waiting_throughout = false;
  std::thread user([&] {
    const std::string id = test_support::WaitWindow(MainWindowCriteria(), 20000);
    EXPECT_FALSE(id.empty()) << "no main window on the display";
    // Shutdown after completion, and every part complete: the job finishes at the next ticks.
    backend_->Loop().Post([&] {
      dlg.OnCommand(kIdStart);
      dlg.Controller().SetAutoShutdown(true);
      for (const EngineTaskHandle h : dlg.Controller().View().handles)
        app_test::Script(rig.engine, h, [](app_test::FakeTask& t) {
          t.complete = true;
          t.status.progress = 10000;
        });
    });
    std::vector<std::string> call;
    for (int i = 0; i < 2 && (call.size() < 2 || call[1] != "ScheduleShutdown"); ++i) call = bus.NextCall(30000);
    if (call.size() >= 2 && call[1] == "ScheduleShutdown") {
      answers = MeasureAnswers(*backend_, *probe, id);
      waiting_throughout = !shutdown.Returned();
    } else {
      ADD_FAILURE() << "no shutdown request reached logind";
    }
    // Without its peer the request fails at once, and the timer thread is free again.
    bus.StopLogind();
    PostClose(*backend_, dlg);
  });
  RunModal(*backend_, dlg, [] {});
  user.join();

  EXPECT_TRUE(waiting_throughout) << "the request returned before the window was asked";
  ExpectAnswered(answers);
  EXPECT_EQ(dlg.Collapsed(), answers.clicks % 2 == 0) << "each click toggles the part list";
  EXPECT_TRUE(shutdown.Returned());
}

}  // namespace
}  // namespace app::window
