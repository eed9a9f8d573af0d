// SPDX-License-Identifier: MIT
#include "tests/support/power_cut_file_system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.hpp"
#include "platform/file_backend.hpp"
#include "platform/file_system.hpp"
#include "platform/memory_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

using platform::Disposition;
using platform::File;
using platform::FileAccess;

// Checks an in-memory disk that keeps a current state, which calls see, apart from a durable
// state, to which a power cut falls back. While a ScopedFileBackend is alive, the platform file
// calls go to that disk, so the tests use the same calls as ordinary code. File data becomes
// durable through a sync on the handle, and a name through a sync of its folder; the table of
// cases runs through orders and omissions of the two. Further tests cover error codes, capacity,
// open handles across a cut, switching backends, and several threads on one disk.
File OpenOrFail(const std::string& path, Disposition disposition, FileAccess access = FileAccess::kReadWrite) {
  File file;
  // EXPECT does not end the test, so after a failed open the caller still gets a File, only not an
  // open one, and its later calls report failures of their own.
  const std::error_code error = file.Open(path, access, disposition);
  EXPECT_FALSE(error) << path << ": " << error.message();
  return file;
}

// Writes at a given offset, not at the handle's position, so repeated calls without an offset
// overwrite from the start. Comparing the count with the full size makes a short write a failure
// too.
void WriteOrFail(File& file, const std::string& bytes, std::int64_t offset = 0) {
  EXPECT_EQ(file.WriteAt(bytes.data(), bytes.size(), offset).value, static_cast<std::int64_t>(bytes.size()));
}

// ---- what a power cut leaves

struct CutCase {
  // Also becomes the test's name through the generator at the end of the table, so it must be
  // unique and hold only letters, digits and underscores.
  const char* name;
  // Runs through the platform calls with the disk current; "/d/f" holds a durable "old" before.
  std::function<void()> steps;
  // What the paths hold after the cut; nullopt: missing.
  std::vector<std::pair<std::string, std::optional<std::string>>> after;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

// Members are destroyed in reverse order, so `use_` goes before `disk_` and the active backend
// never refers to a dead disk. Swapping the two declarations would break that.
class PowerCutSequence : public ::testing::TestWithParam<CutCase> {
 protected:
  PowerCutFileSystem disk_;
  ScopedFileBackend use_{disk_};
};

// Each expectation is checked twice: against the durable state before the cut, and against the
// current state after it. The two must agree, since a cut makes the durable state the current one.
TEST_P(PowerCutSequence, keeps_exactly_what_was_made_durable) {
  const CutCase& c = GetParam();
  disk_.WriteDurable("/d/f", "old");
  // Makes the folder /e exist durably, which the rename from /d to /e needs as its target.
  disk_.WriteDurable("/e/keep", "e");
  // The File objects are locals of the steps, so they are closed when this returns. Closing is not
  // syncing: what was not synced by then must still be lost.
  c.steps();
  for (const auto& [path, expected] : c.after) EXPECT_EQ(disk_.ReadDurable(path), expected) << "before: " << path;
  disk_.PowerCut();
  for (const auto& [path, expected] : c.after) EXPECT_EQ(disk_.ReadCurrent(path), expected) << "after: " << path;
}

// An empty optional stands for a name that does not exist, which differs from "", a file that
// exists with no bytes.
const std::optional<std::string> kMissing;

// Two things must be durable for a file to survive: its bytes, through Sync or DataSync, and each
// name on its path, through SyncDirectory on the folder that holds it. Most rows leave out or
// reorder one of these steps and state what is left.
INSTANTIATE_TEST_SUITE_P(Table, PowerCutSequence,
                         ::testing::Values(CutCase{"a_write_without_sync_is_lost",
                                                   [] {
                                                     File f = OpenOrFail("/d/f", Disposition::kOpenExisting);
                                                     // Four bytes over the three of "old" change both
                                                     // content and size, and neither may survive.
                                                     WriteOrFail(f, "new!");
                                                   },
                                                   {{"/d/f", "old"}}},
                                           CutCase{"a_data_sync_keeps_the_write",
                                                   [] {
                                                     File f = OpenOrFail("/d/f", Disposition::kOpenExisting);
                                                     WriteOrFail(f, "NEW", 0);
                                                     EXPECT_FALSE(f.DataSync());
                                                     // Comes after the sync and starts where "NEW" ends.
                                                     // The current file is "NEWlater", but the cut goes
                                                     // back to the state at the sync, content and size
                                                     // alike.
                                                     WriteOrFail(f, "later", 3);
                                                   },
                                                   {{"/d/f", "NEW"}}},
                                           CutCase{"a_shrink_not_synced_is_undone",
                                                   [] {
                                                     File f = OpenOrFail("/d/f", Disposition::kOpenExisting);
                                                     // The current file is now just "o"; the cut has to
                                                     // bring back the two bytes cut off as well as the
                                                     // size.
                                                     EXPECT_FALSE(f.SetSize(1));
                                                   },
                                                   {{"/d/f", "old"}}},
                                           CutCase{"synced_growth_keeps_the_zeros",
                                                   [] {
                                                     File f = OpenOrFail("/d/f", Disposition::kOpenExisting);
                                                     // Growth from 3 to 5 bytes adds two zeros. The
                                                     // expected string gives its length as 5, since a
                                                     // plain literal would end at the first zero.
                                                     EXPECT_FALSE(f.SetSize(5));
                                                     EXPECT_FALSE(f.Sync());
                                                   },
                                                   {{"/d/f", std::string("old\0\0", 5)}}},
                                           CutCase{"a_truncating_open_without_sync_keeps_the_old_content",
                                                   [] { File f = OpenOrFail("/d/f", Disposition::kCreateAlways); },
                                                   {{"/d/f", "old"}}},
                                           CutCase{"a_created_file_synced_without_its_folder_loses_its_name",
                                                   [] {
                                                     File f = OpenOrFail("/d/new", Disposition::kCreateNew);
                                                     WriteOrFail(f, "data");
                                                     // Covers the bytes of the file but not its entry in
                                                     // /d, so after the cut nothing leads to them.
                                                     EXPECT_FALSE(f.Sync());
                                                   },
                                                   {{"/d/new", kMissing}}},
                                           CutCase{"a_created_file_synced_with_its_folder_survives",
                                                   [] {
                                                     File f = OpenOrFail("/d/new", Disposition::kCreateNew);
                                                     WriteOrFail(f, "data");
                                                     EXPECT_FALSE(f.Sync());
                                                     // This step makes the new name durable; without it
                                                     // the outcome is that of the case before.
                                                     EXPECT_FALSE(platform::CurrentFileBackend().SyncDirectory("/d"));
                                                   },
                                                   {{"/d/new", "data"}}},
                                           CutCase{"a_name_synced_before_its_data_survives_empty",
                                                   [] {
                                                     File f = OpenOrFail("/d/new", Disposition::kCreateNew);
                                                     WriteOrFail(f, "data");
                                                     // The folder sync makes the name durable while the
                                                     // four bytes are still only current. The file
                                                     // therefore comes back empty, not missing.
                                                     EXPECT_FALSE(platform::CurrentFileBackend().SyncDirectory("/d"));
                                                   },
                                                   {{"/d/new", ""}}},
                                           CutCase{"a_rename_after_syncing_file_and_folder_survives",
                                                   [] {
                                                     File f = OpenOrFail("/d/tmp", Disposition::kCreateNew);
                                                     WriteOrFail(f, "new");
                                                     // The data has to be durable before the rename.
                                                     // Otherwise the folder sync could make /d/f point at
                                                     // a file whose bytes are lost, as in the case where
                                                     // a name is synced before its data.
                                                     EXPECT_FALSE(f.Sync());
                                                     EXPECT_TRUE(platform::RenamePath("/d/tmp", "/d/f"));
                                                     // Makes both halves of the rename durable at once:
                                                     // /d/f now leads to the new file and /d/tmp is gone.
                                                     EXPECT_FALSE(platform::CurrentFileBackend().SyncDirectory("/d"));
                                                   },
                                                   {{"/d/f", "new"}, {"/d/tmp", kMissing}}},
                                           CutCase{"a_rename_without_the_folder_sync_is_undone",
                                                   [] {
                                                     File f = OpenOrFail("/d/tmp", Disposition::kCreateNew);
                                                     WriteOrFail(f, "new");
                                                     EXPECT_FALSE(f.Sync());
                                                     // With no folder sync after it, the durable /d still
                                                     // has the old entry for /d/f. /d/tmp never had a
                                                     // durable entry, so the synced bytes of "new" cannot
                                                     // be reached under either name.
                                                     EXPECT_TRUE(platform::RenamePath("/d/tmp", "/d/f"));
                                                   },
                                                   {{"/d/f", "old"}, {"/d/tmp", kMissing}}},
                                           CutCase{"a_rename_to_another_folder_is_durable_with_the_target_folder",
                                                   [] {
                                                     EXPECT_TRUE(platform::RenamePath("/d/f", "/e/f"));
                                                     // Only the target folder is synced, yet the source
                                                     // name must be gone as well: a rename becomes
                                                     // durable as a whole, so a cut cannot leave the file
                                                     // under both names.
                                                     EXPECT_FALSE(platform::CurrentFileBackend().SyncDirectory("/e"));
                                                   },
                                                   {{"/e/f", "old"}, {"/d/f", kMissing}}},
                                           CutCase{"an_unlink_not_synced_brings_the_file_back",
                                                   [] { EXPECT_TRUE(platform::RemoveFile("/d/f")); },
                                                   {{"/d/f", "old"}}},
                                           CutCase{"an_unlink_synced_is_durable",
                                                   [] {
                                                     EXPECT_TRUE(platform::RemoveFile("/d/f"));
                                                     // The removal of a name is a change to the folder,
                                                     // so it needs the folder's sync just as a new name
                                                     // does.
                                                     EXPECT_FALSE(platform::CurrentFileBackend().SyncDirectory("/d"));
                                                   },
                                                   {{"/d/f", kMissing}}},
                                           CutCase{"files_in_a_folder_whose_own_name_is_not_durable_are_lost",
                                                   [] {
                                                     EXPECT_TRUE(platform::MakeDirectory("/d/sub"));
                                                     File f = OpenOrFail("/d/sub/x", Disposition::kCreateNew);
                                                     WriteOrFail(f, "x");
                                                     EXPECT_FALSE(f.Sync());
                                                     // Makes the entry x durable inside /d/sub, but the
                                                     // entry sub inside /d is still only current. The
                                                     // path is followed from the root, so x counts as
                                                     // missing even before the cut.
                                                     EXPECT_FALSE(
                                                         platform::CurrentFileBackend().SyncDirectory("/d/sub"));
                                                   },
                                                   {{"/d/sub/x", kMissing}}},
                                           CutCase{"a_folder_made_and_synced_into_its_parent_keeps_its_files",
                                                   [] {
                                                     EXPECT_TRUE(platform::MakeDirectory("/d/sub"));
                                                     File f = OpenOrFail("/d/sub/x", Disposition::kCreateNew);
                                                     WriteOrFail(f, "x");
                                                     EXPECT_FALSE(f.Sync());
                                                     EXPECT_FALSE(
                                                         platform::CurrentFileBackend().SyncDirectory("/d/sub"));
                                                     // The one step more than in the case before: it
                                                     // makes the folder's own name durable, so the whole
                                                     // path to x holds.
                                                     EXPECT_FALSE(platform::CurrentFileBackend().SyncDirectory("/d"));
                                                   },
                                                   {{"/d/sub/x", "x"}}}),
                         [](const ::testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// ---- the platform calls over the disk

class PowerCutDisk : public ::testing::Test {
 protected:
  // A capacity of 64 bytes is small enough for a test to fill the disk with one or two writes.
  PowerCutFileSystem disk_{64};
  ScopedFileBackend use_{disk_};
};

// A cut makes open handles stale, and reads, writes, size and sync on them then give EIO. The disk
// itself stays usable, so the same path opens again with its durable content.
TEST_F(PowerCutDisk, handles_open_at_the_cut_fail_and_the_disk_works_after_it) {
  disk_.WriteDurable("/f", "abc");
  File file = OpenOrFail("/f", Disposition::kOpenExisting);
  disk_.PowerCut();
  char byte = 0;
  EXPECT_EQ(file.WriteAt("x", 1, 0).error.value(), EIO);
  EXPECT_EQ(file.ReadAt(&byte, 1, 0).error.value(), EIO);
  EXPECT_EQ(file.Size().error.value(), EIO);
  EXPECT_EQ(file.DataSync().value(), EIO);
  file.Close();
  File again = OpenOrFail("/f", Disposition::kOpenExisting);
  EXPECT_EQ(again.Size().value, 3);
  // A handle number the disk never gave out is told apart from a stale one: EBADF, not EIO. File
  // offers no way to pass such a number, so the disk is called directly.
  EXPECT_EQ(disk_.ReadAt(12345, &byte, 1, 0).error.value(), EBADF);
}

TEST_F(PowerCutDisk, fails_with_enospc_at_capacity_and_reports_what_is_left) {
  platform::VolumeInfo volume;
  ASSERT_FALSE(platform::QueryVolume("/", volume));
  EXPECT_EQ(volume.free_bytes, 64u);
  EXPECT_TRUE(volume.supports_sparse_files);
  File file = OpenOrFail("/f", Disposition::kCreateNew);
  // The temporary string lives until the end of the full expression, so its data() stays valid
  // during the write.
  ASSERT_EQ(file.Write(std::string(60, 'a').data(), 60).value, 60);
  // Of a write that fits in part, the part goes in.
  const platform::FileResult partial = file.Write("0123456789", 10);
  EXPECT_EQ(partial.error.value(), ENOSPC);
  // 60 of 64 bytes are taken, so 4 of the 10 go in. The result carries a byte count and an error
  // together, and a caller must look at both.
  EXPECT_EQ(partial.value, 10 - 6);
  EXPECT_EQ(file.Size().value, 64);
  // Unlike a write, a resize is all or nothing: one byte over the capacity leaves the size at 64.
  EXPECT_EQ(file.SetSize(65).value(), ENOSPC);
  EXPECT_EQ(file.Size().value, 64);
  // A path to a file works as well as one to a folder and answers for the volume that holds it.
  ASSERT_FALSE(platform::QueryVolume("/f", volume));
  EXPECT_EQ(volume.free_bytes, 0u);
  // Room comes back when the bytes go.
  ASSERT_FALSE(file.SetSize(16));
  // The file went from 64 to 16 bytes, so 64 - 16 = 48 are free.
  ASSERT_FALSE(platform::QueryVolume("/", volume));
  EXPECT_EQ(volume.free_bytes, 48u);
  EXPECT_EQ(platform::QueryVolume("/missing", volume).value(), ENOENT);
}

// Room is given back only when both the name and the last handle are gone, as on a POSIX file
// system.
TEST_F(PowerCutDisk, an_unlinked_file_keeps_its_room_while_a_handle_holds_it) {
  File file = OpenOrFail("/f", Disposition::kCreateNew);
  WriteOrFail(file, std::string(40, 'a'));
  ASSERT_TRUE(platform::RemoveFile("/f"));
  File other = OpenOrFail("/g", Disposition::kCreateNew);
  // The unlinked file still takes 40 of the 64 bytes, so 24 of these 40 fit.
  EXPECT_EQ(other.Write(std::string(40, 'b').data(), 40).value, 24);
  file.Close();
  // Closing the unlinked file frees its 40 bytes. This write goes on from position 24 and needs
  // 16, which now fit in full.
  EXPECT_EQ(other.Write(std::string(16, 'b').data(), 16).value, 16);
}

TEST_F(PowerCutDisk, opens_transfers_and_names_behave_as_on_a_real_disk) {
  disk_.WriteDurable("/d/f", "0123456789");
  File file;
  // One error for each way an open can fail: the path is a folder, a parent is missing, a parent
  // is a file, the name is taken, the name is missing. kOpenAlways may create the last name but
  // not a missing parent.
  EXPECT_EQ(file.Open("/d", FileAccess::kRead, Disposition::kOpenExisting).value(), EISDIR);
  EXPECT_EQ(file.Open("/missing/f", FileAccess::kReadWrite, Disposition::kOpenAlways).value(), ENOENT);
  EXPECT_EQ(file.Open("/d/f/x", FileAccess::kReadWrite, Disposition::kOpenAlways).value(), ENOTDIR);
  EXPECT_EQ(file.Open("/d/f", FileAccess::kReadWrite, Disposition::kCreateNew).value(), EEXIST);
  EXPECT_EQ(file.Open("/d/none", FileAccess::kRead, Disposition::kOpenExisting).value(), ENOENT);

  // A path without a leading slash and with a "." part leads to the same file as /d/f.
  file = OpenOrFail("d/./f", Disposition::kOpenExisting, FileAccess::kRead);
  EXPECT_EQ(file.Write("x", 1).error.value(), EBADF);
  // The file has 10 bytes, so 4 before the end is position 6. The read of 8 then gets only the 4
  // bytes left, with the count showing where the file ends, and the position moves to 10.
  EXPECT_EQ(file.Seek(-4, platform::SeekOrigin::kEnd).value, 6);
  char buffer[8] = {};
  EXPECT_EQ(file.Read(buffer, 8).value, 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file.Seek(0, platform::SeekOrigin::kCurrent).value, 10);
  // 10 - 11 would be position -1, which is refused.
  EXPECT_EQ(file.Seek(-11, platform::SeekOrigin::kCurrent).error.value(), EINVAL);
  // No descriptor: nothing to map.
  EXPECT_EQ(file.NativeHandle(), -1);
  platform::MappedView view;
  // A mapping needs a descriptor of the operating system. Code over this disk therefore gets
  // ENODEV from Map and must be able to do without a view.
  EXPECT_EQ(view.Map(file, 0, 4, platform::MapAccess::kRead).value(), ENODEV);

  EXPECT_EQ(platform::GetPathKind("/d"), platform::PathKind::kDirectory);
  EXPECT_EQ(platform::GetPathKind("/d/f"), platform::PathKind::kFile);
  EXPECT_EQ(platform::GetPathKind("/d/none"), platform::PathKind::kMissing);
  EXPECT_FALSE(platform::IsReadOnly("/d/f"));
  EXPECT_EQ(platform::FileSizeOf("/d/f"), 10);
  EXPECT_TRUE(platform::MakeDirectory("/d/sub"));
  // A folder that is already there counts as success, and a trailing slash changes nothing. A file
  // of that name, or a missing parent, is a failure.
  EXPECT_TRUE(platform::MakeDirectory("/d/sub/"));
  EXPECT_FALSE(platform::MakeDirectory("/d/f"));
  EXPECT_FALSE(platform::MakeDirectory("/none/sub"));
  EXPECT_FALSE(platform::RemoveFile("/d/sub"));
  EXPECT_FALSE(platform::RenamePath("/d/none", "/d/g"));
  // A rename may replace a file but not a folder, and it does not create a missing target folder.
  // These failures leave /d/f in place for the rename that succeeds.
  EXPECT_FALSE(platform::RenamePath("/d/f", "/d/sub"));
  EXPECT_FALSE(platform::RenamePath("/d/f", "/none/g"));
  EXPECT_TRUE(platform::RenamePath("/d/f", "/d/g"));
  // Compared without sorting, so ListCurrent has to return names in sorted order.
  EXPECT_EQ(disk_.ListCurrent("/d"), (std::vector<std::string>{"g", "sub"}));
  EXPECT_EQ(platform::CurrentFileBackend().SyncDirectory("/d/g").value(), ENOTDIR);
  EXPECT_EQ(platform::CurrentFileBackend().SyncDirectory("/none").value(), ENOENT);
}

class PowerCutSwitch : public SandboxedTest {};

// A File is tied to the backend that was active when it was opened, while calls that take a path
// use the one active at the time of the call. Switching backends therefore does not redirect open
// files.
TEST_F(PowerCutSwitch, a_file_keeps_the_backend_it_was_opened_with) {
  const std::string real_path = sandbox_ / "real";
  File real = OpenOrFail(real_path, Disposition::kCreateNew);
  // Declared before the File that will be open on it, so the disk outlives that File even if the
  // test ends early.
  PowerCutFileSystem disk;
  File in_memory;
  {
    ScopedFileBackend use(disk);
    in_memory = OpenOrFail("/mem", Disposition::kCreateNew);
    // Goes to the real file although the in-memory disk is active at this point.
    WriteOrFail(real, "on disk");
    EXPECT_EQ(platform::GetPathKind(real_path), platform::PathKind::kMissing);
  }
  // The reverse: the real backend is active again, and the write still reaches the in-memory disk.
  WriteOrFail(in_memory, "in memory");
  EXPECT_EQ(disk.ReadCurrent("/mem"), "in memory");
  EXPECT_EQ(ReadFile(real_path), "on disk");
  EXPECT_GE(real.NativeHandle(), 0);
  in_memory.Close();
}

// Runs the same steps on the real file system and the in-memory one, so that the simulated disk
// cannot drift from the behaviour it stands for.
TEST_F(PowerCutSwitch, both_disks_list_a_folder_alike) {
  PowerCutFileSystem disk;
  for (const bool real : {true, false}) {
    SCOPED_TRACE(real ? "the real disk" : "the power-cut disk");
    platform::FileBackend& backend = real ? platform::SystemFileBackend() : disk;
    ScopedFileBackend use(backend);
    const std::string folder = real ? sandbox_ / "d" : std::string("/d");
    ASSERT_TRUE(platform::MakeDirectory(folder));
    ASSERT_TRUE(platform::MakeDirectory(folder + "/sub"));
    // A name that starts with a dot must be listed too.
    for (const char* name : {"/b", "/.a"}) OpenOrFail(folder + name, Disposition::kCreateNew).Close();
    // An entry left from before shows whether a listing replaces the vector or adds to it.
    std::vector<std::string> names{"stale"};
    ASSERT_FALSE(backend.ListDirectory(folder, names));
    // The order of a listing is not fixed on a real disk, so names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".a", "b", "sub"}));
    EXPECT_EQ(backend.ListDirectory(folder + "/b", names).value(), ENOTDIR);
    EXPECT_EQ(backend.ListDirectory(folder + "/none", names).value(), ENOENT);
    // `names` held three entries before the two failing calls, so a failed listing must clear it.
    EXPECT_TRUE(names.empty());
  }
}

// Several writers at once: every call takes the disk's lock (run under ThreadSanitizer).
TEST(PowerCutThreads, concurrent_writers_and_syncs_keep_every_file_whole) {
  PowerCutFileSystem disk;
  ScopedFileBackend use(disk);
  constexpr int kThreads = 4;
  constexpr int kBlocks = 64;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      File file;
      // In a thread, ASSERT leaves only this lambda; the other writers go on and the test still
      // joins them all.
      ASSERT_FALSE(file.Open("/f" + std::to_string(t), FileAccess::kReadWrite, Disposition::kCreateNew));
      const std::string block(100, static_cast<char>('a' + t));
      for (int i = 0; i < kBlocks; ++i) {
        ASSERT_EQ(file.Write(block.data(), block.size()).value, 100);
        ASSERT_FALSE(file.DataSync());
        platform::VolumeInfo volume;
        ASSERT_FALSE(platform::QueryVolume("/", volume));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The writers made the data durable with DataSync, but not the names. One sync of the root
  // covers all four names, and without it the cut would remove every file.
  ASSERT_FALSE(platform::CurrentFileBackend().SyncDirectory("/"));
  disk.PowerCut();
  for (int t = 0; t < kThreads; ++t) {
    // Each file has 64 blocks of 100 bytes, all of one letter that is its own. A lost block would
    // show in the length, and bytes from another writer in the content.
    EXPECT_EQ(disk.ReadCurrent("/f" + std::to_string(t)), std::string(100 * kBlocks, static_cast<char>('a' + t)));
  }
}

}  // namespace
}  // namespace test_support
