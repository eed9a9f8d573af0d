// SPDX-License-Identifier: MIT
#pragma once
// The main window: a borderless skinned 411 x 307 window (78 pixels taller with the part list
// open) that owns the download controller and drives it. Its buttons and messages become controller
// commands; two timers poll the controller (100 ms: state, buttons, and the bars, size, progress
// and completion texts, all from one poll; 1 s: speed, remaining time and the part list); the tray
// icon and the close choice decide what closing means.
//
// Threading: the window, its controls, its own fields and every command run on the UI thread. The
// two timers run on the timer thread: a tick calls the controller there (polling, the watchdog's
// waits, stopping the tasks, the shutdown request may each hold it for seconds) and posts what it
// read to the UI thread, which shows it. So the thread that paints never waits for the engine; the
// controller's own lock guards what both threads reach. The controller's worker
// threads reach the window only through ControllerWindow, whose calls post to the UI loop.
//
// Painting: the window's paint handler draws the background, the text areas and the bars from
// values the ticks captured and never calls the controller; the speed text (whose getter also drives
// the job) is read only by the 1 s tick.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/download_controller.hpp"
#include "app/window/exit_wnd_set_dlg.hpp"
#include "app/window/main_dialog_rules.hpp"
#include "app/window/picture_button.hpp"
#include "app/window/settings_dlg.hpp"
#include "app/window/skin_bitmap_cache.hpp"
#include "app/window/skin_list_ctrl.hpp"
#include "ui/backend.hpp"
#include "ui/window.hpp"

namespace app::window {

struct MainDialogOptions {
  // Where "res/bg.bmp" and "res/bg2.bmp" may replace the built-in backgrounds.
  std::string current_directory;
};

class CzqpTolvaneUIDlg final : public ControllerWindow {
 public:
  // `services.window` is set to this dialog. The backend must outlive the dialog.
  CzqpTolvaneUIDlg(ui::Backend& backend, ControllerServices services, MainDialogOptions options);
  ~CzqpTolvaneUIDlg() override;
  CzqpTolvaneUIDlg(const CzqpTolvaneUIDlg&) = delete;
  CzqpTolvaneUIDlg& operator=(const CzqpTolvaneUIDlg&) = delete;

  // Gives the window a native window, initialises, shows it and runs the UI loop until the window is
  // destroyed or the start decides to quit. The result of the modal loop (0).
  int DoModal();

  // ---- window and commands
  bool OnInitDialog();
  void DecideStartState();
  void StartTimers();
  // The timers' callbacks, on the timer thread: they read the controller and post what they read.
  void OnFastTick();
  void OnSlowTick();
  void UpdateButtonsForState();
  void OnCommand(int id);
  void OnMessage(const ui::Message& message);
  void OnStart();
  void OnOpenOrBrowse();
  void OnClose();
  void OnCancel();
  void OnLButtonUp(ui::Point point);
  // The tray icon was double-clicked.
  void OnTrayActivate();
  // An item of the tray icon's menu was chosen.
  void OnTrayMenuItem(int id);
  // Ends the window: its timers, the controller's exit, the UI loop.
  void DestroyWindow();

  // ---- painting
  void PaintSkin(ui::Canvas& canvas);
  void RepaintArea(int area);
  void ShowPartList();
  void HidePartList();

  // ---- ControllerWindow
  // The owner handle of the controller's boxes is the address of Window().
  telemetry::OwnerWindow Owner() const override;
  void PostVerifyFinished() override;
  void Destroy() override;
  PortForwardEvents* PortForwardTarget() override;

  // ---- what tests and the application read
  ui::Window& Window() { return window_; }
  CDownloadController& Controller() { return *controller_; }
  std::int32_t DialogState() const { return dialog_state_; }
  bool LowDiskCopy() const { return low_disk_; }
  bool Collapsed() const { return collapsed_; }
  bool TimersStarted() const { return timers_started_; }
  bool Quitting() const { return quitting_; }
  bool Destroyed() const { return destroyed_; }
  const std::string& SavePathText() const { return save_path_; }
  DialogSettings& Settings() { return settings_; }
  CPictureButton* Button(int id) const;
  CSkinListCtrl* PartList() const { return list_; }
  int DrawnDownloadPercent() const { return drawn_download_percent_; }
  int DrawnVerifyPercent() const { return drawn_verify_percent_; }

 private:
  class PortForwardRelay;
  // What a tick read from the controller on the timer thread, for the UI thread to show. The fast
  // tick's figures all come from one poll, so that the size, the percent, the bars and the
  // completion text drawn from them tell of one moment.
  struct FastTickValues {
    std::int32_t state = kStateReady;
    bool low_disk = false;
    std::int32_t download_progress = 0;
    std::int32_t verify_progress = 0;
    std::int32_t repair_progress = 0;
    bool repaired = false;
    std::string size_text;
  };
  struct SlowTickValues {
    bool texts = false;  // the second tick ran: the texts below are new
    std::string speed_text;
    std::string repair_speed_text;
    std::uint32_t repair_draw_counter = 0;
    std::optional<std::string> remaining_text;
    std::array<std::string, kPartCount> part_status;
  };
  // Runs `work` on the UI thread later, unless the dialog is gone by then.
  void PostToSelf(std::function<void()> work);
  void Quit();
  void ApplyButtonChange(const ButtonChange& change);
  void AddTrayIcon();
  void RemoveTrayIcon();
  // Timer thread.
  void CaptureSlowTexts(std::int32_t state, SlowTickValues& values);
  // UI thread.
  void ShowFastTick(const FastTickValues& values);
  void ShowSlowTick(const SlowTickValues& values);
  // Makes the area texts from the last ticks' values and repaints the areas whose text changed.
  void UpdateAreaTexts();
  void UpdateProgressBars(std::int32_t download, std::int32_t verify);
  void DrawTextInRect(ui::Canvas& canvas, const std::string& text, int area);
  void DrawBars(ui::Canvas& canvas);
  const ui::Image* Background(bool open);
  std::string BackgroundFile(const char* name) const;
  void ApplyClosedShape();
  // Repaints the save path, whose whole text the area's tooltip keeps when the area cuts it.
  void SavePathChanged();

  ui::Backend& backend_;
  MainDialogOptions options_;
  ui::Window window_;
  SkinBitmapCache bitmaps_;
  std::shared_ptr<bool> alive_;
  std::unique_ptr<PortForwardRelay> port_forward_relay_;
  std::unique_ptr<CDownloadController> controller_;
  DialogSettings settings_;
  CSettingsDlg settings_dlg_;
  CExitWndSetDlg exit_dlg_;
  std::string caption_;
  std::string game_folder_;
  std::uint64_t part_sizes_ = 0;  // the job's total, the size text's right half

  // ---- dialog state
  std::int32_t dialog_state_ = kStateReady;
  bool low_disk_ = false;
  std::int32_t remembered_state_ = 1;  // the pair of the last button update
  bool remembered_low_ = false;
  std::string save_path_;
  bool collapsed_ = true;
  bool timers_started_ = false;
  ui::TimerId fast_timer_ = 0;
  ui::TimerId slow_timer_ = 0;
  bool quitting_ = false;
  bool destroyed_ = false;

  // ---- what the ticks read last
  FastTickValues figures_;
  SlowTickValues rates_;

  // ---- what the paint draws
  int drawn_download_percent_ = 0;
  int drawn_verify_percent_ = 0;
  std::int32_t drawn_bar_state_ = -1;
  std::string version_text_;
  std::string size_text_;
  std::string speed_area_text_;
  std::optional<std::string> remaining_text_;
  std::string progress_label_;
  std::string percent_text_;
  std::optional<std::string> completion_text_;

  CSkinListCtrl* list_ = nullptr;

  // ---- the timer thread's own
  std::int32_t polled_state_ = kStateReady;  // the last poll's state, which the second tick goes by
  std::uint32_t repair_draw_counter_ = 0;
};

}  // namespace app::window
