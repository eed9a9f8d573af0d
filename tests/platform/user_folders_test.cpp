// SPDX-License-Identifier: MIT
// The user's folders over environments the test sets (and puts back), a user-dirs.dirs fixture,
// and hostile pre-made temporary folders.
#include "platform/user_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "tests/platform/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::WriteFile;

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Checks how the user's data, download and private temporary folders are worked out from
// environment variables, a user-dirs.dirs file and what is on disk. The parser is tested on plain
// strings. The folder functions read the real environment, so the tests set variables through
// ScopedEnv and build their folders in a sandbox. Table-driven tests use a new ScopedEnv or clean
// up the files of the previous case before each case, so that no case depends on the one before
// it.
void Apply(ScopedEnv* scope, const Env& env) {
  for (const auto& [name, value] : env) scope->Set(name, value);
}

// Takes the first number of the "Uid:" line, which on Linux is the real user id:
// "Uid:\t1000\t1000\t1000\t1000" gives "1000". If the line is not found, the test is marked failed
// and goes on with an empty string.
std::string Uid() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      size_t start = line.find_first_of("0123456789");
      return line.substr(start, line.find_first_not_of("0123456789", start) - start);
    }
  }
  ADD_FAILURE() << "no Uid line in /proc/self/status";
  return {};
}

// symlink_status does not follow a link, so a link put in the folder's place would show its own
// mode. The mask also keeps the set-id and sticky bits, so comparing with owner_all demands
// exactly 0700.
fs::perms Mode(const std::string& path) { return fs::symlink_status(path).permissions() & fs::perms::mask; }

// As xdg-user-dirs-update writes it.
const char kUserDirs[] =
    "# This file is written by xdg-user-dirs-update\n"
    "# If you want to change or add directories, just edit the line you're\n"
    "# interested in. All local changes will be retained on the next run.\n"
    "# Format is XDG_xxx_DIR=\"$HOME/yyy\", where yyy is a shell-escaped\n"
    "# homedir-relative path, or XDG_xxx_DIR=\"/yyy\", where /yyy is an\n"
    "# absolute path. No other format is supported.\n"
    "# \n"
    "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
    "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n"
    "XDG_TEMPLATES_DIR=\"$HOME/Templates\"\n"
    "XDG_PUBLICSHARE_DIR=\"$HOME/Public\"\n"
    "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
    "XDG_MUSIC_DIR=\"$HOME/Music\"\n"
    "XDG_PICTURES_DIR=\"$HOME/Pictures\"\n"
    "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n";

// A nullopt in the table means that the text yields no folder. The accepted values are
// double-quoted and start with / or with $HOME as a whole word; other shell syntax is refused
// rather than expanded. A trailing slash is dropped, so "/srv/downloads/" gives "/srv/downloads".
TEST(ParseUserDirsDownload, takes_only_home_relative_or_absolute_quoted_values) {
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> folder;
  };
  const std::string kHome = "/home/u";
  // A later assignment replaces an earlier one even when it is unusable: "/first" followed by
  // "$(id)" gives nothing, not "/first".
  const std::vector<Case> cases = {
      {"the generated file", kUserDirs, "/home/u/下载"},
      {"plain", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"home with a slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/u"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/downloads/\"", "/srv/downloads"},
      {"escaped quote and dollar", "XDG_DOWNLOAD_DIR=\"$HOME/my \\\"files\\\" \\$5\"", "/home/u/my \"files\" $5"},
      {"comment after the value", "XDG_DOWNLOAD_DIR=\"$HOME/d\"  # mine\n", "/home/u/d"},
      {"leading blanks and CRLF", "  XDG_DOWNLOAD_DIR=\"/d\"\r\n", "/d"},
      {"last assignment wins", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\n", "/second"},
      {"last assignment unusable", "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"$(id)\"\n", std::nullopt},
      {"another variable", "XDG_DOWNLOAD_DIR=\"$OTHER/d\"", std::nullopt},
      {"a longer name than HOME", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/d\"", std::nullopt},
      {"command substitution", "XDG_DOWNLOAD_DIR=\"$HOME/$(rm -rf ~)\"", std::nullopt},
      {"back-quotes", "XDG_DOWNLOAD_DIR=\"$HOME/`id`\"", std::nullopt},
      {"braced variable", "XDG_DOWNLOAD_DIR=\"${HOME}/d\"", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/d", std::nullopt},
      {"single quotes", "XDG_DOWNLOAD_DIR='/d'", std::nullopt},
      {"relative", "XDG_DOWNLOAD_DIR=\"Downloads\"", std::nullopt},
      {"empty", "XDG_DOWNLOAD_DIR=\"\"", std::nullopt},
      {"unterminated", "XDG_DOWNLOAD_DIR=\"$HOME/d", std::nullopt},
      {"a command after the value", "XDG_DOWNLOAD_DIR=\"/d\"; rm -rf ~", std::nullopt},
      {"a control byte inside", "XDG_DOWNLOAD_DIR=\"/d\te\"", std::nullopt},
      {"commented out", "#XDG_DOWNLOAD_DIR=\"/d\"", std::nullopt},
      {"a longer key", "XDG_DOWNLOAD_DIRS=\"/d\"", std::nullopt},
      {"no file content", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::ParseUserDirsDownload(c.text, kHome), c.folder) << c.what;

  // $HOME cannot be expanded without an absolute home folder, so an empty or a relative one gives
  // no result.
  EXPECT_EQ(platform::ParseUserDirsDownload("XDG_DOWNLOAD_DIR=\"$HOME/d\"", ""), std::nullopt) << "no home";
  EXPECT_EQ(platform::ParseUserDirsDownload("XDG_DOWNLOAD_DIR=\"$HOME/d\"", "relative"), std::nullopt);
  // Joining must leave a single slash: home "/" gives "/d" rather than "//d", and "/home/u/" gives
  // "/home/u/d".
  EXPECT_EQ(platform::ParseUserDirsDownload("XDG_DOWNLOAD_DIR=\"$HOME/d\"", "/"), "/d");
  EXPECT_EQ(platform::ParseUserDirsDownload("XDG_DOWNLOAD_DIR=\"$HOME/d\"", "/home/u/"), "/home/u/d");
}

// The env_ member holds changes meant to last for a whole test; loops over cases use a local
// ScopedEnv instead.
class UserFoldersTest : public test_support::SandboxedTest {
 protected:
  ScopedEnv env_;
};

// An empty or relative XDG_DATA_HOME counts as unset, and the result is then .local/share below
// $HOME.
TEST_F(UserFoldersTest, data_home_follows_xdg_data_home_when_absolute) {
  struct Case {
    Env env;
    std::string data_home;
  };
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, "/x/data"},
      {{{"XDG_DATA_HOME", "/x/data/"}, {"HOME", "/h"}}, "/x/data"},
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", "/h"}}, "/h/.local/share"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h/"}}, "/h/.local/share"},
      {{{"XDG_DATA_HOME", std::nullopt}, {"HOME", "/h"}}, "/h/.local/share"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so its variables are put back at the end of the iteration.
    ScopedEnv scope;
    Apply(&scope, c.env);
    EXPECT_EQ(platform::DataHome(), c.data_home) << c.data_home;
  }
  // Without a usable $HOME the password database gives the home folder.
  env_.Set("XDG_DATA_HOME", std::nullopt);
  // A relative $HOME is unusable too. The home folder then depends on the account that runs the
  // test, so the checks below look only at the shape of the path: a leading slash and the usual
  // ending.
  env_.Set("HOME", "not/absolute");
  const std::string fallback = platform::DataHome();
  EXPECT_EQ(fallback.rfind('/', 0), 0u) << fallback;
  EXPECT_TRUE(fallback.ends_with("/.local/share")) << fallback;
}

// The expected list has the download folder first, if it exists, and then home. A folder that is
// missing is left out, and home is not listed twice when the download folder is home itself.
TEST_F(UserFoldersTest, download_candidates_are_the_xdg_download_folder_then_home) {
  const std::string home = sandbox_ / "home";
  const std::string config = sandbox_ / "config";
  fs::create_directories(home + "/.config");
  fs::create_directories(config);
  // Must be the same name as XDG_DOWNLOAD_DIR in kUserDirs, since the cases with that text expect
  // $HOME/下载 to expand to this path.
  const std::string download = home + "/下载";

  struct Case {
    std::string what;
    Env env;
    std::string config_text;  // written as user-dirs.dirs; "" for none
    bool in_home_config;      // in ~/.config rather than $XDG_CONFIG_HOME
    bool make_download;
    std::vector<std::string> candidates;
  };
  // A relative XDG_CONFIG_HOME is treated like an unset one: the file is then read from ~/.config,
  // which is why those two cases set in_home_config. The last case names the download folder by
  // its absolute path because its $HOME does not exist.
  const std::vector<Case> cases = {
      {"download folder exists",
       {{"HOME", home}, {"XDG_CONFIG_HOME", config}},
       kUserDirs,
       false,
       true,
       {download, home}},
      {"download folder missing", {{"HOME", home}, {"XDG_CONFIG_HOME", config}}, kUserDirs, false, false, {home}},
      {"no user-dirs file", {{"HOME", home}, {"XDG_CONFIG_HOME", config}}, "", false, true, {home}},
      {"config home unset",
       {{"HOME", home}, {"XDG_CONFIG_HOME", std::nullopt}},
       kUserDirs,
       true,
       true,
       {download, home}},
      {"config home relative",
       {{"HOME", home}, {"XDG_CONFIG_HOME", "config"}},
       kUserDirs,
       true,
       true,
       {download, home}},
      {"download folder is home",
       {{"HOME", home}, {"XDG_CONFIG_HOME", config}},
       "XDG_DOWNLOAD_DIR=\"$HOME/\"\n",
       false,
       true,
       {home}},
      {"hostile line",
       {{"HOME", home}, {"XDG_CONFIG_HOME", config}},
       "XDG_DOWNLOAD_DIR=\"$(id)\"\n",
       false,
       true,
       {home}},
      {"home missing",
       {{"HOME", sandbox_ / "no-home"}, {"XDG_CONFIG_HOME", config}},
       "XDG_DOWNLOAD_DIR=\"" + download + "\"\n",
       false,
       true,
       {download}},
  };
  for (const Case& c : cases) {
    ScopedEnv scope;
    Apply(&scope, c.env);
    // Both possible places are cleared, or a file written for an earlier case could be found by a
    // case that expects none.
    fs::remove(config + "/user-dirs.dirs");
    fs::remove(home + "/.config/user-dirs.dirs");
    if (!c.config_text.empty())
      WriteFile((c.in_home_config ? home + "/.config" : config) + "/user-dirs.dirs", c.config_text);
    // Removes the folder left by an earlier case; it is empty, as fs::remove requires, and a
    // missing one is no error.
    fs::remove(download);
    if (c.make_download) fs::create_directory(download);
    EXPECT_EQ(platform::DownloadFolderCandidates(), c.candidates) << c.what;
  }
}

// Points TMPDIR into the sandbox and unsets XDG_RUNTIME_DIR, so a test that sets nothing more gets
// the folder below TMPDIR. The tests compare results with Ours().
class PrivateTempFolderTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    uid_ = Uid();
    fs::create_directory(sandbox_ / "tmp");
    env_.Set("TMPDIR", sandbox_ / "tmp");
    env_.Set("XDG_RUNTIME_DIR", std::nullopt);
  }
  // The expected folder carries the user id in its name, so it differs from one user to the next
  // on a shared TMPDIR.
  std::string Ours() const { return sandbox_ / ("tmp/tolvane-" + uid_); }

  std::string uid_;
  ScopedEnv env_;
};

// The variable is set with a trailing slash and the result must come without it. Nothing may be
// made below TMPDIR when the runtime folder is good enough.
TEST_F(PrivateTempFolderTest, the_runtime_folder_is_used_when_it_is_ours_and_closed) {
  const std::string run = sandbox_ / "run";
  fs::create_directory(run);
  fs::permissions(run, fs::perms::owner_all);
  env_.Set("XDG_RUNTIME_DIR", run + "/");
  EXPECT_EQ(platform::PrivateTempFolder(), run);
  EXPECT_FALSE(fs::exists(Ours()));
}

// Each unfit value must lead to the fallback folder with mode 0700, not to an error.
TEST_F(PrivateTempFolderTest, an_unfit_runtime_folder_gives_way_to_a_folder_below_tmpdir) {
  const std::string open_run = sandbox_ / "open-run";
  fs::create_directory(open_run);
  // These bits add up to 0755: the owner is right, but others can read the folder.
  fs::permissions(open_run, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  const std::string closed = sandbox_ / "closed-run";
  fs::create_directory(closed);
  fs::permissions(closed, fs::perms::owner_all);
  // The link's target would pass on its own, being closed and owned by this user, so this value is
  // unfit because of the link alone.
  fs::create_directory_symlink(closed, sandbox_ / "linked-run");

  // The first value makes the fallback folder and the following ones find it already there, so
  // both paths are covered.
  for (const std::string& runtime :
       {open_run, sandbox_ / "linked-run", sandbox_ / "missing-run", std::string("relative-run"), std::string()}) {
    ScopedEnv scope;
    scope.Set("XDG_RUNTIME_DIR", runtime);
    EXPECT_EQ(platform::PrivateTempFolder(), Ours()) << runtime;
    EXPECT_EQ(Mode(Ours()), fs::perms::owner_all) << runtime;
  }
}

// The file written between the two calls shows that the second call keeps an existing folder and
// its content instead of making it again.
TEST_F(PrivateTempFolderTest, is_made_with_mode_0700_and_found_again) {
  EXPECT_EQ(platform::PrivateTempFolder(), Ours());
  EXPECT_EQ(Mode(Ours()), fs::perms::owner_all);
  WriteFile(Ours() + "/kept", "x");
  EXPECT_EQ(platform::PrivateTempFolder(), Ours());
  EXPECT_TRUE(fs::exists(Ours() + "/kept"));
}

// The folder's name can be foreseen, so something may already be there. The expected answer is an
// empty string: the entry is neither repaired nor replaced by another folder.
TEST_F(PrivateTempFolderTest, a_hostile_pre_made_folder_is_refused) {
  const std::string target = sandbox_ / "target";
  struct Case {
    std::string what;
    // A plain function pointer, to which only lambdas without captures convert; the two paths
    // therefore come in as arguments.
    void (*make)(const std::string& ours, const std::string& target);
  };
  const std::vector<Case> cases = {
      {"symbolic link to a closed folder",
       [](const std::string& ours, const std::string& to) {
         fs::create_directory(to);
         fs::permissions(to, fs::perms::owner_all);
         fs::create_directory_symlink(to, ours);
       }},
      {"dangling symbolic link", [](const std::string& ours, const std::string& to) { fs::create_symlink(to, ours); }},
      {"open to everyone",
       [](const std::string& ours, const std::string&) {
         fs::create_directory(ours);
         fs::permissions(ours, fs::perms::all);
       }},
      {"readable by others",
       [](const std::string& ours, const std::string&) {
         fs::create_directory(ours);
         fs::permissions(ours, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
       }},
      {"a file", [](const std::string& ours, const std::string&) { WriteFile(ours, "x"); }},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link itself and not what it points to, so the target needs its own
    // call.
    fs::remove_all(Ours());
    fs::remove_all(target);
    c.make(Ours(), target);
    EXPECT_EQ(platform::PrivateTempFolder(), "") << c.what;
    // The first case makes the target itself, so it may exist, but it must still be empty: content
    // would mean that something was written through the link.
    EXPECT_FALSE(fs::exists(target) && !fs::is_empty(target)) << c.what;
  }
  // The dangling link was not followed to make a folder at its target.
  EXPECT_FALSE(fs::exists(target));
}

// The mode is 0700, as it would be for a good folder, so the owner is the one thing that can cause
// the refusal.
TEST_F(PrivateTempFolderTest, a_pre_made_folder_of_another_user_is_refused) {
  fs::create_directory(Ours());
  fs::permissions(Ours(), fs::perms::owner_all);
  platform::ProcessResult given = platform::RunProcess({"chown", "65534", Ours()}, 10000);
  // Changing the owner needs privileges, so for an ordinary user the test is skipped, not failed.
  if (!given.started || given.exit_code != 0) GTEST_SKIP() << "only root can give a folder to another user";
  EXPECT_EQ(platform::PrivateTempFolder(), "");
}

}  // namespace
