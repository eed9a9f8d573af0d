// SPDX-License-Identifier: MIT
#include "app/window/ui_message_box_presenter.hpp"

namespace app::window {

// Translates Win32-style type flags into the window layer's buttons and icon, and its answers back
// into Win32 codes. Show splits by calling thread: the UI thread waits for the user's real answer,
// other threads get OK at once. The mutex guards the service pointer and the main window pair;
// after Close clears them, Show returns 0, which is none of the answer codes.
ui::MessageBoxButtons ButtonsOfType(unsigned type) {
  // Only yes/no is asked for with other buttons than OK; OK/cancel keeps OK, the button it has.
  return (type & 0xF) == telemetry::kMbYesNo ? ui::MessageBoxButtons::kYesNo : ui::MessageBoxButtons::kOk;
}

ui::MessageBoxIcon IconOfType(unsigned type) {
  // The second hex digit holds the icon and the lowest the buttons: in Win32 numbering 0x34 is
  // 0x30, warning, plus 0x4, yes/no.
  switch (type & 0xF0) {
    case telemetry::kMbIconError:
      return ui::MessageBoxIcon::kError;
    case telemetry::kMbIconQuestion:
      return ui::MessageBoxIcon::kQuestion;
    case telemetry::kMbIconWarning:
      return ui::MessageBoxIcon::kWarning;
    case telemetry::kMbIconInformation:
      return ui::MessageBoxIcon::kInformation;
    default:
      return ui::MessageBoxIcon::kNone;
  }
}

int AnswerCode(ui::MessageBoxAnswer answer) {
  switch (answer) {
    case ui::MessageBoxAnswer::kOk:
      return kAnswerOk;
    case ui::MessageBoxAnswer::kYes:
      return kAnswerYes;
    case ui::MessageBoxAnswer::kNo:
      return kAnswerNo;
    case ui::MessageBoxAnswer::kClosed:
      break;
  }
  return kAnswerCancel;
}

UiMessageBoxPresenter::UiMessageBoxPresenter(ui::MessageBox& boxes)
    : boxes_(&boxes), ui_thread_(std::this_thread::get_id()) {}

void UiMessageBoxPresenter::SetMainWindow(ui::Window* window, telemetry::OwnerWindow owner) {
  std::lock_guard<std::mutex> guard(mutex_);
  main_window_ = window;
  main_owner_ = window ? owner : 0;
}

void UiMessageBoxPresenter::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  boxes_ = nullptr;
  main_window_ = nullptr;
  main_owner_ = 0;
}

int UiMessageBoxPresenter::Show(telemetry::OwnerWindow owner, const std::string& text, const std::string& caption,
                                unsigned type) {
  if (std::this_thread::get_id() == ui_thread_) {
    // The pointers are copied so that the lock is released before the modal box runs; holding it
    // would block other threads' boxes until the user answers.
    ui::MessageBox* boxes;
    ui::Window* over;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      boxes = boxes_;
      // Owner 0 means no owner and must not match main_owner_, which is also 0 while no main
      // window is set.
      over = owner != 0 && owner == main_owner_ ? main_window_ : nullptr;
    }
    // Only the UI thread closes the presenter, so the service stays while its modal box runs.
    if (boxes == nullptr) return 0;
    return AnswerCode(boxes->Show(over, text, caption, ButtonsOfType(type), IconOfType(type)));
  }
  // Held across ShowAsync, which makes Close wait until the call has returned.
  std::lock_guard<std::mutex> guard(mutex_);
  if (boxes_ == nullptr) return 0;
  boxes_->ShowAsync(text, caption, IconOfType(type));
  return kAnswerOk;
}

}  // namespace app::window
