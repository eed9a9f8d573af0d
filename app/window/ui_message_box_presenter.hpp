// SPDX-License-Identifier: MIT
#pragma once
// The telemetry's and the controller's message boxes drawn by the window layer's MessageBox
// service. A box asked for on the UI thread is modal there (over the main window when that is its
// owner); a box asked for on another thread (every telemetry box has a thread of its own) is shown
// without waiting through the service's ShowAsync, so that no thread ever waits for the UI loop,
// which may already have ended.
#include <mutex>
#include <string>
#include <thread>

#include "telemetry/message_box.hpp"
#include "ui/services.hpp"
#include "ui/window.hpp"

namespace app::window {

class UiMessageBoxPresenter final : public telemetry::MessageBoxPresenter {
 public:
  // Made on the UI thread; `boxes` must stay usable until Close() returned.
  explicit UiMessageBoxPresenter(ui::MessageBox& boxes);

  // The window whose owner handle means "over the main window"; null when there is none.
  void SetMainWindow(ui::Window* window, telemetry::OwnerWindow owner);
  // Later boxes are dropped. Returns once no call into the service runs.
  void Close();

  int Show(telemetry::OwnerWindow owner, const std::string& text, const std::string& caption, unsigned type) override;

 private:
  std::mutex mutex_;
  ui::MessageBox* boxes_;
  const std::thread::id ui_thread_;
  ui::Window* main_window_ = nullptr;
  telemetry::OwnerWindow main_owner_ = 0;
};

// The Win32 answer codes the callers compare with.
inline constexpr int kAnswerOk = 1;
inline constexpr int kAnswerCancel = 2;
inline constexpr int kAnswerYes = 6;
inline constexpr int kAnswerNo = 7;

// The buttons, icon and answer of a box as the window layer has them.
ui::MessageBoxButtons ButtonsOfType(unsigned type);
ui::MessageBoxIcon IconOfType(unsigned type);
// A box closed without a button answers IDCANCEL, which no caller takes for yes or no.
int AnswerCode(ui::MessageBoxAnswer answer);

}  // namespace app::window
