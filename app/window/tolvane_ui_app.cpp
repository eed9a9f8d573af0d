// SPDX-License-Identifier: MIT
#include "app/window/tolvane_ui_app.hpp"

#include <cstdio>

namespace app::window {

// Takes the single-instance guard, runs the main window to its end and takes everything down
// again. InitInstance calls CheckSingleInstance first, then sets up the message boxes and blocks
// in DoModal; meanwhile a later start's request comes in on the guard's thread and is posted to
// the UI loop for OnActivateRequest. ExitInstance, which the destructor also calls, goes in the
// opposite order: window, boxes, guard.
CzqpTolvaneUIApp::CzqpTolvaneUIApp(AppServices services)
    : services_(std::move(services)), alive_(std::make_shared<bool>(true)) {}

CzqpTolvaneUIApp::~CzqpTolvaneUIApp() {
  ExitInstance();
  *alive_ = false;
}

bool CzqpTolvaneUIApp::CheckSingleInstance() {
  // The first part's MD5 stands for the job; without a job the id is empty.
  const std::string job_id = services_.controller.job ? services_.controller.job->parts[0].md5 : std::string();
  ui::UiLoop& loop = services_.backend->Loop();
  std::weak_ptr<bool> alive = alive_;
  auto on_activate = [this, &loop, alive](std::function<void()> answer) {
    // The guard's listener thread: the UI thread does the rest.
    loop.Post([this, alive, answer = std::move(answer)] {
      if (auto a = alive.lock(); a && *a) OnActivateRequest(answer);
    });
  };
  platform::SignalTerminator default_terminator;
  platform::ProcessTerminator& terminator = services_.terminator ? *services_.terminator : default_terminator;
  platform::InstanceResult result =
      platform::InstanceGuard::Acquire(job_id, std::move(on_activate), terminator, services_.instance);
  outcome_ = result.outcome;
  switch (result.outcome) {
    case platform::InstanceOutcome::kFirst:
    case platform::InstanceOutcome::kTookOver:
      guard_ = std::move(result.guard);
      return true;
    case platform::InstanceOutcome::kOtherAnswered:
      return false;
    case platform::InstanceOutcome::kOtherRunning:
      std::fprintf(stderr, "tolvane: another instance runs and does not answer: %s\n", result.error.c_str());
      return false;
    case platform::InstanceOutcome::kFailed:
      break;
  }
  // Without a private run-time folder there is no guard to hold; running beats refusing to start.
  std::fprintf(stderr, "tolvane: running without the single-instance guard: %s\n", result.error.c_str());
  return true;
}

void CzqpTolvaneUIApp::OnActivateRequest(const std::function<void()>& answer) {
  if (main_window_ && !main_window_->Destroyed()) {
    main_window_->Window().Restore();
    main_window_->Window().BringToForeground();
  }
  // Called even when there is no window to raise, or the later start would get no answer.
  answer();
}

void CzqpTolvaneUIApp::OnEndRequest() {
  // DestroyWindow quits the backend's loop, so DoModal returns in InitInstance and the usual
  // ending follows.
  if (main_window_ && !main_window_->Destroyed()) main_window_->DestroyWindow();
}

bool CzqpTolvaneUIApp::InitInstance() {
  if (!CheckSingleInstance()) return false;

  presenter_ = std::make_shared<UiMessageBoxPresenter>(services_.backend->MessageBoxes());
  telemetry::SetMessageBoxPresenter(presenter_);

  ControllerServices controller = services_.controller;
  // The controller gets a bare pointer, so the window that owns it has to go before `presenter_`
  // does.
  controller.modal = presenter_.get();
  main_window_ = std::make_unique<CzqpTolvaneUIDlg>(*services_.backend, std::move(controller), services_.dialog);
  presenter_->SetMainWindow(&main_window_->Window(), main_window_->Owner());
  if (main_window_->DoModal() < 0) std::fprintf(stderr, "tolvane: the main window could not be made\n");
  // The window ends the controller when it is destroyed; the destructor joins what is left of it.
  presenter_->SetMainWindow(nullptr, 0);
  main_window_.reset();
  return false;
}

int CzqpTolvaneUIApp::ExitInstance() {
  // Lets the destructor call this again after an explicit call.
  if (exited_) return 0;
  exited_ = true;
  main_window_.reset();
  if (presenter_) {
    telemetry::SetMessageBoxPresenter(nullptr);
    presenter_->Close();
  }
  guard_.reset();
  return 0;
}

}  // namespace app::window
