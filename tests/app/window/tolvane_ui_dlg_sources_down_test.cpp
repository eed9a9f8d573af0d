// SPDX-License-Identifier: MIT
// The main window over the real engine when every source of the job is down: the HTTP sources, the
// tracker and the resource list are on a port nothing listens on. Six parts are P2SP tasks from
// their torrents, one (whose torrent is missing) a plain web task. What the window shows then is
// what the controller gives: the state's buttons, no speed, each part not started, and the one
// message the engine's size time-out of the web task brings, in the window's own message box.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/engine_calls.hpp"
#include "app/job_engine_settings.hpp"
#include "app/window/tolvane_ui_dlg.hpp"
#include "app/window/ui_message_box_presenter.hpp"
#include "platform/process.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/support/bt_clients.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/torrent_makers.hpp"
#include "ui/canvas.hpp"
#include "ui/offscreen_backend.hpp"

namespace app::window {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWebOnlyPart = 3;

std::string TextIn(ui::Window& window, int area) {
  ui::RecordingCanvas canvas;
  window.Paint(canvas, window.Bounds());
  const DialogRect r = AreaLayout(area).rect;
  const ui::CanvasCall* call = canvas.TextAt(ui::Rect{r.left, r.top, r.right, r.bottom});
  return call ? call->text : "<none>";
}

TEST(MainDialogSourcesDown, shows_each_part_not_started_no_speed_and_the_web_parts_time_out) {
  app_test::ControllerRig rig;
  const std::string dead = "127.0.0.1:" + std::to_string(test_support::FreePort("127.0.0.1"));
  const std::string mktorrent = test_support::RequireProgram("mktorrent", "mktorrent");
  ASSERT_FALSE(mktorrent.empty());
  std::filesystem::create_directories(rig.dir / "content");
  for (int i = 0; i < kPartCount; ++i) {
    app::JobPartEntry& part = rig.job.parts[i];
    const std::string name = "VORNA150108_Part" + std::to_string(i) + ".cab";
    const std::string file = rig.dir / ("content/" + name);
    test_support::WriteFile(file, test_support::Content(65536 * (i + 1), i + 1));
    part.name_base64 = app_test::Base64(name);
    part.url_base64 = app_test::Base64("http://" + dead + "/1/" + std::to_string(i) + "/" + name);
    part.size = 65536 * (i + 1);
    const std::string torrent = file + ".torrent";
    const platform::ProcessResult made =
        platform::RunProcess({mktorrent, "-a", "http://" + dead + "/announce", "-l", "16", "-o", torrent, file}, 60000);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    if (i == kWebOnlyPart) {
      rig.resources.items.erase({app::kResourceTorrent, part.torrent_id});
    } else {
      rig.resources.items[{app::kResourceTorrent, part.torrent_id}] = test_support::ReadFileOr(torrent);
    }
  }
  rig.job.resource_list_url_base64 = app_test::Base64("http://" + dead + "/resourcelist.xml");
  rig.job.listen_address = "127.0.0.1";
  ASSERT_EQ(ApplyJobEngineSettings(rig.job), "");

  FlatEngineCalls engine;
  ControllerServices services = rig.Services();
  services.engine = &engine;
  // The timers on their own thread, as in the program; this thread is the UI thread.
  ui::OffscreenBackend backend(ui::CreateThreadTimerService());
  // The controller's boxes go to the window layer's box service, as in the program.
  auto presenter = std::make_shared<UiMessageBoxPresenter>(backend.MessageBoxes());
  telemetry::SetMessageBoxPresenter(presenter);
  services.modal = presenter.get();
  CzqpTolvaneUIDlg dlg(backend, services, MainDialogOptions{rig.dir.path()});
  ASSERT_TRUE(backend.CreateNativeWindow(dlg.Window()));
  dlg.OnInitDialog();
  presenter->SetMainWindow(&dlg.Window(), dlg.Owner());
  ASSERT_TRUE(backend.Click(dlg.Window(), kIdStart));

  // The web task stops after the engine's size time-out (45 s) with nothing known of its size.
  auto timed_out = [&] {
    for (const ui::ShownMessageBox& box : backend.FakeMessageBoxes().Shown())
      if (box.text.rfind("网络连接超时，下载失败", 0) == 0) return true;
    return false;
  };
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(150);
  while (!timed_out() && Clock::now() < deadline) {
    backend.PumpPosted();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A second tick more, so that the texts are those of the state after the time-out.
  const Clock::time_point settle = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < settle) {
    backend.PumpPosted();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const std::vector<ui::ShownMessageBox> boxes = backend.FakeMessageBoxes().Shown();
  ASSERT_EQ(boxes.size(), 1u) << "one message, the web task's time-out";
  EXPECT_EQ(boxes[0].text.rfind("网络连接超时，下载失败", 0), 0u) << boxes[0].text;
  EXPECT_EQ(boxes[0].caption, "沃尔纳高速下载器");
  EXPECT_TRUE(boxes[0].async);
  EXPECT_EQ(rig.reports.WithCode("11990202").size(), 1u);

  // Nothing arrived: the job is still preparing, its pause shown and the folder no longer changeable.
  EXPECT_EQ(dlg.DialogState(), kStatePreparing);
  EXPECT_TRUE(dlg.Button(kIdPause)->IsVisible() && dlg.Button(kIdPause)->IsEnabled());
  EXPECT_FALSE(dlg.Button(kIdModify)->IsEnabled());
  EXPECT_EQ(TextIn(dlg.Window(), kAreaSpeed), "0 B/s");
  EXPECT_EQ(TextIn(dlg.Window(), kAreaSize), "0 B/1.8 MB");
  EXPECT_EQ(TextIn(dlg.Window(), kAreaPercent), "0.00%");
  EXPECT_EQ(TextIn(dlg.Window(), kAreaRemaining), "<none>");
  for (int i = 0; i < kPartCount; ++i) EXPECT_EQ(dlg.PartList()->ItemText(i, 1), "未开始    ") << "part " << i;

  dlg.DestroyWindow();
  presenter->SetMainWindow(nullptr, 0);
  telemetry::SetMessageBoxPresenter(nullptr);
  presenter->Close();
}

}  // namespace
}  // namespace app::window
