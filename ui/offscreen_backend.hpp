// SPDX-License-Identifier: MIT
#pragma once
// A backend without a display, for tests: windows are painted into images, input is injected,
// posted work and timers run when the test says, and the desktop services are scripted fakes.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ui/backend.hpp"
#include "ui/dialog_driver.hpp"
#include "ui/fake_services.hpp"
#include "ui/image.hpp"
#include "ui/timer_service.hpp"

namespace ui {

// Single-threaded apart from Loop().Post. Nothing here waits: Run() runs posted work one item at a
// time until Quit or until the queue is empty, and returns.
class OffscreenBackend final : public Backend {
 public:
  OffscreenBackend();
  // Timers from `timers` (a thread of their own) instead of Timers(), which is then not used: the
  // test's thread plays the UI thread and pumps what the timers post.
  explicit OffscreenBackend(std::unique_ptr<TimerService> timers);
  ~OffscreenBackend() override;

  UiLoop& Loop() override { return loop_; }
  ManualTimerService& Timers() { return timers_; }

  bool CreateNativeWindow(Window& window, std::string* error = nullptr) override;
  void DestroyNativeWindow(Window& window) override;

  void Run() override;
  void Quit() override { quit_ = true; }
  void Pump() override { PumpPosted(); }
  bool QuitRequested() const { return quit_; }

  // Runs posted work until the queue is empty, also what that work posts, stopping once `limit`
  // items ran (checked between batches).
  // Returns how many ran.
  std::size_t PumpPosted(std::size_t limit = 100000);
  // Moves the timers' time on by `ms`, running UI-timer ticks as they post (PumpPosted after each).
  void AdvanceTime(std::uint64_t ms);

  // Modal dialogs run the next script given here (in order): it acts through the driver, e.g.
  // `d.Click(1015); d.Type(1022, "500"); d.Click(kOk)`. A dialog the script leaves open, or one
  // without a script, is closed as by the window manager. The dialogs shown are kept.
  void ScriptDialog(std::function<void(DialogDriver&)> script);
  const std::vector<std::string>& DialogTitles() const { return dialog_titles_; }

  int RunModal(DialogModel& dialog, Window* owner) override;

  MessageBox& MessageBoxes() override { return message_boxes_; }
  FolderPicker& Folders() override { return folders_; }
  TrayIcon& Tray() override { return tray_; }
  Shell& GetShell() override { return shell_; }
  FakeMessageBox& FakeMessageBoxes() { return message_boxes_; }
  FakeFolderPicker& FakeFolders() { return folders_; }
  FakeTrayIcon& FakeTray() { return tray_; }
  FakeShell& FakeShellCalls() { return shell_; }

  // Paints the whole window into an image of its size (dirty rectangles are cleared). With
  // `draw_text` false, texts are left out (golden images that do not depend on fonts). Pixels
  // outside the window's shape are transparent.
  Image Render(Window& window, bool draw_text = true);
  [[nodiscard]] bool SaveSnapshot(Window& window, const std::string& png_path, bool draw_text = true,
                                  std::string* error = nullptr);

  // Input as the user gives it. Points are window pixels. Click is a move there, a press, a release.
  void MouseMove(Window& window, Point p);
  void MouseDown(Window& window, Point p, MouseButton button = MouseButton::kLeft);
  void MouseUp(Window& window, Point p, MouseButton button = MouseButton::kLeft);
  void Click(Window& window, Point p, MouseButton button = MouseButton::kLeft);
  // Clicks the centre of a visible control; false when there is none with that id.
  bool Click(Window& window, int control_id);
  void Wheel(Window& window, Point p, int steps);
  void MouseLeave(Window& window);
  // A key press and release.
  void Key(Window& window, ui::Key key, std::uint32_t codepoint = 0);
  // The window manager's close button.
  void CloseButton(Window& window) { window.CloseRequested(); }

  // How often a press asked to move the window (the drag band).
  int DragCount(const Window& window) const;
  // How often the window was brought to the foreground.
  int ForegroundCount(const Window& window) const;

 private:
  class Host;
  ManualTimerService timers_;
  std::unique_ptr<TimerService> own_timers_;
  UiLoop loop_;
  bool quit_ = false;
  std::map<const Window*, std::unique_ptr<Host>> hosts_;
  std::deque<std::function<void(DialogDriver&)>> dialog_scripts_;
  std::vector<std::string> dialog_titles_;
  FakeMessageBox message_boxes_;
  FakeFolderPicker folders_;
  FakeTrayIcon tray_;
  FakeShell shell_;
};

}  // namespace ui
