// SPDX-License-Identifier: MIT
#include "app/window/tolvane_ui_dlg.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

#include "app/status_text.hpp"
#include "platform/shell_open.hpp"
#include "telemetry/message_box.hpp"
#include "ui/skin_resources.hpp"

namespace app::window {
namespace {

// Runs the main window: builds its controls, passes the user's commands to the download controller
// and shows what the controller reports. DoModal creates the window, OnInitDialog fills it and
// DecideStartState picks the first button or quits. From then on two timers gather values in
// OnFastTick and OnSlowTick and post them to ShowFastTick and ShowSlowTick, which change the shown
// texts and buttons. Work from elsewhere also comes in through the loop, by PostToSelf or
// OnMessage. Every ending goes through DestroyWindow, which acts once and leaves `destroyed_` set
// so that late work is ignored.
constexpr const char* kTrayExitText = "退出(&X)";
constexpr const char* kFolderTitle = "请选择安装包存放目录:";
constexpr const char* kNoSaveFolder = "下载位置不存在";
constexpr std::uint32_t kFastTickMs = 100;
constexpr std::uint32_t kSlowTickMs = 1000;
// The port-forward reports as the controller numbers them.
constexpr std::int32_t kPortSearchFinished = 18;
constexpr std::int32_t kPortMappingFinished = 34;

// A controller text getter read in full: its length first, then the text.
template <class Getter>
std::string ReadText(Getter get) {
  // With null arguments a getter returns only the length it needs; the buffer gets one byte more
  // for the terminator, so a length of 20 makes a capacity of 21.
  const std::int32_t needed = get(nullptr, nullptr);
  if (needed <= 0) return {};
  std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
  const std::int32_t capacity = static_cast<std::int32_t>(buffer.size());
  const std::int32_t got = get(buffer.data(), &capacity);
  // Only 0 counts as failure here. The buffer starts zeroed, so a getter that writes nothing still
  // gives an empty string.
  if (got == 0) return {};
  return std::string(buffer.data());
}

ui::Image ApplicationIcon(int size) {
  std::optional<ui::Image> icon = ui::Image::FromPng(ui::SkinIconPng(size));
  // A picture that cannot be decoded becomes an empty image, so callers need no check of their
  // own.
  return icon ? std::move(*icon) : ui::Image();
}

}  // namespace

// Hands the port-forward engine's reports to the controller on the UI thread.
class CzqpTolvaneUIDlg::PortForwardRelay final : public PortForwardEvents {
 public:
  explicit PortForwardRelay(CzqpTolvaneUIDlg& dialog) : dialog_(dialog) {}
  void SearchProgress(int) override {}
  void SearchFinished(std::int32_t result) override { Relay(kPortSearchFinished, result); }
  void MappingProgress(int) override {}
  void MappingFinished(std::int32_t result) override { Relay(kPortMappingFinished, result); }

 private:
  void Relay(std::int32_t what, std::int32_t result) {
    CzqpTolvaneUIDlg& d = dialog_;
    // PostToSelf drops the report when the dialog object is gone; the `destroyed_` test covers the
    // time between DestroyWindow and the destructor, when the object is there but its controller
    // has already exited.
    d.PostToSelf([&d, what, result] {
      if (!d.destroyed_) d.controller_->OnPortForwardNotification(what, result);
    });
  }
  CzqpTolvaneUIDlg& dialog_;
};

CzqpTolvaneUIDlg::CzqpTolvaneUIDlg(ui::Backend& backend, ControllerServices services, MainDialogOptions options)
    : backend_(backend),
      options_(std::move(options)),
      window_(kDialogWidth, kDialogHeight),
      alive_(std::make_shared<bool>(true)),
      port_forward_relay_(std::make_unique<PortForwardRelay>(*this)),
      settings_dlg_(
          settings_, [this](const ui::Message& m) { backend_.Loop().Post(m); }, backend.MessageBoxes()),
      exit_dlg_([this](const ui::Message& m) { OnMessage(m); }) {
  // The job's values are read here because `services` is moved into the controller below; `window`
  // has to be set before that move as well. The sum of the part sizes is the total that SizeText
  // gets on each fast tick.
  if (services.job) {
    caption_ = services.job->caption;
    game_folder_ = services.job->game_folder;
    for (const JobPartEntry& part : services.job->parts) part_sizes_ += part.size;
  }
  services.window = this;
  controller_ = std::make_unique<CDownloadController>(std::move(services));
  window_.SetDragBand(ui::Rect{0, 0, kDialogWidth, 38});
  window_.SetPaintHandler([this](ui::Canvas& canvas, ui::Rect) { PaintSkin(canvas); });
  window_.SetCommandHandler([this](int id) { OnCommand(id); });
  // Enter and Esc do nothing in this window; no other key has a meaning here either.
  window_.SetKeyHandler([](const ui::KeyEvent&) {});
  window_.SetMouseHandler([this](const ui::MouseEvent& e, bool down) {
    if (!down && e.button == ui::MouseButton::kLeft) OnLButtonUp(e.point);
  });
  window_.SetCloseHandler([this] { OnCancel(); });
  // The settings dialog's messages come this way through the loop, while the exit dialog's
  // callback calls OnMessage directly, so a message it sends is handled before the call returns.
  backend_.Loop().SetMessageHandler([this](const ui::Message& m) { OnMessage(m); });
}

CzqpTolvaneUIDlg::~CzqpTolvaneUIDlg() {
  *alive_ = false;
  // With `alive_` already false, posted work still in the queue is dropped. The loop's message
  // handler holds `this` and so is taken off before the members go.
  if (!destroyed_) DestroyWindow();
  backend_.Loop().SetMessageHandler(nullptr);
  controller_.reset();  // joins the controller's workers, which may still post here
  backend_.DestroyNativeWindow(window_);
}

int CzqpTolvaneUIDlg::DoModal() {
  std::string error;
  // Returns -1 only when the native window cannot be made. A start that quits inside OnInitDialog
  // returns 0 without showing the window or entering the loop.
  if (!backend_.CreateNativeWindow(window_, &error)) return -1;
  OnInitDialog();
  if (quitting_ || destroyed_) return 0;
  window_.Show();
  backend_.Run();
  return 0;
}

void CzqpTolvaneUIDlg::PostToSelf(std::function<void()> work) {
  // The work holds a weak pointer to the flag, so it keeps nothing alive and is skipped once the
  // destructor has cleared the flag or the flag itself is gone. Work that must not run after
  // DestroyWindow has to test `destroyed_` itself.
  std::weak_ptr<bool> alive = alive_;
  backend_.Loop().Post([alive, work = std::move(work)] {
    if (auto a = alive.lock(); a && *a) work();
  });
}

bool CzqpTolvaneUIDlg::OnInitDialog() {
  // The buttons and the part list, as the template places and skins them.
  for (const MainButtonLayout& layout : MainButtons()) {
    auto* button = window_.Emplace<CPictureButton>(
        layout.id, ui::Rect{layout.rect.left, layout.rect.top, layout.rect.right, layout.rect.bottom}, layout.text,
        bitmaps_);
    button->SetBitmaps(layout.bitmaps[0], layout.bitmaps[1], layout.bitmaps[2], layout.bitmaps[3], layout.bitmaps[4],
                       true);
    if (!layout.transparent) button->SetTransparency(0, false);
    button->SetVisible(layout.shown);
  }
  const DialogRect hidden = kPartListHiddenRect;
  list_ = window_.Emplace<CSkinListCtrl>(kIdPartList, ui::Rect{hidden.left, hidden.top, hidden.right, hidden.bottom});
  // The list has to be in the window before Init, which creates the scroll bar there.
  list_->Init(bitmaps_);

  // Comes before the rows are filled, since the names and status texts below are read from the
  // controller.
  controller_->LoadBuiltInJob();

  list_->SetColumns({{kPartListColumn0Width, false}, {kPartListColumn1Width, true}});
  for (int i = 0; i < CDownloadController::GetPartCount(); ++i) {
    const int item =
        list_->InsertItem(ReadText([&](char* b, const std::int32_t* c) { return controller_->GetPartName(i, b, c); }));
    list_->SetItemText(
        item, 1, ReadText([&](char* b, const std::int32_t* c) { return controller_->GetPartStatusText(i, b, c); }));
  }
  // Closed, as HidePartList leaves it, without changing the height.
  collapsed_ = true;
  list_->Place(ui::Rect{hidden.left, hidden.top, hidden.right, hidden.bottom}, false);
  list_->SetVisible(false);

  DecideStartState();
  // Icon, shape and texts are left out when the start was refused, as DoModal will not show the
  // window.
  if (quitting_) return true;

  window_.SetIcon(ApplicationIcon(32));
  ApplyClosedShape();
  for (int id : {kIdStart, kIdContinue, kIdPause, kIdInstall})
    if (CPictureButton* b = Button(id))
      b->SetRegionFromBitmap(FindMainButton(id)->bitmaps[0], ui::Color::Rgb(kKeyRed, kKeyGreen, kKeyBlue));
  version_text_ = ReadText([&](char* b, const std::int32_t* c) { return controller_->GetVersionText(b, c); });
  // Seeds the figures that the first fast tick will replace, so that the window opens with its
  // size text in place.
  figures_.state = dialog_state_;
  figures_.size_text = ReadText([&](char* b, const std::int32_t* c) { return controller_->GetSizeText(b, c); });
  UpdateAreaTexts();
  window_.InvalidateAll();
  return true;
}

void CzqpTolvaneUIDlg::DecideStartState() {
  controller_->SetAutoShutdown(false);
  // Negative ends the program; zero offers the start button unless an expiry notice ends the
  // program instead; positive shows pause in place of start.
  const int r = controller_->Initialize();
  int shown = 0;
  if (r < 0) {
    Quit();
  } else if (r == 0) {
    std::string message, link;
    if (controller_->FetchExpiryNotice(&message, &link)) {
      backend_.MessageBoxes().Show(&window_, message, caption_, ui::MessageBoxButtons::kOk);
      // The link is opened only when it passes the web link check; the program quits after the
      // notice either way.
      if (platform::IsOpenableWebLink(link)) backend_.GetShell().OpenUrl(link);
      Quit();
    } else {
      shown = kIdStart;
    }
  } else {
    shown = kIdPause;
  }
  if (!quitting_) {
    if (CPictureButton* b = Button(shown)) b->SetVisible(true);
    StartTimers();
  }
  save_path_ = ReadText([&](char* b, const std::int32_t* c) {
    const std::int32_t got = controller_->GetSavePath(b, c);
    // Fits GetSavePath to ReadText, which takes 0 as failure: on the second call -1 is the result
    // that means the path was written, so it becomes 1 and everything else becomes 0. The first
    // call's length passes through unchanged.
    return b == nullptr ? got : (got == -1 ? 1 : 0);
  });
  SavePathChanged();
  window_.SetTitle(caption_);
}

// Ends a start before the window is shown. The controller is not ended here: `destroyed_` is still
// false, so the destructor calls DestroyWindow, which does it.
void CzqpTolvaneUIDlg::Quit() {
  controller_->SetUserExit();
  quitting_ = true;
  backend_.Quit();
}

void CzqpTolvaneUIDlg::StartTimers() {
  if (timers_started_) return;
  fast_timer_ = backend_.Loop().StartThreadTimer(kFastTickMs, [this] { OnFastTick(); });
  slow_timer_ = backend_.Loop().StartThreadTimer(kSlowTickMs, [this] { OnSlowTick(); });
  timers_started_ = true;
}

void CzqpTolvaneUIDlg::OnFastTick() {
  FastTickValues v;
  v.state = controller_->PollStatus();
  // OnSlowTick reads this copy rather than `dialog_state_`, which changes only when the posted
  // values are shown or the user picks a folder.
  polled_state_ = v.state;
  const PollFigures figures = controller_->LastPollFigures();
  v.download_progress = figures.download_progress;
  v.repair_progress = figures.repair_progress;
  v.repaired = figures.repaired;
  // In other states the verify progress keeps its default and the controller is not asked.
  if (IsVerifyingState(v.state)) v.verify_progress = controller_->GetVerifyProgress();
  v.low_disk = controller_->IsLowDiskSpace();
  v.size_text = SizeText(figures.state, figures.downloaded_bytes, part_sizes_);
  // The tick itself touches nothing that is drawn; the values travel as one set, so texts, bars
  // and buttons are updated from the same poll.
  PostToSelf([this, v = std::move(v)] { ShowFastTick(v); });
}

void CzqpTolvaneUIDlg::ShowFastTick(const FastTickValues& v) {
  if (destroyed_) return;
  dialog_state_ = v.state;
  figures_ = v;
  UpdateProgressBars(v.download_progress, v.verify_progress);
  UpdateAreaTexts();
  low_disk_ = v.low_disk;
  // The buttons are set only when the state or the low-disk flag changes, not ten times a second,
  // so what OnStart showed or hid stays until the next real change.
  if (dialog_state_ != remembered_state_ || low_disk_ != remembered_low_) {
    remembered_state_ = dialog_state_;
    remembered_low_ = low_disk_;
    UpdateButtonsForState();
  }
}

void CzqpTolvaneUIDlg::OnSlowTick() {
  const std::int32_t state = polled_state_;
  SlowTickValues v;
  // In the two finished states the controller's second tick and the rate texts stop, and
  // ShowSlowTick keeps the last ones; the part statuses are still read every second.
  v.texts = state != kStateFinished && state != kStateCheckFinished;
  if (v.texts) {
    controller_->OnSecondTick();
    CaptureSlowTexts(state, v);
  }
  for (int i = 0; i < kPartCount; ++i)
    v.part_status[i] =
        ReadText([&](char* b, const std::int32_t* c) { return controller_->GetPartStatusText(i, b, c); });
  PostToSelf([this, v = std::move(v)] { ShowSlowTick(v); });
}

void CzqpTolvaneUIDlg::CaptureSlowTexts(std::int32_t state, SlowTickValues& v) {
  char speed[32] = {};
  const std::int32_t capacity = sizeof speed;
  // A failed read leaves the speed text empty rather than keeping the one from the second before.
  if (controller_->GetSpeedText(speed, &capacity) > 0) v.speed_text = speed;
  if (state == kStateCheckRecover) {
    // Goes up once per slow tick and only while repairing; SpeedAreaText gets it along with the
    // repair speed.
    ++repair_draw_counter_;
    v.repair_speed_text =
        ReadText([&](char* b, const std::int32_t* c) { return controller_->GetRepairSpeedText(b, c); });
  }
  v.repair_draw_counter = repair_draw_counter_;
  if (const std::int32_t needed = controller_->GetRemainingTimeText(nullptr, nullptr); needed > 0) {
    std::vector<char> buffer(static_cast<std::size_t>(needed) + 1);
    const std::int32_t capacity2 = static_cast<std::int32_t>(buffer.size());
    // Stricter than ReadText: the second call too has to return more than 0, so a negative result
    // leaves the text empty.
    if (controller_->GetRemainingTimeText(buffer.data(), &capacity2) > 0) v.remaining_text = std::string(buffer.data());
  }
}

void CzqpTolvaneUIDlg::ShowSlowTick(const SlowTickValues& v) {
  if (destroyed_) return;
  if (v.texts) {
    rates_ = v;
    if (v.remaining_text != remaining_text_) {
      remaining_text_ = v.remaining_text;
      RepaintArea(kAreaRemaining);
    }
    UpdateAreaTexts();
  }
  // Bounded by both counts: the list has as many rows as the controller reported at the start, the
  // array has kPartCount entries.
  if (list_)
    for (int i = 0; i < list_->ItemCount() && i < kPartCount; ++i) list_->SetItemText(i, 1, v.part_status[i]);
}

// Works out each text from the last fast figures and the last slow rates together, so either tick
// can call it. An area is repainted only when its text differs from the one shown, which keeps ten
// calls a second from redrawing an unchanged window.
void CzqpTolvaneUIDlg::UpdateAreaTexts() {
  const std::int32_t state = dialog_state_;
  auto update = [this](auto& shown, auto text, int area) {
    if (shown == text) return;
    shown = std::move(text);
    RepaintArea(area);
  };
  update(size_text_, figures_.size_text, kAreaSize);
  // The completion text and the speed row share their place: one replaces the other in one repaint.
  update(completion_text_, CompletionAreaText(state, figures_.repaired), kAreaCompletion);
  update(speed_area_text_,
         SpeedAreaText(state, rates_.speed_text, figures_.repair_progress, rates_.repair_draw_counter,
                       rates_.repair_speed_text),
         kAreaSpeed);
  update(progress_label_, ProgressLabelText(state), kAreaProgressLabel);
  update(percent_text_,
         PercentAreaText(state, figures_.download_progress, figures_.verify_progress, figures_.repair_progress),
         kAreaPercent);
}

void CzqpTolvaneUIDlg::ApplyButtonChange(const ButtonChange& change) {
  CPictureButton* b = Button(change.id);
  // An id without a button in this window is passed over.
  if (!b) return;
  switch (change.op) {
    case ButtonOp::kShow:
      b->SetVisible(true);
      break;
    case ButtonOp::kHide:
      b->SetVisible(false);
      break;
    case ButtonOp::kEnable:
      b->SetEnabled(true);
      break;
    case ButtonOp::kDisable:
      b->SetEnabled(false);
      break;
  }
}

void CzqpTolvaneUIDlg::UpdateButtonsForState() {
  for (const ButtonChange& change : ButtonChangesForState(dialog_state_, low_disk_)) ApplyButtonChange(change);
}

CPictureButton* CzqpTolvaneUIDlg::Button(int id) const { return window_.Find<CPictureButton>(id); }

void CzqpTolvaneUIDlg::OnCommand(int id) {
  if (destroyed_) return;
  switch (id) {
    case kIdMinimise:
      window_.Minimize();
      break;
    case kIdClose:
      OnClose();
      break;
    case kIdSettings:
      settings_dlg_.DoModal(backend_, &window_);
      break;
    case kIdModify:
    // Both buttons lead to one method, which chooses between picking a folder and opening one by
    // the state, not by the button.
    case kIdView:
      OnOpenOrBrowse();
      break;
    case kIdStart:
      OnStart();
      break;
    case kIdInstall:
    case kIdPause:
    case kIdContinue:
      controller_->PerformMainAction();
      break;
    case kIdCancel:
      OnCancel();
      break;
    default:
      break;
  }
}

void CzqpTolvaneUIDlg::OnMessage(const ui::Message& m) {
  // Messages queued before DestroyWindow can still arrive after it, when the controller has
  // already exited.
  if (destroyed_) return;
  switch (m.id) {
    case kMsgSpeedSetting:
      settings_.speed_kib = static_cast<std::int32_t>(m.wparam);
      controller_->SetSpeedLimit(static_cast<std::int32_t>(m.wparam));
      break;
    case kMsgShutdownSetting:
      controller_->SetAutoShutdown(settings_.shutdown);
      break;
    case kMsgP2PSetting:
      controller_->SetP2PEnabled(settings_.p2p);
      break;
    case kMsgVerifyFinished:
      // Sent by PostVerifyFinished; it takes the same path as a press of install, pause or
      // continue.
      controller_->PerformMainAction();
      break;
    case kMsgCloseChoice:
      controller_->SaveCloseChoice(static_cast<std::uint32_t>(m.wparam));
      break;
    default:
      break;
  }
}

void CzqpTolvaneUIDlg::OnStart() {
  controller_->PerformMainAction();
  // Read afresh, since the value of the last tick may be from before the start.
  low_disk_ = controller_->IsLowDiskSpace();
  // Pause replaces start only when the job did start: a start that failed leaves the job ready, and
  // start stays so that it can be pressed again.
  const std::int32_t state = controller_->GetJobState();
  if (!low_disk_ && state != kStateBack && state != kStateReady) {
    if (CPictureButton* b = Button(kIdPause)) b->SetVisible(true);
    if (CPictureButton* b = Button(kIdStart)) b->SetVisible(false);
  }
}

// Before the download starts this picks a new folder; later it opens the present one. Breaking out
// of the switch leads to the message that the folder does not exist, which happens only when the
// save path is empty; a cancelled choice returns and changes nothing.
void CzqpTolvaneUIDlg::OnOpenOrBrowse() {
  switch (dialog_state_) {
    case kStateBack:
    case kStateReady: {
      std::optional<std::string> folder =
          backend_.Folders().Pick(&window_, kFolderTitle, FolderChooserStart(save_path_, game_folder_));
      if (!folder) return;
      dialog_state_ = kStateReady;
      save_path_ = SavePathForChosenFolder(*folder, game_folder_);
      SavePathChanged();
      controller_->SetSavePath(save_path_);
      return;
    }
    case kStateFinished:
    case kStateMd5Checking:
    case kStateCheckRecover:
    case kStateCheckFinished: {
      if (save_path_.empty()) break;
      const std::string installer =
          ReadText([&](char* b, const std::int32_t* c) { return controller_->GetInstallerPath(b, c); });
      std::error_code ec;
      // With the error code given, a path that cannot be examined counts as missing instead of
      // throwing, and the folder is opened instead.
      if (!installer.empty() && std::filesystem::exists(installer, ec))
        backend_.GetShell().RevealFile(installer);
      else
        backend_.GetShell().OpenFolder(save_path_);
      return;
    }
    default:
      if (save_path_.empty()) break;
      backend_.GetShell().OpenFolder(save_path_);
      return;
  }
  telemetry::ShowMessageBoxAsync(Owner(), kNoSaveFolder, caption_, telemetry::kMbOk);
}

void CzqpTolvaneUIDlg::OnClose() {
  int choice = controller_->LoadCloseChoice();
  // 1 hides the window in the tray and 2 exits; any other stored value, such as 0, means the user
  // has to be asked. If the dialog gives neither 1 nor 2, the window simply stays open.
  if (choice != 1 && choice != 2) {
    exit_dlg_.DoModal(backend_, &window_);
    choice = static_cast<int>(exit_dlg_.GetChoice());
  }
  if (choice == 1) {
    AddTrayIcon();
    window_.Hide();
  } else if (choice == 2) {
    controller_->SetUserExit();
    DestroyWindow();
  }
}

void CzqpTolvaneUIDlg::OnCancel() {
  if (destroyed_) return;
  // Without the user's exit flag a cancel is treated as a press of close, so it follows the stored
  // choice or asks. With the flag set it ends the window at once; OnTrayMenuItem relies on this.
  if (!controller_->View().user_exit) {
    OnClose();
    return;
  }
  controller_->SetUserExit();
  DestroyWindow();
}

void CzqpTolvaneUIDlg::OnLButtonUp(ui::Point p) {
  if (!InPartListToggle(p.x, p.y)) return;
  if (collapsed_)
    ShowPartList();
  else
    HidePartList();
}

void CzqpTolvaneUIDlg::AddTrayIcon() {
  ui::TrayHandlers handlers;
  handlers.on_activate = [this] { OnTrayActivate(); };
  handlers.on_menu_item = [this](int id) { OnTrayMenuItem(id); };
  backend_.Tray().Add(ApplicationIcon(16), caption_, {{kIdCancel, kTrayExitText}}, std::move(handlers));
}

void CzqpTolvaneUIDlg::RemoveTrayIcon() { backend_.Tray().Remove(); }

void CzqpTolvaneUIDlg::OnTrayActivate() {
  // Clears the flag so that a later cancel goes through OnClose again instead of ending the
  // program at once.
  controller_->ClearUserExit();
  RemoveTrayIcon();
  window_.Restore();
  window_.BringToForeground();
}

void CzqpTolvaneUIDlg::OnTrayMenuItem(int id) {
  // The exit flag is set only when the exit item is chosen: a dismissed menu leaves closing as it was.
  if (id != kIdCancel) return;
  // Set before OnCancel, which would otherwise go to OnClose and could ask or hide the window
  // again.
  controller_->SetUserExit();
  OnCancel();
}

void CzqpTolvaneUIDlg::DestroyWindow() {
  if (destroyed_) return;
  // Set before anything else, so that a second call made during the steps below, or posted by
  // Destroy, returns at once. The timers stop before the controller exits, so no new tick polls it
  // afterwards. Quitting the loop comes last and lets DoModal return; the native window itself
  // stays until the destructor.
  destroyed_ = true;
  window_.Hide();
  if (timers_started_) {
    backend_.Loop().StopTimer(fast_timer_);
    backend_.Loop().StopTimer(slow_timer_);
  }
  if (backend_.Tray().IsShown()) RemoveTrayIcon();
  // The controller's exit waits for its worker threads before it ends the engine.
  controller_->Exit();
  bitmaps_.Clear();
  backend_.Quit();
}

// The window's address serves as an opaque handle. The application gives the presenter the same
// value next to the window pointer, so it is good only as long as this object lives.
telemetry::OwnerWindow CzqpTolvaneUIDlg::Owner() const { return reinterpret_cast<telemetry::OwnerWindow>(&window_); }

void CzqpTolvaneUIDlg::PostVerifyFinished() { backend_.Loop().Post(ui::Message{kMsgVerifyFinished, 0, 0}); }

void CzqpTolvaneUIDlg::Destroy() {
  // Called inside a command (the install button) or from a worker: the window ends once that returns.
  PostToSelf([this] { DestroyWindow(); });
}

// The relay stays the dialog's own. The destructor resets the controller before the members are
// destroyed, so the controller never outlives the target it was given.
PortForwardEvents* CzqpTolvaneUIDlg::PortForwardTarget() { return port_forward_relay_.get(); }

}  // namespace app::window
