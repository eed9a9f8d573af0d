// SPDX-License-Identifier: MIT
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "platform/file_system.hpp"
#include "platform/memory_map.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::ReadFile;
using test_support::SandboxedTest;
using test_support::WriteFile;

// ---- files

struct DispositionCase {
  const char* name;
  // When true, the test writes "old" to the path before the open, so content_after tells whether
  // the open kept or emptied it.
  bool exists;
  FileAccess access;
  Disposition disposition;
  int error;                  // errno expected, 0 for success
  const char* content_after;  // null: the file must not exist
};

// Shown by name in the test list rather than as raw bytes.
void PrintTo(const DispositionCase& c, std::ostream* os) { *os << c.name; }

// Each table row runs as a test of its own with a fresh sandbox, so no row sees the file of
// another.
class FileDisposition : public SandboxedTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(FileDisposition, opens_creates_or_fails_as_the_disposition_says) {
  const DispositionCase& c = GetParam();
  const std::string path = sandbox_ / "file";
  if (c.exists) WriteFile(path, "old");
  File file;
  // The path is the same in each row; what differs is whether a file stands there, the access and
  // the disposition.
  const std::error_code error = file.Open(path, c.access, c.disposition);
  EXPECT_EQ(error.value(), c.error) << error.message();
  EXPECT_EQ(file.IsOpen(), c.error == 0);
  // Close also runs in the rows where Open failed, so it has to accept a File that holds no
  // descriptor.
  file.Close();
  // A null content_after and an empty one differ: null means that no file may have been created,
  // while "" means that a file exists with no bytes in it.
  if (c.content_after == nullptr) {
    EXPECT_EQ(GetPathKind(path), PathKind::kMissing);
  } else {
    EXPECT_EQ(ReadFile(path), c.content_after);
  }
}

// The rows pair each disposition with a missing and a present file. kOpenAlways and kCreateAlways
// agree on a missing file and part on a present one, where the first keeps "old" and the second
// empties it. The lambda turns the row name into the test name, so names must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, FileDisposition,
    ::testing::Values(
        DispositionCase{"open_existing_missing", false, FileAccess::kRead, Disposition::kOpenExisting, ENOENT, nullptr},
        DispositionCase{"open_existing_present", true, FileAccess::kReadWrite, Disposition::kOpenExisting, 0, "old"},
        DispositionCase{"open_always_missing", false, FileAccess::kReadWrite, Disposition::kOpenAlways, 0, ""},
        DispositionCase{"open_always_present", true, FileAccess::kReadWrite, Disposition::kOpenAlways, 0, "old"},
        DispositionCase{"create_always_missing", false, FileAccess::kReadWrite, Disposition::kCreateAlways, 0, ""},
        DispositionCase{"create_always_present", true, FileAccess::kReadWrite, Disposition::kCreateAlways, 0, ""},
        DispositionCase{"create_new_missing", false, FileAccess::kReadWrite, Disposition::kCreateNew, 0, ""},
        DispositionCase{"create_new_present", true, FileAccess::kReadWrite, Disposition::kCreateNew, EEXIST, "old"}),
    [](const ::testing::TestParamInfo<DispositionCase>& info) { return std::string(info.param.name); });

class FileTest : public SandboxedTest {
 protected:
  // The base class is constructed first, so sandbox_ is ready when this initializer uses it.
  std::string path_ = sandbox_ / "data";
};

// A plain read-only open(2) of a folder succeeds on Linux, so EISDIR has to come from a check in
// Open. The calls after the two failed opens run on a File that holds no descriptor, and each must
// report EBADF.
TEST_F(FileTest, refuses_a_folder_an_empty_path_and_calls_on_a_closed_file) {
  File file;
  EXPECT_EQ(file.Open(sandbox_.path(), FileAccess::kRead, Disposition::kOpenExisting).value(), EISDIR);
  EXPECT_EQ(file.Open("", FileAccess::kRead, Disposition::kOpenExisting).value(), ENOENT);
  char byte = 0;
  EXPECT_EQ(file.Read(&byte, 1).error.value(), EBADF);
  EXPECT_EQ(file.WriteAt(&byte, 1, 0).error.value(), EBADF);
  EXPECT_EQ(file.Size().error.value(), EBADF);
  EXPECT_EQ(file.Seek(0).error.value(), EBADF);
  EXPECT_EQ(file.DataSync().value(), EBADF);
  EXPECT_EQ(file.SetSize(0).value(), EBADF);
}

TEST_F(FileTest, positioned_transfers_leave_the_position_and_plain_ones_move_it) {
  File file;
  // A std::error_code converts to true when it holds an error, so ASSERT_FALSE means success here
  // and in the tests below.
  ASSERT_FALSE(file.Open(path_, FileAccess::kReadWrite, Disposition::kCreateAlways));
  ASSERT_EQ(file.Write("0123456789", 10).value, 10);
  // Offset 3 turns "0123456789" into "012ab56789". The position stays at 10, where the plain Write
  // left it, and the Seek by zero from the current place reads it back.
  ASSERT_EQ(file.WriteAt("ab", 2, 3).value, 2);
  EXPECT_EQ(file.Seek(0, SeekOrigin::kCurrent).value, 10);
  char buffer[16] = {};
  // Asking for 16 bytes of a 10-byte file is not an error; the count tells how many arrived.
  EXPECT_EQ(file.ReadAt(buffer, 16, 0).value, 10);
  EXPECT_EQ(std::string(buffer, 10), "012ab56789");
  // Four back from the end of ten bytes is position 6, so the next Read gets "6789". The Read
  // after that returns 0 without moving, which is how the end of the file shows.
  EXPECT_EQ(file.Seek(-4, SeekOrigin::kEnd).value, 6);
  EXPECT_EQ(file.Read(buffer, 16).value, 4);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  EXPECT_EQ(file.Read(buffer, 16).value, 0);
  EXPECT_EQ(file.ReadAt(buffer, 1, -1).error.value(), EINVAL);
  EXPECT_EQ(file.Size().value, 10);
}

TEST_F(FileTest, a_read_only_file_refuses_writes_with_the_errno) {
  WriteFile(path_, "kept");
  File file;
  ASSERT_FALSE(file.Open(path_, FileAccess::kRead, Disposition::kOpenExisting, FileFlags::kSequentialScan));
  // A failed write carries both the error and a value of 0, so a caller adding up the values
  // counts nothing for it.
  const FileResult write = file.Write("x", 1);
  EXPECT_EQ(write.error.value(), EBADF);
  EXPECT_EQ(write.value, 0);
  EXPECT_EQ(ReadFile(path_), "kept");
}

// Shrinking to 3 and growing again must not bring "def" back: the bytes from 3 onward read as
// zeros. The position stays at 6 throughout, even while the file is just 3 bytes long.
TEST_F(FileTest, set_size_shrinks_and_grows_with_zeros_without_moving_the_position) {
  File file;
  ASSERT_FALSE(file.Open(path_, FileAccess::kReadWrite, Disposition::kCreateAlways));
  ASSERT_EQ(file.Write("abcdef", 6).value, 6);
  ASSERT_FALSE(file.SetSize(3));
  EXPECT_EQ(file.Size().value, 3);
  ASSERT_FALSE(file.SetSize(1 << 20));
  EXPECT_EQ(file.Size().value, 1 << 20);
  EXPECT_EQ(file.Seek(0, SeekOrigin::kCurrent).value, 6);
  EXPECT_EQ(ReadFile(path_), std::string("abc") + std::string((1 << 20) - 3, '\0'));
  EXPECT_EQ(file.SetSize(-1).value(), EINVAL);
  EXPECT_FALSE(file.DataSync());
}

TEST_F(FileTest, a_pipe_cannot_seek) {
  File read_end;
  File write_end;
  ASSERT_FALSE(CreatePipe(read_end, write_end));
  EXPECT_EQ(read_end.Seek(0).error.value(), ESPIPE);
  ASSERT_EQ(write_end.Write("ping", 4).value, 4);
  // The writer must close before the Read, which asks for 8 bytes while 4 are there; with the end
  // still open it would wait for more and the test would hang.
  write_end.Close();
  char buffer[8] = {};
  // The read loops until the writer's end closes.
  EXPECT_EQ(read_end.Read(buffer, 8).value, 4);
}

TEST_F(FileTest, a_moved_file_keeps_its_descriptor_and_flags) {
  File file;
  ASSERT_FALSE(file.Open(path_, FileAccess::kReadWrite, Disposition::kCreateAlways, FileFlags::kWriteThrough));
  File moved = std::move(file);
  // The source must give up the descriptor. If both objects kept it, each would close it, and the
  // second close could hit a descriptor opened since.
  EXPECT_FALSE(file.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_TRUE(moved.IsWriteThrough());
  EXPECT_EQ(moved.Write("x", 1).value, 1);
}

// The answer depends on the type number alone, so the table needs no such volumes on the test
// machine.
TEST(Volume, knows_which_file_systems_hold_sparse_files) {
  const std::pair<std::uint64_t, bool> cases[] = {
      {0xEF53, true},  {0x01021994, true},  {0x9123683E, true}, {0x58465342, true}, {0x794c7630, true},
      {0x4d44, false}, {0x2011BAB0, false}, {0x9660, false},    {0x482b, false},
  };
  for (const auto& [type, sparse] : cases) EXPECT_EQ(SupportsSparseFiles(type), sparse) << std::hex << type;
}

TEST_F(FileTest, queries_the_volume_of_a_path) {
  VolumeInfo volume;
  ASSERT_FALSE(QueryVolume(sandbox_.path(), volume));
  EXPECT_NE(volume.type, 0u);
  // QueryVolume must give the same verdict as SupportsSparseFiles for the type it reports,
  // whatever file system the sandbox is on.
  EXPECT_EQ(volume.supports_sparse_files, SupportsSparseFiles(volume.type));
  EXPECT_EQ(QueryVolume(sandbox_ / "missing", volume).value(), ENOENT);
}

// ---- mapped views

TEST_F(FileTest, a_view_starts_at_the_64_KiB_boundary_below_the_offset) {
  std::string content(200000, '\0');
  // The pattern repeats every 251 bytes, which does not divide 64 KiB. A view placed one boundary
  // off would show other bytes; with a period of 256 the mistake would go unseen.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  WriteFile(path_, content);
  File file;
  ASSERT_FALSE(file.Open(path_, FileAccess::kReadWrite, Disposition::kOpenExisting));
  MappedView view;
  ASSERT_FALSE(view.Map(file, 140000, 100, MapAccess::kReadWrite));
  // 131072 is 2 * 65536, the last boundary at or below 140000. The wanted byte therefore lies 8928
  // bytes into the view, and the size grows by that much to 9028. Data points at the boundary, so
  // callers must add the difference themselves.
  EXPECT_EQ(view.Offset(), 131072);
  EXPECT_EQ(view.Size(), 140000u - 131072u + 100u);
  EXPECT_EQ(std::memcmp(view.Data() + (140000 - 131072), content.data() + 140000, 100), 0);
  view.Data()[140000 - 131072] = 'W';
  view.Unmap();
  // The file is read back after Unmap to show that a write through the view reaches the file and
  // is not kept in a private copy.
  EXPECT_EQ(ReadFile(path_)[140000], 'W');
  // A length of zero is refused rather than taken as "the whole file".
  EXPECT_EQ(view.Map(file, 0, 0, MapAccess::kRead).value(), EINVAL);
  EXPECT_EQ(view.Map(File(), 0, 1, MapAccess::kRead).value(), EBADF);
}

// ---- named mappings

class NamedMappingTest : public SandboxedTest {
 protected:
  // The mappings take their folder from XDG_RUNTIME_DIR, so each test points it into its own
  // sandbox and never meets regions of the real session.
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    runtime_ = sandbox_ / "runtime";
    ASSERT_TRUE(MakeDirectory(runtime_));
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  // Restores the environment for the tests that follow in this process. An empty saved_ means that
  // the variable was not set, which differs from being set to an empty text, so it is unset again.
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  std::optional<std::string> saved_;
  std::string runtime_;
};

TEST_F(NamedMappingTest, a_second_opener_sees_that_it_existed_and_the_same_bytes) {
  NamedMapping first;
  ASSERT_FALSE(first.CreateOrOpen("single-instance", 4096));
  EXPECT_FALSE(first.AlreadyExisted());
  EXPECT_EQ(first.Size(), 4096u);
  EXPECT_EQ(first.Path().rfind(runtime_ + "/", 0), 0u);
  // Six bytes include the closing NUL, which the string comparison through the other mapping
  // relies on.
  std::memcpy(first.Data(), "hello", 6);

  NamedMapping second;
  // first still holds the region, which is what makes this opener the second. Both mappings then
  // see one memory, and the write below travels back to first.
  ASSERT_FALSE(second.CreateOrOpen("single-instance", 4096));
  EXPECT_TRUE(second.AlreadyExisted());
  EXPECT_STREQ(static_cast<const char*>(second.Data()), "hello");
  std::memcpy(second.Data(), "world", 6);
  EXPECT_STREQ(static_cast<const char*>(first.Data()), "world");

  NamedMapping other;
  ASSERT_FALSE(other.CreateOrOpen("another-name", 4096));
  EXPECT_FALSE(other.AlreadyExisted());
}

TEST_F(NamedMappingTest, a_region_left_by_ended_holders_starts_afresh) {
  {
    // The inner scope ends the single holder before the next opener comes. A file that merely
    // exists must not count as an instance that is running.
    NamedMapping first;
    ASSERT_FALSE(first.CreateOrOpen("guard", 64));
    std::memcpy(first.Data(), "stale", 6);
  }
  // The file stays behind, as after a crash; with no holder left the next one is the first.
  NamedMapping next;
  ASSERT_FALSE(next.CreateOrOpen("guard", 64));
  EXPECT_FALSE(next.AlreadyExisted());
  // The old "stale" bytes must be gone: a new first holder starts with a zeroed region.
  EXPECT_EQ(static_cast<const char*>(next.Data())[0], '\0');
}

// A name is data, not a path. Separators and dots in it must not move the file, and CreateOrOpen
// still succeeds, so such names are altered rather than refused.
TEST_F(NamedMappingTest, a_hostile_name_stays_inside_the_runtime_folder) {
  const char* names[] = {"../escape", "../../../tmp/escape", "/etc/escape", "..", ".", "a/../../b", "Local\\x y"};
  for (const char* name : names) {
    NamedMapping mapping;
    ASSERT_FALSE(mapping.CreateOrOpen(name, 16)) << name;
    const std::string& path = mapping.Path();
    ASSERT_EQ(path.rfind(runtime_ + "/", 0), 0u) << path;
    const std::string file_name = path.substr(runtime_.size() + 1);
    EXPECT_EQ(file_name.find('/'), std::string::npos) << path;
    // These two names would stand for folders, not for a file within the runtime folder.
    EXPECT_NE(file_name, "..");
    EXPECT_NE(file_name, ".");
    EXPECT_EQ(GetPathKind(path), PathKind::kFile) << path;
  }
  // "../escape" taken literally from the runtime folder would land here, one level up in the
  // sandbox.
  EXPECT_EQ(GetPathKind(sandbox_ / "escape"), PathKind::kMissing);
  EXPECT_EQ(GetPathKind("/etc/escape"), PathKind::kMissing);
}

// The longest accepted name has 200 characters; 201 are refused. The same object goes through
// three refusals and then opens, so a failed call must leave it usable.
TEST_F(NamedMappingTest, refuses_an_empty_or_overlong_name_and_size_zero) {
  NamedMapping mapping;
  EXPECT_EQ(mapping.CreateOrOpen("", 16).value(), EINVAL);
  EXPECT_EQ(mapping.CreateOrOpen(std::string(201, 'n'), 16).value(), EINVAL);
  EXPECT_EQ(mapping.CreateOrOpen("name", 0).value(), EINVAL);
  EXPECT_FALSE(mapping.IsOpen());
  EXPECT_FALSE(mapping.CreateOrOpen(std::string(200, 'n'), 16));
}

TEST_F(NamedMappingTest, without_a_runtime_folder_of_the_session_uses_a_private_one) {
  ::setenv("XDG_RUNTIME_DIR", "relative/path", 1);
  // A relative value is not accepted as a runtime folder, so the fallback below /tmp is taken
  // instead.
  const std::string folder = RuntimeDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.rfind("/tmp/", 0), 0u);
  EXPECT_EQ(GetPathKind(folder), PathKind::kDirectory);
  ::unsetenv("XDG_RUNTIME_DIR");
  // An unset variable must lead to the same folder as the unusable one. If the fallback changed
  // from call to call, two openers of one name would never meet.
  EXPECT_EQ(RuntimeDirectory(), folder);
}

}  // namespace
}  // namespace platform
