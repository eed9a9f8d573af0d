// SPDX-License-Identifier: MIT
#pragma once
// The close dialog ("关闭"): what the close button should do, minimise to the tray (1) or exit (2),
// and whether to remember the answer in the task INI.
#include <cstdint>
#include <functional>

#include "ui/backend.hpp"
#include "ui/dialog_model.hpp"

namespace app::window {

class CExitWndSetDlg {
 public:
  enum Id : int {
    kIdToTray = 1035,
    kIdExit = 1036,
    kIdRemember = 1040,
    kIdConfirm = 1044,
    kIdGroup = 1045,  // the group box has no id of its own in the template
  };

  // `send` delivers a message to the main window at once (the remembered choice, WM_USER+10).
  explicit CExitWndSetDlg(std::function<void(const ui::Message&)> send);

  // Builds the dialog afresh and runs it modally over `owner`.
  int DoModal(ui::Backend& backend, ui::Window* owner);
  void OnInitDialog(ui::DialogModel& m);
  void OnConfirm(ui::DialogModel& m);
  // The last confirmed choice, 1 or 2; 0 before the first confirmation.
  std::uint32_t GetChoice() const { return choice_; }

  ui::DialogModel Build();

 private:
  std::function<void(const ui::Message&)> send_;
  std::uint32_t choice_ = 0;
};

}  // namespace app::window
