// SPDX-License-Identifier: MIT
// The settings and close dialogs, driven by control id as a user would.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/window/exit_wnd_set_dlg.hpp"
#include "app/window/main_dialog_rules.hpp"
#include "app/window/settings_dlg.hpp"
#include "ui/dialog_driver.hpp"
#include "ui/fake_services.hpp"
#include "ui/offscreen_backend.hpp"

namespace app::window {
namespace {

using Id = CSettingsDlg::Id;
// The text Apply must show when it refuses a speed; its bounds are the same 10 and 30000 that the
// edit carries as min and max.
constexpr const char* kRangeWarning = "您设置的速度不在允许范围内[10KB/s - 30000KB/s]，请重新设置限速！";

// Holds one dialog with the settings, message boxes and message sink it works on. The dialog acts
// on the rig's own settings object: values set after construction show up at the next Open, and
// Apply's results are read back from it. The sink captures this, so a rig must stay where it was
// built.
class SettingsRig {
 public:
  SettingsRig()
      : dlg(
            settings, [this](const ui::Message& m) { posted.push_back(m); }, boxes) {}
  // Opens the dialog (as its modal loop starts it) and returns the model the user acts on.
  ui::DialogModel& Open() {
    model = dlg.Build();
    // No modal loop runs here, so the init handler is called by hand. It gets the stored member,
    // which keeps the returned reference valid; a second Open overwrites the same model.
    model.on_init(model);
    return model;
  }
  DialogSettings settings;
  ui::FakeMessageBox boxes;
  std::vector<ui::Message> posted;
  // Declared after settings, boxes and posted, because members are initialised in declaration
  // order and the dialog is built from them.
  CSettingsDlg dlg;
  ui::DialogModel model;
};

TEST(CSettingsDlg, opens_with_hidden_extras_and_the_current_limit) {
  struct Case {
    std::int32_t speed;
    bool shutdown;
    bool checked;
    bool edit_enabled;
    const char* text;
  };
  // A stored speed of 0 means no limit: the box is clear and the edit is disabled with a word in
  // place of a number. With 500 the box is ticked and the edit can be typed in.
  const Case cases[] = {{0, false, false, false, "无限制"}, {500, true, true, true, "500"}};
  for (const Case& c : cases) {
    SettingsRig rig;
    rig.settings.speed_kib = c.speed;
    rig.settings.shutdown = c.shutdown;
    ui::DialogModel& m = rig.Open();
    EXPECT_EQ(m.title, "下载设置");
    for (int id : {Id::kIdP2P, Id::kIdHttpCount, Id::kIdHttpCountLabel}) EXPECT_FALSE(m.Find(id)->visible) << id;
    for (int id : {Id::kIdLimit, Id::kIdSpeed, Id::kIdShutdown, Id::kIdApply}) EXPECT_TRUE(m.Find(id)->visible) << id;
    EXPECT_EQ(m.Find(Id::kIdLimit)->checked, c.checked);
    EXPECT_EQ(m.Find(Id::kIdSpeed)->enabled, c.edit_enabled);
    EXPECT_EQ(m.Find(Id::kIdSpeed)->text, c.text);
    EXPECT_EQ(m.Find(Id::kIdSpeed)->min, 10);
    EXPECT_EQ(m.Find(Id::kIdSpeed)->max, 30000);
    EXPECT_EQ(m.Find(Id::kIdShutdown)->checked, c.shutdown);
    EXPECT_TRUE(m.Find(Id::kIdP2P)->checked);  // the switch is on for the run
  }
}

TEST(CSettingsDlg, apply_checks_the_typed_speed_and_posts_the_settings) {
  struct Case {
    const char* typed;  // null: the limit box left unchecked
    bool closes;
    std::uintptr_t speed;
  };
  // The rows sit on both sides of each bound: 9 fails and 10 passes, 30000 passes and 30001 fails.
  // Blanks around a number are ignored, while empty or non-numeric text is refused like a number
  // out of range.
  const Case cases[] = {
      {"5", false, 0},   {"9", false, 0}, {"10", true, 10},     {"30000", true, 30000}, {"30001", false, 0},
      {"abc", false, 0}, {"", false, 0},  {" 500 ", true, 500}, {nullptr, true, 0},
  };
  for (const Case& c : cases) {
    SettingsRig rig;
    ui::DialogModel& m = rig.Open();
    ui::DialogDriver d(m);
    if (c.typed) {
      // The click toggles, so it turns the limit on only because fresh settings open without one;
      // the edit is disabled until then.
      ASSERT_TRUE(d.Click(Id::kIdLimit));
      ASSERT_TRUE(d.Type(Id::kIdSpeed, c.typed));
    }
    // Ticked in the refused rows too, so that they can show that a bad speed holds back the other
    // settings as well.
    ASSERT_TRUE(d.Click(Id::kIdShutdown));
    ASSERT_TRUE(d.Click(Id::kIdApply));
    const std::string name = c.typed ? c.typed : "(unlimited)";
    EXPECT_EQ(m.ended, c.closes) << name;
    if (!c.closes) {
      EXPECT_TRUE(rig.posted.empty()) << name;
      ASSERT_EQ(rig.boxes.Shown().size(), 1u) << name;
      EXPECT_EQ(rig.boxes.Shown()[0].text, kRangeWarning);
      EXPECT_EQ(rig.boxes.Shown()[0].caption, "警告");
      EXPECT_FALSE(rig.settings.shutdown) << "nothing is applied";
      continue;
    }
    EXPECT_TRUE(rig.boxes.Shown().empty()) << name;
    // One Apply posts exactly three messages in a fixed order: speed, shutdown, P2P. The size is
    // asserted first because the entries are then read by index.
    ASSERT_EQ(rig.posted.size(), 3u) << name;
    EXPECT_EQ(rig.posted[0], (ui::Message{kMsgSpeedSetting, c.speed, 0})) << name;
    EXPECT_EQ(rig.posted[1].id, kMsgShutdownSetting);
    EXPECT_EQ(rig.posted[2].id, kMsgP2PSetting);
    EXPECT_TRUE(rig.settings.shutdown);
    EXPECT_EQ(rig.settings.p2p, 1) << "the hidden box re-sends the loaded switch";
  }
}

TEST(CSettingsDlg, unlimited_then_reopened_shows_no_limit_and_recheck_offers_200) {
  SettingsRig rig;
  // A limit above 0 opens the box ticked, so the first click below clears it.
  rig.settings.speed_kib = 700;
  {
    // This m and the later one name the same rig.model, which the second Open rebuilds from the
    // settings that Apply wrote.
    ui::DialogModel& m = rig.Open();
    ui::DialogDriver d(m);
    ASSERT_TRUE(d.Click(Id::kIdLimit));  // off
    EXPECT_EQ(m.Find(Id::kIdSpeed)->text, "无限制");
    EXPECT_FALSE(m.Find(Id::kIdSpeed)->enabled);
    ASSERT_TRUE(d.Click(Id::kIdApply));
  }
  EXPECT_EQ(rig.settings.speed_kib, 0);
  ui::DialogModel& m = rig.Open();
  ui::DialogDriver d(m);
  EXPECT_FALSE(m.Find(Id::kIdLimit)->checked);
  EXPECT_EQ(m.Find(Id::kIdSpeed)->text, "无限制");
  EXPECT_FALSE(m.Find(Id::kIdSpeed)->enabled);
  ASSERT_TRUE(d.Click(Id::kIdLimit));
  // The old 700 was replaced by 0 on Apply, so ticking the box again offers 200, as value and as
  // text.
  EXPECT_EQ(m.Find(Id::kIdSpeed)->value, 200);
  EXPECT_EQ(m.Find(Id::kIdSpeed)->text, "200");
  EXPECT_TRUE(m.Find(Id::kIdSpeed)->enabled);
}

TEST(CSettingsDlg, runs_modally_through_the_backend) {
  ui::OffscreenBackend backend;
  DialogSettings settings;
  std::vector<ui::Message> posted;
  CSettingsDlg dlg(
      settings, [&](const ui::Message& m) { posted.push_back(m); }, backend.MessageBoxes());
  // Queued before DoModal, which returns only once the scripted Apply has ended the dialog. The
  // script ignores the driver's results; a step that failed would show in the posted messages.
  backend.ScriptDialog([](ui::DialogDriver& d) {
    d.Click(CSettingsDlg::kIdLimit);
    d.Type(CSettingsDlg::kIdSpeed, "30000");
    d.Click(CSettingsDlg::kIdApply);
  });
  dlg.DoModal(backend, nullptr);
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted[0], (ui::Message{kMsgSpeedSetting, 30000, 0}));
  ASSERT_EQ(backend.DialogTitles().size(), 1u);
  EXPECT_EQ(backend.DialogTitles()[0], "下载设置");
}

struct CloseCase {
  const char* name;
  std::function<void(ui::DialogDriver&)> act;
  // 0 while nothing has been confirmed, 1 for the tray, 2 for exit.
  std::uint32_t choice;
  std::vector<ui::Message> sent;
};

TEST(CExitWndSetDlg, confirmation_sets_the_choice_and_sends_it_only_when_remembered) {
  const CloseCase cases[] = {
      {"tray by default", [](ui::DialogDriver& d) { d.Click(CExitWndSetDlg::kIdConfirm); }, 1, {}},
      {"exit remembered",
       [](ui::DialogDriver& d) {
         d.Click(CExitWndSetDlg::kIdExit);
         d.Click(CExitWndSetDlg::kIdRemember);
         d.Click(CExitWndSetDlg::kIdConfirm);
       },
       2,
       {{kMsgCloseChoice, 2, 0}}},
      {"tray remembered",
       [](ui::DialogDriver& d) {
         d.Click(CExitWndSetDlg::kIdRemember);
         d.Click(CExitWndSetDlg::kIdConfirm);
       },
       1,
       {{kMsgCloseChoice, 1, 0}}},
      {"closed without confirming", [](ui::DialogDriver& d) { d.Close(); }, 0, {}},
  };
  for (const CloseCase& c : cases) {
    std::vector<ui::Message> sent;
    CExitWndSetDlg dlg([&](const ui::Message& m) { sent.push_back(m); });
    ui::DialogModel m = dlg.Build();
    m.on_init(m);
    EXPECT_EQ(m.title, "关闭");
    EXPECT_TRUE(m.Find(CExitWndSetDlg::kIdToTray)->checked) << c.name;
    ui::DialogDriver d(m);
    c.act(d);
    // Dismissing ends the dialog just as confirming does, so only the choice tells the two apart.
    EXPECT_TRUE(m.ended) << c.name;
    EXPECT_EQ(dlg.GetChoice(), c.choice) << c.name;
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(CExitWndSetDlg, keeps_the_last_confirmed_choice_when_later_dismissed) {
  ui::OffscreenBackend backend;
  CExitWndSetDlg dlg([](const ui::Message&) {});
  backend.ScriptDialog([](ui::DialogDriver& d) {
    d.Click(CExitWndSetDlg::kIdExit);
    d.Click(CExitWndSetDlg::kIdConfirm);
  });
  EXPECT_EQ(dlg.DoModal(backend, nullptr), ui::kDialogOk);
  EXPECT_EQ(dlg.GetChoice(), 2u);
  // The same dialog object runs again. Dismissing it leaves the 2 from the first run in place and
  // does not go back to the 0 of a dialog never confirmed.
  backend.ScriptDialog([](ui::DialogDriver& d) { d.Close(); });
  dlg.DoModal(backend, nullptr);
  EXPECT_EQ(dlg.GetChoice(), 2u);
}

}  // namespace
}  // namespace app::window
