// SPDX-License-Identifier: MIT
// The GTK backend on a real X server (an Xvfb of this test's own), driven by xdotool.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/x_shown_pixels.hpp"
#include "tests/support/x_window_search.hpp"
#include "tests/support/xvfb_server.hpp"
#include "ui/gtk_backend.hpp"

namespace {

using ui::Rect;

// No test here waits longer than this for the X server or its input; past it the wait is ended
// and the test fails instead of hanging. One xdotool run is bounded the same way (killed past it).
constexpr std::uint32_t kGiveUpMs = 20000;
constexpr int kXdotoolMs = 20000;

// Answers every GTK dialog still open as closed by the user: the way out of a message box or
// folder chooser whose key never came (without a window manager a focus request can go unmet).
void CloseOpenDialogs() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) g_object_ref(w->data);  // a response may destroy one
  for (GList* w = windows; w != nullptr; w = w->next)
    if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_DELETE_EVENT);
  g_list_free_full(windows, g_object_unref);
}

// Bounds one wait on the UI thread (a loop, a modal dialog, a message box): past kGiveUpMs
// `end_wait` runs and open dialogs are closed, on the UI thread, and `fired()` tells the test.
class GiveUp {
 public:
  GiveUp(ui::Backend& backend, std::function<void()> end_wait = {}) : backend_(backend) {
    timer_ = backend_.Loop().StartUiTimer(kGiveUpMs, [this, end_wait = std::move(end_wait)] {
      if (fired_) return;
      fired_ = true;
      if (end_wait) end_wait();
      CloseOpenDialogs();
    });
  }
  ~GiveUp() { Stop(); }
  GiveUp(const GiveUp&) = delete;
  GiveUp& operator=(const GiveUp&) = delete;

  void Stop() { backend_.Loop().StopTimer(timer_); }
  bool fired() const { return fired_; }

 private:
  ui::Backend& backend_;
  ui::TimerId timer_{};
  bool fired_ = false;
};

class ClickButton final : public ui::Control {
 public:
  ClickButton(int id, Rect rect) : Control(id, rect) {}
  void Paint(ui::Canvas& canvas) override { canvas.FillRect(GetRect(), ui::Color::Rgb(40, 160, 60)); }
  void OnMouseUp(const ui::MouseEvent& e) override {
    if (GetRect().Contains(e.point)) NotifyCommand();
  }
};

// xdotool on its own thread (the UI thread must keep running to answer the X server). `args` are
// "search --sync --name TITLE" and then actions on "%1": the window is waited for within
// kXdotoolMs until it is on the screen (one named but not yet mapped takes no focus, and a search
// that a closing box ends with BadWindow is asked again), and the actions go to the window found.
std::thread RunXdotool(std::vector<std::string> args, platform::ProcessResult* result) {
  const std::string xdotool = test_support::RequireProgram("xdotool", "xdotool");
  return std::thread([xdotool, args, result] {
    const std::string id = test_support::WaitWindow({"--onlyvisible", args.at(2), args.at(3)}, kXdotoolMs);
    if (id.empty()) {
      *result = platform::ProcessResult{};
      result->started = true;
      result->exit_code = 1;
      result->output = "no window named " + args.at(3);
      return;
    }
    std::vector<std::string> actions = {xdotool};
    for (std::size_t i = 4; i < args.size(); ++i) actions.push_back(args[i] == "%1" ? id : args[i]);
    *result = platform::RunProcess(actions, kXdotoolMs);
  });
}

class GtkBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A locale with a decimal comma, built into a folder of our own, is the user's locale: GTK
    // must not switch the process to it.
    locale_dir_ = new test_support::TempDir();
    const std::string localedef = test_support::RequireProgram("localedef", "libc-bin");
    locale_built_ =
        platform::RunProcess({localedef, "-i", "de_DE", "-f", "UTF-8", *locale_dir_ / "de_DE.UTF-8"}, 60000);
    setenv("LOCPATH", locale_dir_->path().c_str(), 1);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    // A server of our own rather than xvfb-run -a, whose choice of a display number races with
    // other tests starting at the same time.
    xvfb_ = new test_support::XvfbServer();
    if (xvfb_->ok()) setenv("DISPLAY", xvfb_->display().c_str(), 1);
    unsetenv("XAUTHORITY");
    // No session bus: GTK would start one (and an accessibility bus) tied to our X server, which
    // outlive the test and, when the server goes, end the test process. Settings stay in memory.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (*locale_dir_ / "no-session-bus")).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    if (xvfb_->ok()) backend_ = ui::CreateGtkBackend(&error_).release();
  }
  static void TearDownTestSuite() {
    delete backend_;
    delete xvfb_;
    delete locale_dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok());
    ASSERT_NE(backend_, nullptr) << error_;
  }

  static inline test_support::XvfbServer* xvfb_ = nullptr;
  static inline test_support::TempDir* locale_dir_ = nullptr;
  static inline platform::ProcessResult locale_built_;
  static inline ui::Backend* backend_ = nullptr;
  static inline std::string error_;
};

TEST_F(GtkBackendTest, init_keeps_the_c_locale_for_numbers_under_a_decimal_comma_locale) {
  ASSERT_TRUE(locale_built_.started);
  // The locale works: a program that does switch to it gets a decimal comma.
  locale_t de = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  ASSERT_NE(de, locale_t(nullptr)) << locale_built_.output;
  const locale_t old = uselocale(de);
  EXPECT_STREQ(localeconv()->decimal_point, ",");
  uselocale(old);
  freelocale(de);

  EXPECT_STREQ(localeconv()->decimal_point, ".");
  char text[16];
  std::snprintf(text, sizeof text, "%0.1f", 1.5);
  EXPECT_STREQ(text, "1.5");
}

TEST_F(GtkBackendTest, window_draws_takes_a_click_and_gets_messages_posted_from_another_thread) {
  ui::Window window(200, 120);
  window.SetTitle("ui-smoke-window");
  window.SetDragBand(Rect{0, 0, 200, 10});
  window.Emplace<ClickButton>(7, Rect{20, 20, 180, 100});
  int paints = 0;
  std::vector<std::string> events;
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::thread clicker;
  std::thread poster;
  platform::ProcessResult clicked;
  window.SetPaintHandler([&](ui::Canvas& canvas, Rect area) {
    canvas.FillRect(area, ui::Color::Rgb(12, 12, 12));
    if (paints++ == 0) {
      events.push_back("painted");
      clicker = RunXdotool(
          {"search", "--sync", "--name", "ui-smoke-window", "mousemove", "--window", "%1", "100", "60", "click", "1"},
          &clicked);
    }
  });
  window.SetCommandHandler([&](int id) {
    events.push_back("command " + std::to_string(id));
    poster = std::thread([&] { backend_->Loop().Post(ui::Message{ui::kUserMessage + 100, 500, 0}); });
  });
  backend_->Loop().SetMessageHandler([&](const ui::Message& m) {
    events.push_back("message " + std::to_string(m.wparam) + (std::this_thread::get_id() == ui_thread ? " on ui" : ""));
    backend_->Quit();
  });
  GiveUp give_up(*backend_, [] { backend_->Quit(); });

  ASSERT_TRUE(backend_->CreateNativeWindow(window, &error_)) << error_;
  window.Show();
  backend_->Run();
  give_up.Stop();
  if (clicker.joinable()) clicker.join();
  if (poster.joinable()) poster.join();
  backend_->Loop().SetMessageHandler(nullptr);

  EXPECT_FALSE(give_up.fired()) << "no click or message within " << kGiveUpMs << " ms; events: " << events.size();
  EXPECT_TRUE(clicked.started && clicked.exit_code == 0) << clicked.output;
  EXPECT_EQ(events, (std::vector<std::string>{"painted", "command 7", "message 500 on ui"}));

  // Hide, minimise and restore reach GTK without trouble; the window then goes away.
  window.Minimize();
  window.Restore();
  window.SetShape(ui::ShapeMask({Rect{0, 0, 200, 110}, Rect{5, 110, 195, 120}}));
  window.SetSize(200, 150);
  window.Hide();
  backend_->Pump();
  backend_->DestroyNativeWindow(window);
  backend_->Pump();
}

// "Position: X,Y" from xdotool getwindowgeometry, the n-th one in the output.
std::pair<int, int> PositionIn(const std::string& output, int n) {
  std::size_t at = 0;
  for (int i = 0; i <= n; ++i) {
    at = output.find("Position: ", at);
    if (at == std::string::npos) return {-1, -1};
    at += 10;
  }
  int x = -1;
  int y = -1;
  std::sscanf(output.c_str() + at, "%d,%d", &x, &y);
  return {x, y};
}

TEST_F(GtkBackendTest, a_press_in_the_drag_band_moves_the_window_and_reaches_no_control) {
  ui::Window window(200, 120);
  window.SetTitle("ui-smoke-drag");
  window.SetDragBand(Rect{0, 0, 200, 38});
  window.Emplace<ClickButton>(7, Rect{150, 0, 200, 38});  // a button inside the band still clicks
  std::vector<int> commands;
  window.SetCommandHandler([&](int id) { commands.push_back(id); });
  platform::ProcessResult dragged;
  platform::ProcessResult moved;
  std::thread mover;
  bool started = false;
  std::atomic<bool> stop{false};
  window.SetPaintHandler([&](ui::Canvas& canvas, Rect area) {
    canvas.FillRect(area, ui::Color::Rgb(12, 12, 12));
    if (started) return;
    started = true;
    mover = std::thread([&] {
      std::thread inner = RunXdotool({"search",
                                      "--sync",
                                      "--name",
                                      "ui-smoke-drag",
                                      "getwindowgeometry",
                                      "%1",
                                      "mousemove",
                                      "--window",
                                      "%1",
                                      "60",
                                      "10",
                                      "mousedown",
                                      "1",
                                      "mousemove_relative",
                                      "--sync",
                                      "20",
                                      "10",
                                      "mousemove_relative",
                                      "--sync",
                                      "20",
                                      "20",
                                      "mouseup",
                                      "1"},
                                     &dragged);
      inner.join();
      // GTK moves the window as it reads the motions: ask the X server until it has, in count
      // and in time, and no longer once the test gave up.
      const auto before = PositionIn(dragged.output, 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGiveUpMs);
      for (int i = 0; i < 200 && dragged.exit_code == 0 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
        moved = platform::RunProcess({test_support::RequireProgram("xdotool", "xdotool"), "search", "--name",
                                      "ui-smoke-drag", "getwindowgeometry", "%1"},
                                     kXdotoolMs);
        const auto now = PositionIn(moved.output, 0);
        if (now.first != before.first || now.second != before.second) break;
      }
      if (!stop) backend_->Loop().Post([] { backend_->Quit(); });
    });
  });
  GiveUp give_up(*backend_, [&] {
    stop = true;
    backend_->Quit();
  });
  ASSERT_TRUE(backend_->CreateNativeWindow(window, &error_)) << error_;
  window.Show();
  backend_->Run();
  give_up.Stop();
  stop = true;
  if (mover.joinable()) mover.join();
  backend_->DestroyNativeWindow(window);
  backend_->Pump();

  EXPECT_FALSE(give_up.fired()) << "the drag did not end within " << kGiveUpMs << " ms";
  ASSERT_TRUE(dragged.started && dragged.exit_code == 0) << dragged.output;
  const auto before = PositionIn(dragged.output, 0);
  const auto after = PositionIn(moved.output, 0);
  EXPECT_EQ(after.first - before.first, 40) << dragged.output;
  EXPECT_EQ(after.second - before.second, 30) << moved.output;
  EXPECT_TRUE(commands.empty());
}

TEST_F(GtkBackendTest, modal_dialog_keeps_a_typed_out_of_range_spin_text_and_ends_from_its_button) {
  ui::DialogModel dialog;
  dialog.title = "ui-smoke-dialog";
  dialog.width = 260;
  dialog.height = 200;
  using K = ui::DialogControlKind;
  dialog.controls = {
      ui::MakeDialogControl(K::kGroup, 100, "group", Rect{0, 0, 260, 200}),
      ui::MakeSpinButton(1022, Rect{20, 20, 220, 70}, 10, 30000),
      ui::MakeDialogControl(K::kCheckBox, 1015, "limit", Rect{20, 80, 120, 100}),
      ui::MakeRadio(1035, "tray", Rect{130, 80, 190, 100}, 1),
      ui::MakeRadio(1036, "exit", Rect{190, 80, 250, 100}, 1),
      ui::MakeDialogControl(K::kLabel, 101, "KB/s", Rect{20, 105, 120, 120}),
      ui::MakeDialogControl(K::kButton, ui::kDialogOk, "OK", Rect{20, 130, 220, 190}),
  };
  dialog.Find(1036)->checked = true;
  std::string text_at_ok;
  platform::ProcessResult typed;
  std::thread typist;
  dialog.on_init = [&](ui::DialogModel& m) {
    m.SetSpinValue(1022, 200);
    // Select the spin button's text, type "5" over it and press the button (which takes the
    // focus from the spin button first: GTK's own update would put back "200").
    typist = RunXdotool({"search", "--sync", "--name",    "ui-smoke-dialog", "windowfocus",
                         "--sync", "%1",     "mousemove", "--window",        "%1",
                         "80",     "48",     "click",     "--repeat",        "3",
                         "1",      "key",    "5",         "mousemove",       "--window",
                         "%1",     "120",    "165",       "click",           "1"},
                        &typed);
  };
  dialog.on_clicked = [&](ui::DialogModel& m, int id) {
    if (id != ui::kDialogOk) return;
    text_at_ok = m.Find(1022)->text;
    m.End(ui::kDialogOk);
  };
  GiveUp give_up(*backend_, [&] { dialog.End(ui::kDialogCancel); });
  const int result = backend_->RunModal(dialog, nullptr);
  give_up.Stop();
  if (typist.joinable()) typist.join();
  EXPECT_FALSE(give_up.fired()) << "the dialog did not end within " << kGiveUpMs << " ms";
  EXPECT_TRUE(typed.started && typed.exit_code == 0) << typed.output;
  EXPECT_EQ(result, ui::kDialogOk);
  EXPECT_EQ(text_at_ok, "5");
  EXPECT_EQ(dialog.Find(1022)->value, 200);
  EXPECT_TRUE(dialog.Find(1036)->checked);
}

TEST_F(GtkBackendTest, message_box_and_folder_picker_answer_what_the_user_pressed) {
  test_support::TempDir sandbox;
  const std::string start = sandbox / "VORNA150108";
  ASSERT_TRUE(std::filesystem::create_directory(start));
  struct Case {
    const char* title;
    const char* key;
  };
  // Enter presses the default button, Escape closes.
  const Case cases[] = {{"ui-smoke-box-ok", "Return"}, {"ui-smoke-box-esc", "Escape"}};
  std::vector<ui::MessageBoxAnswer> answers;
  for (const auto& c : cases) {
    platform::ProcessResult pressed;
    std::thread presser =
        RunXdotool({"search", "--sync", "--name", c.title, "windowfocus", "--sync", "%1", "key", c.key}, &pressed);
    {
      GiveUp give_up(*backend_);
      answers.push_back(backend_->MessageBoxes().Show(nullptr, "text", c.title, ui::MessageBoxButtons::kYesNo,
                                                      ui::MessageBoxIcon::kQuestion));
      EXPECT_FALSE(give_up.fired()) << c.title << " got no " << c.key << " within " << kGiveUpMs << " ms";
    }
    presser.join();
    EXPECT_TRUE(pressed.started && pressed.exit_code == 0) << pressed.output;
  }
  // A yes/no box: Enter takes Yes, the default as on Windows.
  EXPECT_EQ(answers, (std::vector<ui::MessageBoxAnswer>{ui::MessageBoxAnswer::kYes, ui::MessageBoxAnswer::kClosed}));

  // Closing the chooser picks nothing. (Accepting a folder is not driven here: under Xvfb without a
  // window manager the chooser did not take Enter from xdotool.)
  platform::ProcessResult pressed;
  std::thread presser = RunXdotool(
      {"search", "--sync", "--name", "ui-smoke-folder", "windowfocus", "--sync", "%1", "key", "Escape"}, &pressed);
  {
    GiveUp give_up(*backend_);
    EXPECT_EQ(backend_->Folders().Pick(nullptr, "ui-smoke-folder", start), std::nullopt);
    EXPECT_FALSE(give_up.fired()) << "the folder chooser got no Escape within " << kGiveUpMs << " ms";
  }
  presser.join();
  EXPECT_TRUE(pressed.started && pressed.exit_code == 0) << pressed.output;
}

// The text of the first label under `widget`, "" when there is none.
std::string FirstLabelText(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (!GTK_IS_CONTAINER(widget)) return {};
  std::string text;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && text.empty(); c = c->next) text = FirstLabelText(GTK_WIDGET(c->data));
  g_list_free(children);
  return text;
}

// The text of the tooltip on the screen, "" while none is.
std::string ShownTooltipText() {
  std::string text;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr && text.empty(); w = w->next)
    if (gtk_widget_get_mapped(GTK_WIDGET(w->data)) &&
        gtk_window_get_type_hint(GTK_WINDOW(w->data)) == GDK_WINDOW_TYPE_HINT_TOOLTIP)
      text = FirstLabelText(GTK_WIDGET(w->data));
  g_list_free(windows);
  return text;
}

TEST_F(GtkBackendTest, a_tooltip_area_shows_its_text_while_the_pointer_rests_on_it) {
  ui::Window window(200, 120);
  window.SetTitle("ui-smoke-tooltip");
  window.SetTooltip(Rect{20, 20, 120, 40}, "/a/long/save/path/VORNA150108");
  platform::ProcessResult moved;
  std::thread mover;
  window.SetPaintHandler([&](ui::Canvas& canvas, Rect area) {
    canvas.FillRect(area, ui::Color::Rgb(12, 12, 12));
    if (!mover.joinable())
      mover = RunXdotool({"search", "--sync", "--name", "ui-smoke-tooltip", "mousemove", "--window", "%1", "60", "30"},
                         &moved);
  });
  std::string shown;
  const ui::TimerId poll = backend_->Loop().StartUiTimer(50, [&] {
    shown = ShownTooltipText();
    if (!shown.empty()) backend_->Quit();
  });
  GiveUp give_up(*backend_, [] { backend_->Quit(); });
  ASSERT_TRUE(backend_->CreateNativeWindow(window, &error_)) << error_;
  window.Show();
  backend_->Run();
  give_up.Stop();
  backend_->Loop().StopTimer(poll);
  if (mover.joinable()) mover.join();
  backend_->DestroyNativeWindow(window);
  backend_->Pump();
  EXPECT_FALSE(give_up.fired()) << "no tooltip within " << kGiveUpMs << " ms";
  EXPECT_TRUE(moved.started && moved.exit_code == 0) << moved.output;
  EXPECT_EQ(shown, "/a/long/save/path/VORNA150108");
}

// What the buttons of the open message box titled `caption` show, in their order ("" for a button
// without a plain label); empty when no such box is open.
std::vector<std::string> MessageBoxButtonTexts(const std::string& caption) {
  std::vector<std::string> texts;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || caption != gtk_window_get_title(GTK_WINDOW(w->data))) continue;
    GtkWidget* yes_or_ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_YES);
    if (!yes_or_ok) yes_or_ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
    if (!yes_or_ok) break;
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(yes_or_ok)));
    for (GList* b = buttons; b != nullptr; b = b->next) {
      GtkWidget* child = GTK_IS_BUTTON(b->data) ? gtk_bin_get_child(GTK_BIN(b->data)) : nullptr;
      texts.push_back(child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "");
    }
    g_list_free(buttons);
    break;
  }
  g_list_free(windows);
  return texts;
}

TEST_F(GtkBackendTest, message_boxes_show_the_chinese_system_button_texts_in_any_locale) {
  // The suite runs under a German locale; the boxes around these buttons speak Chinese.
  struct Case {
    const char* caption;
    ui::MessageBoxButtons buttons;
    gint press;
    std::vector<std::string> texts;
    ui::MessageBoxAnswer answer;
  };
  const Case cases[] = {
      {"ui-box-question",
       ui::MessageBoxButtons::kYesNo,
       GTK_RESPONSE_NO,
       {"是(Y)", "否(N)"},
       ui::MessageBoxAnswer::kNo},
      {"ui-box-notice", ui::MessageBoxButtons::kOk, GTK_RESPONSE_OK, {"确定"}, ui::MessageBoxAnswer::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    std::vector<std::string> texts;
    // Runs inside the box's modal loop: reads the buttons and presses one.
    backend_->Loop().Post([&] {
      texts = MessageBoxButtonTexts(c.caption);
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w != nullptr; w = w->next)
        if (GTK_IS_DIALOG(w->data) && std::string(c.caption) == gtk_window_get_title(GTK_WINDOW(w->data)))
          gtk_dialog_response(GTK_DIALOG(w->data), c.press);
      g_list_free(windows);
    });
    GiveUp give_up(*backend_);
    EXPECT_EQ(backend_->MessageBoxes().Show(nullptr, "要先验证文件吗？", c.caption, c.buttons), c.answer);
    EXPECT_FALSE(give_up.fired());
    EXPECT_EQ(texts, c.texts);
  }
}

// What the X server shows of `widget`'s window, also saved as the PNG `png_path`. UI thread.
ui::Image ShownAndSaved(GtkWidget* widget, const std::string& png_path) {
  const ui::Image shown = test_support::ShownPixels(widget);
  if (shown.IsEmpty()) return shown;
  std::filesystem::create_directories(std::filesystem::path(png_path).parent_path());
  std::string error;
  EXPECT_TRUE(shown.SavePng(png_path, &error)) << png_path << ": " << error;
  return shown;
}

TEST_F(GtkBackendTest, a_question_box_keeps_its_text_and_buttons_clear_of_its_edges) {
  // As a desktop's standard box has it: a frame of at least this many pixels along every edge
  // holds nothing but the box's background.
  constexpr int kMargin = 10;
  const std::string caption = "ui-box-margins";
  ui::Image shown;
  int mapped_ticks = 0;
  const ui::TimerId poll = backend_->Loop().StartUiTimer(50, [&] {
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w != nullptr; w = w->next) {
      GtkWidget* box = GTK_WIDGET(w->data);
      if (!GTK_IS_DIALOG(box) || caption != gtk_window_get_title(GTK_WINDOW(box)) || !gtk_widget_get_mapped(box))
        continue;
      // A few ticks after it is mapped the box has been drawn.
      if (++mapped_ticks == 6) {
        shown = ShownAndSaved(box, "artifacts/message_box_question.png");
        gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_NO);
      }
    }
    g_list_free(windows);
  });
  GiveUp give_up(*backend_);
  EXPECT_EQ(
      backend_->MessageBoxes().Show(nullptr, "是否验证安装文件的正确性？", caption, ui::MessageBoxButtons::kYesNo),
      ui::MessageBoxAnswer::kNo);
  backend_->Loop().StopTimer(poll);
  EXPECT_FALSE(give_up.fired());
  const int height = shown.Height(), width = shown.Width();
  ASSERT_GT(height, 2 * kMargin);
  ASSERT_GT(width, 2 * kMargin);
  const ui::Color background = shown.Pixel(0, 0);
  struct Edge {
    const char* name;
    int x0, y0, x1, y1;
  };
  const Edge edges[] = {{"top", 0, 0, width, kMargin},
                        {"bottom", 0, height - kMargin, width, height},
                        {"left", 0, 0, kMargin, height},
                        {"right", width - kMargin, 0, width, height}};
  for (const Edge& e : edges) {
    int other = 0;
    for (int y = e.y0; y < e.y1; ++y)
      for (int x = e.x0; x < e.x1; ++x) other += shown.Pixel(x, y) == background ? 0 : 1;
    EXPECT_EQ(other, 0) << "pixels of the text or a button within " << kMargin << " px of the " << e.name << " edge";
  }
  // Inside the frame the box does show its text and buttons.
  int drawn = 0;
  for (int y = kMargin; y < height - kMargin; ++y)
    for (int x = kMargin; x < width - kMargin; ++x) drawn += shown.Pixel(x, y) == background ? 0 : 1;
  EXPECT_GT(drawn, 0);
}

TEST_F(GtkBackendTest, dialog_ended_by_posted_work_closes_and_message_box_text_is_not_a_format) {
  ui::DialogModel dialog;
  dialog.title = "ui-smoke-posted";
  dialog.width = 100;
  dialog.height = 40;
  dialog.controls = {ui::MakeDialogControl(ui::DialogControlKind::kButton, 1, "OK", Rect{0, 0, 100, 40})};
  dialog.on_init = [&](ui::DialogModel& m) { backend_->Loop().Post([&m] { m.End(ui::kDialogOk); }); };
  {
    GiveUp give_up(*backend_, [&] { dialog.End(ui::kDialogCancel); });
    EXPECT_EQ(backend_->RunModal(dialog, nullptr), ui::kDialogOk);
  }

  // An async box with printf directives in its text: shown as text (and closed with the backend).
  backend_->MessageBoxes().ShowAsync("%s %n %x", "caption", ui::MessageBoxIcon::kWarning);
  backend_->Pump();
  backend_->Pump();

  // The tray icon needs a system tray to be seen; here only adding and removing are exercised.
  ASSERT_TRUE(backend_->Tray().Add(ui::Image(16, 16, ui::Color::Rgb(1, 2, 3)), "tip", {{1, "exit"}}, {}));
  EXPECT_TRUE(backend_->Tray().IsShown());
  backend_->Tray().Remove();
  EXPECT_FALSE(backend_->Tray().IsShown());
  EXPECT_FALSE(backend_->GetShell().OpenUrl("file:///etc/passwd"));
}

}  // namespace
