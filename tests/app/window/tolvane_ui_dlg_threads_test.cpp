// SPDX-License-Identifier: MIT
// What other threads hand the main window: the port-forward engine's reports and the controller's
// requests arrive on the UI thread through the loop, never run on the caller's thread; the timers
// poll the controller on their own thread and what they read reaches the window through the loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/window/tolvane_ui_dlg.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/app/controller_state_access.hpp"
#include "ui/offscreen_backend.hpp"

namespace app::window {
namespace {

TEST(MainDialogThreads, reports_from_worker_threads_are_posted_to_the_ui_loop) {
  app_test::ControllerRig rig;
  ui::OffscreenBackend backend;
  CzqpTolvaneUIDlg dlg(backend, rig.Services(), MainDialogOptions{rig.dir.path()});
  ASSERT_TRUE(backend.CreateNativeWindow(dlg.Window()));
  dlg.OnInitDialog();
  backend.PumpPosted();
  PortForwardEvents* target = dlg.PortForwardTarget();
  ASSERT_NE(target, nullptr);
  std::thread worker([&] {
    target->SearchProgress(1);
    target->SearchFinished(0);
    target->MappingFinished(-1);
    dlg.PostVerifyFinished();
    dlg.Destroy();
  });
  worker.join();
  EXPECT_EQ(backend.Loop().PendingCount(), 4u);
  EXPECT_FALSE(dlg.Destroyed());
  backend.PumpPosted();
  EXPECT_EQ(backend.Loop().PendingCount(), 0u);
  EXPECT_TRUE(dlg.Destroyed());
  EXPECT_TRUE(backend.QuitRequested());
}

// Counts the status reads made on the UI thread and on others.
class ThreadNotingEngine final : public app_test::ForwardingEngine {
 public:
  using ForwardingEngine::ForwardingEngine;
  std::int32_t EngineGetTaskStatus(EngineTaskHandle h, app::EngineTaskStatus* s) override {
    ++(std::this_thread::get_id() == ui_thread ? on_ui_thread : elsewhere);
    return ForwardingEngine::EngineGetTaskStatus(h, s);
  }
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::atomic<int> on_ui_thread{0};
  std::atomic<int> elsewhere{0};
};

TEST(MainDialogThreads, the_timers_poll_on_their_own_thread_and_the_window_shows_what_they_read) {
  app_test::ControllerRig rig;
  ThreadNotingEngine engine(rig.engine);
  app::ControllerServices services = rig.Services();
  services.engine = &engine;
  // This thread plays the UI thread: it pumps what the timer thread posts.
  ui::OffscreenBackend backend(ui::CreateThreadTimerService());
  CzqpTolvaneUIDlg dlg(backend, services, MainDialogOptions{rig.dir.path()});
  ASSERT_TRUE(backend.CreateNativeWindow(dlg.Window()));
  dlg.OnInitDialog();
  ASSERT_TRUE(backend.Click(dlg.Window(), kIdStart));
  const EngineTaskHandle part3 = dlg.Controller().View().handles[3];
  app_test::Script(rig.engine, part3, [](app_test::FakeTask& t) {
    t.status.totalKiB = 2048;
    t.status.progress = 2500;
  });
  engine.on_ui_thread = 0;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (dlg.PartList()->ItemText(3, 1) != "25.00%    " && std::chrono::steady_clock::now() < deadline) {
    backend.PumpPosted();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(dlg.PartList()->ItemText(3, 1), "25.00%    ") << "the second tick's texts reached the list";
  // The first progress turns the start into a reload, which disables pause and modify.
  EXPECT_EQ(dlg.DialogState(), kStateReload);
  EXPECT_FALSE(dlg.Button(kIdPause)->IsEnabled());
  EXPECT_FALSE(dlg.Button(kIdModify)->IsEnabled());
  const int ui_reads = engine.on_ui_thread.load();
  dlg.DestroyWindow();
  EXPECT_EQ(ui_reads, 0) << "the UI thread polled the engine";
  EXPECT_GT(engine.elsewhere.load(), 0);
}

}  // namespace
}  // namespace app::window
