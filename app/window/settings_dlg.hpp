// SPDX-License-Identifier: MIT
#pragma once
// The settings dialog ("下载设置"): the download speed limit and shutdown after completion. It hands
// its values to the main window by posted messages; the HTTP connection count and the P2P switch
// are kept in the dialog but never shown.
#include <cstdint>
#include <functional>

#include "ui/backend.hpp"
#include "ui/dialog_model.hpp"

namespace app::window {

// The values the settings dialog and the main dialog share for the run (not stored).
struct DialogSettings {
  std::int32_t speed_kib = 0;  // 0: no limit
  bool shutdown = false;
  std::int32_t p2p = 1;
};

inline constexpr int kSpeedMin = 10;
inline constexpr int kSpeedMax = 30000;
inline constexpr int kSpeedDefault = 200;

class CSettingsDlg {
 public:
  enum Id : int {
    kIdApply = 1029,
    kIdCancelButton = 2,
    kIdSpeedGroup = 1047,
    kIdLimit = 1015,
    kIdSpeed = 1022,  // the edit with its up-down control (1023) as one spin button
    kIdSpeedUnit = 1028,
    kIdAdvancedGroup = 1046,
    kIdShutdown = 1040,
    kIdHttpCount = 1024,  // with its up-down control (1025)
    kIdHttpCountLabel = 1030,
    kIdP2P = 1041,
  };

  // `post` sends a message to the main window's queue; `boxes` shows the range warning.
  CSettingsDlg(DialogSettings& settings, std::function<void(const ui::Message&)> post, ui::MessageBox& boxes);

  // Builds the dialog afresh and runs it modally over `owner`.
  int DoModal(ui::Backend& backend, ui::Window* owner);

  // The dialog's handlers, on its model.
  void OnInitDialog(ui::DialogModel& m);
  void LoadState(ui::DialogModel& m);
  void OnLimitClicked(ui::DialogModel& m);
  void OnApply(ui::DialogModel& m);

  // The dialog as its template describes it, with the handlers bound.
  ui::DialogModel Build();

 private:
  DialogSettings& settings_;
  std::function<void(const ui::Message&)> post_;
  ui::MessageBox& boxes_;
};

}  // namespace app::window
