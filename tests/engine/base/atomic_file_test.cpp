// SPDX-License-Identifier: MIT
#include "engine/base/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/byte_buffer.hpp"
#include "engine/base/data_file.hpp"
#include "engine/base/mapped_file.hpp"
#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::base {
namespace {

using test_support::PowerCutFileSystem;
using test_support::ScopedFileBackend;

// Returns an error code that is false on success, hence the ASSERT_FALSE around successful saves
// in these tests. The length comes from the string's size, so bytes after an embedded NUL are
// passed on too.
std::error_code Save(const std::string& path, const std::string& bytes) {
  return WriteFileAtomically(path, bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// ---- on the real disk

class AtomicFileReal : public test_support::SandboxedTest {};

// Saves a shorter content over a longer one, so any tail of the old text left behind would show in
// the comparison.
TEST_F(AtomicFileReal, replaces_the_file_and_leaves_nothing_else_in_the_folder) {
  const std::string path = sandbox_ / "state";
  test_support::WriteFile(path, "a longer old content");
  ASSERT_FALSE(Save(path, "new"));
  EXPECT_EQ(test_support::ReadFile(path), "new");
  // A null pointer is accepted with length 0 and empties the file; with length 1 it is refused, as
  // the next test checks.
  ASSERT_FALSE(WriteFileAtomically(path, nullptr, 0));
  EXPECT_EQ(test_support::ReadFile(path), "");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox_.path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"state"});
}

TEST_F(AtomicFileReal, refuses_bad_arguments_and_reports_a_missing_folder) {
  const std::string path = sandbox_ / "state";
  EXPECT_EQ(WriteFileAtomically(path, "x", -1).value(), EINVAL);
  EXPECT_EQ(WriteFileAtomically(path, nullptr, 1).value(), EINVAL);
  // None of these paths ends in a usable file name. The last is built with an explicit length of
  // 11 (5 + NUL + 5); without it the string would stop at the NUL and become the valid name
  // "state".
  for (const std::string& bad :
       {sandbox_ / "", sandbox_ / ".", sandbox_ / "..", std::string(""), sandbox_ / std::string("state\0other", 11)}) {
    EXPECT_EQ(Save(bad, "x").value(), EINVAL) << bad;
  }
  // The path is well formed, so the error is ENOENT rather than EINVAL, and the missing folder is
  // not created on the way.
  EXPECT_EQ(Save(sandbox_ / "missing/state", "x").value(), ENOENT);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox_.path()));
}

// ---- a power cut at every step

class AtomicFileCut : public ::testing::Test {
 protected:
  // The largest size_t, a count that the list of calls never reaches, so the hook in Run never
  // cuts.
  static constexpr std::size_t kNoCut = ~std::size_t{0};

  // Runs one save of `next_` over "/s/state" (seeded with `old` unless null), cutting the power
  // before backend call number `cut_before` (none when past the last). Returns the calls made.
  std::vector<std::string> Run(const char* old, std::size_t cut_before, std::string* at_cut = nullptr) {
    PowerCutFileSystem disk;
    // The neighbour file must survive every run: names_after_ then holds one name when the target
    // is missing and two when it exists.
    disk.WriteDurable("/s/other", "unrelated");
    if (old != nullptr) disk.WriteDurable("/s/state", old);
    std::vector<std::string> calls;
    disk.SetCallHook([&](const char* call) {
      // The hook runs before each backend call and adds the call's name last, so calls.size() is
      // the zero-based index of the call about to happen. With cut_before 0 the power goes before
      // the first call. at_cut is written only if the cut happens; otherwise the caller's value
      // stays.
      if (calls.size() == cut_before) {
        disk.PowerCut();
        if (at_cut != nullptr) *at_cut = Label(disk.ReadCurrent("/s/state"));
      }
      // Just before the rename is the last moment at which the temporary name can still be seen
      // beside the target.
      if (std::string(call) == "Rename") names_before_rename_ = disk.ListCurrent("/s");
      calls.push_back(call);
    });
    {
      ScopedFileBackend use(disk);
      result_ = Save("/s/state", next_);
    }
    disk.SetCallHook(nullptr);
    // This cut drops whatever the save did not make durable, so after_ and names_after_ show what
    // survives, not just what was visible when the save returned.
    disk.PowerCut();
    after_ = Label(disk.ReadCurrent("/s/state"));
    names_after_ = disk.ListCurrent("/s");
    return calls;
  }

  // What the target holds, by name: "old", "new", "missing" or a description of anything else.
  std::string Label(const std::optional<std::string>& content) const {
    if (!content) return "missing";
    if (*content == old_) return "old";
    if (*content == next_) return "new";
    return "a mix of " + std::to_string(content->size()) + " bytes";
  }

  // Length and letter both differ from next_, so a truncated or mixed file matches neither: 4096
  // bytes of 'n' would be labelled "a mix of 4096 bytes".
  const std::string old_ = std::string(3000, 'o');
  const std::string next_ = std::string(5000, 'n');
  std::error_code result_;
  std::string after_;
  std::vector<std::string> names_before_rename_;
  std::vector<std::string> names_after_;
};

TEST_F(AtomicFileCut, syncs_the_file_before_the_rename_and_the_folder_after_it) {
  const std::vector<std::string> calls = Run(old_.c_str(), kNoCut);
  ASSERT_FALSE(result_);
  const auto at = [&](const char* call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // Turns a reverse search into a forward index. For Open, WriteAt, WriteAt, Sync the reverse
  // search stops one step in, giving 4 - 1 - 1 = 2. With no write it is -1, and the assertion
  // below fails.
  const auto last_write = calls.rend() - std::find(calls.rbegin(), calls.rend(), "WriteAt") - 1;
  ASSERT_LT(at("Open"), last_write);
  // Data must be durable before the rename, or the target's name could lead to incomplete content
  // after a cut. The folder's sync then makes the rename itself durable.
  EXPECT_LT(last_write, at("Sync"));
  EXPECT_LT(at("Sync"), at("Rename"));
  EXPECT_LT(at("Rename"), at("SyncDirectory"));
  EXPECT_EQ(after_, "new");
  EXPECT_EQ(names_after_, (std::vector<std::string>{"other", "state"}));
  // The temporary file sits beside the target under a name of its own.
  ASSERT_EQ(names_before_rename_.size(), 3u);
  // The listing is in name order and '.' sorts before letters, so the temporary file comes first,
  // ahead of "other" and "state".
  const std::string& temporary = names_before_rename_[0];
  EXPECT_EQ(temporary.rfind(".state.tmp-", 0), 0u) << temporary;
  EXPECT_EQ(temporary.size(), std::string(".state.tmp-").size() + 16);
}

TEST_F(AtomicFileCut, a_cut_at_any_step_leaves_the_whole_old_or_the_whole_new_content) {
  for (const char* old : {old_.c_str(), static_cast<const char*>(nullptr)}) {
    const std::string before = old != nullptr ? "old" : "missing";
    // An uncut run supplies the list of steps and the position of the folder's sync; the loop then
    // repeats the save once for each place to cut.
    const std::vector<std::string> calls = Run(old, kNoCut);
    const std::size_t folder_sync = std::find(calls.begin(), calls.end(), "SyncDirectory") - calls.begin();
    ASSERT_LT(folder_sync, calls.size());
    // Before each call (among them: before and after the file's sync, between the rename and the
    // folder's sync), and after the last one.
    for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
      SCOPED_TRACE(before + (cut < calls.size() ? ", cut before " + calls[cut] + " #" + std::to_string(cut)
                                                : std::string(", cut at the end")));
      // Preset for the final round, where cut equals the number of calls and the hook never fires.
      std::string at_cut = "new";
      Run(old, cut, &at_cut);
      // A cut right before the folder's sync still loses the rename, hence <=. If that sync were
      // call 6, cuts 0 to 6 would show the earlier state and later ones "new".
      EXPECT_EQ(at_cut, cut <= folder_sync ? before : "new");
      // The save goes on after the lights came back, as a new run would: that must not leave a
      // mix either.
      EXPECT_TRUE(after_ == before || after_ == "new") << after_;
      if (cut == calls.size()) {
        EXPECT_EQ(after_, "new");
      }
      // Nothing but the target ever stays.
      EXPECT_EQ(names_after_.size(), after_ == "missing" ? 1u : 2u);
    }
  }
}

// ---- failures halfway

TEST(AtomicFileFailure, a_full_disk_keeps_the_old_content_and_removes_the_temporary_file) {
  // Old and new content must fit side by side: 3000 of 4000 bytes are taken, so a save of 2000
  // fails although it is smaller than the file it replaces.
  PowerCutFileSystem disk(4000);
  disk.WriteDurable("/s/state", std::string(3000, 'o'));
  ScopedFileBackend use(disk);
  EXPECT_EQ(Save("/s/state", std::string(2000, 'n')).value(), ENOSPC);
  EXPECT_EQ(disk.ReadCurrent("/s/state"), std::string(3000, 'o'));
  EXPECT_EQ(disk.ListCurrent("/s"), std::vector<std::string>{"state"});
  platform::VolumeInfo volume;
  ASSERT_FALSE(platform::QueryVolume("/s", volume));
  // 4000 - 3000: the space taken by the partial temporary file has been given back.
  EXPECT_EQ(volume.free_bytes, 1000u);
}

TEST(AtomicFileFailure, a_failed_rename_removes_the_temporary_file) {
  PowerCutFileSystem disk;
  disk.WriteDurable("/s/keep", "k");
  ScopedFileBackend use(disk);
  // A folder under the target's name makes the rename fail, when the temporary file has already
  // been written.
  ASSERT_TRUE(platform::MakeDirectory("/s/state"));
  EXPECT_EQ(Save("/s/state", "new").value(), EISDIR);
  EXPECT_EQ(disk.ListCurrent("/s"), (std::vector<std::string>{"keep", "state"}));
}

// ---- the engine's file objects over the power-cut disk

class EngineFilesOnPowerCutDisk : public ::testing::Test {
 protected:
  PowerCutFileSystem disk_;
  // Declared after disk_, so it is destroyed first and the backend in use never outlives its disk.
  ScopedFileBackend use_{disk_};
};

TEST_F(EngineFilesOnPowerCutDisk, byte_buffers_load_and_save_durably) {
  // The 14 bytes include a NUL near the end, which shows that loading and saving go by length and
  // not by terminator.
  disk_.WriteDurable("/s/torrent", std::string("d4:name3:abc\0e", 14));
  QByteBuffer buffer;
  ASSERT_TRUE(buffer.LoadFile("/s/torrent"));
  EXPECT_EQ(std::string(buffer.Data(), static_cast<std::size_t>(buffer.Length())), std::string("d4:name3:abc\0e", 14));
  ASSERT_TRUE(buffer.SaveToFile("/s/copy", true));
  // This save leaves the buffer empty, so the copy is compared with the literal instead of the
  // buffer.
  EXPECT_EQ(buffer.Length(), 0);
  disk_.PowerCut();
  EXPECT_EQ(disk_.ReadCurrent("/s/copy"), std::string("d4:name3:abc\0e", 14));
  EXPECT_FALSE(buffer.LoadFile("/s/missing"));
  EXPECT_FALSE(buffer.SaveToFile("/none/copy"));
  EXPECT_FALSE(buffer.SaveToFile(nullptr));
}

TEST_F(EngineFilesOnPowerCutDisk, mapped_files_fall_back_to_transfers_and_flush_at_save_points) {
  for (const bool mapping : {false, true}) {
    SCOPED_TRACE(mapping);
    const std::string path = mapping ? "/piece-mapped" : "/piece";
    QMappedFile file;
    file.SetUseMapping(mapping);
    ASSERT_TRUE(file.Create(path.c_str()));
    EXPECT_TRUE(file.GetHandle().IsWriteThrough());
    // Makes the new file's name durable, so that the cut below puts only its contents to the test.
    ASSERT_FALSE(platform::CurrentFileBackend().SyncDirectory("/"));
    ASSERT_EQ(file.WriteAt("saved", 5, 0), 5);
    // The save point: bytes 0 to 4 are flushed here, while "lost" at offset 5 is written
    // afterwards. All 9 bytes can be read until the cut, and only the first 5 remain after it.
    ASSERT_FALSE(SyncData(file.GetHandle()));
    ASSERT_EQ(file.WriteAt("lost", 4, 5), 4);
    EXPECT_EQ(file.Size(), 9);
    char buffer[9] = {};
    ASSERT_EQ(file.ReadAt(buffer, 9, 0), 9);
    EXPECT_EQ(std::string(buffer, 9), "savedlost");
    disk_.PowerCut();
    // A file opened before the cut can no longer be read through its old handle; the surviving
    // content is read from the disk instead.
    EXPECT_EQ(file.ReadAt(buffer, 1, 0), QMappedFile::kFailed);
    file.Close();
    EXPECT_EQ(disk_.ReadCurrent(path), "saved");
  }
}

TEST_F(EngineFilesOnPowerCutDisk, data_files_open_through_the_disk) {
  platform::File file;
  ASSERT_FALSE(CreateDataFile("/part", platform::FileAccess::kReadWrite, platform::Disposition::kCreateNew,
                              platform::FileFlags::kNone, file));
  EXPECT_TRUE(file.IsWriteThrough());
  // kOpenAlways may create a missing file but not its folder. The File passed in is still open on
  // "/part", and the failed call leaves it closed.
  EXPECT_EQ(CreateDataFile("/none/part", platform::FileAccess::kReadWrite, platform::Disposition::kOpenAlways,
                           platform::FileFlags::kNone, file),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(disk_.ListCurrent("/"), std::vector<std::string>{"part"});
}

}  // namespace
}  // namespace engine::base
