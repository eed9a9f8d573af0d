// SPDX-License-Identifier: MIT
#include "platform/profile_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

using test_support::ReadFile;
using test_support::SandboxedTest;
using test_support::WriteFile;

// Checks reading and writing of INI-style settings: looking up a string or number by section and
// key, and changing one value while the rest of the file stays byte for byte. Tables of cases run
// over real files in a sandbox; each read case names an expected value or the fallback, and each
// write case compares the whole file and then reads the value back. Two threads writing one file
// test that no update is lost. The last tests put the write on an in-memory disk and stop it part
// way, where the file must hold the old or the new text whole.
constexpr char kSample[] =
    "; a comment first\n"
    "orphan=before any section\n"
    "[Alpha]\n"
    "Key=plain\n"
    "  spaced key  =   spaced value   \n"
    "quoted=\"  keep blanks  \"\n"
    "half=\"open\n"
    "empty=\n"
    "dup=first\n"
    "dup=second\n"
    ";commented=no\n"
    "a line without an equals sign\n"
    "path=/home/u/Downloads/VORNA150108\n"
    "[beta]\n"
    "dup=in beta\n"
    "[ ALPHA ]\n"
    "dup=third\n"
    "late=from the second alpha\n";

struct ReadCase {
  // Used as the name of the generated test, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  std::string text;  // the file; nullopt-like "<none>" leaves it missing
  std::string section, key;
  std::string expected;  // "<fallback>" for the fallback
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Serves both TEST_P and TEST_F. Only the TEST_P may call GetParam; the TEST_F tests on this class
// use just the sandbox.
class ProfileRead : public SandboxedTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ProfileRead, answers_like_the_profile_functions) {
  const ReadCase& c = GetParam();
  const std::string path = sandbox_ / "t.ini";
  if (c.text != "<none>") WriteFile(path, c.text);
  // The fallback is a text that no case stores, so a key that is missing and a key with an empty
  // value give different results.
  EXPECT_EQ(GetProfileString(path, c.section, c.key, "<fallback>"), c.expected);
}

// Several rows depend on the layout of kSample. "[ ALPHA ]" is the same section as "[Alpha]",
// reopened: "late" is found only there, while "dup" stands three times in alpha and gives "first".
// The "dup" in [beta] does not mix with them. The "orphan" line precedes any header, so even an
// empty section name does not reach it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileRead,
    ::testing::Values(
        ReadCase{"plain", kSample, "Alpha", "Key", "plain"},
        ReadCase{"names_ignore_case", kSample, "aLPHA", "KEY", "plain"},
        ReadCase{"blanks_around_names_and_values_dropped", kSample, "Alpha", "spaced key", "spaced value"},
        ReadCase{"matching_quotes_removed_blanks_inside_kept", kSample, "Alpha", "quoted", "  keep blanks  "},
        ReadCase{"a_lone_quote_stays", kSample, "Alpha", "half", "\"open"},
        ReadCase{"empty_value_is_not_missing", kSample, "Alpha", "empty", ""},
        ReadCase{"first_match_wins", kSample, "Alpha", "dup", "first"},
        ReadCase{"other_section_own_value", kSample, "BETA", "dup", "in beta"},
        ReadCase{"repeated_section_still_read", kSample, "alpha", "late", "from the second alpha"},
        ReadCase{"slashes_kept", kSample, "Alpha", "path", "/home/u/Downloads/VORNA150108"},
        ReadCase{"comment_is_no_key", kSample, "Alpha", ";commented", "<fallback>"},
        ReadCase{"line_without_equals_is_no_key", kSample, "Alpha", "a line without an equals sign", "<fallback>"},
        ReadCase{"key_before_sections_belongs_to_none", kSample, "", "orphan", "<fallback>"},
        ReadCase{"missing_key", kSample, "Alpha", "nothing", "<fallback>"},
        ReadCase{"missing_section", kSample, "Gamma", "Key", "<fallback>"},
        ReadCase{"line_break_in_key_refused", kSample, "Alpha", "Key\n", "<fallback>"},
        ReadCase{"missing_file", "<none>", "Alpha", "Key", "<fallback>"},
        ReadCase{"crlf_and_byte_order_mark", "\xEF\xBB\xBF[S]\r\nk = v \r\nx=y\r\n", "s", "K", "v"},
        ReadCase{"last_line_without_end", "[S]\nk=v", "S", "k", "v"},
        // Read as the end of its line: a later write that completes the line must not change it.
        ReadCase{"carriage_return_ending_the_file", "[S]\nk=v\r", "S", "k", "v"},
        ReadCase{"unclosed_header_runs_to_the_end", "[S\nk=v\n", "S", "k", "v"},
        ReadCase{"utf8_values", "[TolvaneTask]\nTolvaneTaskSavePath=/home/用户/下载\n", "TolvaneTask",
                 "TolvaneTaskSavePath", "/home/用户/下载"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileRead, file_over_the_cap_reads_as_missing) {
  const std::string path = sandbox_ / "big.ini";
  // The key stands at the very start and the padding alone is as long as the cap. A reader that
  // took just the first part of the file would find "v", so the fallback shows the file is refused
  // whole.
  WriteFile(path, "[S]\nk=v\n;" + std::string(kProfileFileCap, 'x') + "\n");
  EXPECT_EQ(GetProfileString(path, "S", "k", "none"), "none");
  EXPECT_EQ(GetProfileInt(path, "S", "k", 9), 9);
}

TEST_F(ProfileRead, folder_or_pipe_in_place_of_the_file_reads_as_missing) {
  EXPECT_EQ(GetProfileString(sandbox_.path(), "S", "k", "none"), "none");
  // A pipe would block an open for reading until a writer came.
  const std::string fifo = sandbox_ / "fifo.ini";
  test_support::RunChecked({test_support::RequireProgram("mkfifo", "coreutils"), fifo});
  // Makes sure the path really is a pipe; otherwise the two checks below would pass for the wrong
  // reason or not at all.
  ASSERT_EQ(GetPathKind(fifo), PathKind::kOther);
  EXPECT_EQ(GetProfileString(fifo, "S", "k", "none"), "none");
  // A write must refuse the pipe as well, neither blocking on it nor putting a regular file in its
  // place.
  EXPECT_FALSE(WriteProfileString(fifo, "S", "k", "v"));
}

// The number is an optional sign and the digits after it, and reading stops at the first other
// character: "-7 apples" gives -7 and "0x10" gives 0. Values outside 32 bits are clamped to the
// nearest limit. Text with no digits gives 0, while an empty or missing value gives the fallback,
// 77.
TEST(ProfileInt, leading_number_with_clamping) {
  test_support::TempDir dir;
  const std::string path = dir / "n.ini";
  WriteFile(path,
            "[N]\nplain=42\nsigned= -7 apples\nplus=+5\nword=abc\nempty=\nhuge=99999999999999999999\n"
            "tiny=-99999999999\nmin=-2147483648\nhex=0x10\nlow=2147483647\n");
  struct Row {
    const char* key;
    std::int32_t expected;
  };
  const Row rows[] = {{"plain", 42},
                      {"signed", -7},
                      {"plus", 5},
                      {"word", 0},
                      {"empty", 77},
                      {"missing", 77},
                      {"huge", std::numeric_limits<std::int32_t>::max()},
                      {"tiny", std::numeric_limits<std::int32_t>::min()},
                      {"min", std::numeric_limits<std::int32_t>::min()},
                      {"hex", 0},
                      {"low", 2147483647}};
  for (const Row& r : rows) EXPECT_EQ(GetProfileInt(path, "N", r.key, 77), r.expected) << r.key;
}

// ---- writes

struct WriteCase {
  // Doubles as the name of the generated test, with the same limits on its characters.
  const char* name;
  std::string before;  // "<none>": no file
  std::string section, key, value;
  std::string after;
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class ProfileWrite : public SandboxedTest, public ::testing::WithParamInterface<WriteCase> {};

// Compares the complete file after the write, so a change to a comment, a line ending or another
// key fails the case. The value must then also come back unchanged through the reader.
TEST_P(ProfileWrite, changes_only_its_own_line) {
  const WriteCase& c = GetParam();
  const std::string path = sandbox_ / "w.ini";
  if (c.before != "<none>") WriteFile(path, c.before);
  ASSERT_TRUE(WriteProfileString(path, c.section, c.key, c.value));
  EXPECT_EQ(ReadFile(path), c.after);
  EXPECT_EQ(GetProfileString(path, c.section, c.key, "<fallback>"), c.value);
  // No temporary file is left beside it.
  int names = 0;
  // The folder held nothing but w.ini, so a count of one regular file means that the write cleaned
  // up after itself.
  for (const auto& e : std::filesystem::directory_iterator(sandbox_.path())) names += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(names, 1);
}

// A replaced line takes the caller's spelling of the key, so "k=old" becomes "K=new", and keeps
// its own line ending. A new key goes after the last key of its section, ahead of trailing
// comments and blank lines. A last line without an end gets one only when something follows it.
// Values with blanks at the ends are quoted because the reader drops such blanks, and quoted ones
// are quoted again because it removes one pair.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfileWrite,
    ::testing::Values(
        WriteCase{"new_file", "<none>", "TolvaneTask", "TolvaneCloseSelection", "2",
                  "[TolvaneTask]\nTolvaneCloseSelection=2\n"},
        WriteCase{"replace_keeps_comments_order_and_crlf", "; keep\r\n[A]\r\nx = 1\r\nk=old\r\ny=2\r\n[B]\r\nk=b\r\n",
                  "a", "K", "new", "; keep\r\n[A]\r\nx = 1\r\nK=new\r\ny=2\r\n[B]\r\nk=b\r\n"},
        WriteCase{"new_key_after_the_last_key_of_its_section", "[A]\nx=1\n; about B\n\n[B]\ny=2\n", "A", "k", "v",
                  "[A]\nx=1\nk=v\n; about B\n\n[B]\ny=2\n"},
        WriteCase{"new_key_in_an_empty_section", "[A]\n[B]\ny=2\n", "A", "k", "v", "[A]\nk=v\n[B]\ny=2\n"},
        WriteCase{"new_section_at_the_end", "[A]\nx=1\n", "B", "k", "v", "[A]\nx=1\n\n[B]\nk=v\n"},
        WriteCase{"new_section_after_a_last_line_without_end", "[A]\nx=1", "B", "k", "v", "[A]\nx=1\n\n[B]\nk=v\n"},
        WriteCase{"new_key_after_a_last_line_without_end", "[A]\nx=1", "A", "k", "v", "[A]\nx=1\nk=v"},
        WriteCase{"new_key_after_a_carriage_return_ending_the_file", "[A]\nx=1\r", "A", "k", "v", "[A]\nx=1\r\nk=v"},
        WriteCase{"new_section_after_a_carriage_return_ending_the_file", "[A]\nx=1\r", "B", "k", "v",
                  "[A]\nx=1\r\n\n[B]\nk=v\n"},
        WriteCase{"replace_on_a_last_line_ending_in_a_carriage_return", "[A]\nk=1\r", "A", "k", "2", "[A]\nk=2\r"},
        WriteCase{"first_of_duplicates_changed", "[A]\nk=1\nk=2\n", "A", "k", "3", "[A]\nk=3\nk=2\n"},
        WriteCase{"empty_value", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"},
        WriteCase{"blanks_at_the_ends_quoted", "[A]\n", "A", "k", " v ", "[A]\nk=\" v \"\n"},
        WriteCase{"quoted_value_quoted_again", "[A]\n", "A", "k", "\"q\"", "[A]\nk=\"\"q\"\"\n"},
        WriteCase{"utf8_value", "[A]\n", "A", "k", "/home/用户/下载", "[A]\nk=/home/用户/下载\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProfileWrite, refused_texts_leave_the_file_alone) {
  const std::string path = sandbox_ / "w.ini";
  const std::string before = "[A]\nk=v\n";
  WriteFile(path, before);
  struct Row {
    std::string section, key, value;
  };
  // Each row would break the file or could not be read back. Line breaks would split the entry,
  // "]" would end the header early, and "=" would end the key early. A key starting with ";" or
  // "[" would read as a comment or a header, and one with a leading blank would never match, since
  // the reader trims names.
  const Row rows[] = {{"A", "k", "a\nb"}, {"A", "k", "a\rb"}, {"A", "k", std::string("a\0b", 3)},
                      {"A\n", "k", "v2"}, {"A", "k\n", "v2"}, {"A]", "k", "v2"},
                      {"A", "k=x", "v2"}, {"A", ";k", "v2"},  {"A", "[k", "v2"},
                      {"", "k", "v2"},    {"A", "", "v2"},    {"A", " k", "v2"}};
  for (const Row& r : rows) EXPECT_FALSE(WriteProfileString(path, r.section, r.key, r.value)) << r.key;
  // Checked once after all rows, so any refused call that still wrote would show here.
  EXPECT_EQ(ReadFile(path), before);
}

// Three kinds of failure: the parent folder does not exist, the path is itself a folder, and the
// file is over the size cap.
TEST_F(ProfileWrite, unwritable_places_fail) {
  EXPECT_FALSE(WriteProfileString(sandbox_ / "no/such/folder/w.ini", "A", "k", "v"));
  EXPECT_FALSE(WriteProfileString(sandbox_.path(), "A", "k", "v"));
  const std::string big = sandbox_ / "big.ini";
  const std::string text = "[A]\nk=v\n;" + std::string(kProfileFileCap, 'x') + "\n";
  WriteFile(big, text);
  EXPECT_FALSE(WriteProfileString(big, "A", "k", "w"));
  // The key is in the first bytes of the file. A write based on a partial read would have dropped
  // the rest, which the size would show.
  EXPECT_EQ(ReadFile(big).size(), text.size());
}

// When the stored value already equals the new one, the call succeeds without writing. Names match
// without regard to case and the stored value is compared with its quotes removed, so the spelling
// `k = "v"` stays as it is.
TEST_F(ProfileWrite, same_value_does_not_touch_the_file) {
  const std::string path = sandbox_ / "w.ini";
  WriteFile(path, "[A]\nk = \"v\"\n");
  // Two days back is far beyond any timestamp granularity, so a write is sure to change the time.
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
  std::filesystem::last_write_time(path, old_time);
  EXPECT_TRUE(WriteProfileString(path, "a", "K", "v"));
  EXPECT_EQ(std::filesystem::last_write_time(path), old_time);
  EXPECT_EQ(ReadFile(path), "[A]\nk = \"v\"\n");
  // A different value does write.
  EXPECT_TRUE(WriteProfileString(path, "a", "K", "w"));
  EXPECT_NE(std::filesystem::last_write_time(path), old_time);
}

// Each write reads the whole file, changes one line and puts the result back. Without exclusion
// between the threads, one could store a text read before the other's update and so drop the
// other's key or bring back an older value. Both keys must end at 39, the last of 40 writes.
TEST_F(ProfileWrite, writers_on_two_threads_both_keep_their_keys) {
  const std::string path = sandbox_ / "w.ini";
  auto writer = [&](const std::string& key) {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteProfileString(path, "A", key, std::to_string(i)));
  };
  std::thread a(writer, "first");
  std::thread b(writer, "second");
  a.join();
  b.join();
  EXPECT_EQ(GetProfileString(path, "A", "first"), "39");
  EXPECT_EQ(GetProfileString(path, "A", "second"), "39");
}

// ---- crashes: the old file stays whole whatever point the write dies at

TEST(ProfileWriteCrash, a_failed_rename_keeps_the_old_file) {
  test_support::PowerCutFileSystem disk;
  test_support::ScopedFileBackend use(disk);
  const std::string old = "[TolvaneTask]\nTolvaneTaskSavePath=/old\n";
  disk.WriteDurable("/d/t.ini", old);
  // The hook gets the name of each backend call. Freezing the disk at "Rename" lets the steps
  // before it go through and makes the replacement itself fail, which the write has to report.
  disk.SetCallHook([&](const char* call) {
    if (std::string(call) == "Rename") disk.SetFrozen(true);
  });
  EXPECT_FALSE(WriteProfileString("/d/t.ini", "TolvaneTask", "TolvaneTaskSavePath", "/new"));
  disk.SetCallHook({});
  // The disk must be thawed, and the hook removed, before the checks below use it again.
  disk.SetFrozen(false);
  disk.PowerCut();
  // Whatever the write had prepared before the rename went to another name, so the durable file is
  // still the old one.
  EXPECT_EQ(disk.ReadDurable("/d/t.ini"), old);
  EXPECT_EQ(GetProfileString("/d/t.ini", "TolvaneTask", "TolvaneTaskSavePath"), "/old");
}

TEST(ProfileWriteCrash, power_cut_at_any_call_leaves_old_or_new_whole) {
  const std::string old = "[A]\nk=old\nother=kept\n";
  const std::string updated = "[A]\nk=new\nother=kept\n";
  // Set by the first round in which the write ends before the cut is reached; this also ends the
  // loop.
  bool finished = false;
  // Each round cuts at one more backend call; the write has far fewer than 64.
  for (int cut_at = 1; cut_at < 64 && !finished; ++cut_at) {
    // Each round gets a new disk, so what an earlier cut left cannot affect it.
    test_support::PowerCutFileSystem disk;
    test_support::ScopedFileBackend use(disk);
    disk.WriteDurable("/d/t.ini", old);
    int calls = 0;
    bool cut = false;
    disk.SetCallHook([&](const char*) {
      // Cuts exactly once, at the call numbered cut_at. The writer's code goes on running after
      // the cut, so the disk is frozen to keep its later calls, clean-up included, from changing
      // what the cut left.
      if (++calls == cut_at) {
        disk.PowerCut();
        disk.SetFrozen(true);
        cut = true;
      }
    });
    const bool written = WriteProfileString("/d/t.ini", "A", "k", "new");
    disk.SetCallHook({});
    disk.SetFrozen(false);
    // The write made fewer calls than cut_at, so every possible cut has been tried in the rounds
    // before. This last round checks the write that runs undisturbed: it must succeed, and its
    // content must already be durable when it returns.
    if (!cut) {
      finished = true;
      EXPECT_TRUE(written);
      disk.PowerCut();  // a cut right after the write returned
      EXPECT_EQ(disk.ReadDurable("/d/t.ini"), updated);
      continue;
    }
    const std::optional<std::string> left = disk.ReadDurable("/d/t.ini");
    // Stops the test before the value is dereferenced. A missing file is a failure of its own: at
    // no point may the path be without a file.
    ASSERT_TRUE(left.has_value()) << "cut at call " << cut_at;
    EXPECT_TRUE(*left == old || *left == updated) << "cut at call " << cut_at << ": " << *left;
    // Success only once the new content is durable (a cut in the clean-up after that may come).
    if (written) {
      // If the write reports success although the cut came, the old text is no longer acceptable.
      EXPECT_EQ(*left, updated) << "cut at call " << cut_at;
    }
  }
  // Without this, a write that needed 63 calls or more would end the loop with some cut points
  // untried and still pass.
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace platform
