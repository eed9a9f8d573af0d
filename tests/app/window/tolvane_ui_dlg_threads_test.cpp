// SPDX-License-Identifier: MIT
// What other threads hand the main window: the port-forward engine's reports and the controller's
// requests arrive on the UI thread through the loop, never run on the caller's thread.
#include <gtest/gtest.h>

#include <thread>

#include "app/window/tolvane_ui_dlg.hpp"
#include "tests/app/controller_fixture.hpp"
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

}  // namespace
}  // namespace app::window
