// SPDX-License-Identifier: MIT
// The settings and close dialogs as GTK realises them (on an Xvfb that this test starts): every
// shown control gets the place its template gives it, so none is drawn over another.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/window/exit_wnd_set_dlg.hpp"
#include "app/window/settings_dlg.hpp"
#include "tests/app/window/own_gtk_display.hpp"

namespace app::window {
namespace {

std::string Describe(const ui::DialogControl& c, const ui::Rect& r) {
  return "control " + std::to_string(c.id) + " \"" + c.text + "\" at (" + std::to_string(r.left) + ", " +
         std::to_string(r.top) + ", " + std::to_string(r.right) + ", " + std::to_string(r.bottom) + ")";
}

// Each shown control inside the dialog at exactly its template rect, and no two shown controls
// meeting, apart from a group and what it frames.
void ExpectLaidOutAsTemplate(const ui::DialogModel& m) {
  SCOPED_TRACE(m.title);
  const std::vector<ui::Rect> rects = ui::GtkDialogControlRects(m);
  ASSERT_EQ(rects.size(), m.controls.size());
  const ui::Rect dialog{0, 0, m.width, m.height};
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const ui::DialogControl& c = m.controls[i];
    if (!c.visible) continue;
    EXPECT_TRUE(rects[i] == c.rect) << Describe(c, rects[i]) << ": GTK needs more room than the template gives";
    EXPECT_TRUE(rects[i].Intersect(dialog) == rects[i]) << Describe(c, rects[i]) << " leaves the dialog";
    for (std::size_t j = i + 1; j < rects.size(); ++j) {
      const ui::DialogControl& o = m.controls[j];
      if (!o.visible || c.kind == ui::DialogControlKind::kGroup || o.kind == ui::DialogControlKind::kGroup) continue;
      EXPECT_FALSE(rects[i].Intersects(rects[j])) << Describe(c, rects[i]) << " meets " << Describe(o, rects[j]);
    }
  }
}

TEST(SettingsDialogsGtk, every_shown_control_keeps_its_template_place) {
  app_test::OwnGtkDisplay& display = app_test::OwnGtkDisplay::Shared();
  ASSERT_NE(display.Backend(), nullptr) << display.Error();
  ui::Backend* backend = display.Backend();

  // The settings dialog as it opens without a limit ("无限制" in the edit) and with one.
  for (std::int32_t speed : {0, 30000}) {
    DialogSettings settings;
    settings.speed_kib = speed;
    CSettingsDlg dlg(
        settings, [](const ui::Message&) {}, backend->MessageBoxes());
    ui::DialogModel m = dlg.Build();
    m.on_init(m);
    ExpectLaidOutAsTemplate(m);
  }
  CExitWndSetDlg exit_dlg([](const ui::Message&) {});
  ui::DialogModel m = exit_dlg.Build();
  m.on_init(m);
  ExpectLaidOutAsTemplate(m);
}

}  // namespace
}  // namespace app::window
