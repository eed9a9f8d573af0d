// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "ui/image_compare.hpp"
#include "ui/offscreen_backend.hpp"

namespace {

using ui::Color;
using ui::Image;
using ui::Point;
using ui::Rect;

// Drives windows, modal dialogs, posted work, timers and a tray icon through an in-memory backend,
// with no real desktop. The fixture builds one 120x80 window holding a single button. Window tests
// feed in clicks or time, then check either the rendered pixels or what was recorded: commands,
// drags, events and the quit flag. Dialog tests queue a script first and then call RunModal,
// because the script has to be waiting when the modal run starts. The last tests call the spin
// text parser and the fake services directly, without a window.
constexpr Color kBackground = Color::Rgb(12, 12, 12);
constexpr Color kFace = Color::Rgb(40, 160, 60);
constexpr Color kKey = Color::Rgb(232, 5, 246);

// A button that shows one face and reports clicks released over it.
class FaceButton final : public ui::Control {
 public:
  FaceButton(int id, Rect rect, const Image& face) : Control(id, rect), face_(face) {}
  void Paint(ui::Canvas& canvas) override {
    canvas.Blit(face_, face_.Bounds(), GetRect().TopLeft());
    // The label goes through canvas.Text instead of being part of the face image, so Render can
    // leave it out when its text flag is false.
    canvas.Text(GetRect(), "开始", ui::FontStyle{"Noto Sans CJK SC", 18, false}, Color::Rgb(255, 255, 255),
                {ui::Align::kCenter, false});
  }
  void OnMouseUp(const ui::MouseEvent& e) override {
    // The right and bottom edges of a Rect lie outside it: with {10, 40, 50, 60} a release at (49,
    // 59) notifies and one at (50, 60) does not.
    if (GetRect().Contains(e.point)) NotifyCommand();
  }

 private:
  // Held by reference, not copied: the image must outlive every paint, and a pixel changed in it
  // shows up in the next Render.
  const Image& face_;
};

class OffscreenTest : public test_support::SandboxedTest {
 protected:
  OffscreenTest() : window_(120, 80), face_(40, 20, kFace) {
    // A non-fatal check, since googletest's ASSERT macros cannot be used in a constructor.
    EXPECT_TRUE(backend_.CreateNativeWindow(window_));
    window_.SetPaintHandler([](ui::Canvas& canvas, Rect area) { canvas.FillRect(area, kBackground); });
    // The 40x20 face fills this rectangle exactly, covering columns 10..49 and rows 40..59.
    window_.Emplace<FaceButton>(1007, Rect{10, 40, 50, 60}, face_);
    window_.SetCommandHandler([this](int id) { commands_.push_back(id); });
    // The band covers rows 0..29 and the button starts at row 40, so no point can both drag the
    // window and press the button.
    window_.SetDragBand(Rect{0, 0, 120, 30});
  }

  // Declared first and so destroyed last: the window created on this backend goes away before it
  // does.
  ui::OffscreenBackend backend_;
  ui::Window window_;
  Image face_;
  // Ids in the order the command handler received them; a click that reaches no control leaves
  // this unchanged.
  std::vector<int> commands_;
};

TEST_F(OffscreenTest, snapshot_is_the_painted_window_and_the_no_text_frame_differs_only_under_texts) {
  const Image with_text = backend_.Render(window_);
  const Image without_text = backend_.Render(window_, false);
  ASSERT_EQ(with_text.Width(), 120);
  EXPECT_EQ(without_text.Pixel(0, 0), kBackground);
  EXPECT_EQ(without_text.Pixel(10, 40), kFace);
  // (30, 50) is the middle of the button, where the centred label is drawn, so the plain face
  // colour here shows the text was left out.
  EXPECT_EQ(without_text.Pixel(30, 50), kFace);
  const ui::ImageDiff text_diff = ui::CompareImages(with_text, without_text, 0);
  EXPECT_GT(text_diff.differing_pixels, 0);
  // Walks every pixel outside the button, which holds the only text, so a label spilling over its
  // rectangle or any other difference between the two frames fails here.
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 120; ++x)
      if (!Rect{10, 40, 50, 60}.Contains({x, y})) {
        ASSERT_EQ(with_text.Pixel(x, y), without_text.Pixel(x, y));
      }

  std::string error;
  ASSERT_TRUE(backend_.SaveSnapshot(window_, sandbox_ / "frame.png", false, &error)) << error;
  auto golden = Image::FromPngFile(sandbox_ / "frame.png", &error);
  ASSERT_TRUE(golden) << error;
  // Tolerance 0 asks for an exact match, so the PNG round trip must not alter a single channel.
  EXPECT_TRUE(ui::CompareImages(backend_.Render(window_, false), *golden, 0).Matches());
  // Face pixel (20, 5) lands on window pixel (30, 45). Red goes from 40 to 42, a difference of 2:
  // tolerance 2 accepts it, while tolerance 1 reports exactly one differing pixel.
  face_.SetPixel(20, 5, Color::Rgb(42, 160, 60));  // a small change hides under the tolerance
  EXPECT_TRUE(ui::CompareImages(backend_.Render(window_, false), *golden, 2).Matches());
  EXPECT_EQ(ui::CompareImages(backend_.Render(window_, false), *golden, 1).differing_pixels, 1);
  // Missing folders are not created on the way; the save reports false instead.
  EXPECT_FALSE(backend_.SaveSnapshot(window_, sandbox_ / "no/such/folder/x.png", false, &error));
}

TEST_F(OffscreenTest, pixels_outside_the_window_shape_are_transparent) {
  Image skin(120, 80, kBackground);
  for (int x = 0; x < 5; ++x) skin.SetPixel(x, 79, kKey);  // a cut bottom-left corner
  // The row range is half open, so rows 70..79 are searched for the key. The cut takes columns
  // 0..4 of row 79; column 5 is the first one kept, and row 78 is searched but holds no key.
  window_.SetShape(ui::ShapeFromColorKey(skin, kKey, skin.Bounds(), 70, 80));
  const Image frame = backend_.Render(window_, false);
  EXPECT_EQ(frame.Pixel(0, 79).a, 0);
  EXPECT_EQ(frame.Pixel(4, 79).a, 0);
  EXPECT_EQ(frame.Pixel(5, 79), kBackground);
  EXPECT_EQ(frame.Pixel(0, 78), kBackground);
}

TEST_F(OffscreenTest, clicks_by_point_and_by_id_reach_the_control_and_the_band_drags) {
  EXPECT_TRUE(backend_.Click(window_, 1007));
  // The last pixel inside the button. Together with the click by id above it accounts for the two
  // recorded commands.
  backend_.Click(window_, Point{49, 59});
  backend_.Click(window_, Point{50, 60});  // just outside
  EXPECT_EQ(commands_, (std::vector<int>{1007, 1007}));
  EXPECT_FALSE(backend_.Click(window_, 4242));
  // A hidden control is refused just like an unknown id, and the size check at the end confirms
  // that it sent no command.
  window_.FindControl(1007)->SetVisible(false);
  EXPECT_FALSE(backend_.Click(window_, 1007));

  backend_.MouseDown(window_, Point{60, 10});
  backend_.MouseUp(window_, Point{60, 10});
  // This point is in neither the band nor the button, so the drag count stays at the one from the
  // press at (60, 10).
  backend_.Click(window_, Point{60, 70});
  EXPECT_EQ(backend_.DragCount(window_), 1);
  EXPECT_EQ(commands_.size(), 2u);
}

TEST_F(OffscreenTest, posted_work_runs_when_pumped_and_timer_ticks_run_between_pumps) {
  std::vector<std::string> events;
  backend_.Loop().SetMessageHandler(
      [&](const ui::Message& m) { events.push_back("msg " + std::to_string(m.id - ui::kUserMessage)); });
  // Both kinds of post come from another thread. Joining before events is read keeps the vector
  // free of a data race and makes sure both items are queued.
  std::thread worker([&] {
    backend_.Loop().Post(ui::Message{ui::kUserMessage + 100, 500, 0});
    backend_.Loop().Post([&] { events.push_back("closure"); });
  });
  worker.join();
  // Post only queues: nothing runs until this thread pumps. PumpPosted then returns how many items
  // it ran, and messages and closures share one queue in posting order.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(backend_.PumpPosted(), 2u);
  EXPECT_EQ(events, (std::vector<std::string>{"msg 100", "closure"}));
  events.clear();

  // Each 100 ms tick posts follow-up work; it runs before the next tick.
  backend_.Loop().StartUiTimer(100, [&] {
    events.push_back("tick " + std::to_string(backend_.Timers().NowMs()));
    backend_.Loop().Post([&] { events.push_back("after"); });
  });
  // Ticks fall due at 100 and 200 ms and the next would be at 300. During a tick the clock reads
  // the due time, not the target of 250, and it reaches 250 only after the last due tick and its
  // follow-up.
  backend_.AdvanceTime(250);
  EXPECT_EQ(events, (std::vector<std::string>{"tick 100", "after", "tick 200", "after"}));
  EXPECT_EQ(backend_.Timers().NowMs(), 250u);

  // Run stops once the quit closure has run, so the closure queued behind it is never called and
  // stays counted as pending.
  backend_.Loop().Post([&] { backend_.Quit(); });
  backend_.Loop().Post([&] { events.push_back("not yet"); });
  backend_.Run();
  EXPECT_TRUE(backend_.QuitRequested());
  EXPECT_EQ(backend_.Loop().PendingCount(), 1u);
}

TEST_F(OffscreenTest, tray_icon_restores_the_window_and_its_menu_quits_only_when_chosen) {
  constexpr int kExit = 1;
  // Hidden first, so that the kShown check below can only pass if the tray callback restored the
  // window.
  window_.Hide();
  ASSERT_TRUE(backend_.Tray().Add(face_, "沃尔纳高速下载器", {{kExit, "退出(&X)"}},
                                  {[this] {
                                     window_.Restore();
                                     window_.BringToForeground();
                                   },
                                   [this](int id) {
                                     if (id == kExit) backend_.Quit();
                                   }}));
  ui::FakeTrayIcon& tray = backend_.FakeTray();
  EXPECT_EQ(tray.Tip(), "沃尔纳高速下载器");
  EXPECT_TRUE(tray.Activate());
  EXPECT_EQ(window_.GetShowState(), ui::ShowState::kShown);
  EXPECT_EQ(backend_.ForegroundCount(window_), 1);
  // Closing the menu without a choice succeeds but does not call the menu callback, so no quit is
  // requested.
  EXPECT_TRUE(tray.DismissMenu());
  EXPECT_FALSE(backend_.QuitRequested());
  // An item is found by its complete label, including the mnemonic part "(&X)"; the bare word
  // matches nothing.
  EXPECT_FALSE(tray.ChooseMenuItem("退出"));
  EXPECT_TRUE(tray.ChooseMenuItem("退出(&X)"));
  EXPECT_TRUE(backend_.QuitRequested());
  tray.Remove();
  EXPECT_FALSE(tray.IsShown());
  EXPECT_FALSE(tray.Activate());
}

// A settings-like dialog: a limit check box enabling a 10..30000 spin button and an OK button that
// refuses values out of range with a warning.
ui::DialogModel LimitDialog(ui::Backend& backend, int* applied) {
  ui::DialogModel d;
  d.title = "下载设置";
  using K = ui::DialogControlKind;
  d.controls = {
      ui::MakeDialogControl(K::kCheckBox, 1015, "限速", Rect{10, 10, 80, 24}),
      ui::MakeSpinButton(1022, Rect{90, 10, 150, 24}, 10, 30000),
      ui::MakeRadio(1035, "a", Rect{10, 30, 80, 44}, 1),
      ui::MakeRadio(1036, "b", Rect{10, 50, 80, 64}, 1),
      ui::MakeDialogControl(K::kButton, ui::kDialogOk, "确定", Rect{90, 70, 150, 90}),
  };
  // Starts disabled to agree with the unticked check box; from then on the click handler keeps the
  // two in step.
  d.Find(1022)->enabled = false;
  d.Find(1035)->checked = true;
  d.on_init = [](ui::DialogModel& m) { m.SetSpinValue(1022, 200); };
  d.on_clicked = [&backend, applied](ui::DialogModel& m, int id) {
    // Reads the state after the click has toggled the box, so ticking it enables the spin button
    // at once.
    if (id == 1015) m.Find(1022)->enabled = m.Find(1015)->checked;
    if (id != ui::kDialogOk) return;
    // Parses the text and not the stored value: typing "5" leaves the value at 200, so checking
    // the value would let the bad entry through.
    const auto v = ui::ParseSpinText(m.Find(1022)->text);
    if (!v || *v < 10 || *v > 30000) {
      backend.MessageBoxes().Show(nullptr, "out of range", "警告", ui::MessageBoxButtons::kOk,
                                  ui::MessageBoxIcon::kWarning);
      // Returning without End is what keeps the dialog open after the warning.
      return;
    }
    *applied = *v;
    m.End(ui::kDialogOk);
  };
  return d;
}

TEST(OffscreenDialogs, scripts_drive_modal_dialogs_by_control_id) {
  ui::OffscreenBackend backend;
  int applied = 0;
  ui::DialogModel dialog = LimitDialog(backend, &applied);
  bool stayed_open = false;
  // One script serves one RunModal call, which is why the second run further down finds none.
  backend.ScriptDialog([&](ui::DialogDriver& d) {
    EXPECT_FALSE(d.Type(1022, "500"));  // disabled until the box is checked
    EXPECT_FALSE(d.Click(4242));
    EXPECT_TRUE(d.Click(1015));
    EXPECT_TRUE(d.Type(1022, "5"));
    EXPECT_EQ(d.Model().Find(1022)->value, 200);  // out of range: the position stays
    // True means the button took the click, not that the dialog accepted it; whether it closed has
    // to be read from the ended flag.
    EXPECT_TRUE(d.Click(ui::kDialogOk));
    stayed_open = !d.Model().ended;
    EXPECT_TRUE(d.Click(1036));
    // Covers two edges at once: blanks around the number are ignored, and 30000 itself is still in
    // range.
    EXPECT_TRUE(d.Type(1022, " 30000 "));
    EXPECT_TRUE(d.Click(ui::kDialogOk));
  });
  EXPECT_EQ(backend.RunModal(dialog, nullptr), ui::kDialogOk);
  EXPECT_TRUE(stayed_open);
  EXPECT_EQ(applied, 30000);
  EXPECT_FALSE(dialog.Find(1035)->checked);
  EXPECT_TRUE(dialog.Find(1036)->checked);
  ASSERT_EQ(backend.FakeMessageBoxes().Shown().size(), 1u);
  EXPECT_EQ(backend.FakeMessageBoxes().Shown()[0].caption, "警告");

  // No script: closed as by the window manager. A close handler that refuses cannot hang it.
  EXPECT_EQ(backend.RunModal(dialog, nullptr), ui::kDialogCancel);
  // The refusal holds while the script runs, so Close returns false, but the modal run still ends
  // with kDialogCancel when the script is over.
  dialog.on_close_requested = [](ui::DialogModel&) { return false; };
  backend.ScriptDialog([](ui::DialogDriver& d) { EXPECT_FALSE(d.Close()); });
  EXPECT_EQ(backend.RunModal(dialog, nullptr), ui::kDialogCancel);
  EXPECT_EQ(backend.DialogTitles(), (std::vector<std::string>{"下载设置", "下载设置", "下载设置"}));
}

TEST(ParseSpinText, accepts_whole_numbers_only) {
  struct Case {
    const char* text;
    std::optional<int> value;
  };
  // Blanks around the number and one leading sign are accepted. A sign alone, trailing characters,
  // a fraction and a number too large for int all give nullopt instead of a partial or clamped
  // value.
  const Case cases[] = {{"200", 200},
                        {" 10 ", 10},
                        {"+7", 7},
                        {"-3", -3},
                        {"", std::nullopt},
                        {" ", std::nullopt},
                        {"12a", std::nullopt},
                        {"1.5", std::nullopt},
                        {"+", std::nullopt},
                        {"99999999999", std::nullopt},
                        {"无限制", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(ui::ParseSpinText(c.text), c.value) << c.text;
}

TEST(FakeServices, answer_from_their_scripts_then_with_defaults) {
  ui::FakeMessageBox boxes;
  // One scripted answer serves one call; the second yes/no question has none left and falls back
  // to kNo.
  boxes.ScriptAnswer(ui::MessageBoxAnswer::kYes);
  EXPECT_EQ(boxes.Show(nullptr, "q", "c", ui::MessageBoxButtons::kYesNo, ui::MessageBoxIcon::kQuestion),
            ui::MessageBoxAnswer::kYes);
  EXPECT_EQ(boxes.Show(nullptr, "q", "c", ui::MessageBoxButtons::kYesNo, ui::MessageBoxIcon::kQuestion),
            ui::MessageBoxAnswer::kNo);
  // Called from another thread, as the async variant allows, and joined in the same statement so
  // the record is complete before it is read.
  std::thread([&] { boxes.ShowAsync("later", "c", ui::MessageBoxIcon::kError); }).join();
  ASSERT_EQ(boxes.Shown().size(), 3u);
  EXPECT_TRUE(boxes.Shown()[2].async);

  ui::FakeFolderPicker folders;
  folders.ScriptAnswer("/data/VORNA150108");
  EXPECT_EQ(folders.Pick(nullptr, "t", "/data"), std::optional<std::string>("/data/VORNA150108"));
  // With the script used up the picker returns nullopt, yet this request is recorded as well.
  EXPECT_EQ(folders.Pick(nullptr, "t", "/data"), std::nullopt);
  EXPECT_EQ(folders.Requests().size(), 2u);

  ui::FakeShell shell;
  EXPECT_TRUE(shell.RevealFile("/data/setup.exe"));
  // Changes the result of later calls only. The failing OpenUrl still appears in the call list.
  shell.SetResult(false);
  EXPECT_FALSE(shell.OpenUrl("http://127.0.0.1/"));
  EXPECT_EQ(shell.Calls(), (std::vector<ui::ShellCall>{{ui::ShellCall::Kind::kRevealFile, "/data/setup.exe"},
                                                       {ui::ShellCall::Kind::kOpenUrl, "http://127.0.0.1/"}}));
}

}  // namespace
