// SPDX-License-Identifier: MIT
// Opening links and folders: what is handed to the desktop (a fake xdg-open first on PATH) and
// what is refused.
#include "platform/shell_open.hpp"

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

// Sends links and folder paths through the opener and compares the records of the fake xdg-open
// with what was asked for. The started program writes its log in its own time, so WaitForCalls
// polls for a number of records instead of reading once. A refusal leaves no record to wait for,
// so it shows in the result of Open and in a later accepted call being the sole record. The link
// rule is also tested alone, without starting a program.
class ShellOpenTest : public test_support::FakeXdgOpenTest {
 protected:
  platform::XdgShellOpener opener_;
};

TEST_F(ShellOpenTest, web_links_and_folders_reach_xdg_open_as_one_argument) {
  fs::create_directory(sandbox_ / "save folder; $(touch pwned)");
  fs::create_directory(sandbox_ / "--help");
  struct Case {
    std::string given;
    std::string handed_on;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/expired.html", "http://127.0.0.1/expired.html"},
      {"HTTPS://127.0.0.1:8443/a?b=1;c='2'&d=$(x)", "HTTPS://127.0.0.1:8443/a?b=1;c='2'&d=$(x)"},
      {sandbox_ / "save folder; $(touch pwned)", sandbox_ / "save folder; $(touch pwned)"},
      {sandbox_.path(), sandbox_.path()},
  };
  // The log only grows, so each call is waited for before the next: after case i it must hold i +
  // 1 records, and calls[i] belongs to this case.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(opener_.Open(cases[i].given)) << cases[i].given;
    std::vector<test_support::XdgOpenCall> calls = WaitForCalls(i + 1);
    ASSERT_EQ(calls.size(), i + 1) << cases[i].given;
    EXPECT_EQ(calls[i].args, std::vector<std::string>{cases[i].handed_on});
  }

  // A relative folder that reads like an option goes on as an absolute path.
  const fs::path previous = fs::current_path();
  // The current folder is shared by the whole process, so it is put back before the ASSERT below
  // can leave the test early.
  fs::current_path(sandbox_.path());
  EXPECT_TRUE(opener_.Open("--help"));
  fs::current_path(previous);
  std::vector<test_support::XdgOpenCall> calls = WaitForCalls(cases.size() + 1);
  ASSERT_EQ(calls.size(), cases.size() + 1);
  EXPECT_EQ(calls.back().args, std::vector<std::string>{sandbox_ / "--help"});

  // This file would mean that a shell had run the $(touch pwned) part of the folder name.
  EXPECT_FALSE(fs::exists(sandbox_ / "pwned"));
  ExpectNoZombieStays();
}

TEST_F(ShellOpenTest, other_schemes_files_and_missing_folders_are_refused) {
  test_support::WriteFile(sandbox_ / "setup.sh", "#!/bin/sh\n");
  // The explicit length 19 keeps the zero byte inside the text: 17 characters up to the last
  // slash, the zero, then x. Without it the string would end at the slash and be a valid link.
  const std::vector<std::string> refused = {
      "",
      "file:///etc/passwd",
      "ftp://127.0.0.1/x",
      "javascript:alert(1)",
      "http:/127.0.0.1",
      "http://",
      "https://127.0.0.1/a\nhttps://127.0.0.1/b",
      "http://127.0.0.1/a b",
      std::string("http://127.0.0.1/\0x", 19),
      "xdg-open",
      sandbox_ / "setup.sh",
      sandbox_ / "no-such-folder",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(opener_.Open(text)) << text;
  }
  // Nothing may have been started: a late record would show up after this real call's one.
  EXPECT_TRUE(opener_.Open("http://127.0.0.1/"));
  std::vector<test_support::XdgOpenCall> calls = WaitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"http://127.0.0.1/"});
}

TEST_F(ShellOpenTest, without_xdg_open_nothing_opens) {
  fs::create_directory(sandbox_ / "empty-bin");
  // This is the second Set of PATH in the fixture's env_. Undoing in reverse order brings back the
  // fake's PATH first and the original value last.
  env_.Set("PATH", sandbox_ / "empty-bin");
  EXPECT_FALSE(opener_.Open("http://127.0.0.1/"));
}

TEST(IsOpenableWebLink, accepts_only_http_and_https_links_without_blanks_or_control_bytes) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://a", true},     {"https://a/b", true},   {"HtTp://a", true},   {"http://", false},
      {"https://", false},    {"http:a", false},       {"file:/x", false},   {" http://a", false},
      {"http://a\tb", false}, {"http://a\x7f", false}, {"httpx://a", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::IsOpenableWebLink(c.text), c.ok) << c.text;
}

}  // namespace
