// SPDX-License-Identifier: MIT
// The engine's flat API as the application calls it: task handles, the answers to bad handles and
// bad arguments, the limits, and the two disk queries.
#include "engine/task/engine_api.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "engine/task/engine_core.hpp"
#include "engine/task/work_thread.hpp"
#include "platform/file.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

namespace fs = std::filesystem;

// Builds a zeroed record for a file target, with the side-info path `target` + ".tvinfo". The
// copies stop one byte short of the field size, so the zero fill supplies the terminator when a
// path fills its field.
std::unique_ptr<EngineTaskParams> WebTask(const std::string& target, const char* sources = nullptr) {
  auto p = std::make_unique<EngineTaskParams>();
  std::memset(p.get(), 0, sizeof *p);
  std::strncpy(p->targetPath, target.c_str(), kEngineTextSize - 1);
  std::strncpy(p->sideInfoPath, (target + ".tvinfo").c_str(), kEngineTextSize - 1);
  p->flags = kTaskTargetIsFile;
  // Only the pointer is stored here, so the text behind `sources` must outlive each use of the
  // record.
  p->sourceList = sources;
  return p;
}

class EngineApiTest : public test_support::SandboxedTest {
 protected:
  // The application initialises the engine first; only then does a shutdown delete its tasks.
  void SetUp() override { ASSERT_EQ(EngineInit(""), kEngineOk); }
  // The shutdown deletes whatever tasks a test left behind, which is why the tests hold handles
  // and never remove a task themselves.
  void TearDown() override { EXPECT_EQ(EngineShutdown(), kEngineOk); }

  // The parameter record is freed on return and the handle alone survives. A refused creation is
  // reported but does not end the test, and the caller then gets the zero the record started with.
  EngineTaskHandle Create(const std::string& name) {
    auto p = WebTask(sandbox_ / name);
    EXPECT_EQ(EngineCreateTask(p.get()), kEngineOk);
    return p->handle;
  }
};

// `seen` collects the handles of two engine lifetimes, so a number issued again after the restart
// shows up as a failed insertion.
TEST_F(EngineApiTest, handles_are_never_reused_even_after_a_shutdown) {
  std::set<EngineTaskHandle> seen;
  std::vector<EngineTaskHandle> first;
  for (int i = 0; i < 3; ++i) first.push_back(Create("f" + std::to_string(i)));
  seen.insert(first.begin(), first.end());
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(0), 0u);
  for (EngineTaskHandle h : first) EXPECT_TRUE(EngineIsTaskHandleValid(h));

  // The restart happens inside the test. TearDown later shuts down this second engine, not the
  // first.
  ASSERT_EQ(EngineShutdown(), kEngineOk);
  ASSERT_EQ(EngineInit(""), kEngineOk);
  for (EngineTaskHandle h : first) {
    EXPECT_FALSE(EngineIsTaskHandleValid(h));
    EXPECT_EQ(EngineStartTask(h), kEngineUnknownHandle);
  }
  // insert().second is false for a value already in the set, so this catches both a reused old
  // handle and a repeat among the new ones.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(seen.insert(Create("g" + std::to_string(i))).second);
}

TEST_F(EngineApiTest, creation_refuses_a_null_record_and_a_duplicate_target) {
  EXPECT_EQ(EngineCreateTask(nullptr), kEngineInvalidArgument);
  EXPECT_EQ(EngineRecoverTask(nullptr, 0), kEngineInvalidArgument);
  auto a = WebTask(sandbox_ / "same.bin");
  ASSERT_EQ(EngineCreateTask(a.get()), kEngineOk);
  auto b = WebTask(sandbox_ / "same.bin");
  // A recognisable value shows that the refused call left the field alone.
  b->handle = 12345;
  EXPECT_EQ(EngineCreateTask(b.get()), kEngineDuplicateTask);
  EXPECT_EQ(b->handle, 12345u) << "the handle is written only on success";
  // A recovery may skip the check.
  EXPECT_EQ(EngineRecoverTask(b.get(), 1), kEngineOk);
  // The recovered task shares its target with a task that still exists, yet gets a handle of its
  // own.
  EXPECT_NE(b->handle, a->handle);
}

TEST_F(EngineApiTest, unknown_handles_get_minus_106_and_the_bitfield_calls_minus_1) {
  // One real task exists, so the lookups below fail by handle and not because the engine has no
  // tasks.
  const EngineTaskHandle live = Create("live.bin");
  std::uint8_t bits[4];
  EngineTaskStatus status;
  std::int32_t complete = 0;
  // Zero is never issued, live + 1000 lies beyond the one handle given out here, and the last is
  // the largest 32-bit value.
  for (EngineTaskHandle h : {EngineTaskHandle{0}, live + 1000, EngineTaskHandle{0xFFFFFFFFu}}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(EngineStartTask(h), kEngineUnknownHandle);
    EXPECT_EQ(EngineStopTask(h, 0), kEngineUnknownHandle);
    EXPECT_EQ(EngineGetTaskStatus(h, &status), kEngineUnknownHandle);
    EXPECT_EQ(EngineIsTaskComplete(h, &complete), kEngineUnknownHandle);
    EXPECT_EQ(EngineSetTaskSpeedLimit(h, 1, 10), kEngineUnknownHandle);
    EXPECT_EQ(EngineSetTaskConnectionLimits(h, 1, 1), kEngineUnknownHandle);
    EXPECT_EQ(EngineClearWebSources(h), kEngineUnknownHandle);
    EXPECT_EQ(EngineAddWebSources(h, "http://127.0.0.1/x", "h"), kEngineUnknownHandle);
    // These two return a byte count in which 0 already means an empty bitfield, so an unknown
    // handle needs a negative answer.
    EXPECT_EQ(EngineGetPieceBitfield(h, bits, 4), -1);
    EXPECT_EQ(EngineGetPieceBitfieldSize(h), -1);
  }
}

TEST_F(EngineApiTest, a_fresh_task_reports_nothing_done_and_an_empty_bitfield) {
  const EngineTaskHandle h = Create("fresh.bin");
  EngineTaskStatus status;
  // The fill pattern makes sure that the zeros expected below were written by the call.
  std::memset(&status, 0x5A, sizeof status);
  ASSERT_EQ(EngineGetTaskStatus(h, &status), kEngineOk);
  EXPECT_EQ(status.progress, 0);
  EXPECT_EQ(status.totalKiB, 0);
  EXPECT_EQ(status.statusCode, 0);
  EXPECT_EQ(status.nameText[0], '\0');
  EXPECT_EQ(EngineGetTaskStatus(h, nullptr), kEngineInvalidArgument);
  // Starts at a value that is neither true nor false, so a call that wrote nothing would be
  // noticed.
  std::int32_t complete = 7;
  ASSERT_EQ(EngineIsTaskComplete(h, &complete), kEngineOk);
  EXPECT_EQ(complete, 0);
  std::uint8_t bits[4] = {};
  EXPECT_EQ(EngineGetPieceBitfieldSize(h), 0);
  EXPECT_EQ(EngineGetPieceBitfield(h, bits, 4), 0);
  // With nothing to copy, a null buffer or a zero length is answered with 0 and not with an error.
  EXPECT_EQ(EngineGetPieceBitfield(h, nullptr, 4), 0);
  EXPECT_EQ(EngineGetPieceBitfield(h, bits, 0), 0);
}

TEST_F(EngineApiTest, speed_limits_are_validated_and_other_kinds_refused) {
  const EngineTaskHandle h = Create("limits.bin");
  // The limits are read from the task object behind the handle. The cast relies on Create making a
  // TWorkThread.
  auto* task = static_cast<TWorkThread*>(FindTaskByHandle(h));
  ASSERT_NE(task, nullptr);
  struct Case {
    std::int32_t kind, value, download, upload;
  };
  // The cases run in order on one task and each expects what the earlier ones left. Kind 1 sets
  // the download limit and kind 0 the upload limit: after 100 and 50, {1, 32767} clears the
  // download limit to 0 and keeps upload at 50. Negative values also become 0, and 32766 is the
  // largest value kept.
  const Case cases[] = {
      {1, 100, 100, 0}, {0, 50, 100, 50}, {1, 32767, 0, 50}, {0, -5, 0, 0}, {1, 32766, 32766, 0},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(EngineSetTaskSpeedLimit(h, c.kind, c.value), kEngineOk);
    EXPECT_EQ(task->Settings().download_limit, c.download) << c.kind << " " << c.value;
    EXPECT_EQ(task->Settings().upload_limit, c.upload) << c.kind << " " << c.value;
  }
  EXPECT_EQ(EngineSetTaskSpeedLimit(h, 2, 10), kEngineInvalidArgument);
  EXPECT_EQ(EngineSetTaskSpeedLimit(h, -1, 10), kEngineInvalidArgument);
}

TEST_F(EngineApiTest, stopping_several_tasks_reports_each_handle) {
  const EngineTaskHandle h = Create("one.bin");
  const EngineTaskHandle handles[] = {h, h + 500};
  // The starting value 99 is none of the expected answers, so both slots must have been written.
  std::int32_t results[2] = {99, 99};
  // The call as a whole succeeds although one handle is unknown. The failure appears in that
  // handle's own slot.
  EXPECT_EQ(EngineStopTasks(handles, 2, 1, results), kEngineOk);
  EXPECT_EQ(results[0], kEngineOk);
  EXPECT_EQ(results[1], kEngineUnknownHandle);
  // The result array may be left out, and a null handle array is accepted even with a count of 2.
  EXPECT_EQ(EngineStopTasks(handles, 2, 0, nullptr), kEngineOk);
  EXPECT_EQ(EngineStopTasks(nullptr, 2, 0, nullptr), kEngineOk);
}

TEST_F(EngineApiTest, free_space_comes_from_the_nearest_existing_folder) {
  EXPECT_GT(EngineGetDiskFreeSpace(sandbox_.path().c_str()), 0u);
  // Three folders on this path are missing, so the answer has to come from the sandbox above them.
  EXPECT_GT(EngineGetDiskFreeSpace((sandbox_ / "not/yet/made/file.bin").c_str()), 0u);
  EXPECT_EQ(EngineGetDiskFreeSpace(""), 0u);
  EXPECT_EQ(EngineGetDiskFreeSpace(nullptr), 0u);
  EXPECT_EQ(EngineGetDiskFreeSpace("relative-name-that-does-not-exist"), 0u);
}

TEST_F(EngineApiTest, allocated_size_reads_the_file_or_its_temporary_name) {
  const std::string target = sandbox_ / "payload.bin";
  EXPECT_EQ(EngineGetFileAllocatedSize(target.c_str()), 0) << "neither the file nor its temporary name";
  EXPECT_EQ(EngineGetFileAllocatedSize(nullptr), 0);

  platform::File grown;
  // Open and SetSize return an error value, so false means success.
  ASSERT_FALSE(grown.Open(target + ".tvtmp", platform::FileAccess::kReadWrite, platform::Disposition::kCreateNew));
  ASSERT_FALSE(grown.SetSize(1 << 20));
  grown.Close();
  // 1 << 20 is 1048576 bytes. The comparison allows for more, because allocation is counted in
  // whole blocks.
  EXPECT_GE(EngineGetFileAllocatedSize(target.c_str()), 1 << 20) << "grown files have real blocks";

  // The empty finished file sits beside the 1 MiB temporary one. A result of 0 shows that an
  // existing target is used even when it has no blocks.
  test_support::WriteFile(target, "");
  EXPECT_EQ(EngineGetFileAllocatedSize(target.c_str()), 0) << "the finished name comes first";

  // A path that cannot be opened for a reason other than its absence.
  EXPECT_EQ(EngineGetFileAllocatedSize((target + "/inside").c_str()), -1);
}

}  // namespace
}  // namespace engine::task
