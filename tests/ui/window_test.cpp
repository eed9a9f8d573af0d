// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/canvas.hpp"
#include "ui/window.hpp"

namespace {

using ui::MouseButton;
using ui::MouseEvent;
using ui::Point;
using ui::Rect;

// Logs what it is told as "<id>:<event>" into a log shared by the test.
class Probe final : public ui::Control {
 public:
  // The log is held by reference and must outlive the control. Sharing one log lets a test check
  // the order of events across controls.
  Probe(int id, Rect rect, std::vector<std::string>& log) : Control(id, rect), log_(log) {}
  void Paint(ui::Canvas& canvas) override {
    // Makes exactly one canvas call, so the paint test can expect one text entry for each control
    // painted.
    canvas.Text(GetRect(), std::to_string(Id()), ui::FontStyle{}, ui::Color{}, {});
  }
  // With round set, the control refuses every point whose x+y is odd, which leaves holes inside
  // its rect.
  bool HitTest(Point p) const override { return !round || (p.x + p.y) % 2 == 0; }
  void OnMouseEnter() override { Log("enter"); }
  void OnMouseLeave() override { Log("leave"); }
  void OnMouseDown(const MouseEvent&) override {
    Log("down");
    if (capture_on_down) GetWindow()->SetCapture(this);
  }
  void OnMouseUp(const MouseEvent& e) override {
    Log("up");
    // Releases only a capture it holds itself, since capture_on_down is off by default and most
    // presses take none.
    if (GetWindow()->Capture() == this) GetWindow()->ReleaseCapture();
    // A press becomes a command only when the button comes up inside the rect, so dragging off the
    // control cancels it.
    if (GetRect().Contains(e.point)) NotifyCommand();
  }
  void OnMouseMove(const MouseEvent& e) override {
    if (log_moves) Log("move " + std::to_string(e.point.x));
  }
  void OnMouseWheel(const MouseEvent& e) override { Log("wheel " + std::to_string(e.wheel_steps)); }
  // Returning false hands the key on to the window's key handler; true ends its journey here.
  bool OnKey(const ui::KeyEvent& e) override {
    if (e.key != ui::Key::kDown) return false;
    Log("key");
    return true;
  }
  void OnFocusChanged(bool focused) override { Log(focused ? "focus" : "blur"); }

  bool capture_on_down = false;
  bool log_moves = false;
  bool round = false;

 private:
  void Log(const std::string& what) { log_.push_back(std::to_string(Id()) + ":" + what); }
  std::vector<std::string>& log_;
};

// Serves for presses and releases alike; MouseDown or MouseUp decides which it is.
MouseEvent Press(int x, int y, MouseButton b = MouseButton::kLeft) {
  MouseEvent e;
  e.point = {x, y};
  e.button = b;
  return e;
}

class WindowTest : public ::testing::Test {
 protected:
  // a_ and b_ leave a gap from x 40 to 50. top_ spans that gap from y 10 down and overlaps both
  // neighbours, so points can be chosen for one control, two or none.
  WindowTest() : window_(100, 60) {
    a_ = window_.Emplace<Probe>(1, Rect{0, 0, 40, 20}, log_);
    b_ = window_.Emplace<Probe>(2, Rect{50, 0, 90, 20}, log_);
    // Over part of a_: added later, so it is on top.
    top_ = window_.Emplace<Probe>(3, Rect{30, 10, 60, 30}, log_);
    window_.SetCommandHandler([this](int id) { commands_.push_back(id); });
    // Throws away the areas dirtied by adding the controls, so that a test sees only its own.
    window_.TakeDirtyRects();
  }
  // Swapping empties the log, so each call returns only what was logged since the last one.
  std::vector<std::string> TakeLog() {
    std::vector<std::string> out;
    out.swap(log_);
    return out;
  }

  // Declared before window_: members are destroyed in reverse order, so the log outlives a window
  // whose controls refer to it.
  std::vector<std::string> log_;
  std::vector<int> commands_;
  ui::Window window_;
  Probe* a_;
  Probe* b_;
  Probe* top_;
};

TEST_F(WindowTest, hit_testing_finds_the_topmost_visible_control_that_accepts_the_point) {
  struct Case {
    Point p;
    int id;  // 0: none
  };
  // Right and bottom edges are exclusive: x 40 is already outside a_, while (29,19) is its last
  // row, just left of top_. At (55,15) both b_ and top_ match, and the later one wins.
  const Case cases[] = {{{0, 0}, 1},  {{29, 19}, 1}, {{40, 0}, 0},  {{35, 15}, 3},
                        {{55, 5}, 2}, {{55, 15}, 3}, {{99, 59}, 0}, {{-1, 5}, 0}};
  for (const auto& c : cases) {
    ui::Control* hit = window_.ControlAt(c.p);
    EXPECT_EQ(hit ? hit->Id() : 0, c.id) << c.p.x << "," << c.p.y;
  }
  top_->SetVisible(false);
  EXPECT_EQ(window_.ControlAt({35, 15})->Id(), 1);
  // With top_ hidden nothing is left here, since b_ ends at y 20.
  EXPECT_EQ(window_.ControlAt({55, 25}), nullptr);
  top_->SetVisible(true);
  top_->round = true;  // a shaped control: only even x+y
  EXPECT_EQ(window_.ControlAt({35, 15})->Id(), 3);
  // 35+14 is odd, so top_ refuses the point and the search goes on to a_ beneath it.
  EXPECT_EQ(window_.ControlAt({35, 14})->Id(), 1);
  EXPECT_EQ(window_.FindControl(2), b_);
  EXPECT_EQ(window_.Find<Probe>(9), nullptr);
}

TEST_F(WindowTest, moves_synthesise_enter_and_leave_once_per_change) {
  window_.MouseMove({5, 5});
  // Still inside the same control, so nothing is logged.
  window_.MouseMove({6, 5});
  window_.MouseMove({35, 15});  // onto the control on top
  window_.MouseMove({45, 5});   // between controls
  window_.MouseMove({55, 5});
  window_.MouseLeft();
  // The hover is already gone, so a second call must not repeat the leave.
  window_.MouseLeft();
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:enter", "1:leave", "3:enter", "3:leave", "2:enter", "2:leave"}));
  EXPECT_EQ(window_.Hovered(), nullptr);
}

TEST_F(WindowTest, disabled_and_hidden_controls_get_no_input_and_lose_hover) {
  window_.MouseMove({5, 5});
  a_->SetEnabled(false);  // while hovered
  window_.MouseMove({6, 5});
  EXPECT_FALSE(window_.MouseDown(Press(6, 5)));  // swallowed, not passed on as a window press
  window_.MouseUp(Press(6, 5));
  window_.MouseMove({55, 5});
  // The leave comes from hiding alone; no mouse move follows.
  b_->SetVisible(false);
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:enter", "1:leave", "2:enter", "2:leave"}));
  EXPECT_TRUE(commands_.empty());
}

TEST_F(WindowTest, capture_keeps_the_pointer_and_hover_resumes_after_release) {
  a_->capture_on_down = true;
  a_->log_moves = true;
  window_.MouseMove({5, 5});
  // Focus moves before the control hears of the press, hence "1:focus" ahead of "1:down".
  window_.MouseDown(Press(5, 5));
  window_.MouseMove({55, 5});  // over b_, but a_ holds the capture: no enter for b_
  window_.MouseMove({70, 5});
  window_.MouseUp(Press(70, 5));  // released outside: no command; hover moves to b_
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:enter", "1:move 5", "1:focus", "1:down", "1:move 55", "1:move 70",
                                                 "1:up", "1:leave", "2:enter"}));
  EXPECT_TRUE(commands_.empty());

  // The old control is blurred before the new one gets focus. There is no second "2:enter",
  // because the release above already moved the hover to b_.
  window_.MouseDown(Press(55, 5));
  window_.MouseUp(Press(55, 5));
  EXPECT_EQ(commands_, (std::vector<int>{2}));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:blur", "2:focus", "2:down", "2:up"}));
}

TEST_F(WindowTest, hiding_the_captured_control_drops_the_capture) {
  a_->capture_on_down = true;
  // No move comes first, which is why the log holds no enter.
  window_.MouseDown(Press(5, 5));
  ASSERT_EQ(window_.Capture(), a_);
  // Capture and focus both go at once, and the control still hears its blur. A hidden control left
  // holding the capture would go on taking the pointer's events.
  a_->SetVisible(false);
  EXPECT_EQ(window_.Capture(), nullptr);
  EXPECT_EQ(window_.Focused(), nullptr);
  window_.MouseUp(Press(5, 5));  // nobody gets it
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"1:focus", "1:down", "1:blur"}));
}

TEST_F(WindowTest, presses_on_no_control_start_a_drag_in_the_band_or_reach_the_window) {
  // The band covers y 0 to 37, so presses at y 5 fall inside it and those at y 50 outside.
  window_.SetDragBand(Rect{0, 0, 100, 38});
  std::vector<std::string> window_events;
  // Called for presses and releases that neither hit a control nor start a drag.
  window_.SetMouseHandler([&](const MouseEvent& e, bool down) {
    window_events.push_back(std::string(down ? "down " : "up ") + std::to_string(e.point.y));
  });
  EXPECT_TRUE(window_.MouseDown(Press(45, 5)));                        // band, no control
  EXPECT_FALSE(window_.MouseDown(Press(5, 5)));                        // band, but a control is there
  EXPECT_FALSE(window_.MouseDown(Press(45, 5, MouseButton::kRight)));  // only the left button drags
  EXPECT_FALSE(window_.MouseDown(Press(45, 50)));                      // outside the band
  window_.MouseUp(Press(45, 50));
  // "down 5" is the right-button press. The left press at the same point returned true to start a
  // drag and is not reported.
  EXPECT_EQ(window_events, (std::vector<std::string>{"down 5", "down 50", "up 50"}));
}

TEST_F(WindowTest, keys_go_to_the_focused_control_then_to_the_key_handler_and_wheel_to_the_pointer) {
  std::vector<ui::Key> unhandled;
  window_.SetKeyHandler([&](const ui::KeyEvent& e) { unhandled.push_back(e.key); });
  // With no focus the key goes straight to the handler, giving the first kDown in unhandled.
  window_.KeyEvent({ui::Key::kDown});  // nothing focused
  window_.SetFocus(b_);
  // b_ accepts this one, so the handler does not see it.
  window_.KeyEvent({ui::Key::kDown});
  // b_ returns false for this key, so it reaches the handler after all.
  window_.KeyEvent({ui::Key::kEscape});
  MouseEvent wheel;
  wheel.point = {5, 5};
  wheel.wheel_steps = -1;
  window_.MouseWheel(wheel);  // under the pointer: a_
  wheel.point = {95, 55};
  wheel.wheel_steps = 2;
  window_.MouseWheel(wheel);  // over nothing: the focused control
  EXPECT_EQ(unhandled, (std::vector<ui::Key>{ui::Key::kDown, ui::Key::kEscape}));
  EXPECT_EQ(TakeLog(), (std::vector<std::string>{"2:focus", "2:key", "1:wheel -1", "2:wheel 2"}));
}

TEST_F(WindowTest, invalidation_merges_covered_rects_clips_to_the_window_and_collapses_when_many) {
  window_.Invalidate(Rect{10, 10, 20, 20});
  window_.Invalidate(Rect{12, 12, 15, 15});    // covered: dropped
  window_.Invalidate(Rect{90, 50, 200, 200});  // clipped
  window_.Invalidate(Rect{200, 0, 300, 10});   // outside: nothing
  EXPECT_EQ(window_.DirtyRects(), (std::vector<Rect>{{10, 10, 20, 20}, {90, 50, 100, 60}}));
  window_.Invalidate(Rect{0, 0, 30, 30});  // covers the first
  // The covered rect is removed and the new one is appended, which is why the order changes.
  EXPECT_EQ(window_.DirtyRects(), (std::vector<Rect>{{90, 50, 100, 60}, {0, 0, 30, 30}}));
  EXPECT_EQ(window_.TakeDirtyRects().size(), 2u);
  EXPECT_TRUE(window_.DirtyRects().empty());

  // Nine squares that do not touch, at x 0, 10 up to 80, are enough to collapse the list into one
  // bounding rect. The last ends at 82, hence {0, 0, 82, 2}.
  for (int i = 0; i < 9; ++i) window_.Invalidate(Rect::FromSize(i * 10, 0, 2, 2));
  EXPECT_EQ(window_.DirtyRects(), (std::vector<Rect>{{0, 0, 82, 2}}));
  window_.TakeDirtyRects();

  b_->SetEnabled(false);  // a state change repaints the control
  // Moving needs both places repainted. The old one is already dirty from SetEnabled and appears
  // only once.
  b_->SetRect(Rect{50, 40, 60, 50});
  EXPECT_EQ(window_.DirtyRects(), (std::vector<Rect>{{50, 0, 90, 20}, {50, 40, 60, 50}}));
}

TEST_F(WindowTest, paint_runs_the_handler_then_visible_controls_meeting_the_area_each_clipped) {
  window_.SetPaintHandler([](ui::Canvas& canvas, Rect area) { canvas.FillRect(area, ui::Color::Rgb(1, 1, 1)); });
  b_->SetVisible(false);
  ui::RecordingCanvas rec;
  // The area reaches below the window, so it is cut from height 100 to 60 before the handler and
  // the outer clip get it.
  window_.Paint(rec, Rect{0, 0, 45, 100});
  using K = ui::CanvasCall::Kind;
  // Reduces each call to kind and rect, leaving text and colours out of the comparison.
  std::vector<std::pair<K, Rect>> calls;
  for (const auto& c : rec.Calls()) calls.emplace_back(c.kind, c.rect);
  // The outer clip encloses everything, then controls follow from bottom to top, each in its own
  // push and pop. A control's clip is its whole rect: top_ keeps its right edge at 60 although the
  // area ends at 45. b_ is hidden and has no entry.
  const std::vector<std::pair<K, Rect>> expected = {
      {K::kPushClip, {0, 0, 45, 60}}, {K::kFill, {0, 0, 45, 60}}, {K::kPushClip, {0, 0, 40, 20}},
      {K::kText, {0, 0, 40, 20}},     {K::kPopClip, {}},          {K::kPushClip, {30, 10, 60, 30}},
      {K::kText, {30, 10, 60, 30}},   {K::kPopClip, {}},          {K::kPopClip, {}}};
  EXPECT_EQ(calls, expected);
}

TEST(WindowState, show_hide_minimise_restore_and_foreground_reach_the_host) {
  // Records the callbacks in order. Invalidations are ignored, and the test reads DirtyRects
  // instead.
  struct Host final : ui::NativeWindowHost {
    void OnInvalidated(Rect) override {}
    void OnSizeChanged(int w, int h) override {
      events.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    }
    void OnShapeChanged() override { events.push_back("shape"); }
    void OnShowStateChanged(ui::ShowState s) override { events.push_back("state " + std::to_string(int(s))); }
    void OnForeground() override { events.push_back("foreground"); }
    void OnTitleChanged() override { events.push_back("title"); }
    void OnIconChanged() override { events.push_back("icon"); }
    void OnWindowGone() override { events.push_back("gone"); }
    std::vector<std::string> events;
  } host;
  {
    // The inner scope destroys the window while the host is still alive, because the last expected
    // event, "gone", is sent on destruction.
    ui::Window window(411, 307);
    window.AttachHost(&host);
    window.Show();
    window.Minimize();
    EXPECT_EQ(window.GetShowState(), ui::ShowState::kMinimized);
    window.Restore();
    window.BringToForeground();
    window.Hide();
    // Size, shape and title changes are reported to the host even while the window is hidden.
    window.SetSize(411, 385);
    window.SetShape(ui::ShapeMask({Rect{0, 0, 411, 300}}));
    window.SetTitle("t");
    // The dirty area follows the new height of 385, as one rect for the whole window.
    EXPECT_EQ(window.DirtyRects(), (std::vector<Rect>{{0, 0, 411, 385}}));
  }
  // The numbers are ShowState values: showing gives 1, minimising 2, restoring 1 again and hiding
  // 0. Attaching the host logs nothing by itself.
  EXPECT_EQ(host.events, (std::vector<std::string>{"state 1", "state 2", "state 1", "foreground", "state 0",
                                                   "size 411x385", "shape", "title", "gone"}));
}

}  // namespace
