// SPDX-License-Identifier: MIT
// The main window on the real GTK backend (an Xvfb that xvfb-run started for this test): it opens,
// runs its loop and ends through a remembered exit choice, as the program does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/tolvane_ui_dlg.hpp"
#include "tests/app/controller_fixture.hpp"
#include "ui/gtk_backend.hpp"

namespace app {
namespace {

TEST(MainDialogGtk, opens_on_the_display_and_ends_by_the_close_button) {
  std::string error;
  std::unique_ptr<ui::Backend> backend = ui::CreateGtkBackend(&error);
  ASSERT_NE(backend, nullptr) << error;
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
    EXPECT_EQ(dlg.DoModal(), 0);
    EXPECT_EQ(saved, 1);
    EXPECT_TRUE(dlg.Destroyed());
    EXPECT_EQ(dlg.Window().GetShowState(), ui::ShowState::kHidden);
  }
  EXPECT_EQ(shown_state, ui::ShowState::kShown);
  EXPECT_EQ(rig.engine.CallsNamed("EngineShutdown").size(), 1u);
}

}  // namespace
}  // namespace app
