// SPDX-License-Identifier: MIT
#include "app/window/settings_dlg.hpp"

#include <optional>

#include "app/window/main_dialog_rules.hpp"
#include "ui/dialog_driver.hpp"

namespace app::window {
namespace {

// Builds the settings dialog as a model, runs it modally and carries its values to and from the
// shared DialogSettings. DoModal() builds a new model each time; its init callback sets the speed
// range and loads the current settings, and its click callback picks a handler by control id.
// OnApply() checks the speed first, then updates the settings and posts one message each for
// speed, shutdown and P2P. The cancel button ends the dialog without touching the settings.
constexpr const char* kUnlimited = "无限制";

// Puts a word in place of the number and locks the field. Whoever enables the field again must
// also set a number, as LoadState() and OnLimitClicked() do.
void SetUnlimited(ui::DialogModel& m) {
  if (ui::DialogControl* speed = m.Find(CSettingsDlg::kIdSpeed)) {
    speed->text = kUnlimited;
    speed->enabled = false;
  }
}

}  // namespace

CSettingsDlg::CSettingsDlg(DialogSettings& settings, std::function<void(const ui::Message&)> post,
                           ui::MessageBox& boxes)
    : settings_(settings), post_(std::move(post)), boxes_(boxes) {}

ui::DialogModel CSettingsDlg::Build() {
  using K = ui::DialogControlKind;
  ui::DialogModel m;
  m.title = "下载设置";
  // Every place is at least the size GTK gives its control (a spin button with its two buttons
  // side by side, check boxes and buttons with the theme's padding), so that none covers another.
  m.width = 350;
  m.height = 236;
  m.controls = {
      ui::MakeDialogControl(K::kGroup, kIdSpeedGroup, "速度设置", {10, 8, 340, 80}),
      ui::MakeDialogControl(K::kCheckBox, kIdLimit, "下载速度限制:", {22, 36, 142, 62}),
      ui::MakeDialogControl(K::kSpinButton, kIdSpeed, "", {148, 32, 290, 66}),
      ui::MakeDialogControl(K::kLabel, kIdSpeedUnit, "KB/s", {298, 38, 334, 60}),
      ui::MakeDialogControl(K::kGroup, kIdAdvancedGroup, "高级设置", {10, 88, 340, 180}),
      ui::MakeDialogControl(K::kCheckBox, kIdShutdown, "下载完成后关机", {22, 112, 200, 138}),
      ui::MakeDialogControl(K::kSpinButton, kIdHttpCount, "", {196, 142, 334, 176}),
      ui::MakeDialogControl(K::kLabel, kIdHttpCountLabel, "HTTP最大连接数 (10-200)", {22, 146, 190, 172}),
      ui::MakeDialogControl(K::kCheckBox, kIdP2P, "启用P2P", {210, 112, 334, 138}),
      ui::MakeDialogControl(K::kButton, kIdApply, "设置", {164, 190, 244, 224}),
      ui::MakeDialogControl(K::kButton, kIdCancelButton, "取消", {254, 190, 334, 224}),
  };
  // The callbacks hold `this`, so the model must not outlive this object.
  m.on_init = [this](ui::DialogModel& d) { OnInitDialog(d); };
  m.on_clicked = [this](ui::DialogModel& d, int id) {
    if (id == kIdLimit) OnLimitClicked(d);
    if (id == kIdApply) OnApply(d);
    if (id == kIdCancelButton) d.End(ui::kDialogCancel);
  };
  return m;
}

int CSettingsDlg::DoModal(ui::Backend& backend, ui::Window* owner) {
  ui::DialogModel m = Build();
  return backend.RunModal(m, owner);
}

void CSettingsDlg::OnInitDialog(ui::DialogModel& m) {
  // Hidden controls stay in the model: LoadState() still sets the P2P box and OnApply() reads it
  // back, so its value survives an apply.
  for (int id : {kIdP2P, kIdHttpCountLabel, kIdHttpCount})
    if (ui::DialogControl* c = m.Find(id)) c->visible = false;
  if (ui::DialogControl* speed = m.Find(kIdSpeed)) {
    speed->min = kSpeedMin;
    speed->max = kSpeedMax;
  }
  // A starting value only; LoadState() replaces it with the stored limit or the unlimited text.
  m.SetSpinValue(kIdSpeed, kSpeedDefault);
  LoadState(m);
}

void CSettingsDlg::LoadState(ui::DialogModel& m) {
  ui::DialogControl* limit = m.Find(kIdLimit);
  ui::DialogControl* speed = m.Find(kIdSpeed);
  if (!limit || !speed) return;
  // Zero stands for no limit. A stored 500 ticks the box and shows 500; 0 clears the box and locks
  // the field.
  if (settings_.speed_kib != 0) {
    limit->checked = true;
    speed->enabled = true;
    m.SetSpinValue(kIdSpeed, settings_.speed_kib);
  } else {
    limit->checked = false;
    SetUnlimited(m);
  }
  if (ui::DialogControl* c = m.Find(kIdShutdown)) c->checked = settings_.shutdown;
  if (ui::DialogControl* c = m.Find(kIdP2P)) c->checked = settings_.p2p != 0;
}

void CSettingsDlg::OnLimitClicked(ui::DialogModel& m) {
  const ui::DialogControl* limit = m.Find(kIdLimit);
  ui::DialogControl* speed = m.Find(kIdSpeed);
  if (!limit || !speed) return;
  if (limit->checked) {
    speed->enabled = true;
    // Ticking the box starts from the default of 200, even if another limit was stored or typed
    // before.
    m.SetSpinValue(kIdSpeed, kSpeedDefault);
  } else {
    SetUnlimited(m);
  }
}

void CSettingsDlg::OnApply(ui::DialogModel& m) {
  const ui::DialogControl* limit = m.Find(kIdLimit);
  const ui::DialogControl* speed = m.Find(kIdSpeed);
  if (!limit || !speed) return;
  std::int32_t v = 0;
  if (limit->checked) {
    // What was typed counts, not a position clamped to the range: 5 typed is out of range.
    const std::optional<int> typed = ui::ParseSpinText(speed->text);
    // Checked before anything is stored or posted, so a refused value changes no setting and
    // leaves the dialog open. 10 and 30000 pass; 9, 30001 and text that gives no number do not.
    if (!typed || *typed > kSpeedMax || *typed < kSpeedMin) {
      boxes_.ShowAsync("您设置的速度不在允许范围内[10KB/s - 30000KB/s]，请重新设置限速！", "警告",
                       ui::MessageBoxIcon::kWarning);
      return;
    }
    v = *typed;
  } else {
    settings_.speed_kib = 0;
  }
  // The speed travels in the message itself, with 0 for no limit. A new limit is not written to
  // the settings here.
  post_(ui::Message{kMsgSpeedSetting, static_cast<std::uintptr_t>(v), 0});
  const ui::DialogControl* shutdown = m.Find(kIdShutdown);
  // Stored before the post, because the shutdown message carries no value; the P2P setting below
  // follows the same order.
  settings_.shutdown = shutdown && shutdown->checked;
  post_(ui::Message{kMsgShutdownSetting, 0, 0});
  const ui::DialogControl* p2p = m.Find(kIdP2P);
  settings_.p2p = p2p && p2p->checked ? 1 : 0;
  post_(ui::Message{kMsgP2PSetting, 0, 0});
  // This is the same result the cancel button gives, so the code passed to End() does not tell an
  // apply from a cancel.
  m.End(ui::kDialogCancel);
}

}  // namespace app::window
