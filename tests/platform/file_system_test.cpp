// SPDX-License-Identifier: MIT
#include "platform/file_system.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

class file_system : public test_support::SandboxedTest {
 protected:
  // The parts are joined as given, so a trailing slash, as in "new/", reaches the function under
  // test.
  std::string At(const std::string& relative) const { return sandbox_ / relative; }
};

// Links are followed: one to a folder counts as a folder, and one to nothing counts as missing. A
// path that leads through a plain file is missing as well, not an error of its own kind.
TEST_F(file_system, tells_what_a_path_is) {
  test_support::WriteFile(At("file"), "x");
  fs::create_directory(At("folder"));
  fs::create_directory_symlink(At("folder"), At("link-to-folder"));
  fs::create_symlink(At("nowhere"), At("dangling"));
  EXPECT_EQ(GetPathKind(At("file")), PathKind::kFile);
  EXPECT_EQ(GetPathKind(At("folder")), PathKind::kDirectory);
  EXPECT_EQ(GetPathKind(At("link-to-folder")), PathKind::kDirectory);
  EXPECT_EQ(GetPathKind(At("dangling")), PathKind::kMissing);
  EXPECT_EQ(GetPathKind(At("missing")), PathKind::kMissing);
  EXPECT_EQ(GetPathKind(At("file/under-a-file")), PathKind::kMissing);
  EXPECT_EQ(GetPathKind("/dev/null"), PathKind::kOther);
}

TEST_F(file_system, calls_a_file_read_only_by_its_owner_write_bit) {
  struct Case {
    const char* name;
    fs::perms perms;
    bool read_only;
  };
  // The third case is the telling one: group and others may write, yet the file counts as
  // read-only because its owner may not. Read permission plays no part, as the "-w-------" case
  // shows.
  const Case cases[] = {
      {"rw-r--r--", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, false},
      {"r--r--r--", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, true},
      {"r--rw-rw-", fs::perms::owner_read | fs::perms::group_write | fs::perms::others_write, true},
      {"-w-------", fs::perms::owner_write, false},
      {"---------", fs::perms::none, true},
  };
  // Decided by the mode bits whoever runs the test, root included.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = At(c.name);
    // The content is written before the permissions are set, since several of these modes would
    // refuse an ordinary user opening the file for writing.
    test_support::WriteFile(path, "x");
    fs::permissions(path, c.perms);
    EXPECT_EQ(IsReadOnly(path), c.read_only);
  }
  // A missing file answers false, so false alone does not prove that the file can be written.
  EXPECT_FALSE(IsReadOnly(At("missing")));
}

// An existing folder counts as success, but an existing file does not. Parents are not created, so
// "missing/child" fails.
TEST_F(file_system, makes_a_folder_or_accepts_one_that_stands) {
  EXPECT_TRUE(MakeDirectory(At("new")));
  EXPECT_TRUE(fs::is_directory(At("new")));
  EXPECT_TRUE(MakeDirectory(At("new")));
  EXPECT_TRUE(MakeDirectory(At("new/")));
  test_support::WriteFile(At("file"), "x");
  EXPECT_FALSE(MakeDirectory(At("file")));
  EXPECT_FALSE(MakeDirectory(At("missing/child")));
}

// A link inside the tree is removed as an entry and its target is left alone. Descending through
// it would delete the data in "outside/keep".
TEST_F(file_system, removes_a_tree_without_following_links_out_of_it) {
  fs::create_directories(At("outside/keep"));
  test_support::WriteFile(At("outside/keep/data"), "kept");
  fs::create_directories(At("tree/a/b"));
  test_support::WriteFile(At("tree/a/b/file"), "x");
  test_support::WriteFile(At("tree/top"), "y");
  fs::create_directory_symlink(At("outside/keep"), At("tree/a/link"));
  // A read-only file must not stop the removal: deleting an entry needs write permission on its
  // folder, not on the file.
  fs::permissions(At("tree/a/b/file"), fs::perms::owner_read);

  EXPECT_TRUE(RemoveTree(At("tree")));
  // symlink_status does not follow links, so even a dangling link left under this name would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("tree"))));
  EXPECT_EQ(test_support::ReadFile(At("outside/keep/data")), "kept");

  // Removing what is not there succeeds, unlike RemoveFile, which reports false for a missing
  // file.
  EXPECT_TRUE(RemoveTree(At("missing")));
  test_support::WriteFile(At("single"), "z");
  EXPECT_TRUE(RemoveTree(At("single")));
  EXPECT_FALSE(fs::exists(At("single")));
}

TEST_F(file_system, renames_over_an_existing_file_and_removes_files) {
  test_support::WriteFile(At("from"), "new");
  test_support::WriteFile(At("to"), "old");
  EXPECT_TRUE(RenamePath(At("from"), At("to")));
  EXPECT_EQ(test_support::ReadFile(At("to")), "new");
  EXPECT_FALSE(fs::exists(At("from")));
  // The source is gone after the first rename, so this one fails. The target must survive the
  // failure, because RemoveFile below still finds it.
  EXPECT_FALSE(RenamePath(At("from"), At("to")));

  EXPECT_TRUE(RemoveFile(At("to")));
  EXPECT_FALSE(RemoveFile(At("to")));
}

// An empty file gives 0 and a missing one -1, so callers must test for a negative result rather
// than for zero.
TEST_F(file_system, measures_files_and_answers_minus_one_for_a_missing_one) {
  test_support::WriteFile(At("five"), "12345");
  test_support::WriteFile(At("empty"), "");
  EXPECT_EQ(FileSizeOf(At("five")), 5);
  EXPECT_EQ(FileSizeOf(At("empty")), 0);
  EXPECT_EQ(FileSizeOf(At("missing")), -1);
}

// Two calls with one prefix must give two different folders. The prefix is checked on the last
// path component, where rfind from position 0 returning 0 means "starts with".
TEST_F(file_system, makes_distinct_empty_temporary_folders) {
  const std::string a = MakeTempDirectory("fs-test-");
  const std::string b = MakeTempDirectory("fs-test-");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).filename().string().rfind("fs-test-", 0), 0u);
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_TRUE(fs::is_empty(a));
  // The folders belong to the caller once they are made, so the test removes them itself.
  EXPECT_TRUE(RemoveTree(a));
  EXPECT_TRUE(RemoveTree(b));
  EXPECT_EQ(CurrentDirectory(), fs::current_path().string());
}

}  // namespace
}  // namespace platform
