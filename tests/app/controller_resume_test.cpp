// SPDX-License-Identifier: MIT
// The task INI and the start-up resume on the recording rig: what a stored job on disk turns into
// at the next start, the INI keys the controller writes, and hostile INI values.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "platform/profile_file.hpp"
#include "tests/app/controller_fixture.hpp"
#include "tests/app/controller_state_access.hpp"
#include "tests/support/temp_dir.hpp"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFileOr;
using test_support::WriteFile;

// Indexed by part number, so the order must match the parts of the built-in job. The first name is
// also the installer entrance that the tests expect.
const char* const kNames[app::kPartCount] = {"Demo_Setup.sh",   "Demo_Data.zip",   "Demo_Data01.cab", "Demo_Data02.cab",
                                             "Demo_Data03.cab", "Demo_Data04.cab", "Demo_Data05.cab"};

// The rig's engine, with recoveries that can be made to fail on their own and a free space per
// folder.
class SteeredEngine final : public ForwardingEngine {
 public:
  explicit SteeredEngine(RecordingEngine& inner) : ForwardingEngine(inner) {}
  // A set recover_result is returned without forwarding, so such a recovery is missing from the
  // recording engine's calls and is counted only in failed_recoveries.
  std::int32_t EngineRecoverAndContinueTask(EngineTaskParams* p, std::int32_t skip) override {
    if (recover_result != 0) {
      ++failed_recoveries;
      return recover_result;
    }
    return ForwardingEngine::EngineRecoverAndContinueTask(p, skip);
  }
  // Folders without an entry in free_space fall back to the rig's engine, so a test lists only
  // those it cares about. A null path is looked up as "" because std::string must not be built
  // from null.
  std::uint64_t EngineGetDiskFreeSpace(const char* path) override {
    auto it = free_space.find(path ? path : "");
    return it == free_space.end() ? ForwardingEngine::EngineGetDiskFreeSpace(path) : it->second;
  }

  std::int32_t recover_result = 0;
  int failed_recoveries = 0;
  std::map<std::string, std::uint64_t> free_space;
};

class ResumeTest : public ::testing::Test {
 protected:
  // The candidate folder has to exist before a controller chooses its save folder, since missing
  // candidates are skipped.
  ResumeTest() : steered(rig.engine) { fs::create_directories(Candidate()); }

  std::string Candidate() const { return rig.dir / "downloads"; }
  std::string SaveFolder() const { return Candidate() + "/VORNA150108"; }
  // The MD5 of the first part identifies the whole job. The data folder, the INI and the side-info
  // folder are all named after it, so changing that part in a test moves all of them.
  std::string JobId() const { return rig.job.parts[0].md5; }
  std::string DataFolder() const { return rig.env.data_home + "/ORLE/Tolvane/Tolvane" + JobId(); }
  std::string Ini() const { return DataFolder() + "/" + JobId() + ".tvconf"; }
  std::string PartPath(int i) const { return SaveFolder() + "/" + kNames[i]; }
  std::string IniValue(const std::string& key, const std::string& section = "TolvaneTask") const {
    return platform::GetProfileString(Ini(), section, key, "<none>");
  }
  void SetIni(const std::string& key, const std::string& value, const std::string& section = "TolvaneTask") {
    // Lets a test put values on disk before any controller has run and made the data folder.
    fs::create_directories(DataFolder());
    ASSERT_TRUE(platform::WriteProfileString(Ini(), section, key, value));
  }

  // A new controller on the steered engine, with the built-in job loaded.
  app::CDownloadController& Make() {
    app::ControllerServices services = rig.Services();
    // The controller must get the wrapper and not rig.engine itself, or steered recoveries and
    // free space would have no effect. Other calls still reach the recording engine behind it.
    services.engine = &steered;
    rig.controller = std::make_unique<app::CDownloadController>(services);
    rig.controller->LoadBuiltInJob();
    return *rig.controller;
  }

  // What an earlier run leaves: the header, the save path, the given final files with their
  // finish information, and "COMPLETE" when asked.
  void StoreJob(const std::vector<int>& finals, bool complete) {
    // A real controller writes the stored job, so the tests resume from the format it produces and
    // not from a copy of that format kept here.
    app::CDownloadController& first = Make();
    ASSERT_EQ(first.Initialize(), 0);
    first.WriteTaskHeader();
    SetIni("TolvaneTaskSavePath", SaveFolder());
    fs::create_directories(SaveFolder());
    for (int i : finals) {
      // Each part gets its own size, 100 bytes for part 0 up to 106 for part 6, so finish
      // information mixed up between parts would not match. The file must exist before
      // WriteFinishInfo, which writes nothing without one.
      WriteFile(PartPath(i), std::string(100 + i, 'x'));
      first.WriteFinishInfo(i);
    }
    if (complete) SetIni("TolvaneTaskIsComplete", "COMPLETE");
    // The controller goes before the record is cleared, so calls made while it shuts down do not
    // count for the next start either.
    rig.controller.reset();
    rig.engine.ClearCalls();
  }

  // Target paths in the order of the recovery calls, so comparing with a list checks the order as
  // well. Recoveries that SteeredEngine fails by itself do not appear.
  std::vector<std::string> RecoveredTargets() const {
    std::vector<std::string> out;
    for (const EngineCall& c : rig.engine.CallsNamed("EngineRecoverAndContinueTask")) out.push_back(c.text);
    return out;
  }

  ControllerRig rig;
  SteeredEngine steered;
};

// ---- outcomes of the start-up

TEST_F(ResumeTest, no_task_ini_starts_fresh_on_the_default_save_folder) {
  app::CDownloadController& c = Make();
  // Initialize returns 0 for a fresh job, 1 when a stored job was taken up and -2 when the
  // start-up has to end.
  EXPECT_EQ(c.Initialize(), 0);
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.state, app::kStateReady);
  EXPECT_EQ(v.save_folder, SaveFolder());
  EXPECT_EQ(v.data_folder, DataFolder());
  EXPECT_EQ(v.task_ini_path, Ini());
  EXPECT_EQ(v.task_hash, JobId());
  EXPECT_EQ(v.installer_entrance, kNames[0]);
  EXPECT_EQ(v.side_info_folder, DataFolder() + "/" + JobId() + "TVInfo/");
  EXPECT_TRUE(fs::is_directory(v.side_info_folder));
  for (int i = 0; i < app::kPartCount; ++i) EXPECT_EQ(v.side_info_paths[i], v.side_info_folder + kNames[i] + ".tvinfo");
  EXPECT_EQ(v.telemetry_ini_path, DataFolder() + "/dataupload.tvconf");
  EXPECT_EQ(ReadFileOr(v.telemetry_ini_path), "[SubmitEventDownload]\n");
  ASSERT_EQ(rig.telemetry_calls.collected.size(), 1u);
  EXPECT_EQ(rig.telemetry_calls.collected[0],
            (std::vector<std::string>{v.telemetry_ini_path, "100002600", "1.2.3.4", "d2015.01.06.10", "1"}));
  EXPECT_EQ(rig.engine.CallsNamed("EngineSetListenPort").size(), 1u);
  // A fresh job leaves the engine unstarted at this point, while the tests of stored jobs see
  // EngineInit during Initialize.
  EXPECT_TRUE(rig.engine.CallsNamed("EngineInit").empty());
  EXPECT_TRUE(RecoveredTargets().empty());
  EXPECT_FALSE(fs::exists(Ini()));  // written only when the user starts
  EXPECT_EQ(v.http_link_limit, 49);
  EXPECT_EQ(v.bt_link_limit, 147);
}

TEST_F(ResumeTest, an_ini_with_only_the_close_choice_is_a_fresh_job) {
  // The INI now exists but holds no job, so its mere presence must not count as a job to resume.
  SetIni("TolvaneCloseSelection", "1");
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 0);
  EXPECT_EQ(c.GetJobState(), app::kStateReady);
  // The INI is kept along with the choice in it, and no message about missing target files
  // appears, unlike for a stored job whose files are gone.
  EXPECT_TRUE(fs::exists(Ini()));
  EXPECT_EQ(c.LoadCloseChoice(), 1);
  EXPECT_TRUE(RecoveredTargets().empty());
  EXPECT_EQ(CountBoxes(*rig.boxes, "目标文件"), 0);
}

TEST_F(ResumeTest, a_complete_job_whose_files_match_is_finished_without_tasks) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  app::CDownloadController& c = Make();
  // A finished job is also a stored job that was taken up, hence 1. The state tells it apart from
  // one that still has work to do.
  EXPECT_EQ(c.Initialize(), 1);
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.state, app::kStateFinished);
  EXPECT_TRUE(RecoveredTargets().empty());
  EXPECT_TRUE(rig.engine.CallsNamed("EngineCreateAndStartTask").empty());
  for (int i = 0; i < app::kPartCount; ++i) EXPECT_TRUE(v.complete[i]) << i;
  EXPECT_TRUE(v.reload_list.empty());
  EXPECT_FALSE(v.tasks_created);
  EXPECT_EQ(v.save_folder, SaveFolder());
  // The engine is started on the data folder even though no part needs a task.
  ASSERT_EQ(rig.engine.CallsNamed("EngineInit").size(), 1u);
  EXPECT_EQ(rig.engine.CallsNamed("EngineInit")[0].text, DataFolder());
}

TEST_F(ResumeTest, one_size_that_differs_recovers_that_part_alone) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  // Part 3 is 103 bytes long. Storing 1 as the low half of its size makes the record disagree with
  // a file that has not changed.
  SetIni("TolvaneTask3FileSizeLow", "1", "TolvaneFinishInfo");
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  const app::ControllerView v = c.View();
  // Every final file is present but one does not match, which gives the reload state. A missing
  // final file gives the recover state instead, as the tests below show.
  EXPECT_EQ(v.state, app::kStateReload);
  EXPECT_EQ(RecoveredTargets(), (std::vector<std::string>{PartPath(3)}));
  EXPECT_EQ(v.reload_list, (std::vector<int>{3}));
  for (int i = 0; i < app::kPartCount; ++i) EXPECT_EQ(v.complete[i], i != 3) << i;
  EXPECT_NE(v.handles[3], 0u);
  EXPECT_TRUE(v.tasks_created);
  EXPECT_EQ(rig.reports.WithCode("11030000").size(), 1u);
  EXPECT_GE(rig.clock.sleeps.load(), 1);  // the 100 ms wait went through the clock
}

TEST_F(ResumeTest, a_touched_file_no_longer_matches) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  // The size stays the same, so the three seconds alone must make the part fail its check.
  fs::last_write_time(PartPath(5), fs::last_write_time(PartPath(5)) + std::chrono::seconds(3));
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  EXPECT_EQ(c.GetJobState(), app::kStateReload);
  EXPECT_EQ(RecoveredTargets(), (std::vector<std::string>{PartPath(5)}));
}

TEST_F(ResumeTest, a_change_of_time_zone_keeps_complete_parts_complete) {
  const char* old_tz = std::getenv("TZ");
  // The text is copied because a later setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  // POSIX zone texts count westwards, so "-8" means UTC+8. If the stored write times were local,
  // they would be eight hours off at the next start and each part would look changed.
  setenv("TZ", "CST-8", 1);  // eight hours east
  tzset();
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  EXPECT_EQ(c.GetJobState(), app::kStateFinished);
  // TZ belongs to the whole process, so it is put back for the tests that follow. An unset
  // variable is not the same as an empty one, hence the two branches.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(ResumeTest, only_partial_files_continue_and_every_part_is_recovered) {
  StoreJob({}, false);
  // Three parts have a partial file next to their target name. That is enough to continue the job,
  // and the four parts without any file are recovered with them.
  for (int i : {0, 2, 4}) WriteFile(PartPath(i) + ".tvtmp", "partial");
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  const app::ControllerView v = c.View();
  EXPECT_EQ(v.state, app::kStateRecover);
  std::vector<std::string> all;
  for (int i = 0; i < app::kPartCount; ++i) all.push_back(PartPath(i));
  EXPECT_EQ(RecoveredTargets(), all);
  EXPECT_EQ(v.reload_list, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  for (bool done : v.complete) EXPECT_FALSE(done);
  // Recovered parts are noted by name.
  EXPECT_EQ(IniValue("TolvaneTask4"), kNames[4]);
}

TEST_F(ResumeTest, nothing_left_on_disk_deletes_the_ini_and_starts_again) {
  StoreJob({}, false);
  // Makes sure there was an INI to delete; otherwise the check for its absence below would prove
  // nothing.
  ASSERT_TRUE(fs::exists(Ini()));
  app::CDownloadController& c = Make();
  // Only a header and a save path are left, with neither final nor partial files, so the start
  // counts as fresh and returns 0 like a first run.
  EXPECT_EQ(c.Initialize(), 0);
  EXPECT_EQ(c.GetJobState(), app::kStateReady);
  EXPECT_FALSE(fs::exists(Ini()));
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "目标文件被删除或移动，请重新下载"), 1);
  EXPECT_EQ(c.View().save_folder, SaveFolder());
  EXPECT_TRUE(RecoveredTargets().empty());
}

TEST_F(ResumeTest, a_complete_job_with_a_lost_file_continues_with_that_part) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  fs::remove(PartPath(6));
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  // The six files that remain keep the job alive, and "COMPLETE" in the INI does not outweigh the
  // missing one. Only the lost part gets a recovery.
  EXPECT_EQ(c.GetJobState(), app::kStateRecover);
  EXPECT_EQ(RecoveredTargets(), (std::vector<std::string>{PartPath(6)}));
}

TEST_F(ResumeTest, telemetry_ini_that_cannot_be_released_ends_the_start) {
  // Without this resource the telemetry INI cannot be written, and the start-up has to stop before
  // the telemetry collection, which takes that file's path.
  rig.resources.items.erase({app::kResourceTelemetryIni, app::kTelemetryIniId});
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), -2);
  EXPECT_TRUE(rig.telemetry_calls.collected.empty());
}

// ---- failures while taking a job up

TEST_F(ResumeTest, a_failed_engine_start_leaves_the_job_startable) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  // One part that does not match is needed here, so that there is a recovery for the failed engine
  // start to prevent.
  SetIni("TolvaneTask1FileSizeLow", "1", "TolvaneFinishInfo");
  rig.engine.init_result = -1;
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  const app::ControllerView v = c.View();
  // The result is still 1, since a stored job was found, but the state falls back to ready so that
  // the download can be started again.
  EXPECT_EQ(v.state, app::kStateReady);
  EXPECT_TRUE(rig.boxes->Saw("下载启动失败请重试"));
  ASSERT_EQ(rig.reports.WithCode("11400101").size(), 1u);
  EXPECT_TRUE(RecoveredTargets().empty());
  EXPECT_FALSE(v.tasks_created);
  // The outcome of the file check survives the failed start: only part 1 is still open.
  for (int i = 0; i < app::kPartCount; ++i) EXPECT_EQ(v.complete[i], i != 1) << i;
}

TEST_F(ResumeTest, a_part_that_cannot_be_recovered_at_start_gets_a_new_task) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  SetIni("TolvaneTask2FileSizeLow", "1", "TolvaneFinishInfo");
  // The steered engine refuses recoveries only and forwards task creation, so the fallback to a
  // new task can succeed.
  steered.recover_result = -101;
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.Initialize(), 1);
  EXPECT_EQ(steered.failed_recoveries, 1);
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "ErrorCode : -101"), 1);
  const auto created = rig.engine.CallsNamed("EngineCreateAndStartTask");
  ASSERT_EQ(created.size(), 1u);
  // The new task writes to the same target that the recovery was meant for.
  EXPECT_EQ(created[0].text, PartPath(2));
  EXPECT_NE(c.View().handles[2], 0u);
  EXPECT_FALSE(c.View().reload_failed);  // only the repair's recoveries record their result
}

// ---- hostile INI values never send writes elsewhere

struct HostileCase {
  const char* name;
  const char* key;
  // A leading "<data>" stands for the data folder, whose path is known only once the fixture
  // exists, after the parameters have been built.
  std::string value;
  // The check gets the data folder as an argument for the same reason: a lambda in the parameter
  // list has no fixture to ask.
  std::function<void(const app::ControllerView&, const std::string& data_folder)> check;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// HostileCase. Failures then show the case's name instead of the raw bytes of the struct.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileIni : public ResumeTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileIni, the_value_is_refused_for_the_default) {
  const HostileCase& hc = GetParam();
  // Starts from a complete and valid job, so the one value overwritten below is the only thing
  // wrong with the INI.
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  std::string value = hc.value;
  // 6 is the length of "<data>".
  if (value.rfind("<data>", 0) == 0) value = DataFolder() + value.substr(6);
  SetIni(hc.key, value);
  app::CDownloadController& c = Make();
  c.Initialize();
  hc.check(c.View(), DataFolder());
}

// The generator at the end turns each case name into part of a test name, so the names may hold
// only letters, digits and underscores and must not repeat.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileIni,
    ::testing::Values(
        HostileCase{"save_path_with_parent_parts", "TolvaneTaskSavePath", "/tmp/../etc",
                    [](const app::ControllerView& v, const std::string&) {
                      EXPECT_EQ(v.save_folder.find(".."), std::string::npos) << v.save_folder;
                      EXPECT_NE(v.save_folder, "/tmp/../etc");
                    }},
        HostileCase{"relative_save_path", "TolvaneTaskSavePath", "elsewhere",
                    [](const app::ControllerView& v, const std::string&) { EXPECT_NE(v.save_folder, "elsewhere"); }},
        HostileCase{"overlong_save_path", "TolvaneTaskSavePath", "/" + std::string(5000, 'a'),
                    [](const app::ControllerView& v, const std::string&) { EXPECT_LT(v.save_folder.size(), 4096u); }},
        HostileCase{"task_hash_that_climbs_out", "TolvaneTaskHash", "../../../x",
                    [](const app::ControllerView& v, const std::string&) { EXPECT_EQ(v.task_hash, v.job_id); }},
        HostileCase{"side_info_path_outside_the_data_folder", "TolvaneDownloadInfo3", "/etc/passwd",
                    [](const app::ControllerView& v, const std::string& data) {
                      // A refused path is replaced by the default one for that part, built from
                      // the job id and the part's file name.
                      EXPECT_EQ(v.side_info_paths[3], data + "/" + v.job_id + "TVInfo/" + kNames[3] + ".tvinfo");
                    }},
        HostileCase{"side_info_path_climbing_from_its_folder", "TolvaneDownloadInfo2",
                    "<data>/0123456789abcdef0123456789abcdefTVInfo/../../x",
                    [](const app::ControllerView& v, const std::string& data) {
                      // This value begins with the data folder, so comparing prefixes would not be
                      // enough: its two ".." steps lead back to the data folder and then to its
                      // parent, where "x" would be created.
                      EXPECT_EQ(v.side_info_paths[2], data + "/" + v.job_id + "TVInfo/" + kNames[2] + ".tvinfo");
                    }},
        HostileCase{
            "entrance_outside_the_save_folder", "TolvaneTaskEntrence", "../../bin/sh",
            [](const app::ControllerView& v, const std::string&) { EXPECT_EQ(v.installer_entrance, kNames[0]); }},
        HostileCase{
            "absolute_entrance", "TolvaneTaskEntrence", "/bin/sh",
            [](const app::ControllerView& v, const std::string&) { EXPECT_EQ(v.installer_entrance, kNames[0]); }},
        HostileCase{"negative_and_huge_sizes_start_sanely", "TolvaneTaskLastSizeHigh", "-99999999999999",
                    [](const app::ControllerView& v, const std::string&) { EXPECT_EQ(v.state, app::kStateFinished); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResumeTest, side_info_paths_inside_their_folder_are_taken_as_stored) {
  StoreJob({0, 1, 2, 3, 4, 5, 6}, true);
  const std::string folder = DataFolder() + "/" + JobId() + "TVInfo/";
  // The counterpart to the refused values: a name other than the default is kept as long as the
  // path stays inside the side-info folder.
  SetIni("TolvaneDownloadInfo4", folder + "other.tvinfo");
  app::CDownloadController& c = Make();
  c.Initialize();
  EXPECT_EQ(c.View().side_info_paths[4], folder + "other.tvinfo");
}

// ---- link limits

TEST_F(ResumeTest, link_limits_outside_ten_to_two_hundred_become_49) {
  struct Row {
    const char* stored;  // nullptr: no link INI
    std::int32_t expected;
  };
  // Both limits are inclusive: 10 and 200 are kept, while 9 and 250 become 49. Text that is no
  // number ends up at 49 as well.
  const Row rows[] = {{nullptr, 49}, {"5", 49}, {"9", 49}, {"10", 10}, {"200", 200}, {"250", 49}, {"x", 49}};
  fs::create_directories(rig.env.current_directory);
  const std::string link_ini = rig.env.current_directory + "/TolvaneTaskLink.ini";
  for (const Row& r : rows) {
    // Each row starts without the file, so the row with nullptr really sees none and no value
    // carries over from the row before.
    fs::remove(link_ini);
    if (r.stored) {
      ASSERT_TRUE(platform::WriteProfileString(link_ini, "TolvaneTask", "TolvaneTaskLink", r.stored));
    }
    app::CDownloadController& c = Make();
    c.Initialize();
    EXPECT_EQ(c.View().http_link_limit, r.expected) << (r.stored ? r.stored : "none");
    // The BT limit does not follow the stored value: it stays 147 whether the HTTP limit is 10, 49
    // or 200.
    EXPECT_EQ(c.View().bt_link_limit, 147);
  }
}

// ---- the INI writers

TEST_F(ResumeTest, header_and_sources_are_written_once_the_job_starts) {
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.Initialize(), 0);
  // Set after Initialize and just before the header is written, so the create stamp must come from
  // the clock service at that moment.
  rig.clock.ms = 123456;
  c.WriteTaskHeader();
  EXPECT_EQ(IniValue("TolvaneTaskHash"), JobId());
  EXPECT_EQ(IniValue("TolvaneTaskCreateTimeStamp"), "123456");
  const std::string created = IniValue("TolvaneTaskCreateTime");
  ASSERT_EQ(created.size(), 19u) << created;  // "YYYY-MM-DD HH:MM:SS"
  EXPECT_EQ(created[4], '-');
  EXPECT_EQ(created[10], ' ');
  EXPECT_EQ(created[13], ':');
  for (int i = 0; i < app::kPartCount; ++i) {
    EXPECT_EQ(IniValue("TolvaneHttpTaskFile" + std::to_string(i)), kNames[i]);
    EXPECT_EQ(IniValue("TolvaneHttpTaskUrl" + std::to_string(i)),
              "http://127.0.0.1:18080/1/" + std::to_string(i) + "/" + kNames[i]);
  }
  EXPECT_EQ(IniValue("TolvaneTaskEntrence"), kNames[0]);
  // The key is spelled this way in the stored INI, so a reader has to use the same spelling to
  // find the value.
  EXPECT_EQ(IniValue("TolvaneTaskFloder"), "VORNA150108");
  const auto camouflage = rig.engine.CallsNamed("EngineSetHttpCamouflage");
  ASSERT_EQ(camouflage.size(), 1u);
  EXPECT_EQ(camouflage[0].a, 1);

  // Past the ready state the sources stay as first written.
  SetIni("TolvaneHttpTaskUrl0", "kept");
  // Sets the state directly. WriteTaskSources must write only in the ready state, or a resumed job
  // would lose the sources it was started with.
  SetState(c, app::kStateRecover);
  c.WriteTaskSources();
  EXPECT_EQ(IniValue("TolvaneHttpTaskUrl0"), "kept");
}

TEST_F(ResumeTest, downloaded_bytes_are_stored_as_quotient_and_remainder_of_two_to_the_31) {
  StoreJob({}, false);
  // The partial file brings the job into the recover state, where part 0 has a task whose status
  // can be scripted.
  WriteFile(PartPath(0) + ".tvtmp", "partial");
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.Initialize(), 1);
  const app::ControllerView v = c.View();
  ASSERT_EQ(v.state, app::kStateRecover);
  // 2147483653 bytes divided by 2147483648 give 1 with remainder 5, the two values expected below.
  // The finish information splits its numbers at 32 bits instead, so the two kinds of High and Low
  // keys must not be read alike.
  Script(rig.engine, v.handles[0], [](FakeTask& t) { t.status.doneBytes = (std::int64_t{1} << 31) + 5; });
  c.UpdateDownloadedBytes();
  EXPECT_EQ(IniValue("TolvaneTaskLastSizeHigh"), "1");
  EXPECT_EQ(IniValue("TolvaneTaskLastSizeLow"), "5");
}

TEST_F(ResumeTest, finish_information_is_the_utc_write_time_and_size_in_halves) {
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.Initialize(), 0);
  fs::create_directories(SaveFolder());
  WriteFile(PartPath(1), "12345");
  // 2020-01-01 00:00:00 UTC: 132223104000000000 in 100 ns steps since 1601.
  const auto when = std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1577836800)));
  fs::last_write_time(PartPath(1), when);
  c.WriteFinishInfo(1);
  const std::uint64_t expected = 132223104000000000ull;
  // 1577836800 s plus the 11644473600 s from 1601 to 1970 make 13222310400 s, or
  // 132223104000000000 steps of 100 ns. Split at 32 bits, that is 30785590 high and 1761935360
  // low.
  EXPECT_EQ(IniValue("TolvaneTask1WriteTimeHigh", "TolvaneFinishInfo"), std::to_string(expected >> 32));
  EXPECT_EQ(IniValue("TolvaneTask1WriteTimeLow", "TolvaneFinishInfo"), std::to_string(expected & 0xffffffffu));
  EXPECT_EQ(IniValue("TolvaneTask1FileSizeHigh", "TolvaneFinishInfo"), "0");
  EXPECT_EQ(IniValue("TolvaneTask1FileSizeLow", "TolvaneFinishInfo"), "5");
  EXPECT_TRUE(c.CheckFinishInfo(1, true));
  EXPECT_TRUE(c.View().reload_list.empty());
  // A part without a file writes nothing and does not match.
  c.WriteFinishInfo(2);
  EXPECT_EQ(IniValue("TolvaneTask2FileSizeLow", "TolvaneFinishInfo"), "<none>");
  // The second argument decides whether a failed check also puts the part on the reload list. With
  // false the list stays empty; with true part 2 appears on it.
  EXPECT_FALSE(c.CheckFinishInfo(2, false));
  EXPECT_TRUE(c.View().reload_list.empty());
  EXPECT_FALSE(c.CheckFinishInfo(2, true));
  EXPECT_EQ(c.View().reload_list, (std::vector<int>{2}));
}

TEST_F(ResumeTest, reload_list_stays_sorted_without_repeats) {
  app::CDownloadController& c = Make();
  // Part numbers run from 0 to 6, so -1 and 7 are dropped, as are the second 5 and the second 2.
  for (int part : {5, 2, 5, 6, 2, 0, -1, 7}) c.AddToReloadList(part);
  EXPECT_EQ(c.View().reload_list, (std::vector<int>{0, 2, 5, 6}));
}

TEST_F(ResumeTest, close_choice_round_trip) {
  app::CDownloadController& c = Make();
  EXPECT_EQ(c.SaveCloseChoice(1), 0);  // no INI path before the start-up
  EXPECT_EQ(c.LoadCloseChoice(), -1);
  ASSERT_EQ(c.Initialize(), 0);
  // -1 stands for no stored choice, both before the path is known and while the file is missing.
  // An unknown stored value such as 7 reads as 0 instead.
  EXPECT_EQ(c.LoadCloseChoice(), -1);  // no INI yet
  EXPECT_EQ(c.SaveCloseChoice(2), 1);
  EXPECT_EQ(c.LoadCloseChoice(), 2);
  // Saving a choice creates an INI with just this one key, the kind of file that the next start
  // must still treat as a fresh job.
  EXPECT_EQ(ReadFileOr(Ini()), "[TolvaneTask]\nTolvaneCloseSelection=2\n");
  SetIni("TolvaneCloseSelection", "7");
  EXPECT_EQ(c.LoadCloseChoice(), 0);
  EXPECT_FALSE(c.IsJobMarkedComplete());
  SetIni("TolvaneTaskIsComplete", "complete");
  EXPECT_FALSE(c.IsJobMarkedComplete());  // case-sensitive
  SetIni("TolvaneTaskIsComplete", "COMPLETE");
  EXPECT_TRUE(c.IsJobMarkedComplete());
}

// ---- default save folder

TEST_F(ResumeTest, default_save_folder_is_the_writable_candidate_with_most_space) {
  const std::string a = rig.dir / "a", b = rig.dir / "b", ro = rig.dir / "ro", gone = rig.dir / "gone";
  for (const std::string& d : {a, b, ro}) fs::create_directories(d);
  fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  struct Row {
    std::vector<std::string> candidates;
    std::map<std::string, std::uint64_t> free;
    std::string expected_parent;
  };
  // In the third row the skipped folders report 99 against 1 for the usable one, so being writable
  // has to be decided before the space is compared.
  const Row rows[] = {
      {{a, b}, {{a, 10}, {b, 20}}, b},
      {{a, b}, {{a, 20}, {b, 20}}, a},                     // ties go to the earlier
      {{ro, gone, a}, {{ro, 99}, {gone, 99}, {a, 1}}, a},  // read-only and missing ones skipped
      {{ro, gone}, {}, rig.env.data_home},                 // none writable: the data home
  };
  for (const Row& r : rows) {
    // Candidates and free space have to be set before Make, so that each row's controller is built
    // on them.
    rig.env.save_candidates = r.candidates;
    steered.free_space = r.free;
    app::CDownloadController& c = Make();
    c.ChooseDefaultSavePath();
    EXPECT_EQ(c.View().save_folder, r.expected_parent + "/VORNA150108");
  }
  fs::permissions(ro, fs::perms::owner_all);
}

// ---- folders

TEST_F(ResumeTest, make_directories_reports_the_failing_level) {
  // An empty path, a relative path and the bare root name no folder to create and give -2.
  EXPECT_EQ(app::CDownloadController::MakeDirectories(""), -2);
  EXPECT_EQ(app::CDownloadController::MakeDirectories("a"), -2);
  EXPECT_EQ(app::CDownloadController::MakeDirectories("/"), -2);
  const std::string deep = rig.dir / "m/n/o/";
  EXPECT_EQ(app::CDownloadController::MakeDirectories(deep), 0);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(app::CDownloadController::MakeDirectories(deep), 0);  // all there already
  // A file standing at a level: that level's number, counted from the first folder under "/".
  WriteFile(rig.dir / "file", "x");
  const std::string blocked = rig.dir / "file/p/q";
  int level = 0;
  // The slashes in the rig's absolute path equal its number of folders. For a rig at /tmp/x that
  // is 2, so "file" stands at level 3 and the result is -3.
  for (char ch : rig.dir.path()) level += ch == '/' ? 1 : 0;
  EXPECT_EQ(app::CDownloadController::MakeDirectories(blocked), -(level + 1));
}

// ---- recovering one part

TEST_F(ResumeTest, recovering_a_part_records_its_result_when_asked) {
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.Initialize(), 0);
  EXPECT_EQ(c.ReloadPartTask(2, true), 0);
  auto calls = rig.engine.CallsNamed("EngineRecoverAndContinueTask");
  ASSERT_EQ(calls.size(), 1u);
  // The value for a part without a torrent is 0x100002, so 0x1000000 is the bit that the torrent
  // adds.
  EXPECT_EQ(calls[0].a, 0x1100002);  // web part plus the released torrent
  EXPECT_EQ(calls[0].b, 1);          // the old task still exists: no duplicate test
  EXPECT_EQ(calls[0].text, PartPath(2));
  app::ControllerView v = c.View();
  EXPECT_FALSE(v.reload_failed);
  EXPECT_NE(v.handles[2], 0u);
  EXPECT_EQ(v.source_keys[2], "file://" + DataFolder() + "/" + rig.job.parts[2].md5);
  const FakeTask* task = rig.engine.TaskOf(v.handles[2]);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(std::string(task->params.sideInfoPath), v.side_info_paths[2]);
  EXPECT_EQ(task->source_list, v.urls[2]);
  EXPECT_EQ(IniValue("TolvaneTask2"), kNames[2]);

  // The refusal comes from the recording engine this time, so the failed call is recorded too and
  // counts towards the total checked below.
  rig.engine.create_result = -105;
  EXPECT_EQ(c.ReloadPartTask(3, true), -105);
  EXPECT_TRUE(c.View().reload_failed);
  EXPECT_EQ(c.View().handles[3], 0u);
  // The part's name is noted only after a successful recovery, so the INI does not claim a task
  // that does not exist.
  EXPECT_EQ(IniValue("TolvaneTask3"), "<none>");
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "ErrorCode : -105"), 1);

  rig.engine.create_result = 0;
  EXPECT_EQ(c.ReloadPartTask(3, true), 0);
  // A recovery that succeeds takes back the failure recorded before it.
  EXPECT_FALSE(c.View().reload_failed);
  EXPECT_EQ(c.ReloadPartTask(4, false), 0);
  calls = rig.engine.CallsNamed("EngineRecoverAndContinueTask");
  // Four calls: part 2, part 3 failing, part 3 again and part 4. The last was made with false,
  // which reaches the engine as 0 in the field checked next.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].b, 0);
  // 7 is one past the last part and gets an error code instead of an index into the part arrays.
  EXPECT_EQ(c.ReloadPartTask(7, true), -101);
}

TEST_F(ResumeTest, a_part_without_its_torrent_is_recovered_as_a_web_task) {
  // Torrent resources are numbered by part, so this id is the one for part 1.
  rig.resources.items.erase({app::kResourceTorrent, app::kFirstTorrentId + 1});
  rig.env.temp_folder.clear();
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.Initialize(), 0);
  EXPECT_EQ(c.ReloadPartTask(1, false), 0);
  const auto calls = rig.engine.CallsNamed("EngineRecoverAndContinueTask");
  ASSERT_EQ(calls.size(), 1u);
  // The torrent bit 0x1000000 is absent and the source key stays empty, yet the recovery goes
  // ahead with the web source alone.
  EXPECT_EQ(calls[0].a, 0x100002);
  EXPECT_EQ(c.View().source_keys[1], "");
  const auto events = rig.reports.WithCode("11400101");
  ASSERT_EQ(events.size(), 1u);
}

TEST_F(ResumeTest, a_part_without_a_url_says_so_and_still_recovers) {
  // The URL has to be cleared before Make, because the controller takes the job over in
  // LoadBuiltInJob.
  rig.job.parts[5].url_base64.clear();
  app::CDownloadController& c = Make();
  ASSERT_EQ(c.Initialize(), 0);
  // The missing URL is reported in a message box only; the recovery itself still returns 0.
  EXPECT_EQ(c.ReloadPartTask(5, false), 0);
  EXPECT_EQ(WaitForBoxes(*rig.boxes, "下载源出错，请验证这个下载工具的md5是否正确"), 1);
}

}  // namespace
}  // namespace app_test
