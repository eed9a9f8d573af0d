// SPDX-License-Identifier: MIT
#pragma once
// What a window backend offers: native windows for ui::Window, the UI loop, modal dialogs and the
// desktop services. Two implementations: gtk_backend (the real window) and offscreen_backend (tests).
#include <string>

#include "ui/dialog_model.hpp"
#include "ui/services.hpp"
#include "ui/ui_loop.hpp"
#include "ui/window.hpp"

namespace ui {

// UI thread only, apart from Loop().Post and Quit.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual UiLoop& Loop() = 0;

  // Gives `window` a native window (created hidden; window.Show() shows it). The window must outlive
  // it or be destroyed first (the host is told). False with a reason when it cannot be made.
  [[nodiscard]] virtual bool CreateNativeWindow(Window& window, std::string* error = nullptr) = 0;
  virtual void DestroyNativeWindow(Window& window) = 0;

  // Runs the UI loop until Quit (PostQuitMessage). Quit may be called from any thread.
  virtual void Run() = 0;
  virtual void Quit() = 0;
  // Runs pending events and posted work without blocking.
  virtual void Pump() = 0;

  // Shows `dialog` modally over `owner` (may be null) and returns its result (DoModal).
  virtual int RunModal(DialogModel& dialog, Window* owner) = 0;

  virtual MessageBox& MessageBoxes() = 0;
  virtual FolderPicker& Folders() = 0;
  virtual TrayIcon& Tray() = 0;
  virtual Shell& GetShell() = 0;
};

}  // namespace ui
