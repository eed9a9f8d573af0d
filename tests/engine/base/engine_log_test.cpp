// SPDX-License-Identifier: MIT
#include "engine/base/engine_log.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/debug_output.hpp"
#include "platform/file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::base {
namespace {

// Tests how the engine log routes and formats lines: the thresholds and the channel decide whether
// a line reaches the debug sink, a file named by base path plus suffix, or nothing. The fixture
// points a log at a base path in a sandbox, and tests read back the files or the captured lines.
// FormatLogLine and the create and destroy pair of the shared log are tested without the fixture.
class CapturingSink final : public platform::DebugSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> l(mutex);
    lines.emplace_back(line);
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  // A file that was never written gives an empty list, so callers can count lines without checking
  // that it exists.
  if (platform::GetPathKind(path) != platform::PathKind::kFile) return out;
  std::istringstream in(test_support::ReadFile(path));
  // getline drops the '\n', so shapes compared with these lines leave it out.
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whether `line` has the form of `pattern`, where '9' stands for any digit.
bool MatchesShape(const std::string& line, const std::string& pattern) {
  if (line.size() != pattern.size()) return false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (pattern[i] == '9' ? (line[i] < '0' || line[i] > '9') : line[i] != pattern[i]) return false;
  }
  return true;
}

class EngineLogTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    // "job" is a name prefix, not a folder: the suffixes turn it into job.log, job.dump.log and so
    // on.
    base_ = sandbox_ / "job";
    log_.SetLogPath(base_.c_str());
  }
  // Runs before sink_ is destroyed, even after a failed ASSERT, so no pointer to a dead sink stays
  // registered.
  void TearDown() override { platform::SetDebugSink(nullptr); }

  // How many lines each of the eleven files holds.
  std::vector<size_t> FileCounts() {
    std::vector<size_t> counts;
    // Counts keep the order of kLogSuffixes, so an index into one fits the other.
    for (const char* suffix : kLogSuffixes) counts.push_back(Lines(base_ + suffix).size());
    return counts;
  }

  std::string base_;
  CTolvaneLogApi log_;
  CapturingSink sink_;
};

TEST_F(EngineLogTest, the_construction_thresholds_send_only_channel_38_to_a_file) {
  platform::SetDebugSink(&sink_);
  log_.Write("to the debugger", 22, 22);
  log_.Write("dump", 38, 38);
  // Both lines reach the sink, while only the one on channel 38 also lands in a file.
  EXPECT_EQ(sink_.lines.size(), 2u);
  const std::vector<size_t> counts = FileCounts();
  for (size_t i = 0; i < counts.size(); ++i)
    EXPECT_EQ(counts[i], kLogSuffixes[i] == std::string(".dump.log") ? 1u : 0u) << kLogSuffixes[i];
}

struct ChannelCase {
  int channel;
  const char* suffix;
};

TEST_F(EngineLogTest, each_channel_goes_to_its_own_file) {
  const ChannelCase cases[] = {{4, ".req.log"},
                               {9, ".checkpeer.log"},
                               {18, ".peerprefer.log"},
                               {25, ".httptrace.log"},
                               {28, ".dataupload.log"},
                               {29, ".written.log"},
                               {30, ".sha1check.log"},
                               {31, ".peerinfo.log"},
                               {37, ".checktask.log"},
                               {38, ".dump.log"},
                               {40, ".log"},
                               {0, ".log"}};
  log_.SetLevels(0, 2);
  for (const ChannelCase& c : cases) {
    // Channels 40 and 0 share ".log", so the file may already hold a line. Growth is checked, not
    // existence.
    const std::string before = test_support::ReadFileOr(base_ + c.suffix);
    log_.Write("line", c.channel, c.channel);
    const std::string after = test_support::ReadFileOr(base_ + c.suffix);
    EXPECT_GT(after.size(), before.size()) << "channel " << c.channel << " should reach " << c.suffix;
    EXPECT_EQ(log_.FileForChannel(c.channel), base_ + c.suffix);
  }
}

TEST_F(EngineLogTest, threshold_39_switches_output_off) {
  platform::SetDebugSink(&sink_);
  log_.SetLevels(39, 39);
  log_.Write("nothing", 38, 38);
  // With the first threshold back at 0, a second threshold of 39 is still enough to silence both
  // the sink and the files.
  log_.SetLevels(0, 39);
  log_.Write("no file either", 38, 38);
  EXPECT_TRUE(sink_.lines.empty());
  for (size_t n : FileCounts()) EXPECT_EQ(n, 0u);
}

TEST_F(EngineLogTest, without_a_debugger_sink_a_debugger_line_goes_nowhere) {
  // Channel 22 does not fall back to a file when no sink is set.
  log_.Write("unseen", 22, 22);
  for (size_t n : FileCounts()) EXPECT_EQ(n, 0u);
}

TEST_F(EngineLogTest, a_line_has_the_time_and_the_text_in_brackets) {
  log_.Write("hello 123", 38, 38);
  const std::vector<std::string> lines = Lines(base_ + ".dump.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(MatchesShape(lines[0], "[99:99:99] [hello 123]")) << lines[0];
}

TEST(FormatLogLineTest, a_long_text_is_cut_to_4095_bytes_and_keeps_its_end) {
  const std::string text(10000, 'a');
  const std::string line = FormatLogLine("12:00:00", text.c_str());
  // "[12:00:00] [" takes 12 bytes and "]\n" 2, so 4081 of the 10000 letters remain.
  EXPECT_EQ(line.size(), kLogLineMax);
  EXPECT_EQ(line.substr(line.size() - 2), "]\n");
  EXPECT_EQ(line.rfind("[12:00:00] [", 0), 0u);
}

TEST(FormatLogLineTest, control_characters_cannot_forge_a_line) {
  const std::string line = FormatLogLine("t", "a\r\n[t] [forged]\x01\tb");
  // CR, LF and the 0x01 byte become visible escapes, while the tab passes unchanged. The forged
  // entry therefore stays inside the brackets of the first line.
  EXPECT_EQ(line, "[t] [a\\r\\n[t] [forged]\\x01\tb]\n");
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(FormatLogLineTest, an_escape_is_never_cut_in_half) {
  // "[t] [" takes 5 bytes and "]\n" 2: 4086 letters leave room for one escape, 4087 for none.
  const struct {
    size_t letters;
    const char* ending;
  } cases[] = {{4086, "a\\n]\n"}, {4087, "aa]\n"}};
  for (const auto& c : cases) {
    std::string text(c.letters, 'a');
    // Three newlines ask for more escapes than fit in either case, so the cut always falls among
    // them.
    text += "\n\n\n";
    const std::string line = FormatLogLine("t", text.c_str());
    // With 4087 letters one byte is left, too little for a two-byte escape. The line then ends at
    // 4094 bytes, hence "at most" instead of "equal".
    EXPECT_LE(line.size(), kLogLineMax);
    EXPECT_EQ(line.substr(line.size() - std::strlen(c.ending)), c.ending) << c.letters;
  }
}

TEST_F(EngineLogTest, lines_of_two_threads_stay_whole) {
  log_.SetLevels(0, 2);
  auto writer = [&](char c) {
    // Each thread writes a single letter, so a line mixed from two writes would match neither
    // shape below. The order of the lines is not checked.
    const std::string text(300, c);
    for (int i = 0; i < 300; ++i) log_.Write(text.c_str(), 38, 38);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  const std::vector<std::string> lines = Lines(base_ + ".dump.log");
  // Two threads with 300 lines each: a lost or split line would change the total.
  ASSERT_EQ(lines.size(), 600u);
  const std::string shape_a = "[99:99:99] [" + std::string(300, 'a') + "]";
  const std::string shape_b = "[99:99:99] [" + std::string(300, 'b') + "]";
  for (const std::string& l : lines) ASSERT_TRUE(MatchesShape(l, shape_a) || MatchesShape(l, shape_b)) << l;
}

TEST_F(EngineLogTest, a_missing_folder_loses_the_line_only) {
  const std::string missing = sandbox_ / "no/such/folder/job";
  log_.SetLogPath(missing.c_str());
  log_.Write("lost", 38, 38);
  // The log does not create the folders, and the failed write does not disturb the caller.
  EXPECT_EQ(platform::GetPathKind(missing + ".dump.log"), platform::PathKind::kMissing);
}

TEST_F(EngineLogTest, a_base_path_too_long_for_the_name_fields_is_refused) {
  const std::string too_long(kLogPathMax, 'x');
  log_.SetLogPath(too_long.c_str());
  // A path of kLogPathMax characters is already too long. It is not shortened: the earlier base
  // path stays in use.
  EXPECT_EQ(log_.FileForChannel(38), base_ + ".dump.log");
}

TEST(EngineLogSingletonTest, is_made_once_and_gone_after_destruction) {
  // Relies on tests that ran earlier in the same process having destroyed the log they created.
  EXPECT_EQ(EngineLog(), nullptr);
  CreateEngineLog();
  CTolvaneLogApi* first = EngineLog();
  ASSERT_NE(first, nullptr);
  CreateEngineLog();
  EXPECT_EQ(EngineLog(), first);
  // One destroy is enough after two creates, so the calls are not counted.
  DestroyEngineLog();
  EXPECT_EQ(EngineLog(), nullptr);
}

TEST(EngineLogPrintfTest, formats_a_line_for_the_debugger_only) {
  CapturingSink sink;
  platform::SetDebugSink(&sink);
  CTolvaneLogApi log;
  log.Printf("%s=%d", "peers", 7);
  // Detached before the ASSERT, which can leave the test early while the local sink goes away.
  platform::SetDebugSink(nullptr);
  ASSERT_EQ(sink.lines.size(), 1u);
  // Unlike the lines from Write, this one carries the date and ends in "\r\n". The sink keeps it
  // whole, so the shape includes the ending.
  EXPECT_TRUE(MatchesShape(sink.lines[0], "[9999-99-99 99:99:99] [peers=7]\r\n")) << sink.lines[0];
}

}  // namespace
}  // namespace engine::base
