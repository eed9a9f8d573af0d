// SPDX-License-Identifier: MIT
// The main window on the offscreen backend, over a controller whose engine only records: each job
// state painted (a PNG of each lands in the build folder's artifacts/), the texts and buttons checked
// through a recording canvas, and the user's clicks, keys, tray and dialogs injected.
#include "app/window/tolvane_ui_dlg.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/status_text.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/app/controller_state_access.hpp"
#include "ui/canvas.hpp"
#include "ui/image_compare.hpp"
#include "ui/offscreen_backend.hpp"
#include "ui/skin_resources.hpp"

namespace app {

// Puts the controller into states the test does not reach through the engine.
struct StatusTextsTestAccess {
  static void SetVerify(CDownloadController& c, int part, std::int32_t verify, std::int32_t repair) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.verify_part_ = part;
    c.verify_progress_ = verify;
    c.repair_progress_ = repair;
  }
  static void SetRepaired(CDownloadController& c, bool repaired) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.repaired_ = repaired;
  }
  static void SetLowDisk(CDownloadController& c, bool low) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.low_disk_ = low;
  }
  static void SetAllComplete(CDownloadController& c) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.complete_.fill(true);
  }
  // The verification thread reloaded the part's task and waits for it.
  static void SetRepairTask(CDownloadController& c, int part) {
    std::lock_guard<std::recursive_mutex> guard(c.lock_);
    c.repair_handle_ = c.handles_[part];
  }
};

}  // namespace app

namespace app::window {
namespace {

using Access = StatusTextsTestAccess;

ui::Rect AreaRect(int area) {
  const DialogRect r = AreaLayout(area).rect;
  return {r.left, r.top, r.right, r.bottom};
}

// A controller rig, the offscreen backend and the dialog over both.
class DialogRig {
 public:
  void Open() {
    MainDialogOptions options;
    options.current_directory = rig.dir.path() + "/cwd";
    dlg = std::make_unique<CzqpTolvaneUIDlg>(backend, rig.Services(), options);
    ASSERT_TRUE(backend.CreateNativeWindow(dlg->Window()));
    dlg->OnInitDialog();
    dlg->Window().Show();
  }
  ui::Window& W() { return dlg->Window(); }
  CDownloadController& C() { return dlg->Controller(); }
  void Tick(std::uint64_t ms) { backend.AdvanceTime(ms); }

  // The visible buttons among the six that change with the state: "+" enabled, "-" disabled.
  std::string Buttons() {
    static const std::pair<int, const char*> kNames[] = {{kIdStart, "start"},       {kIdPause, "pause"},
                                                         {kIdContinue, "continue"}, {kIdInstall, "install"},
                                                         {kIdModify, "modify"},     {kIdView, "view"}};
    std::string out;
    for (const auto& [id, name] : kNames) {
      CPictureButton* b = dlg->Button(id);
      if (!b || !b->IsVisible()) continue;
      if (!out.empty()) out += ' ';
      out += std::string(name) + (b->IsEnabled() ? "+" : "-");
    }
    return out;
  }
  ui::RecordingCanvas Record() {
    ui::RecordingCanvas canvas;
    W().Paint(canvas, W().Bounds());
    return canvas;
  }
  std::string TextIn(int area) {
    ui::RecordingCanvas canvas = Record();
    const ui::CanvasCall* call = canvas.TextAt(AreaRect(area));
    return call ? call->text : "<none>";
  }
  // artifacts/main_dialog_<name>.png, blanks in the name as underscores.
  void Snapshot(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '_');
    std::filesystem::create_directories("artifacts");
    std::string error;
    EXPECT_TRUE(backend.SaveSnapshot(W(), "artifacts/main_dialog_" + name + ".png", true, &error)) << error;
  }
  // Every part downloaded and the job finished.
  void Complete() {
    Access::SetAllComplete(C());
    app_test::SetState(C(), kStateFinished);
    Tick(1000);
  }
  // Every part downloaded, the job in `state` with part `part` verified to `verify` (1/10000).
  void Verifying(std::int32_t state, int part, std::int32_t verify) {
    Access::SetAllComplete(C());
    app_test::SetState(C(), state);
    Access::SetVerify(C(), part, verify, 0);
    Tick(1000);
  }
  // Every part downloaded, part `part` under repair at `repair` (1/10000).
  void Repairing(int part, std::int32_t repair) {
    Verifying(kStateCheckRecover, part, 0);
    Access::SetVerify(C(), part, 0, repair);
    Tick(1000);
  }
  // Starts the job and lets the parts move at 4 KiB/s each, half done.
  void StartDownloading() {
    ASSERT_TRUE(backend.Click(W(), kIdStart));
    for (int part = 0; part < kPartCount; ++part) {
      const EngineTaskHandle h = rig.engine.HandleFor(ReadName(part));
      ASSERT_NE(h, 0) << part;
      app_test::Script(rig.engine, h, [&](app_test::FakeTask& t) {
        t.status.progress = 5000;
        t.status.currentSpeed = 4096;
        t.status.totalKiB = static_cast<std::int32_t>(rig.job.parts[part].size >> 10);
        t.status.doneBytes = rig.job.parts[part].size / 2;
      });
    }
    Tick(2100);
  }
  std::string ReadName(int part) {
    char buffer[256];
    const std::int32_t capacity = sizeof buffer;
    return C().GetPartName(part, buffer, &capacity) > 0 ? std::string(buffer) : std::string();
  }

  app_test::ControllerRig rig;
  ui::OffscreenBackend backend;
  std::unique_ptr<CzqpTolvaneUIDlg> dlg;
};

class MainDialogTest : public ::testing::Test, public DialogRig {};

TEST_F(MainDialogTest, a_fresh_job_opens_closed_with_start_shown_and_timers_running) {
  Open();
  EXPECT_EQ(W().Width(), 411);
  EXPECT_EQ(W().Height(), 307);
  EXPECT_EQ(W().Title(), "沃尔纳高速下载器");
  EXPECT_TRUE(dlg->TimersStarted());
  EXPECT_TRUE(dlg->Collapsed());
  EXPECT_FALSE(dlg->PartList()->IsVisible());
  EXPECT_EQ(dlg->PartList()->ItemCount(), 7);
  EXPECT_EQ(dlg->PartList()->ItemText(0, 0), "Demo_Setup.sh");
  EXPECT_EQ(dlg->PartList()->ItemText(3, 1), "未开始    ");
  EXPECT_EQ(Buttons(), "start+ modify+");
  ASSERT_TRUE(W().Shape().has_value());
  // The closed window loses its keyed bottom corners and nothing above them.
  EXPECT_FALSE(W().Shape()->Contains({0, 306}));
  EXPECT_TRUE(W().Shape()->Contains({0, 100}));
  EXPECT_TRUE(W().Shape()->Contains({205, 300}));
  EXPECT_TRUE(dlg->SavePathText().ends_with("/VORNA150108")) << dlg->SavePathText();
  EXPECT_EQ(W().DragBand(), (ui::Rect{0, 0, 411, 38}));
}

struct StateCase {
  const char* name;
  std::function<void(DialogRig&)> setup;
  const char* buttons;
  std::map<int, std::string> texts;  // area -> text; "<none>" for nothing drawn there
  std::vector<std::string> images;   // bitmaps the paint must draw
};

TEST(MainDialog, each_job_state_paints_its_texts_bars_and_buttons) {
  const std::string total = "27.0 MB";  // the test job's seven parts
  const StateCase cases[] = {
      {"idle",
       [](DialogRig& t) { t.Tick(1000); },
       "start+ modify+",
       {{kAreaVersion, "版本：2015.01.06.10"},
        {kAreaSaveLabel, "保存位置:"},
        {kAreaSize, "0 B/" + total},
        {kAreaSpeed, "0 B/s"},
        {kAreaProgressLabel, "当前进度:"},
        {kAreaPercent, "0.00%"},
        {kAreaCompletion, "<none>"},
        {kAreaRemaining, "<none>"}},
       {"bitmap:186", "bitmap:198", "bitmap:214", "bitmap:170"}},
      {"downloading",
       [](DialogRig& t) { t.StartDownloading(); },
       "pause+ view+",
       {{kAreaSpeed, "28.0 KB/s"},
        {kAreaPercent, "50.00%"},
        {kAreaSize, "13.5 MB/" + total},
        {kAreaProgressLabel, "当前进度:"}},
       {"bitmap:202", "bitmap:170", "bitmap:171"}},
      {"paused",
       [](DialogRig& t) {
         t.StartDownloading();
         ASSERT_TRUE(t.backend.Click(t.W(), kIdPause));
         t.Tick(1000);
       },
       "continue+ view+",
       {{kAreaSpeed, "0 B/s"}, {kAreaRemaining, "<none>"}},
       {"bitmap:210"}},
      {"low disk",
       [](DialogRig& t) {
         app_test::SetState(t.C(), kStateBack);
         Access::SetLowDisk(t.C(), true);
         t.Tick(1000);
       },
       "start- modify+",
       {{kAreaSpeed, "0 B/s"}},
       {"bitmap:201"}},
      {"complete",
       [](DialogRig& t) { t.Complete(); },
       "install+ view+",
       {{kAreaCompletion, "下载完成"},
        {kAreaSpeed, "<none>"},
        {kAreaPercent, "<none>"},
        {kAreaSize, total + "/" + total}},
       {"bitmap:231", "bitmap:171"}},
      {"verifying",
       [](DialogRig& t) { t.Verifying(kStateMd5Checking, 2, 2500); },
       "install- view+",
       {{kAreaSpeed, "文件验证中..."},
        {kAreaProgressLabel, "验证进度:"},
        {kAreaPercent, "10.19%"}},  // part 2 a quarter through, by size
       {"bitmap:234", "bitmap:172"}},
      {"repairing",
       [](DialogRig& t) { t.Verifying(kStateCheckRecover, 2, 4000); },
       "install- view+",
       {{kAreaSpeed, "修复准备..."}, {kAreaProgressLabel, "修复进度:"}, {kAreaPercent, "准备中"}},
       {}},
      {"verified after repair",
       [](DialogRig& t) {
         Access::SetAllComplete(t.C());
         app_test::SetState(t.C(), kStateCheckFinished);
         Access::SetVerify(t.C(), 6, 10000, 0);
         Access::SetRepaired(t.C(), true);
         t.Tick(1000);
       },
       "install+ view+",
       {{kAreaCompletion, "√ 修复成功"}, {kAreaProgressLabel, "<none>"}},
       {"bitmap:172"}},
      {"verified",
       [](DialogRig& t) { t.Verifying(kStateCheckFinished, 6, 10000); },
       "install+ view+",
       {{kAreaCompletion, "√ 验证通过"}},
       {}},
      {"error",
       [](DialogRig& t) {
         t.StartDownloading();
         app_test::SetState(t.C(), kStateFailed);
         t.Tick(1000);
       },
       "pause- view+",
       {{kAreaSpeed, "0 B/s"}},
       {"bitmap:205"}},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRig t;
    t.Open();
    c.setup(t);
    EXPECT_EQ(t.Buttons(), c.buttons);
    for (const auto& [area, text] : c.texts) EXPECT_EQ(t.TextIn(area), text) << "area " << area;
    const std::vector<std::string> images = t.Record().ImageLabels();
    for (const std::string& image : c.images)
      EXPECT_NE(std::find(images.begin(), images.end(), image), images.end()) << image;
    t.Snapshot(c.name);
  }
}

// ---- how the texts sit: measured from their ink, so that a change of font sizes moves the limits
// with it

// Where a text that a paint drew puts its ink, drawn alone as the canvas draws it but without the
// clip of its rectangle: a text too wide for its place shows ink outside it. An elided text is drawn
// in its own rectangle (its cut depends on the width). Empty when it draws nothing.
ui::Rect UnclippedInk(const ui::CanvasCall& call) {
  constexpr int kSpare = 300;
  ui::Rect rect = call.rect;
  if (!call.options.end_ellipsis) {
    if (call.options.align != ui::Align::kLeft) rect.left -= kSpare;
    if (call.options.align != ui::Align::kRight) rect.right += kSpare;
  }
  ui::Image image(kDialogWidth + 2 * kSpare, kDialogHeight + kPartListExtraHeight);
  {
    ui::CairoCanvas canvas(image);
    canvas.Text({rect.left + kSpare, rect.top, rect.right + kSpare, rect.bottom}, call.text, call.font, call.color,
                call.options);
  }
  ui::Rect ink;
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x)
      if (image.Pixel(x, y).a > 0) ink = ink.Union(ui::Rect{x - kSpare, y, x - kSpare + 1, y + 1});
  return ink;
}

// Clear columns between two boxes whose rows meet; a large number when their rows do not meet.
int ClearColumns(const ui::Rect& a, const ui::Rect& b) {
  if (a.bottom <= b.top || b.bottom <= a.top) return 1000;
  return std::max(a.left - b.right, b.left - a.right);
}

// WCAG contrast of two colours (1 to 21).
double Contrast(ui::Color a, ui::Color b) {
  auto luminance = [](ui::Color c) {
    auto channel = [](std::uint8_t v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

ui::Color MeanColour(const ui::Image& image, const ui::Rect& r) {
  double sum[3] = {0, 0, 0};
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x, ++n) {
      const ui::Color c = image.Pixel(x, y);
      sum[0] += c.r, sum[1] += c.g, sum[2] += c.b;
    }
  if (n == 0) return {};
  return ui::Color::Rgb(static_cast<std::uint8_t>(sum[0] / n), static_cast<std::uint8_t>(sum[1] / n),
                        static_cast<std::uint8_t>(sum[2] / n));
}

// The toggle strip (below the panel) and the spot in it that opens the list.
constexpr int kStripTop = 283;
constexpr ui::Rect kToggleSpot{186, 283, 218, 307};
constexpr int kMinClear = 4;

// Every text of the window's own areas whole (or cut with an ellipsis), a few pixels clear of each
// other, of the shown buttons and of the list toggle, on one band of the skin and legible on it.
void ExpectTextsWholeApartAndLegible(DialogRig& t) {
  const ui::RecordingCanvas canvas = t.Record();
  const ui::Image background = t.backend.Render(t.W(), false);
  struct Drawn {
    const ui::CanvasCall* call;
    ui::Rect ink;
  };
  std::vector<Drawn> texts;
  for (const ui::CanvasCall& call : canvas.Calls()) {
    if (call.kind != ui::CanvasCall::Kind::kText) continue;
    bool area = false;
    for (int a = 0; a < kTextAreaCount; ++a) area = area || (a != kAreaBars && call.rect == AreaRect(a));
    if (area) texts.push_back({&call, UnclippedInk(call)});
  }
  ASSERT_FALSE(texts.empty());
  std::vector<std::pair<int, ui::Rect>> buttons;
  for (const MainButtonLayout& layout : MainButtons())
    if (t.dlg->Button(layout.id)->IsVisible()) buttons.push_back({layout.id, t.dlg->Button(layout.id)->GetRect()});
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const ui::CanvasCall& call = *texts[i].call;
    const ui::Rect& ink = texts[i].ink;
    SCOPED_TRACE("\"" + call.text + "\"");
    ASSERT_FALSE(ink.IsEmpty());
    EXPECT_TRUE(ink.Intersect(call.rect) == ink) << "cut at the edge of its place";
    for (std::size_t j = i + 1; j < texts.size(); ++j)
      EXPECT_GE(ClearColumns(ink, texts[j].ink), kMinClear) << "too close to \"" << texts[j].call->text << "\"";
    for (const auto& [id, rect] : buttons)
      EXPECT_GE(ClearColumns(ink, rect), kMinClear) << "too close to button " << id;
    EXPECT_TRUE(ink.bottom <= kStripTop || ink.top > kStripTop) << "on the panel and the toggle strip at once";
    EXPECT_GE(ClearColumns(ink, kToggleSpot), kMinClear) << "on the list toggle";
    EXPECT_GE(Contrast(call.color, MeanColour(background, ink)), 3.0) << "hardly seen on its background";
  }
}

struct LayoutCase {
  const char* name;
  std::function<void(DialogRig&)> setup;
};

TEST(MainDialog, texts_stay_whole_apart_and_legible_where_they_crowded) {
  const LayoutCase cases[] = {
      {"downloading with the list open",
       [](DialogRig& t) {
         t.StartDownloading();
         t.backend.Click(t.W(), ui::Point{200, 290});
         t.Tick(1000);
       }},
      {"verifying at 100 percent", [](DialogRig& t) { t.Verifying(kStateMd5Checking, 6, 10000); }},
      {"complete", [](DialogRig& t) { t.Complete(); }},
      {"long save path",
       [](DialogRig& t) {
         const std::string chosen = t.rig.dir.path() + "/demo-clone/a-folder-with-a-rather-long-name";
         std::filesystem::create_directories(chosen);
         t.backend.FakeFolders().ScriptAnswer(chosen);
         ASSERT_TRUE(t.backend.Click(t.W(), kIdModify));
         t.Tick(1000);
       }},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRig t;
    t.Open();
    c.setup(t);
    ExpectTextsWholeApartAndLegible(t);
    // A save path too long for its place is cut with "..." and shown whole while the pointer rests
    // on it.
    const std::string path = t.dlg->SavePathText();
    const std::string drawn = t.TextIn(kAreaSavePath);
    EXPECT_EQ(drawn, path) << "the recording holds the text as given";
    const ui::Rect area = AreaRect(kAreaSavePath);
    const std::optional<ui::Window::Tooltip> tip = t.W().TooltipAt({area.left + 5, area.top + 5});
    ASSERT_TRUE(tip.has_value());
    EXPECT_EQ(tip->text, path);
    t.Snapshot(c.name);
  }
}

TEST(MainDialog, the_percent_ends_as_far_from_the_button_as_the_texts_start_from_the_side_at_every_value) {
  const LayoutCase cases[] = {
      {"0.00%", [](DialogRig& t) { t.Tick(1000); }},
      {"50.00%", [](DialogRig& t) { t.StartDownloading(); }},
      {"10.19%", [](DialogRig& t) { t.Verifying(kStateMd5Checking, 2, 2500); }},
      {"100.00%", [](DialogRig& t) { t.Verifying(kStateMd5Checking, 6, 10000); }},
      {"93.75%", [](DialogRig& t) { t.Repairing(2, 9375); }},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRig t;
    t.Open();
    c.setup(t);
    const ui::RecordingCanvas canvas = t.Record();
    const ui::CanvasCall* percent = canvas.TextAt(AreaRect(kAreaPercent));
    const ui::CanvasCall* version = canvas.TextAt(AreaRect(kAreaVersion));
    ASSERT_TRUE(percent && version);
    ASSERT_EQ(percent->text, c.name);
    // The main place's button (start, pause, continue or install: one of them shows).
    ui::Rect button;
    for (int id : {kIdStart, kIdPause, kIdContinue, kIdInstall})
      if (t.dlg->Button(id)->IsVisible()) button = t.dlg->Button(id)->GetRect();
    ASSERT_FALSE(button.IsEmpty());
    const int side = UnclippedInk(*version).left;
    EXPECT_EQ(button.left - UnclippedInk(*percent).right, side) << "the side margin is " << side << " px";
  }
}

// The texts of the areas as a screen shows them: a window system repaints only what the window
// asked to be repainted, so an area keeps what it last showed until a repaint reaches it.
class ShownTexts {
 public:
  explicit ShownTexts(DialogRig& t) : t_(t) { t_.W().InvalidateAll(); }
  // Takes what the window asked to repaint since the last call.
  void Refresh() {
    const std::vector<ui::Rect> dirty = t_.W().TakeDirtyRects();
    const ui::RecordingCanvas canvas = t_.Record();
    for (int area : {kAreaSize, kAreaSpeed, kAreaCompletion, kAreaProgressLabel, kAreaPercent}) {
      const ui::Rect rect = AreaRect(area);
      if (std::none_of(dirty.begin(), dirty.end(), [&](const ui::Rect& d) { return d.Intersects(rect); })) continue;
      const ui::CanvasCall* call = canvas.TextAt(rect);
      shown_[area] = call ? call->text : "";
    }
  }
  std::string operator[](int area) const {
    auto it = shown_.find(area);
    return it == shown_.end() ? std::string() : it->second;
  }

 private:
  DialogRig& t_;
  std::map<int, std::string> shown_;
};

// Bytes of a FormatSize text ("13.5 MB", "171 B").
double SizeTextBytes(const std::string& text) {
  static const std::pair<const char*, double> kUnits[] = {
      {" TB", 1099511627776.0}, {" GB", 1073741824.0}, {" MB", 1048576.0}, {" KB", 1024.0}, {" B", 1.0}};
  for (const auto& [unit, bytes] : kUnits)
    if (text.ends_with(unit)) return std::stod(text.substr(0, text.size() - std::strlen(unit))) * bytes;
  ADD_FAILURE() << "not a size: " << text;
  return -1;
}
// What a FormatSize text's last digit stands for.
double SizeTextStep(const std::string& text) {
  return text.ends_with(" B") ? 1 : SizeTextBytes(text) / std::stod(text) / 10;
}

// The size text against what the progress row says, as the screen shows them.
void ExpectOneFigure(const ShownTexts& shown, const app::JobTable& job, int repaired_part) {
  const std::string size = shown[kAreaSize];
  const std::size_t slash = size.find('/');
  ASSERT_NE(slash, std::string::npos) << size;
  const std::string done_text = size.substr(0, slash), total_text = size.substr(slash + 1);
  std::uint64_t total = 0;
  for (const app::JobPartEntry& p : job.parts) total += p.size;
  ASSERT_EQ(total_text, app::FormatSize(total));
  const double done = SizeTextBytes(done_text);
  const std::string completion = shown[kAreaCompletion];
  if (!completion.empty()) {
    EXPECT_EQ(done_text, total_text) << "\"" << size << "\" beside \"" << completion << "\"";
    return;
  }
  const std::string label = shown[kAreaProgressLabel], percent = shown[kAreaPercent];
  if (label != "当前进度:" && (label != "修复进度:" || percent == "准备中")) return;  // no figure of bytes
  ASSERT_TRUE(percent.ends_with("%")) << percent;
  const double share = std::stod(percent) / 100;
  // The bytes the percent stands for: of the job, or, in a repair, of the part under repair.
  double expected = share * static_cast<double>(total);
  if (label == "修复进度:") {
    const double part = job.parts[repaired_part].size;
    expected = static_cast<double>(total) - part + share * part;
  }
  // Each text rounds: the size to its last digit, the percent to 1/10000.
  const double slack = SizeTextStep(done_text) / 2 + static_cast<double>(total) / 10000 + 1;
  EXPECT_NEAR(done, expected, slack) << "\"" << size << "\" beside \"" << label << " " << percent << "\"";
}

// Every part's task at `progress` (1/10000) of its size, moving at 1 MiB/s.
void SetProgress(DialogRig& t, int part, std::int32_t progress) {
  const std::uint64_t size = t.rig.job.parts[part].size;
  app_test::Script(t.rig.engine, t.C().View().handles[part], [&](app_test::FakeTask& task) {
    task.status.progress = progress;
    task.status.doneBytes = static_cast<std::int64_t>(size * static_cast<std::uint64_t>(progress) / 10000);
    task.status.totalKiB = static_cast<std::int32_t>(size >> 10);
    task.status.currentSpeed = 1 << 20;
    task.complete = progress >= 10000;
  });
}

TEST(MainDialog, the_size_and_the_progress_row_tell_of_one_moment) {
  // Each moment moves the engine on by a step every 100 ms; the screen is read after every step.
  struct Moment {
    const char* name;
    std::function<void(DialogRig&)> setup;
    std::function<void(DialogRig&, int step)> step;
  };
  constexpr int kRepaired = 6;
  const Moment moments[] = {
      {"downloading near the end",
       [](DialogRig& t) {
         t.StartDownloading();
         for (int part = 0; part < kPartCount; ++part) SetProgress(t, part, 9600);
       },
       [](DialogRig& t, int step) {
         for (int part = 0; part < kPartCount; ++part) SetProgress(t, part, std::min(9600 + 25 * step, 10000));
       }},
      {"a repair near its end",
       [](DialogRig& t) {
         t.StartDownloading();
         for (int part = 0; part < kPartCount; ++part) SetProgress(t, part, 10000);
         t.Verifying(kStateCheckRecover, kRepaired, 0);
         SetProgress(t, kRepaired, 8500);
         Access::SetRepairTask(t.C(), kRepaired);
       },
       [](DialogRig& t, int step) {
         SetProgress(t, kRepaired, std::min(8500 + 100 * step, 9999));
         // The verification thread reads the task's progress once a second.
         if (step % 10 == 0) Access::SetVerify(t.C(), kRepaired, 0, std::min(8500 + 100 * step, 9999));
       }},
      {"verification accepted",
       [](DialogRig& t) {
         t.StartDownloading();
         for (int part = 0; part < kPartCount; ++part) SetProgress(t, part, 10000);
         SetProgress(t, kRepaired, 9700);  // the engine holds a few pieces less of one part
         t.Complete();
       },
       [](DialogRig& t, int step) {
         if (step == 3) {
           app_test::SetState(t.C(), kStateMd5Checking);
           Access::SetVerify(t.C(), 0, 0, 0);
         }
       }},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    DialogRig t;
    t.Open();
    m.setup(t);
    t.Tick(1000);
    ShownTexts shown(t);
    shown.Refresh();
    // The first disagreement of each moment is enough.
    const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures = result.total_part_count();
    for (int step = 1; step <= 25 && result.total_part_count() == failures; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      m.step(t, step);
      t.Tick(100);
      shown.Refresh();
      ExpectOneFigure(shown, t.rig.job, kRepaired);
    }
  }
}

TEST(MainDialog, the_status_column_shows_every_text_whole_ending_at_one_edge_clear_of_the_scroll_bar) {
  // Part 1 is the one under verification or repair: the rows before and after it show too.
  const LayoutCase cases[] = {
      {"downloading", [](DialogRig& t) { t.StartDownloading(); }},
      {"complete", [](DialogRig& t) { t.Complete(); }},
      {"verifying", [](DialogRig& t) { t.Verifying(kStateMd5Checking, 1, 5000); }},
      {"verifying the last block", [](DialogRig& t) { t.Verifying(kStateMd5Checking, 1, 10000); }},
      {"preparing a repair", [](DialogRig& t) { t.Verifying(kStateCheckRecover, 1, 0); }},
      {"repairing", [](DialogRig& t) { t.Repairing(1, 9375); }},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRig t;
    t.Open();
    c.setup(t);
    t.backend.Click(t.W(), ui::Point{200, 290});
    t.Tick(1000);
    ASSERT_FALSE(t.dlg->Collapsed());
    const ui::Rect bar = t.dlg->PartList()->ScrollBar()->GetRect();
    const int column = t.dlg->PartList()->GetRect().left + kPartListColumn0Width;
    const ui::RecordingCanvas canvas = t.Record();
    std::set<std::string> texts;
    std::optional<int> edge;
    for (const ui::CanvasCall& call : canvas.Calls()) {
      // The rows the window shows whole.
      if (call.kind != ui::CanvasCall::Kind::kText || call.rect.left < column || call.rect.top < kDialogHeight ||
          call.rect.bottom > t.W().Height())
        continue;
      SCOPED_TRACE("\"" + call.text + "\"");
      texts.insert(call.text);
      // Drawn as the whole text is, without the cut its place may give it.
      ui::CanvasCall whole = call;
      whole.options.end_ellipsis = false;
      const ui::Rect ink = UnclippedInk(whole);
      EXPECT_EQ(UnclippedInk(call), ink) << "cut";
      EXPECT_GE(ink.left, call.rect.left) << "too wide for its place";
      EXPECT_GE(ClearColumns(ink, bar), kMinClear) << "against the scroll bar";
      if (!edge) edge = ink.right;
      EXPECT_EQ(ink.right, *edge) << "a ragged right edge";
    }
    EXPECT_GE(texts.size(), c.name == std::string("downloading") || c.name == std::string("complete") ? 1u : 2u);
    t.Snapshot("part_list_" + std::string(c.name));
  }
}

TEST_F(MainDialogTest, the_open_part_list_shows_whole_rows_inside_the_window_down_to_the_last) {
  Open();
  StartDownloading();
  backend.Click(W(), ui::Point{200, 290});
  ASSERT_FALSE(dlg->Collapsed());
  // Right below the toggle strip the list's rows begin: no band of the skin between them. (x 300
  // lies between the name and the status column's texts.)
  const ui::Image frame = backend.Render(W(), false);
  for (int y = kDialogHeight; y < W().Height(); ++y) {
    const ui::Color c = frame.Pixel(300, y);
    EXPECT_TRUE(c == CellBackground(false, false, 0) || c == CellBackground(false, false, 1)) << "row " << y;
  }
  auto whole_rows = [&] {
    std::vector<std::string> names;
    const ui::RecordingCanvas canvas = Record();
    for (const ui::CanvasCall& call : canvas.Calls())
      if (call.kind == ui::CanvasCall::Kind::kText && call.rect.left == 10 && call.rect.top >= kDialogHeight &&
          call.rect.bottom <= W().Height())
        names.push_back(call.text);
    return names;
  };
  // No row shows cut by the window's bottom: below the last row that fits whole the list is bare.
  auto expect_no_cut_row = [&] {
    const ui::RecordingCanvas canvas = Record();
    for (const ui::CanvasCall& call : canvas.Calls()) {
      if (call.kind == ui::CanvasCall::Kind::kText && call.rect.top >= kDialogHeight) {
        EXPECT_LE(call.rect.bottom, W().Height()) << "\"" << call.text << "\" cut by the window's bottom";
      }
    }
    const ui::Rect list = dlg->PartList()->GetRect();
    const int bare = list.top + list.Height() / kSkinListRowHeight * kSkinListRowHeight;
    const ui::Image shown = backend.Render(W());
    for (int y = bare; y < W().Height(); ++y)
      for (int x = list.left; x < list.right; ++x) {
        ASSERT_EQ(shown.Pixel(x, y), shown.Pixel(list.left, y)) << "ink at " << x << "," << y;
      }
  };
  expect_no_cut_row();
  // The scroll bar's thumb tells that more rows follow: it stands out from the rows beside it as
  // much as a text must from its background.
  const ui::Rect bar = dlg->PartList()->ScrollBar()->GetRect();
  const int thumb_middle = bar.top + dlg->PartList()->ScrollBar()->ThumbTop() + kScrollThumbHeight / 2;
  for (int x = bar.left; x < bar.right; ++x) {
    for (int row = 0; row < 2; ++row) {
      EXPECT_GE(Contrast(frame.Pixel(x, thumb_middle), CellBackground(false, false, row)), 3.0)
          << "the thumb's column " << x << " hardly seen beside row colour " << row;
    }
  }
  const std::vector<std::string> first = whole_rows();
  EXPECT_GE(first.size(), 4u) << "rows shown whole before scrolling";
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front(), ReadName(0));
  // Scrolled to the end by the wheel, the last part's row is whole inside the window.
  for (int i = 0; i < kPartCount; ++i) backend.Wheel(W(), ui::Point{100, 340}, -1);
  expect_no_cut_row();
  const std::vector<std::string> last = whole_rows();
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), ReadName(kPartCount - 1));
  Snapshot("part_list_scrolled_to_the_end");
}

TEST_F(MainDialogTest, the_bars_fill_by_whole_percent_and_repaint_only_on_change) {
  Open();
  StartDownloading();
  ui::RecordingCanvas canvas = Record();
  bool filled = false;
  for (const ui::CanvasCall& call : canvas.Calls())
    if (call.image_label == "bitmap:171") {
      EXPECT_EQ(call.src.Width(), 143);  // 50% of 286 pixels
      EXPECT_EQ(call.rect.TopLeft(), (ui::Point{11, 244}));
      filled = true;
    }
  EXPECT_TRUE(filled);
  EXPECT_NE(TextIn(kAreaRemaining), "<none>") << "a downloading job shows its remaining time";
  (void)W().TakeDirtyRects();
  Tick(100);
  for (const ui::Rect& r : W().TakeDirtyRects()) EXPECT_FALSE(r.Intersects(AreaRect(kAreaBars))) << "unchanged bars";
  EXPECT_EQ(dlg->DrawnDownloadPercent(), 50);
}

TEST_F(MainDialogTest, no_text_frames_match_the_composed_skin) {
  Open();
  Tick(1000);
  const ui::Image frame = backend.Render(W(), false);
  // The same frame put together by hand from the skin: background, the empty bar, the buttons.
  SkinBitmapCache bitmaps;
  ui::Image expected = *bitmaps.Resource(kBitmapBackgroundClosed);
  ui::CairoCanvas canvas(expected);
  const ui::Image* bar = bitmaps.Resource(kBitmapBarEmpty);
  canvas.Stretch(*bar, bar->Bounds(), ui::Rect::FromSize(11, 244, 286, bar->Height()));
  for (const MainButtonLayout& layout : MainButtons()) {
    if (!dlg->Button(layout.id)->IsVisible()) continue;
    ui::Image face = *bitmaps.Resource(layout.bitmaps[0]);
    if (layout.keyed_region || layout.transparent) face.ApplyColorKey(ui::Color::Rgb(kKeyRed, kKeyGreen, kKeyBlue));
    canvas.Blit(face, face.Bounds(), {layout.rect.left, layout.rect.top});
  }
  for (int y = 0; y < expected.Height(); ++y)
    for (int x = 0; x < expected.Width(); ++x)
      if (!W().Shape()->Contains({x, y})) expected.SetPixel(x, y, ui::Color{0, 0, 0, 0});
  const ui::ImageDiff diff = ui::CompareImages(frame, expected, 2);
  EXPECT_TRUE(diff.Matches()) << ui::DescribeDiff(diff);

  // A frame at half progress differs from the idle one only inside the bar and the button place.
  StartDownloading();
  const ui::Image half = backend.Render(W(), false);
  for (int y = 0; y < half.Height(); ++y)
    for (int x = 0; x < half.Width(); ++x) {
      const bool bar_or_button = (x >= 11 && x < 297 && y >= 244 && y < 256) || (x >= 318 && y >= 203 && y < 276);
      if (!bar_or_button) {
        ASSERT_EQ(half.Pixel(x, y), frame.Pixel(x, y)) << x << "," << y;
      }
    }
  EXPECT_FALSE(ui::CompareImages(half, frame, 2).Matches());
}

TEST_F(MainDialogTest, a_replacement_background_is_used_from_the_next_paint) {
  Open();
  EXPECT_EQ(Record().ImageLabels().front(), "bitmap:186");
  // A 411 x 307 bitmap file in res/ of the current folder: 24-bit, bottom-up.
  const std::string res = rig.dir.path() + "/cwd/res";
  std::filesystem::create_directories(res);
  const int w = 411, h = 307, stride = (w * 3 + 3) & ~3;
  std::string bmp(54 + stride * h, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<std::uint32_t>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, w);
  put32(22, h);
  bmp[26] = 1;
  bmp[28] = 24;
  for (std::size_t i = 54; i < bmp.size(); ++i) bmp[i] = 0x40;
  std::ofstream(res + "/bg2.bmp", std::ios::binary) << bmp;
  EXPECT_EQ(Record().ImageLabels().front(), res + "/bg2.bmp");
  // A broken file falls back to the built-in picture.
  std::ofstream(res + "/bg.bmp", std::ios::binary) << "BM not a bitmap";
  backend.Click(W(), ui::Point{200, 290});
  ASSERT_FALSE(dlg->Collapsed());
  EXPECT_EQ(Record().ImageLabels().front(), "bitmap:140");
}

TEST_F(MainDialogTest, the_toggle_spot_opens_and_closes_the_part_list) {
  Open();
  backend.Click(W(), ui::Point{185, 290});
  EXPECT_TRUE(dlg->Collapsed());
  backend.Click(W(), ui::Point{200, 290});
  EXPECT_FALSE(dlg->Collapsed());
  EXPECT_EQ(W().Height(), 307 + 78);
  EXPECT_FALSE(W().Shape().has_value());
  EXPECT_TRUE(dlg->PartList()->IsVisible());
  EXPECT_EQ(dlg->PartList()->GetRect(), (ui::Rect{0, 308, 408, 385}));
  EXPECT_TRUE(dlg->PartList()->ScrollBar()->IsVisible());
  EXPECT_EQ(Record().ImageLabels().front(), "bitmap:140");
  Snapshot("part_list_open");
  backend.Click(W(), ui::Point{217, 307});
  EXPECT_TRUE(dlg->Collapsed());
  EXPECT_EQ(W().Height(), 307);
  EXPECT_TRUE(W().Shape().has_value());
  EXPECT_FALSE(dlg->PartList()->IsVisible());
}

TEST_F(MainDialogTest, keys_do_nothing_and_the_top_band_drags) {
  Open();
  for (ui::Key key : {ui::Key::kEnter, ui::Key::kEscape}) backend.Key(W(), key);
  EXPECT_EQ(W().GetShowState(), ui::ShowState::kShown);
  EXPECT_TRUE(backend.DialogTitles().empty());
  EXPECT_FALSE(dlg->Destroyed());
  backend.MouseDown(W(), ui::Point{100, 20});
  backend.MouseUp(W(), ui::Point{100, 20});
  EXPECT_EQ(backend.DragCount(W()), 1);
  backend.MouseDown(W(), ui::Point{100, 60});
  backend.MouseUp(W(), ui::Point{100, 60});
  EXPECT_EQ(backend.DragCount(W()), 1);
  ASSERT_TRUE(backend.Click(W(), kIdMinimise));
  EXPECT_EQ(W().GetShowState(), ui::ShowState::kMinimized);
}

TEST_F(MainDialogTest, a_stored_tray_choice_hides_to_the_tray_and_a_double_click_restores) {
  Open();
  ASSERT_EQ(C().SaveCloseChoice(1), 1);
  ASSERT_TRUE(backend.Click(W(), kIdClose));
  EXPECT_TRUE(backend.DialogTitles().empty()) << "no question asked";
  EXPECT_EQ(W().GetShowState(), ui::ShowState::kHidden);
  ui::FakeTrayIcon& tray = backend.FakeTray();
  ASSERT_TRUE(tray.IsShown());
  EXPECT_EQ(tray.Tip(), "沃尔纳高速下载器");
  ASSERT_EQ(tray.Menu().size(), 1u);
  EXPECT_EQ(tray.Menu()[0].text, "退出(&X)");
  EXPECT_EQ(tray.Menu()[0].id, kIdCancel);
  // A menu opened and dismissed changes nothing.
  EXPECT_TRUE(tray.DismissMenu());
  EXPECT_FALSE(C().View().user_exit);
  ASSERT_TRUE(tray.Activate());
  EXPECT_FALSE(tray.IsShown());
  EXPECT_EQ(W().GetShowState(), ui::ShowState::kShown);
  EXPECT_EQ(backend.ForegroundCount(W()), 1);
  // A window manager's close now asks the close question again (the choice says tray).
  backend.CloseButton(W());
  EXPECT_TRUE(tray.IsShown());
  ASSERT_TRUE(tray.ChooseMenuItem("退出(&X)"));
  EXPECT_TRUE(dlg->Destroyed());
  EXPECT_TRUE(backend.QuitRequested());
  EXPECT_TRUE(C().View().user_exit);
  EXPECT_FALSE(tray.IsShown());
  EXPECT_EQ(rig.engine.CallsNamed("EngineShutdown").size(), 1u);
}

TEST_F(MainDialogTest, the_close_question_decides_and_may_be_remembered) {
  Open();
  // Dismissed without confirming: nothing happens.
  backend.ScriptDialog([](ui::DialogDriver& d) { d.Close(); });
  ASSERT_TRUE(backend.Click(W(), kIdClose));
  EXPECT_EQ(W().GetShowState(), ui::ShowState::kShown);
  EXPECT_FALSE(backend.FakeTray().IsShown());
  EXPECT_FALSE(dlg->Destroyed());
  // Tray, not remembered: asked again next time.
  backend.ScriptDialog([](ui::DialogDriver& d) { d.Click(CExitWndSetDlg::kIdConfirm); });
  ASSERT_TRUE(backend.Click(W(), kIdClose));
  EXPECT_TRUE(backend.FakeTray().IsShown());
  EXPECT_NE(C().LoadCloseChoice(), 1);
  ASSERT_TRUE(backend.FakeTray().Activate());
  // Exit, remembered: stored as 2 and the window ends.
  backend.ScriptDialog([](ui::DialogDriver& d) {
    d.Click(CExitWndSetDlg::kIdExit);
    d.Click(CExitWndSetDlg::kIdRemember);
    d.Click(CExitWndSetDlg::kIdConfirm);
  });
  ASSERT_TRUE(backend.Click(W(), kIdClose));
  EXPECT_EQ(backend.DialogTitles().size(), 3u);
  EXPECT_EQ(C().LoadCloseChoice(), 2);
  EXPECT_TRUE(dlg->Destroyed());
  EXPECT_TRUE(C().View().user_exit);
}

TEST_F(MainDialogTest, a_remembered_exit_ends_without_asking) {
  Open();
  ASSERT_EQ(C().SaveCloseChoice(2), 1);
  ASSERT_TRUE(backend.Click(W(), kIdClose));
  EXPECT_TRUE(backend.DialogTitles().empty());
  EXPECT_TRUE(dlg->Destroyed());
  EXPECT_EQ(W().GetShowState(), ui::ShowState::kHidden);
  // The timers are gone: time moving on polls nothing.
  const std::int64_t reads = rig.engine.status_reads;
  Tick(5000);
  EXPECT_EQ(rig.engine.status_reads, reads);
}

TEST_F(MainDialogTest, settings_reach_the_controller_through_posted_messages) {
  Open();
  StartDownloading();
  backend.ScriptDialog([](ui::DialogDriver& d) {
    d.Click(CSettingsDlg::kIdLimit);
    d.Type(CSettingsDlg::kIdSpeed, "500");
    d.Click(CSettingsDlg::kIdShutdown);
    d.Click(CSettingsDlg::kIdApply);
  });
  rig.engine.ClearCalls();
  ASSERT_TRUE(backend.Click(W(), kIdSettings));
  backend.PumpPosted();
  EXPECT_EQ(dlg->Settings().speed_kib, 500);
  EXPECT_EQ(C().View().speed_limit, 500);
  EXPECT_TRUE(C().View().auto_shutdown);
  EXPECT_FALSE(rig.engine.CallsNamed("EngineSetTaskSpeedLimit").empty());
  EXPECT_FALSE(rig.engine.CallsNamed("EngineSetP2PEnabled").empty());
  // A speed message from elsewhere is applied the same way.
  backend.Loop().Post(ui::Message{kMsgSpeedSetting, 700, 0});
  backend.PumpPosted();
  EXPECT_EQ(C().View().speed_limit, 700);
}

TEST_F(MainDialogTest, modify_chooses_a_folder_starting_at_the_parent_of_the_job_folder) {
  Open();
  const std::string before = dlg->SavePathText();
  backend.FakeFolders().ScriptAnswer(std::nullopt);
  ASSERT_TRUE(backend.Click(W(), kIdModify));
  ASSERT_EQ(backend.FakeFolders().Requests().size(), 1u);
  EXPECT_EQ(backend.FakeFolders().Requests()[0].title, "请选择安装包存放目录:");
  ASSERT_TRUE(before.ends_with("/VORNA150108"));
  EXPECT_EQ(backend.FakeFolders().Requests()[0].start_folder, before.substr(0, before.size() - 12));
  EXPECT_EQ(dlg->SavePathText(), before) << "cancelled";
  const std::string chosen = rig.dir.path() + "/elsewhere";
  std::filesystem::create_directories(chosen);
  backend.FakeFolders().ScriptAnswer(chosen);
  ASSERT_TRUE(backend.Click(W(), kIdModify));
  EXPECT_EQ(dlg->SavePathText(), chosen + "/VORNA150108");
  char buffer[4096];
  const std::int32_t capacity = sizeof buffer;
  ASSERT_EQ(C().GetSavePath(buffer, &capacity), -1);
  EXPECT_EQ(std::string(buffer), chosen + "/VORNA150108");
  EXPECT_EQ(TextIn(kAreaSavePath), chosen + "/VORNA150108");
}

TEST_F(MainDialogTest, view_reveals_the_installer_or_opens_the_folder) {
  Open();
  Access::SetAllComplete(C());
  app_test::SetState(C(), kStateFinished);
  Tick(100);
  ASSERT_TRUE(backend.Click(W(), kIdView));
  const std::string folder = dlg->SavePathText();
  ASSERT_EQ(backend.FakeShellCalls().Calls().size(), 1u);
  EXPECT_EQ(backend.FakeShellCalls().Calls()[0], (ui::ShellCall{ui::ShellCall::Kind::kOpenFolder, folder}));
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/Demo_Setup.sh") << "#!/bin/sh\n";
  ASSERT_TRUE(backend.Click(W(), kIdView));
  ASSERT_EQ(backend.FakeShellCalls().Calls().size(), 2u);
  EXPECT_EQ(backend.FakeShellCalls().Calls()[1],
            (ui::ShellCall{ui::ShellCall::Kind::kRevealFile, folder + "/Demo_Setup.sh"}));
}

TEST_F(MainDialogTest, start_without_disk_space_keeps_start_and_shows_the_message) {
  rig.engine.free_space = 1024;
  Open();
  ASSERT_TRUE(backend.Click(W(), kIdStart));
  EXPECT_EQ(Buttons(), "start+ modify+");
  EXPECT_TRUE(rig.engine.CallsNamed("EngineInit").empty());
  EXPECT_EQ(app_test::WaitForBoxes(*rig.boxes, "当前磁盘空间不足"), 1);
}

TEST_F(MainDialogTest, a_failed_engine_start_leaves_start_to_press_again) {
  rig.engine.init_result = -1;
  Open();
  ASSERT_TRUE(backend.Click(W(), kIdStart));
  EXPECT_EQ(C().GetJobState(), kStateReady);
  EXPECT_EQ(Buttons(), "start+ modify+");
  rig.engine.init_result = 0;
  ASSERT_TRUE(backend.Click(W(), kIdStart));
  EXPECT_EQ(Buttons(), "pause+ modify+");
  Tick(100);
  EXPECT_EQ(Buttons(), "pause+ modify-");
}

}  // namespace
}  // namespace app::window

namespace app::window {
namespace {

TEST_F(MainDialogTest, a_stored_job_opens_with_pause_and_its_first_tick_disables_it) {
  Open();
  StartDownloading();
  // The engine's partial files, as a real one leaves them.
  std::filesystem::create_directories(dlg->SavePathText());
  for (int part = 0; part < kPartCount; ++part) std::ofstream(dlg->SavePathText() + "/" + ReadName(part) + ".tvtmp");
  dlg.reset();  // ends without a user exit, the job's task INI stays
  rig.engine.tasks.clear();
  Open();
  EXPECT_EQ(Buttons(), "pause+ modify+");
  EXPECT_TRUE(dlg->TimersStarted());
  Tick(100);
  EXPECT_TRUE(dlg->DialogState() == kStateRecover || dlg->DialogState() == kStateReload) << dlg->DialogState();
  EXPECT_EQ(Buttons(), "pause- modify-");
}

TEST_F(MainDialogTest, a_failed_initialisation_quits_without_timers) {
  rig.resources.items.erase({kResourceTelemetryIni, kTelemetryIniId});
  Open();
  EXPECT_TRUE(dlg->Quitting());
  EXPECT_TRUE(backend.QuitRequested());
  EXPECT_FALSE(dlg->TimersStarted());
  EXPECT_TRUE(C().View().user_exit);
  EXPECT_EQ(Buttons(), "modify+");
  EXPECT_EQ(dlg->DoModal(), 0) << "the loop does not run";
}

TEST_F(MainDialogTest, a_finished_verification_message_runs_the_main_action) {
  rig.job.parts[0].md5 = "d41d8cd98f00b204e9800998ecf8427e";  // an empty installer
  Open();
  std::filesystem::create_directories(dlg->SavePathText());
  std::ofstream(dlg->SavePathText() + "/Demo_Setup.sh").close();
  Access::SetAllComplete(C());
  app_test::SetState(C(), kStateCheckFinished);
  Tick(100);
  dlg->PostVerifyFinished();
  EXPECT_TRUE(rig.launcher.opened.empty());
  backend.PumpPosted();
  // State 12's action starts the installer, which ends the window once the action returned.
  EXPECT_EQ(rig.launcher.opened.size(), 1u);
  backend.PumpPosted();
  EXPECT_TRUE(dlg->Destroyed());
}

}  // namespace
}  // namespace app::window
