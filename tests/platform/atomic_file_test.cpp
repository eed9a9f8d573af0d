// SPDX-License-Identifier: MIT
#include "platform/atomic_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::PowerCutFileSystem;
using test_support::ScopedFileBackend;

// Checks that an atomic save leaves a target with its whole old or whole new content, and that
// temporary files are cleared away. Some tests use a real temporary folder; the others route the
// platform's file calls to a simulated disk through ScopedFileBackend, where a test can set the
// time, freeze the disk or cut the power before a chosen call. Save returns an error code, which
// is false on success, so ASSERT_FALSE(Save(...)) demands a save that worked, while
// RemoveAtomicFile returns true on success.
std::error_code Save(const std::string& path, const std::string& bytes) {
  return WriteFileAtomically(path, bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// ---- on the real disk

class AtomicFileReal : public test_support::SandboxedTest {};

TEST_F(AtomicFileReal, replaces_the_file_and_leaves_nothing_else_in_the_folder) {
  const std::string path = sandbox_ / "state";
  // Longer than what replaces it, so any tail left from the old content would show in the
  // comparison.
  test_support::WriteFile(path, "a longer old content");
  ASSERT_FALSE(Save(path, "new"));
  EXPECT_EQ(test_support::ReadFile(path), "new");
  // A null pointer is accepted when the size is zero and gives an empty file; with a size of 1 it
  // is refused, as the next test shows.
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
  // None of these ends in a usable file name. The last one passes its length, 5 + 1 + 5 = 11,
  // because a string built from the bare literal would stop at the NUL and become the valid name
  // "state".
  for (const std::string& bad :
       {sandbox_ / "", sandbox_ / ".", sandbox_ / "..", std::string(""), sandbox_ / std::string("state\0other", 11)}) {
    EXPECT_EQ(Save(bad, "x").value(), EINVAL) << bad;
  }
  EXPECT_EQ(Save(sandbox_ / "missing/state", "x").value(), ENOENT);
  // Also shows that the missing folder was not created and that no refused call left a temporary
  // file behind.
  EXPECT_TRUE(std::filesystem::is_empty(sandbox_.path()));
}

TEST_F(AtomicFileReal, a_write_takes_away_stale_leftovers_and_a_removal_every_leftover) {
  namespace fs = std::filesystem;
  const std::string path = sandbox_ / "state";
  const std::string stale = sandbox_ / ".state.tmp-0123456789abcdef";
  const std::string fresh = sandbox_ / ".state.tmp-fedcba9876543210";
  test_support::WriteFile(stale, "killed");
  test_support::WriteFile(fresh, "in flight");
  // Two minutes is past the one-minute limit after which a write clears a leftover; the other file
  // keeps its time of just now.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(2));
  ASSERT_FALSE(Save(path, "new"));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(test_support::ReadFile(fresh), "in flight");
  // A removal does not look at the age, so the fresh leftover goes together with the target.
  EXPECT_TRUE(RemoveAtomicFile(path));
  EXPECT_TRUE(fs::is_empty(sandbox_.path()));
}

// ---- leftovers on the power-cut disk

class AtomicFileLeftovers : public ::testing::Test {
 protected:
  static constexpr std::int64_t kSecond = 1'000'000'000;
  // Times are in nanoseconds. One hour is also the greatest age used below, so the oldest file is
  // stamped 0 and no time turns negative.
  static constexpr std::int64_t kNow = 3600 * kSecond;

  // Seeds `folder` ("" or ending in '/') with the target and a file of each name, `age` seconds
  // old at the write or removal, which runs at `kNow`.
  void Seed(const std::string& folder, const std::vector<std::pair<std::string, std::int64_t>>& files) {
    disk_.SetTime(0);
    disk_.WriteDurable(folder + "state", "old");
    for (const auto& [name, age] : files) {
      // The time is set before each write because the file takes its stamp from it: an age of 60
      // gives 3540 s, and an age of -5 gives 3605 s, five seconds in the future.
      disk_.SetTime(kNow - age * kSecond);
      disk_.WriteDurable(folder + name, name);
    }
    disk_.SetTime(kNow);
  }

  PowerCutFileSystem disk_;
  // Declared after the disk, so it is destroyed first and the backend is no longer in use when the
  // disk goes away.
  ScopedFileBackend use_{disk_};
};

TEST_F(AtomicFileLeftovers, a_write_takes_away_stale_temporary_files_of_its_target_and_a_removal_all) {
  struct Case {
    const char* name;
    std::int64_t age;  // seconds
    bool kept_by_a_write;
    bool kept_by_a_removal;
  };
  // The age limit lies between the rows of 59 and 60 seconds: at 60 a write takes the file away. A
  // name belongs to the target only with a leading dot, the target's name, ".tmp-" and exactly 16
  // lowercase hex digits; 15 or 17 digits, capitals or a "g" leave the file alone for good.
  const Case cases[] = {
      {".state.tmp-0123456789abcdef", 3600, false, false},
      {".state.tmp-fedcba9876543210", 60, false, false},
      // Possibly another process's write in flight: a removal makes that write fail.
      {".state.tmp-00000000000000ff", 59, true, false},
      {".state.tmp-0000000000000fff", -5, true, false},
      // Another file's, and names that only look alike.
      {".other.tmp-0123456789abcdef", 3600, true, true},
      {".state.tmp-0123456789abcde", 3600, true, true},
      {".state.tmp-0123456789abcdef0", 3600, true, true},
      {".state.tmp-0123456789ABCDEF", 3600, true, true},
      {".state.tmp-0123456789abcdeg", 3600, true, true},
      {"state.tmp-0123456789abcdef", 3600, true, true},
      {".xstate.tmp-0123456789abcdef", 3600, true, true},
  };
  std::vector<std::pair<std::string, std::int64_t>> files;
  for (const Case& c : cases) files.emplace_back(c.name, c.age);
  // The empty folder covers a bare file name, where there is no slash to split the path at.
  for (const std::string folder : {"/s/", ""}) {
    for (const bool write : {true, false}) {
      SCOPED_TRACE((write ? "a write in \"" : "a removal in \"") + folder + "\"");
      // The disk is shared by all rounds, so each one writes every file again, bringing back what
      // the round before took away.
      Seed(folder, files);
      if (write) {
        ASSERT_FALSE(Save(folder + "state", "new"));
        EXPECT_EQ(disk_.ReadCurrent(folder + "state"), "new");
      } else {
        ASSERT_TRUE(RemoveAtomicFile(folder + "state"));
      }
      for (const Case& c : cases) {
        EXPECT_EQ(disk_.ReadCurrent(folder + c.name).has_value(), write ? c.kept_by_a_write : c.kept_by_a_removal)
            << c.name;
      }
    }
  }
  // A folder by such a name is no leftover.
  Seed("/s/", {});
  // The name is free because the removal round in "/s/" took away the file that bore it.
  ASSERT_TRUE(MakeDirectory("/s/.state.tmp-0123456789abcdef"));
  // Makes the folder an hour old, so its youth cannot be what spares it.
  disk_.SetTime(kNow + 3600 * kSecond);
  ASSERT_FALSE(Save("/s/state", "new"));
  ASSERT_TRUE(RemoveAtomicFile("/s/state"));
  EXPECT_EQ(GetPathKind("/s/.state.tmp-0123456789abcdef"), PathKind::kDirectory);
}

TEST_F(AtomicFileLeftovers, a_folder_that_cannot_be_listed_keeps_them_and_the_write_still_succeeds) {
  // The hook set below runs ahead of each backend call and thaws the disk again for anything but
  // the listing, so the write itself goes through and only the search for leftovers fails.
  Seed("/s/", {{".state.tmp-0123456789abcdef", 3600}});
  // Only the listing fails.
  disk_.SetCallHook([&](const char* call) { disk_.SetFrozen(std::string(call) == "ListDirectory"); });
  EXPECT_FALSE(Save("/s/state", "new"));
  EXPECT_TRUE(RemoveAtomicFile("/s/state"));
  disk_.SetCallHook(nullptr);
  // The disk stays frozen if the listing was the last call made, so it is thawed before its
  // contents are read.
  disk_.SetFrozen(false);
  EXPECT_EQ(disk_.ListCurrent("/s"), std::vector<std::string>{".state.tmp-0123456789abcdef"});
}

// ---- a power cut at every step

class AtomicFileCut : public ::testing::Test {
 protected:
  // The largest size_t, a call number no run reaches.
  static constexpr std::size_t kNoCut = ~std::size_t{0};

  // Runs one save of `next_` over "/s/state" (seeded with `old` unless null), cutting the power
  // before backend call number `cut_before` (none when past the last). Returns the calls made.
  std::vector<std::string> Run(const char* old, std::size_t cut_before, std::string* at_cut = nullptr) {
    PowerCutFileSystem disk;
    // Stays in the folder through every cut, so a clean folder holds one name when the target is
    // missing and two when it is there.
    disk.WriteDurable("/s/other", "unrelated");
    if (old != nullptr) disk.WriteDurable("/s/state", old);
    std::vector<std::string> calls;
    disk.SetCallHook([&](const char* call) {
      // The number of calls recorded so far is the index of the one about to run, so 0 cuts before
      // the very first.
      if (calls.size() == cut_before) {
        disk.PowerCut();
        // Written only if the cut happens; otherwise the caller's starting value stays.
        if (at_cut != nullptr) *at_cut = Label(disk.ReadCurrent("/s/state"));
      }
      // The last moment at which the temporary file still has its own name.
      if (std::string(call) == "Rename") names_before_rename_ = disk.ListCurrent("/s");
      calls.push_back(call);
    });
    {
      ScopedFileBackend use(disk);
      result_ = Save("/s/state", next_);
    }
    disk.SetCallHook(nullptr);
    // A last cut drops whatever was not made durable, so the fields below hold what a restart
    // would find, not what the running system saw.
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

  // The two contents differ in both letter and length, so a partly written or mixed file equals
  // neither and Label reports it by its size.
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
  // Gives the index of the first such call, or the number of calls when there is none.
  const auto at = [&](const char* call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  // Index of the last write: for Open, WriteAt, WriteAt, Sync it is 3 - 1 = 2. With no write at
  // all it is -1, which the next assertion rejects.
  const auto last_write = calls.rend() - std::find(calls.rbegin(), calls.rend(), "WriteAt") - 1;
  ASSERT_LT(at("Open"), last_write);
  EXPECT_LT(last_write, at("Sync"));
  EXPECT_LT(at("Sync"), at("Rename"));
  EXPECT_LT(at("Rename"), at("SyncDirectory"));
  // Read after the closing power cut, so it also proves that the rename itself reached the disk.
  EXPECT_EQ(after_, "new");
  EXPECT_EQ(names_after_, (std::vector<std::string>{"other", "state"}));
  // The temporary file sits beside the target under a name of its own.
  ASSERT_EQ(names_before_rename_.size(), 3u);
  // The dot sorts before letters, which puts the temporary name ahead of "other" and "state".
  const std::string& temporary = names_before_rename_[0];
  EXPECT_EQ(temporary.rfind(".state.tmp-", 0), 0u) << temporary;
  EXPECT_EQ(temporary.size(), std::string(".state.tmp-").size() + 16);
}

TEST_F(AtomicFileCut, a_cut_at_any_step_leaves_the_whole_old_or_the_whole_new_content) {
  for (const char* old : {old_.c_str(), static_cast<const char*>(nullptr)}) {
    const std::string before = old != nullptr ? "old" : "missing";
    // The uncut run supplies the list of steps; the loop below then repeats the save on a new disk
    // once for each of them.
    const std::vector<std::string> calls = Run(old, kNoCut);
    const std::size_t folder_sync = std::find(calls.begin(), calls.end(), "SyncDirectory") - calls.begin();
    ASSERT_LT(folder_sync, calls.size());
    // Before each call (among them: before and after the file's sync, between the rename and the
    // folder's sync), and after the last one.
    for (std::size_t cut = 0; cut <= calls.size(); ++cut) {
      SCOPED_TRACE(before + (cut < calls.size() ? ", cut before " + calls[cut] + " #" + std::to_string(cut)
                                                : std::string(", cut at the end")));
      // Preset for the round in which the cut lies past the last call and the hook does not write
      // it.
      std::string at_cut = "new";
      Run(old, cut, &at_cut);
      // The rename counts only once the folder is synced. If that sync were call 5, cuts before
      // calls 0 to 5 would show the earlier state and cuts from 6 on the new content.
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
  // The old 3000 bytes and the new 2000 must exist side by side, 5000 in all, so the save runs out
  // of space although the new content alone would fit.
  PowerCutFileSystem disk(4000);
  disk.WriteDurable("/s/state", std::string(3000, 'o'));
  ScopedFileBackend use(disk);
  EXPECT_EQ(Save("/s/state", std::string(2000, 'n')).value(), ENOSPC);
  EXPECT_EQ(disk.ReadCurrent("/s/state"), std::string(3000, 'o'));
  EXPECT_EQ(disk.ListCurrent("/s"), std::vector<std::string>{"state"});
  VolumeInfo volume;
  ASSERT_FALSE(QueryVolume("/s", volume));
  // 4000 - 3000: the space taken by the unfinished temporary file has been given back.
  EXPECT_EQ(volume.free_bytes, 1000u);
}

TEST(AtomicFileFailure, a_failed_rename_removes_the_temporary_file) {
  PowerCutFileSystem disk;
  disk.WriteDurable("/s/keep", "k");
  ScopedFileBackend use(disk);
  // A folder in the target's place lets the steps before the rename succeed and makes the rename
  // fail, so there is a temporary file to clean up.
  ASSERT_TRUE(MakeDirectory("/s/state"));
  EXPECT_EQ(Save("/s/state", "new").value(), EISDIR);
  EXPECT_EQ(disk.ListCurrent("/s"), (std::vector<std::string>{"keep", "state"}));
}

}  // namespace
}  // namespace platform
