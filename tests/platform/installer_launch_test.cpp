// SPDX-License-Identifier: MIT
// Starting the installer: real programs in a temporary folder, and a fake xdg-open first on PATH.
#include "platform/installer_launch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/platform/spawn_checks.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ParseXdgOpenLog;
using test_support::ReadFileOr;
using test_support::WaitFor;
using test_support::WriteFile;

// Reads the owner's mode bit instead of asking whether this user may run the file, so the answer
// is the same for root.
bool OwnerMayRun(const std::string& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// Files to launch go into "parts" and the launcher is told to work in "work". Keeping the two
// apart shows which folder a started program really ran in.
class InstallerLaunchTest : public test_support::FakeXdgOpenTest {
 protected:
  void SetUp() override {
    // The base class goes first, as its SetUp belongs to the sandbox and the fake xdg-open that
    // the tests here rely on.
    FakeXdgOpenTest::SetUp();
    fs::create_directory(sandbox_ / "parts");
    fs::create_directory(sandbox_ / "work");
  }
  // A file written without any run bit.
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    const std::string path = sandbox_ / ("parts/" + name);
    WriteFile(path, bytes);
    // Without the run bit at the start, a bit found later can be credited to the launcher.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  platform::SpawnInstallerLauncher launcher_;
};

TEST_F(InstallerLaunchTest, a_script_gets_its_run_bit_and_runs_in_the_working_folder) {
  const std::string script = MakeFile("Demo_Setup.sh", "#!/bin/sh\necho installed > marker\n");
  ASSERT_FALSE(OwnerMayRun(script));

  // 42 is the result for a successful start in these tests; the failures further down give smaller
  // numbers.
  EXPECT_EQ(launcher_.Open(script, sandbox_ / "work"), 42);
  EXPECT_TRUE(OwnerMayRun(script));
  // Open does not wait for the script to finish, so the marker is polled. Comparing the full text
  // avoids accepting the file in the moment between its creation and the write.
  EXPECT_TRUE(WaitFor([&] { return ReadFileOr(sandbox_ / "work/marker") == "installed\n"; }));
  EXPECT_FALSE(fs::exists(sandbox_ / "parts/marker"));
  ExpectNoZombieStays();
  EXPECT_TRUE(ParseXdgOpenLog(ReadFileOr(log())).empty()) << "a program went to xdg-open";
}

// Both folders hold a setup.sh. The path has to be resolved before the child enters the working
// folder, or the script there would run and write "wrong".
TEST_F(InstallerLaunchTest, a_relative_path_names_the_file_of_the_current_folder_not_of_the_working_one) {
  const std::string script = MakeFile("setup.sh", "#!/bin/sh\necho ran > marker\n");
  WriteFile(sandbox_ / "work/setup.sh", "#!/bin/sh\necho wrong > marker\n");
  const fs::path previous = fs::current_path();
  fs::current_path(sandbox_ / "parts");
  const int result = launcher_.Open("setup.sh", sandbox_ / "work");
  // The current folder belongs to the whole process, so it is put back before the checks, whatever
  // Open returned.
  fs::current_path(previous);

  EXPECT_EQ(result, 42);
  EXPECT_TRUE(WaitFor([&] { return !ReadFileOr(sandbox_ / "work/marker").empty(); }));
  EXPECT_EQ(ReadFileOr(sandbox_ / "work/marker"), "ran\n");
  ExpectNoZombieStays();
}

// The copy loses its run bit first, so the launcher has to recognise the program by something
// other than its mode and its name, which has no extension.
TEST_F(InstallerLaunchTest, a_native_program_is_started_directly) {
  const std::string program = sandbox_ / "parts/setup";
  fs::copy_file("/bin/true", program);
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_EQ(launcher_.Open(program, sandbox_ / "work"), 42);
  EXPECT_TRUE(OwnerMayRun(program));
  ExpectNoZombieStays();
  EXPECT_TRUE(ParseXdgOpenLog(ReadFileOr(log())).empty()) << "a program went to xdg-open";
}

TEST_F(InstallerLaunchTest, failures_give_the_shell_codes) {
  WriteFile(sandbox_ / "plain-file", "x");
  // This script is sound, so the two cases that use it can fail just because of their working
  // folder.
  const std::string script = MakeFile("setup.sh", "#!/bin/sh\n");
  struct Case {
    std::string what;
    std::string path;
    std::string dir;
    int result;
  };
  // 2 stands for a file that is not found, the empty path included, and 3 for a path that leads
  // through a file or an unusable working folder. "\x7f" is kept apart from "ELF" because E is a
  // hex digit and would join the escape. The resulting file has the mark of a native program with
  // nothing valid behind it, hence 11, while the script with no interpreter gives 31.
  const std::vector<Case> cases = {
      {"missing file", sandbox_ / "parts/absent.sh", sandbox_ / "work", 2},
      {"file in a missing folder", sandbox_ / "nowhere/setup.sh", sandbox_ / "work", 2},
      {"path through a file", sandbox_ / "plain-file/setup.sh", sandbox_ / "work", 3},
      {"missing working folder", script, sandbox_ / "no-such-folder", 3},
      {"working folder is a file", script, sandbox_ / "plain-file", 3},
      {"empty path", "", sandbox_ / "work", 2},
      {"broken native program",
       MakeFile("broken", std::string("\x7f"
                                      "ELF",
                                      4) +
                              "garbage"),
       sandbox_ / "work", 11},
      {"script with a missing interpreter", MakeFile("bad.sh", "#!/no/such/interpreter\n"), sandbox_ / "work", 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launcher_.Open(c.path, c.dir), c.result) << c.what;
  }
  ExpectNoZombieStays();
  // A failed start must not fall back to xdg-open, so its log stays empty after all the cases.
  EXPECT_TRUE(ParseXdgOpenLog(ReadFileOr(log())).empty());
}

TEST_F(InstallerLaunchTest, any_other_file_goes_to_xdg_open_as_one_argument) {
  // A shell would split these names, end a quote early or run the touch commands in them. They
  // must arrive whole, as a single argument.
  const std::vector<std::string> names = {
      "Demo_Data.zip",
      "with space.exe",
      "quote's \"and\" more.exe",
      "semi;colon $(touch pwned) `touch pwned2` | x & y.exe",
      "-starts-with-dash.exe",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    // The content starts with neither "#!" nor the ELF mark, so the file counts as data even with
    // a name ending in .exe.
    const std::string path = MakeFile(names[i], "MZ not a program here");
    EXPECT_EQ(launcher_.Open(path, sandbox_ / "work"), 42) << names[i];
    // The log grows over the loop, so round i waits for i + 1 calls and looks at the last one.
    std::vector<test_support::XdgOpenCall> calls = WaitForCalls(i + 1);
    ASSERT_EQ(calls.size(), i + 1) << names[i];
    EXPECT_EQ(calls[i].args, std::vector<std::string>{path});
    EXPECT_EQ(calls[i].cwd, sandbox_ / "work");
    EXPECT_FALSE(OwnerMayRun(path)) << "a data file got a run bit";
  }
  // Had a shell read the names, touch would have left these files in the folder it ran in.
  for (const char* planted : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(sandbox_ / planted));
    EXPECT_FALSE(fs::exists(sandbox_ / ("work/" + std::string(planted))));
  }
  ExpectNoZombieStays();
}

// Passed on as it stands, "-x.exe" would look like an option to xdg-open. The absolute path begins
// with a slash and also stays right after the change to the working folder.
TEST_F(InstallerLaunchTest, a_relative_data_file_reaches_xdg_open_as_an_absolute_path) {
  MakeFile("-x.exe", "data");
  const fs::path previous = fs::current_path();
  fs::current_path(sandbox_ / "parts");
  const int result = launcher_.Open("-x.exe", sandbox_ / "work");
  fs::current_path(previous);

  EXPECT_EQ(result, 42);
  std::vector<test_support::XdgOpenCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{sandbox_ / "parts/-x.exe"});
}

// PATH names a single empty folder, so xdg-open cannot be found. The result is 31, the same as for
// a script whose interpreter is missing.
TEST_F(InstallerLaunchTest, without_xdg_open_there_is_no_associated_program) {
  fs::create_directory(sandbox_ / "empty-bin");
  env_.Set("PATH", sandbox_ / "empty-bin");
  EXPECT_EQ(launcher_.Open(MakeFile("Demo_Data.zip", "data"), sandbox_ / "work"), 31);
}

}  // namespace
