// SPDX-License-Identifier: MIT
// The main window on the real GTK backend (an Xvfb that this test starts): it opens, runs its loop
// and ends through a remembered exit choice, as the program does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/window/tolvane_ui_dlg.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/support/xvfb_server.hpp"
#include "ui/gtk_backend.hpp"

namespace app::window {
namespace {

TEST(MainDialogGtk, opens_on_the_display_and_ends_by_the_close_button) {
  test_support::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.ok());
  app_test::ControllerRig rig;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  unsetenv("XAUTHORITY");
  // No session or accessibility bus tied to this server: they would outlive the test.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (rig.dir / "no-session-bus")).c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GSETTINGS_BACKEND", "memory", 1);
  std::string error;
  std::unique_ptr<ui::Backend> backend = ui::CreateGtkBackend(&error);
  ASSERT_NE(backend, nullptr) << error;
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

}  // namespace
}  // namespace app::window
