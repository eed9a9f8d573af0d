// SPDX-License-Identifier: MIT
// The controller's commands: the main button by state, starting the job and its part tasks,
// pausing, continuing, stopping one part, and the exit.
#include <cstring>

#include "engine/base/engine_log.hpp"
#include "platform/file_system.hpp"
#include "platform/profile_file.hpp"
#include "tests/app/controller_state_access.hpp"

namespace app_test {
namespace {

using app::CDownloadController;

// Drives the download controller through its commands and checks the job state, engine calls,
// reports and message boxes that follow. Each test builds its own ControllerRig, takes the
// controller from StartedController and sets the rig's fields where the case needs a failure.
// Commands then run directly on the controller, View gives the values to compare, and the rig's
// recorded calls show what reached the engine. Where earlier engine calls would blur a check,
// ClearCalls drops them first.
int ReportsWithCode(const ControllerRig& rig, const std::string& code) {
  return static_cast<int>(rig.reports.WithCode(code).size());
}

// One row per starting state. With an empty report_code the number of reports must not change at
// all, and report_text is then not looked at.
struct MainActionCase {
  std::int32_t state;
  std::int32_t state_after;
  int engine_inits;         // BeginDownload ran
  std::string report_code;  // one report of this code ("" none)
  std::string report_text;
  std::string box;  // a box starting with this text ("" none)
};

TEST(ControllerCommands, the_main_button_acts_by_state) {
  const MainActionCase cases[] = {
      {app::kStateBack, app::kStatePreparing, 1, "11010000", "", ""},
      {app::kStateReady, app::kStatePreparing, 1, "11010000", "", ""},
      {app::kStatePreparing, app::kStatePreparing, 0, "", "", ""},
      {app::kStateDownloading, app::kStatePause, 0, "11020000", "", ""},
      {app::kStatePause, app::kStateResume, 0, "11030000", "", ""},
      {app::kStateResume, app::kStatePause, 0, "11020000", "", ""},
      {app::kStateFailed, app::kStateFailed, 0, "", "", ""},
      // The verification prompt comes first; the test answers no and the unverified start
      // finds no installer.
      {app::kStateFinished, app::kStateFinished, 0, "11070000", "", "是否验证安装文件的正确性？"},
      {app::kStateMd5Checking, app::kStateMd5Checking, 0, "", "", "MD5计算工作中……请等待完成"},
      {app::kStateCheckRecover, app::kStateCheckRecover, 0, "", "", "部分文件错误，正在修复中..."},
      {app::kStateCheckFinished, app::kStateCheckFinished, 0, "11070000", "点击时已经验证过安装包分卷了",
       "安装程序丢失"},
      {app::kStateInstalling, app::kStateInstalling, 0, "", "", ""},
      {app::kStateRecover, app::kStateRecover, 0, "", "", ""},
      {app::kStateReload, app::kStateReload, 0, "", "", ""},
  };
  for (const MainActionCase& k : cases) {
    SCOPED_TRACE("state " + std::to_string(k.state));
    // A new rig for each row, so reports and boxes of one state cannot count for the next.
    ControllerRig rig;
    rig.boxes->answer = 7;  // IDNO
    CDownloadController& c = StartedController(rig);
    // Puts the controller into the state directly, without the steps that normally lead there; the
    // rows therefore test only the button's choice by state.
    SetState(c, k.state);
    rig.engine.ClearCalls();
    // Taken after the start, so reports made while starting do not count against rows that expect
    // none.
    const std::size_t reports_before = rig.reports.reports.size();

    c.PerformMainAction();

    EXPECT_EQ(c.GetJobState(), k.state_after);
    EXPECT_EQ(rig.engine.CallsNamed("EngineInit").size(), static_cast<std::size_t>(k.engine_inits));
    if (k.report_code.empty()) {
      EXPECT_EQ(rig.reports.reports.size(), reports_before);
    } else {
      const auto found = rig.reports.WithCode(k.report_code);
      // The search covers the start as well, so exactly one match also means that starting did not
      // send this code.
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0].errormsg, k.report_text);
    }
    if (k.box.empty()) {
      EXPECT_TRUE(rig.boxes->Boxes().empty());
    } else {
      EXPECT_EQ(WaitForBoxes(*rig.boxes, k.box), 1);
    }
  }
}

// The first press moves the job to preparing, and in that state the button does nothing, so the
// second press adds neither an engine start nor tasks. Seven is one task for each part.
TEST(ControllerCommands, pressing_start_twice_starts_the_job_once) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  c.PerformMainAction();
  c.PerformMainAction();
  EXPECT_EQ(rig.engine.CallsNamed("EngineInit").size(), 1u);
  EXPECT_EQ(rig.engine.CallsNamed("EngineCreateAndStartTask").size(), 7u);
  EXPECT_EQ(c.GetJobState(), app::kStatePreparing);
}

TEST(ControllerCommands, a_start_without_disk_space_sets_the_low_disk_flag_and_changes_nothing_else) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  // One byte short of the requirement, the closest value that must still be refused.
  rig.engine.free_space = c.GetRequiredBytes() - 1;
  c.BeginDownload();
  EXPECT_TRUE(c.IsLowDiskSpace());
  EXPECT_EQ(c.GetJobState(), app::kStateReady);
  // The refusal comes before the engine is started and before the start is reported, so the job
  // stays ready for another try.
  EXPECT_TRUE(rig.engine.CallsNamed("EngineInit").empty());
  EXPECT_EQ(ReportsWithCode(rig, "11010000"), 0);
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "当前磁盘空间不足，请选择其他位置存放"), 1);
}

TEST(ControllerCommands, a_start_creates_seven_p2sp_tasks_and_records_the_save_folder) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  c.BeginDownload();
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.state, app::kStatePreparing);
  EXPECT_TRUE(v.tasks_created);
  const auto start = rig.reports.WithCode("11010000");
  ASSERT_EQ(start.size(), 1u);
  // 7 is kValueCpu | kValueMemory | kValueVideo, 1 + 2 + 4.
  EXPECT_EQ(start[0].value, 7);  // the only event that asks for the hardware details
  ASSERT_EQ(rig.engine.CallsNamed("EngineInit").size(), 1u);
  // The engine is given the data folder, while the parts themselves are aimed at the save folder
  // below.
  EXPECT_EQ(rig.engine.CallsNamed("EngineInit")[0].text, v.data_folder);
  EXPECT_EQ(platform::GetProfileString(v.task_ini_path, "TolvaneTask", "TolvaneTaskSavePath"), v.save_folder);
  for (int i = 0; i < app::kPartCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(v.flags[i], 0x1100002u);
    // The source key is the part's MD5 as a file name in the data folder, where its torrent was
    // released.
    EXPECT_EQ(v.source_keys[i], "file://" + v.data_folder + "/" + rig.job.parts[i].md5);
    ASSERT_NE(v.handles[i], 0u);
    // TaskOf returns a pointer to a task of the fake, so the lock is held to the end of the pass
    // while its fields are read.
    std::lock_guard<std::mutex> guard(rig.engine.mutex);
    const FakeTask* t = rig.engine.TaskOf(v.handles[i]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->params.targetPath), v.save_folder + "/" + v.names[i]);
    EXPECT_EQ(std::string(t->params.sideInfoPath), v.side_info_paths[i]);
    EXPECT_EQ(t->source_list, v.urls[i]);
  }
  // The released torrent is where the source key points.
  EXPECT_EQ(test_support::ReadFileOr(v.data_folder + "/" + rig.job.parts[3].md5), "d4:infod4:name1:3ee");
  // The limit is split over the tasks that now exist.
  EXPECT_FALSE(rig.engine.CallsNamed("EngineSetTaskSpeedLimit").empty());
  // The engine is told a limit even though the view still says that none is set.
  EXPECT_EQ(v.speed_limit, app::kNoSpeedLimit);
}

// A failure of EngineInit must stop the start before any task is made and leave the state ready,
// as that is the state from which the button starts the job again.
TEST(ControllerCommands, a_failed_engine_start_leaves_the_start_retryable) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  rig.engine.init_result = -102;
  c.BeginDownload();
  EXPECT_EQ(c.GetJobState(), app::kStateReady);
  EXPECT_TRUE(rig.engine.CallsNamed("EngineCreateAndStartTask").empty());
  const auto failed = rig.reports.WithCode("11400101");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].errormsg, "Begin Download Task 环境初始化失败");
  // Modal: shown before BeginDownload returned.
  EXPECT_TRUE(rig.boxes->Saw("下载启动失败请重试"));

  // The same controller is used for the second try, which shows that the failed one left nothing
  // behind that blocks it.
  rig.engine.init_result = 0;
  c.PerformMainAction();
  EXPECT_EQ(c.GetJobState(), app::kStatePreparing);
  EXPECT_EQ(rig.engine.CallsNamed("EngineCreateAndStartTask").size(), 7u);
}

TEST(ControllerCommands, a_torrent_that_cannot_be_released_makes_a_plain_web_task) {
  ControllerRig rig;
  // Taken out before the controller starts, and only for part 2; the other six torrents stay
  // available.
  rig.resources.items.erase({app::kResourceTorrent, app::kFirstTorrentId + 2});
  CDownloadController& c = StartedController(rig);
  c.BeginDownload();
  const app::ControllerView v = c.View();
  for (int i = 0; i < app::kPartCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(v.handles[i], 0u);
    // The two values differ by the bit 0x1000000, which goes together with a source key: part 2
    // has neither, yet still gets a task.
    EXPECT_EQ(v.flags[i], i == 2 ? 0x100002u : 0x1100002u);
    EXPECT_EQ(v.source_keys[i].empty(), i == 2);
  }
  const auto failed = rig.reports.WithCode("11400190");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].errormsg, "TVconf资源释放失败");
}

TEST(ControllerCommands, a_torrent_released_into_the_temporary_folder_is_keyed_there) {
  ControllerRig rig;
  // The fallback folder has to exist beforehand; the test makes it itself.
  ASSERT_EQ(CDownloadController::MakeDirectories(rig.env.temp_folder), 0);
  CDownloadController& c = StartedController(rig);
  // The data folder is no folder any more: the release goes to the temporary folder.
  const std::string data = c.View().data_folder;
  ASSERT_TRUE(platform::RemoveTree(data));
  // A plain file now takes the folder's path, so nothing can be written below it.
  test_support::WriteFile(data, "not a folder");
  EXPECT_EQ(c.CreatePartTask(4), 0);
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.flags[4], 0x1100002u);
  // The key has to name the folder that really received the torrent, not the usual one.
  EXPECT_EQ(v.source_keys[4], "file://" + rig.env.temp_folder + "/" + rig.job.parts[4].md5);
}

// Failed parts keep the handle 0, and that is what lets the later continue make them again rather
// than start a task that does not exist.
TEST(ControllerCommands, a_part_whose_task_cannot_be_made_is_reported_and_made_again_on_continue) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  rig.engine.create_result = -105;
  c.BeginDownload();
  EXPECT_EQ(c.View().handles, (std::array<EngineTaskHandle, app::kPartCount>{}));
  const auto failed = rig.reports.WithCode("11400101");
  ASSERT_EQ(failed.size(), 7u);
  // The reports come in part order, so index 5 must name part 5.
  EXPECT_EQ(failed[5].filename, c.View().names[5]);
  EXPECT_NE(failed[5].errormsg.find("-105"), std::string::npos);

  c.PauseDownload();
  rig.engine.create_result = 0;
  // Continuing from the pause has no existing task to start, so it creates all of them.
  c.ResumeDownload();
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.state, app::kStateResume);
  for (int i = 0; i < app::kPartCount; ++i) EXPECT_NE(v.handles[i], 0u) << i;
  // Seven refused attempts and seven successful ones.
  EXPECT_EQ(rig.engine.CallsNamed("EngineCreateAndStartTask").size(), 14u);
}

TEST(ControllerCommands, pause_stops_the_tasks_that_exist_at_once) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  // Tasks for only three of the seven parts, so the stop has to pick out the parts that have one.
  for (int part : {1, 4, 6}) ASSERT_EQ(c.CreatePartTask(part), 0);
  const app::ControllerView before = c.View();
  rig.engine.ClearCalls();
  c.PauseDownload();
  const auto stops = rig.engine.CallsNamed("EngineStopTasks");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].a, 3);  // count
  EXPECT_EQ(stops[0].b, 0);  // no reset
  // One call carries all handles, in part order and without entries for parts that have no task.
  EXPECT_EQ(stops[0].text, std::to_string(before.handles[1]) + "," + std::to_string(before.handles[4]) + "," +
                               std::to_string(before.handles[6]));
  EXPECT_EQ(c.GetJobState(), app::kStatePause);
  EXPECT_EQ(ReportsWithCode(rig, "11020000"), 1);
}

TEST(ControllerCommands, continue_leaves_a_part_that_matches_its_finish_information_alone) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  c.BeginDownload();
  app::ControllerView v = c.View();
  // Part 1 finishes: its file is there and the poll records it.
  ASSERT_EQ(CDownloadController::MakeDirectories(v.save_folder), 0);
  test_support::WriteFile(v.save_folder + "/" + v.names[1], "part one");
  // Makes the fake task report itself complete; the controller learns of it only through the next
  // PollStatus.
  Script(rig.engine, v.handles[1], [](FakeTask& t) {
    t.complete = true;
    t.status.progress = 10000;
  });
  c.PollStatus();
  // The rest of the test depends on this record, so it stops here if the poll did not set it.
  ASSERT_TRUE(c.View().complete[1]);
  c.PauseDownload();
  rig.engine.ClearCalls();

  c.ResumeDownload();
  v = c.View();
  EXPECT_EQ(v.state, app::kStateResume);
  EXPECT_TRUE(v.complete[1]);
  const auto starts = rig.engine.CallsNamed("EngineStartTask");
  // Seven parts less the finished one. The loop then makes sure that the part left out is part 1.
  ASSERT_EQ(starts.size(), 6u);
  for (const EngineCall& s : starts) EXPECT_NE(s.handle, v.handles[1]);
  EXPECT_EQ(ReportsWithCode(rig, "11030000"), 1);
}

TEST(ControllerCommands, stop_part_task_stops_one_task_without_reset) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  // The call still reaches the engine, which is why two stops are counted further down and the
  // second one, at index 1, is examined.
  EXPECT_EQ(c.StopPartTask(2), -106);  // no task yet: the engine's answer
  ASSERT_EQ(c.CreatePartTask(2), 0);
  EXPECT_EQ(c.StopPartTask(2), 0);
  const auto stops = rig.engine.CallsNamed("EngineStopTask");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[1].handle, c.View().handles[2]);
  EXPECT_EQ(stops[1].a, 0);
  // Valid parts are 0 to 6, so 7 is the first index past the end; its answer differs from that for
  // a part without a task.
  EXPECT_EQ(c.StopPartTask(7), -101);
}

TEST(ControllerCommands, part_names_follow_the_getter_convention_and_the_required_bytes_add_the_reserve) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  const std::string name = c.View().names[3];
  ASSERT_FALSE(name.empty());
  const std::int32_t length = static_cast<std::int32_t>(name.size());
  char buffer[64];
  // The size passed in counts the terminator: a name of n characters needs n + 1.
  const std::int32_t exact = length + 1, short_by_one = length;
  EXPECT_EQ(c.GetPartName(3, nullptr, nullptr), length);
  // A buffer one character too small gives 0 rather than a shortened name.
  EXPECT_EQ(c.GetPartName(3, buffer, &short_by_one), 0);
  EXPECT_EQ(c.GetPartName(3, buffer, &exact), length);
  EXPECT_EQ(std::string(buffer), name);
  // An index outside the parts also gives 0, with a buffer or without one.
  EXPECT_EQ(c.GetPartName(-1, buffer, &exact), 0);
  EXPECT_EQ(c.GetPartName(7, nullptr, nullptr), 0);
  EXPECT_EQ(CDownloadController::GetPartCount(), 7);

  std::uint64_t sum = 0;
  for (const app::JobPartEntry& p : rig.job.parts) sum += p.size;
  // The reserve on top of the part sizes is 100 * 1024 * 1024 bytes.
  EXPECT_EQ(c.GetRequiredBytes(), sum + 104857600u);
}

// One way for the program to end: the two flags and the state going in, then the count of each
// report and the state left behind.
struct ExitCase {
  const char* what;
  bool user_exit;
  bool installer_started;
  std::int32_t state;
  int reports_11040000;
  int reports_11990501;
  std::int32_t state_after;
};

// A user exit is reported as 11040000 in the downloading row but not when finished or before the
// start. With neither flag set the exit counts as abnormal, and only that row changes the state.
TEST(ControllerCommands, exit_reports_by_how_the_program_ends_and_runs_once) {
  const ExitCase cases[] = {
      {"user exit while downloading", true, false, app::kStateDownloading, 1, 0, app::kStateDownloading},
      {"user exit when finished", true, false, app::kStateFinished, 0, 0, app::kStateFinished},
      {"user exit before the start", true, false, app::kStateReady, 0, 0, app::kStateReady},
      {"the installer was started", false, true, app::kStateCheckFinished, 0, 0, app::kStateCheckFinished},
      {"neither", false, false, app::kStatePause, 0, 1, app::kStateAbnormalExit},
  };
  for (const ExitCase& k : cases) {
    SCOPED_TRACE(k.what);
    ControllerRig rig;
    CDownloadController& c = StartedController(rig);
    SetState(c, k.state);
    if (k.user_exit) c.SetUserExit();
    if (k.installer_started) app::ControllerCommandsTestAccess::SetInstallerStarted(c);
    // The log must be open here, or the null check after the exit would prove nothing.
    ASSERT_NE(engine::base::EngineLog(), nullptr);

    c.Exit();
    // The second call must do nothing: the counts below still expect one report at most, one
    // telemetry shutdown and one engine shutdown.
    c.Exit();

    EXPECT_EQ(ReportsWithCode(rig, "11040000"), k.reports_11040000);
    const auto abnormal = rig.reports.WithCode("11990501");
    ASSERT_EQ(static_cast<int>(abnormal.size()), k.reports_11990501);
    if (!abnormal.empty()) {
      EXPECT_EQ(abnormal[0].errormsg, "Unknow Exit, maybe crashed");
    }
    EXPECT_EQ(c.GetJobState(), k.state_after);
    EXPECT_EQ(rig.telemetry_calls.shutdowns, 1);
    EXPECT_EQ(rig.engine.CallsNamed("EngineShutdown").size(), 1u);
    EXPECT_EQ(engine::base::EngineLog(), nullptr);
  }
}

// Checks the flag in the view before clearing it, so the abnormal report at the end is due to
// ClearUserExit and not to a flag that was never set.
TEST(ControllerCommands, clear_user_exit_makes_the_exit_abnormal_again) {
  ControllerRig rig;
  CDownloadController& c = StartedController(rig);
  c.SetUserExit();
  EXPECT_TRUE(c.View().user_exit);
  c.ClearUserExit();
  c.Exit();
  EXPECT_EQ(ReportsWithCode(rig, "11990501"), 1);
}

}  // namespace
}  // namespace app_test
