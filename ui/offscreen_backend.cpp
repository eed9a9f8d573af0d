// SPDX-License-Identifier: MIT
#include "ui/offscreen_backend.hpp"

namespace ui {

// Keeps what a real window system would show; the offscreen "screen" is the Render() output.
class OffscreenBackend::Host final : public NativeWindowHost {
 public:
  explicit Host(Window& window) : window_(&window) {}
  void OnInvalidated(Rect) override {}
  void OnSizeChanged(int, int) override {}
  void OnShapeChanged() override {}
  void OnShowStateChanged(ShowState) override {}
  void OnForeground() override { ++foreground_count; }
  void OnTitleChanged() override {}
  void OnIconChanged() override {}
  // The pointer does not own the window; clearing it keeps later teardown from calling into a
  // window that is gone.
  void OnWindowGone() override { window_ = nullptr; }

  Window* window_;
  int drag_count = 0;
  int foreground_count = 0;
};

OffscreenBackend::OffscreenBackend() : loop_(timers_) {}

// own_timers_ is declared before loop_, so it is already set when dereferenced here and outlives
// the loop on destruction. `timers` must not be null.
OffscreenBackend::OffscreenBackend(std::unique_ptr<TimerService> timers)
    : own_timers_(std::move(timers)), loop_(*own_timers_) {}

// Windows may outlive the backend, so each one still alive is detached before hosts_ frees the
// host it points to.
OffscreenBackend::~OffscreenBackend() {
  for (auto& [key, host] : hosts_)
    if (host->window_) host->window_->AttachHost(nullptr);
}

bool OffscreenBackend::CreateNativeWindow(Window& window, std::string*) {
  auto host = std::make_unique<Host>(window);
  window.AttachHost(host.get());
  // Moving the unique_ptr leaves the Host at the same address, so the pointer just attached stays
  // valid. A second call for the same window replaces its host and starts the counts again from 0.
  hosts_[&window] = std::move(host);
  return true;
}

// A window without a host is ignored, so a repeated call does nothing. Erasing the host also drops
// its drag and foreground counts.
void OffscreenBackend::DestroyNativeWindow(Window& window) {
  auto it = hosts_.find(&window);
  if (it == hosts_.end()) return;
  if (it->second->window_) window.AttachHost(nullptr);
  hosts_.erase(it);
}

void OffscreenBackend::Run() {
  // A Quit made before Run is forgotten; one made by a running item stops the loop before the next
  // item.
  quit_ = false;
  while (!quit_ && loop_.RunOne()) {
  }
}

std::size_t OffscreenBackend::PumpPosted(std::size_t limit) {
  // The limit ends the loop when work keeps posting more work. The result can exceed it, since a
  // batch is not cut short: with a limit of 10, a batch of 50 returns 50.
  std::size_t ran = 0;
  while (ran < limit && loop_.PendingCount() > 0) ran += loop_.RunPosted();
  return ran;
}

void OffscreenBackend::AdvanceTime(std::uint64_t ms) {
  // The end time is fixed up front, while the next deadline is read again after each pump, so
  // timers started by the posted work are included. From 100, advancing 50 with deadlines at 120
  // and 140 moves 20, 20 and then 10.
  const std::uint64_t target = timers_.NowMs() + ms;
  // Step from deadline to deadline so each tick's posted work runs before the next tick.
  while (auto next = timers_.NextDeadline()) {
    if (*next > target) break;
    timers_.Advance(*next - timers_.NowMs());
    PumpPosted();
  }
  timers_.Advance(target - timers_.NowMs());
  PumpPosted();
}

void OffscreenBackend::ScriptDialog(std::function<void(DialogDriver&)> script) {
  dialog_scripts_.push_back(std::move(script));
}

int OffscreenBackend::RunModal(DialogModel& dialog, Window*) {
  // Recorded before on_init runs, so a title set there does not show up in DialogTitles().
  dialog_titles_.push_back(dialog.title);
  dialog.ended = false;
  dialog.result = 0;
  if (dialog.on_init) dialog.on_init(dialog);
  DialogDriver driver(dialog);
  if (!dialog_scripts_.empty()) {
    // Taken off the queue before it runs, so a dialog opened from inside the script gets the next
    // script, not this one again.
    auto script = std::move(dialog_scripts_.front());
    dialog_scripts_.pop_front();
    if (script) script(driver);
  }
  if (!dialog.ended) driver.Close();
  // A dialog that refuses to close would hang a real loop; here nobody could close it later.
  if (!dialog.ended) dialog.End(kDialogCancel);
  return dialog.result;
}

Image OffscreenBackend::Render(Window& window, bool draw_text) {
  Image frame(window.Width(), window.Height());
  {
    // The inner scope ends the canvas before the frame's pixels are changed directly below.
    CairoCanvas canvas(frame);
    canvas.SetDrawText(draw_text);
    window.Paint(canvas, window.Bounds());
  }
  // Without a shape the whole frame is kept as painted.
  if (const auto& shape = window.Shape()) {
    for (int y = 0; y < frame.Height(); ++y)
      for (int x = 0; x < frame.Width(); ++x)
        if (!shape->Contains({x, y})) frame.SetPixel(x, y, Color{0, 0, 0, 0});
  }
  // The whole window has just been painted, so its pending dirty rectangles are discarded.
  window.TakeDirtyRects();
  return frame;
}

bool OffscreenBackend::SaveSnapshot(Window& window, const std::string& png_path, bool draw_text, std::string* error) {
  return Render(window, draw_text).SavePng(png_path, error);
}

void OffscreenBackend::MouseMove(Window& window, Point p) { window.MouseMove(p); }

void OffscreenBackend::MouseDown(Window& window, Point p, MouseButton button) {
  MouseEvent event;
  event.point = p;
  event.button = button;
  // A true result is counted as a request to drag the window; a window without a host has nowhere
  // to count it.
  if (window.MouseDown(event)) {
    auto it = hosts_.find(&window);
    if (it != hosts_.end()) ++it->second->drag_count;
  }
}

void OffscreenBackend::MouseUp(Window& window, Point p, MouseButton button) {
  MouseEvent event;
  event.point = p;
  event.button = button;
  window.MouseUp(event);
}

void OffscreenBackend::Click(Window& window, Point p, MouseButton button) {
  MouseMove(window, p);
  MouseDown(window, p, button);
  MouseUp(window, p, button);
}

bool OffscreenBackend::Click(Window& window, int control_id) {
  Control* c = window.FindControl(control_id);
  if (!c || !c->IsVisible()) return false;
  // The click goes to a point in the window, not straight to the control. A rect starting at 10
  // with width 21 is clicked at 20.
  const Rect r = c->GetRect();
  Click(window, Point{r.left + r.Width() / 2, r.top + r.Height() / 2});
  return true;
}

void OffscreenBackend::Wheel(Window& window, Point p, int steps) {
  MouseEvent event;
  event.point = p;
  event.wheel_steps = steps;
  window.MouseWheel(event);
}

void OffscreenBackend::MouseLeave(Window& window) { window.MouseLeft(); }

void OffscreenBackend::Key(Window& window, ui::Key key, std::uint32_t codepoint) {
  window.KeyEvent(KeyEvent{key, true, codepoint});
  window.KeyEvent(KeyEvent{key, false, codepoint});
}

int OffscreenBackend::DragCount(const Window& window) const {
  auto it = hosts_.find(&window);
  return it == hosts_.end() ? 0 : it->second->drag_count;
}

int OffscreenBackend::ForegroundCount(const Window& window) const {
  auto it = hosts_.find(&window);
  return it == hosts_.end() ? 0 : it->second->foreground_count;
}

}  // namespace ui
