// SPDX-License-Identifier: MIT
#pragma once
// The application object: the one object through which the process starts and ends. Its
// InitInstance makes sure that only one instance runs per job (a later start brings the first
// window forward and ends), puts the window layer's message boxes behind the telemetry's and the
// controller's boxes, and runs the main window until it is destroyed. The window's end is the
// program's end, in order: its timers stop, the controller's workers are joined, the exit
// telemetry is sent and the upload thread drained, the engine stops its tasks (saving their
// resume data) and the log goes; then ExitInstance drops the boxes and releases the guard.
#include <memory>
#include <optional>

#include "app/controller_services.hpp"
#include "app/window/tolvane_ui_dlg.hpp"
#include "app/window/ui_message_box_presenter.hpp"
#include "platform/process_terminator.hpp"
#include "platform/single_instance.hpp"
#include "ui/backend.hpp"

namespace app::window {

struct AppServices {
  ui::Backend* backend = nullptr;
  // What the main window's controller stands on; the application sets its window and modal boxes.
  ControllerServices controller;
  // Ends an earlier instance that does not answer; used during InitInstance only.
  platform::ProcessTerminator* terminator = nullptr;
  platform::InstanceOptions instance;
  MainDialogOptions dialog;
};

// UI thread only, apart from the guard's requests, which reach it through the UI loop.
class CzqpTolvaneUIApp {
 public:
  explicit CzqpTolvaneUIApp(AppServices services);
  // ExitInstance, when it has not run.
  ~CzqpTolvaneUIApp();
  CzqpTolvaneUIApp(const CzqpTolvaneUIApp&) = delete;
  CzqpTolvaneUIApp& operator=(const CzqpTolvaneUIApp&) = delete;

  // Runs the guard and then the main window until it ends. Always false: the program ends after
  // the window.
  bool InitInstance();
  // Drops the message boxes and releases the guard; the process's exit status (0).
  int ExitInstance();

  // True when this process may run: it holds the guard, or took it over from an unresponsive
  // instance of this program, or no guard could be had at all (then it runs unguarded).
  bool CheckSingleInstance();
  // A later start asked this instance to come forward: the window is restored and brought to the
  // front, then the later start is answered.
  void OnActivateRequest(const std::function<void()>& answer);
  // The program was asked from outside to end (a termination signal): the window ends as its exit
  // does, without the user's exit flag, so the exit is reported as not the user's.
  void OnEndRequest();

  // The main window while it runs, else null.
  CzqpTolvaneUIDlg* MainWindow() const { return main_window_.get(); }
  // What the guard found, once CheckSingleInstance ran.
  std::optional<platform::InstanceOutcome> Outcome() const { return outcome_; }
  bool HoldsGuard() const { return guard_ != nullptr; }

 private:
  AppServices services_;
  std::shared_ptr<UiMessageBoxPresenter> presenter_;
  std::unique_ptr<platform::InstanceGuard> guard_;
  std::optional<platform::InstanceOutcome> outcome_;
  std::unique_ptr<CzqpTolvaneUIDlg> main_window_;
  // Requests of the guard's thread that reach the loop after this object has gone are dropped.
  std::shared_ptr<bool> alive_;
  bool exited_ = false;
};

}  // namespace app::window
