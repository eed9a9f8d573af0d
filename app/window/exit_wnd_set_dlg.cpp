// SPDX-License-Identifier: MIT
#include "app/window/exit_wnd_set_dlg.hpp"

#include "app/window/main_dialog_rules.hpp"

namespace app::window {
// `send` must hold a callable: OnConfirm invokes it untested, and an empty std::function throws.
CExitWndSetDlg::CExitWndSetDlg(std::function<void(const ui::Message&)> send) : send_(std::move(send)) {}

ui::DialogModel CExitWndSetDlg::Build() {
  using K = ui::DialogControlKind;
  ui::DialogModel m;
  m.title = "关闭";
  // Every place is at least the size GTK gives its control, so that none covers another.
  m.width = 300;
  m.height = 170;
  m.controls = {
      ui::MakeDialogControl(K::kGroup, kIdGroup, "您点击了关闭按钮，您是想：", {10, 8, 290, 100}),
      ui::MakeRadio(kIdToTray, "最小化到系统托盘，不退出程序", {24, 32, 280, 58}, 1),
      ui::MakeRadio(kIdExit, "退出程序", {24, 62, 280, 88}, 1),
      ui::MakeDialogControl(K::kCheckBox, kIdRemember, "记住我的选择", {14, 114, 160, 140}),
      ui::MakeDialogControl(K::kButton, kIdConfirm, "确定", {200, 110, 280, 144}),
  };
  // Both handlers capture `this`, so a model from Build must not be run after this object is gone.
  m.on_init = [this](ui::DialogModel& d) { OnInitDialog(d); };
  m.on_clicked = [this](ui::DialogModel& d, int id) {
    if (id == kIdConfirm) OnConfirm(d);
  };
  return m;
}

// Only OnConfirm writes choice_, so a dialog closed any other way leaves GetChoice at the earlier
// answer, or at 0.
int CExitWndSetDlg::DoModal(ui::Backend& backend, ui::Window* owner) {
  ui::DialogModel m = Build();
  return backend.RunModal(m, owner);
}

// With the tray option preselected, confirming straight away yields choice 1.
void CExitWndSetDlg::OnInitDialog(ui::DialogModel& m) { m.CheckRadio(kIdToTray); }

void CExitWndSetDlg::OnConfirm(ui::DialogModel& m) {
  const ui::DialogControl* tray = m.Find(kIdToTray);
  // Anything but a checked tray button counts as exit.
  choice_ = tray && tray->checked ? 1 : 2;
  const ui::DialogControl* remember = m.Find(kIdRemember);
  // Sent before the dialog is ended, and only when remembering is ticked; otherwise the choice is
  // available through GetChoice alone.
  if (remember && remember->checked) send_(ui::Message{kMsgCloseChoice, choice_, 0});
  m.End(ui::kDialogOk);
}

}  // namespace app::window
