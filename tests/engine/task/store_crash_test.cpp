// SPDX-License-Identifier: MIT
// What a crash leaves: a task fed blocks is killed (SIGKILL, in a child process) or loses its power
// (an in-memory disk that keeps only what was synced), and the restart must continue from what is
// really on the disk: at most the pieces since the last save point lost, never a piece counted
// that is not there, and in the end the files of the torrent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.hpp"
#include "tests/engine/task/store_feeding.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using store_feeding::FeedConfig;

std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

// A multi-file torrent of 32 KiB pieces whose files end inside pieces, made by a real maker.
class CrashFixture : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    const std::string pack = sandbox_ / "src/pack";
    fs::create_directories(pack + "/sub");
    test_support::WriteFile(pack + "/a.bin", RandomBytes(300000, 1));
    test_support::WriteFile(pack + "/sub/b.bin", RandomBytes(900001, 2));
    test_support::WriteFile(pack + "/sub/c.bin", RandomBytes(5, 3));
    test_support::WriteFile(pack + "/d.bin", RandomBytes(1048576, 4));
    const std::string mktorrent = test_support::RequireProgram("mktorrent", "mktorrent");
    if (mktorrent.empty()) return;
    test_support::RunChecked(
        {mktorrent, "-l", "15", "-a", "http://127.0.0.1:9/announce", "-o", sandbox_ / "pack.torrent", pack});
  }

  FeedConfig Config(const std::string& save) {
    FeedConfig c;
    c.torrent = sandbox_ / "pack.torrent";
    c.source_root = sandbox_ / "src";
    c.save_folder = save;
    c.side_info = save + "/pack.tvinfo";
    c.blocks_per_save = 8;
    return c;
  }
};

// ---- killed with SIGKILL

class KillTest : public CrashFixture {
 protected:
  struct Run {
    std::optional<std::string> resumed;  // "<had> <wrong>" of the restart
    std::int64_t last_saved = -1;        // pieces had at the last completed save point
    bool done = false;
    int exit_code = -1;
  };

  std::vector<std::string> Argv(const FeedConfig& c, std::uint32_t seed) {
    return {STORE_FEEDER_PATH,
            c.torrent,
            c.source_root,
            c.save_folder,
            c.side_info,
            std::to_string(seed),
            std::to_string(c.blocks_per_save)};
  }

  // Runs the feeder and kills it once `kill_now` says so for a line (or after `kill_after_us`
  // of running when that is not negative); without either it runs to its end.
  Run Start(const FeedConfig& c, std::uint32_t seed,
            const std::function<bool(const std::string&, const Run&)>& kill_now, std::int64_t kill_after_us = -1) {
    test_support::ChildProcess child(Argv(c, seed));
    Run run;
    if (!child.started()) return run;
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      int wait_ms = 60000;
      if (kill_after_us >= 0) {
        const std::int64_t left_us =
            kill_after_us -
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
        if (left_us <= 0) {
          child.Kill();
          return run;
        }
        wait_ms = static_cast<int>(std::max<std::int64_t>(1, left_us / 1000));
      }
      const std::optional<std::string> line = child.ReadLine(wait_ms);
      if (!line) {
        // The end of the output, or no line yet before the moment of the kill.
        if (kill_after_us >= 0) continue;
        break;
      }
      if (line->rfind("resumed ", 0) == 0) run.resumed = line->substr(8);
      if (line->rfind("saved ", 0) == 0) run.last_saved = std::stoll(line->substr(6));
      if (*line == "done") run.done = true;
      if (kill_now && kill_now(*line, run)) {
        child.Kill();
        return run;
      }
    }
    run.exit_code = child.Wait();
    return run;
  }

  // The restart's view of what the crash left.
  void ExpectResumedFrom(const Run& restart, std::int64_t saved_before) {
    ASSERT_TRUE(restart.resumed.has_value()) << "the restart did not load";
    std::int64_t had = -1, wrong = -1;
    ASSERT_EQ(std::sscanf(restart.resumed->c_str(), "%lld %lld", reinterpret_cast<long long*>(&had),
                          reinterpret_cast<long long*>(&wrong)),
              2);
    EXPECT_EQ(wrong, 0) << "a piece was counted that is not on the disk";
    EXPECT_GE(had, saved_before) << "more was lost than the pieces since the last save point";
  }
};

TEST_F(KillTest, each_moment_of_a_kill_leaves_a_state_the_restart_continues_from) {
  struct Moment {
    const char* name;
    std::function<bool(const std::string&, const Run&)> kill_now;
  };
  auto nth = [](const char* prefix, int n) {
    auto seen = std::make_shared<int>(0);
    return
        [prefix, n, seen](const std::string& line, const Run&) { return line.rfind(prefix, 0) == 0 && ++*seen == n; };
  };
  const Moment moments[] = {
      {"before the first save point", nth("resumed", 1)}, {"right after a save point", nth("saved", 1)},
      {"inside a save point", nth("saving", 2)},          {"after several save points", nth("saved", 4)},
      {"after the files were finished", nth("done", 1)},
  };
  int index = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    const FeedConfig c = Config(sandbox_ / ("save" + std::to_string(index++)));
    const Run killed = Start(c, 7, m.kill_now);
    const Run restart = Start(c, 8, nullptr);
    ExpectResumedFrom(restart, killed.last_saved);
    EXPECT_TRUE(restart.done);
    EXPECT_EQ(restart.exit_code, 0);
    EXPECT_EQ(store_feeding::CompareFinishedFiles(c), "");
  }
}

TEST_F(KillTest, kills_at_random_moments_one_after_another_still_end_in_the_right_files) {
  const FeedConfig c = Config(sandbox_ / "save");
  std::mt19937 random(20261219);
  std::int64_t saved = -1;
  bool done = false;
  for (int attempt = 0; attempt < 12 && !done; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::int64_t after_us = std::uniform_int_distribution<std::int64_t>(0, 60000)(random);
    const Run run = Start(c, static_cast<std::uint32_t>(attempt + 100), nullptr, after_us);
    if (attempt > 0 && run.resumed) ExpectResumedFrom(run, saved);
    if (run.last_saved >= 0) saved = run.last_saved;
    done = run.done;
  }
  if (!done) {
    const Run last = Start(c, 999, nullptr);
    ExpectResumedFrom(last, saved);
    EXPECT_TRUE(last.done);
  }
  EXPECT_EQ(store_feeding::CompareFinishedFiles(c), "");
}

// ---- the power goes

TEST_F(CrashFixture, a_power_cut_at_any_file_call_leaves_a_state_the_restart_continues_from) {
  // Counts the file calls of a whole run first, then cuts the power before a spread of them.
  std::int64_t total_calls = 0;
  {
    test_support::PowerCutFileSystem disk;
    disk.WriteDurable("/save/.keep", "");
    test_support::ScopedFileBackend scoped(disk);
    disk.SetCallHook([&](const char*) { ++total_calls; });
    const store_feeding::FeedResult r = store_feeding::Feed(Config("/save"));
    disk.SetCallHook(nullptr);
    ASSERT_TRUE(r.complete) << r.error;
  }
  ASSERT_GT(total_calls, 100);
  std::vector<std::int64_t> cuts = {1, 2, 5, 10, 25, 50};
  std::mt19937 random(7);
  for (int i = 0; i < 24; ++i) cuts.push_back(std::uniform_int_distribution<std::int64_t>(1, total_calls)(random));

  for (const std::int64_t cut_at : cuts) {
    SCOPED_TRACE("power cut before file call " + std::to_string(cut_at));
    test_support::PowerCutFileSystem disk;
    disk.WriteDurable("/save/.keep", "");
    test_support::ScopedFileBackend scoped(disk);
    std::int64_t calls = 0;
    disk.SetCallHook([&](const char*) {
      if (++calls == cut_at) {
        disk.PowerCut();
        disk.SetFrozen(true);
      }
    });
    std::int64_t saved = -1;
    (void)store_feeding::Feed(Config("/save"), [&](const std::string& line) {
      if (line.rfind("saved ", 0) == 0) saved = std::stoll(line.substr(6));
    });
    disk.SetCallHook(nullptr);
    disk.SetFrozen(false);

    const store_feeding::FeedResult restart = store_feeding::Feed(Config("/save"));
    ASSERT_TRUE(restart.loaded) << restart.error;
    EXPECT_EQ(restart.wrong_at_start, 0) << "a piece was counted that is not on the disk";
    EXPECT_GE(restart.had_at_start, saved) << "more was lost than the pieces since the last save point";
    EXPECT_TRUE(restart.complete) << restart.error;
    EXPECT_EQ(store_feeding::CompareFinishedFiles(Config("/save")), "");
  }
}

}  // namespace
