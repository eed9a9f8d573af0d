// SPDX-License-Identifier: MIT
#include "platform/single_instance.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <vector>

#include "tests/platform/scoped_env.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/recording_process_terminator.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using platform::InstanceGuard;
using platform::InstanceOptions;
using platform::InstanceOutcome;

// The test binary doubles as the earlier instance: started as
//   <this binary> --instance-helper FOLDER JOB MODE
// it takes the guard, prints "ready <outcome>", and runs until its standard input closes. MODE:
// "answer" answers every request at once and prints "activated"; "silent" keeps every request
// unanswered, as a blocked UI thread would; "stubborn" is silent and ignores SIGTERM too.
int RunHelper(const std::vector<std::string>& args) {
  // The program path counts as args[0], so a complete call has five entries: path, flag, folder,
  // job and mode.
  if (args.size() != 5) return 2;
  const std::string mode = args[4];
  // Set before the guard is taken, so SIGTERM is already ignored when the parent reads the ready
  // line.
  if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);
  // Static, so the callback reaches both without capturing them, and unanswered requests stay held
  // until the process ends.
  static std::mutex lock;
  static std::vector<std::function<void()>> kept;
  platform::SignalTerminator terminator;
  InstanceOptions options;
  options.folder = args[2];
  auto result = InstanceGuard::Acquire(
      args[3],
      [mode](std::function<void()> answer) {
        // The callback runs on another thread, since this one sits in the read below.
        std::lock_guard<std::mutex> hold(lock);
        if (mode == "answer") {
          answer();
          // std::endl flushes. Output to a pipe is otherwise held back in a buffer, and the parent
          // would wait for a line that never arrives.
          std::cout << "activated" << std::endl;
        } else {
          kept.push_back(std::move(answer));
          std::cout << "asked" << std::endl;
        }
      },
      terminator, options);
  // The outcome travels as its number, which StartHelper compares with that of kFirst.
  std::cout << "ready " << static_cast<int>(result.outcome) << std::endl;
  char c;
  // Blocks until the parent closes the pipe or dies, when read returns 0; an error, -1, ends the
  // loop too. Bytes that do arrive are ignored.
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}

// Runs before the tests: the helper mode never reaches GoogleTest.
const bool kHelperChecked = [] {
  // A static initializer gets no argv, so the arguments come from /proc, where each one ends with
  // a zero byte.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  // Runs during static initialization, so RunHelper must not rely on globals of other source files
  // that need a constructor; std::cout is ready because <iostream> is included above. RunHelper
  // has returned by the time _Exit is called, so its guard is already destroyed.
  if (args.size() > 1 && args[1] == "--instance-helper") std::_Exit(RunHelper(args));
  return true;
}();

// Resolving the link gives the real path of the running executable, so the helper is a process of
// this same program. The tests that end and replace it depend on that.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A plain id of 32 characters, which InstanceName keeps as it is. That lets the tests spell out
// the lock and socket file names themselves.
constexpr const char* kJob = "0123456789abcdef0123456789abcdef";

// Keeps every guard inside a fresh sandbox folder, so the tests never meet a real instance. Use
// options_ where an answer is expected and silent_ where the wait has to run out, as each such
// wait costs its full length.
class SingleInstanceTest : public test_support::SandboxedTest {
 protected:
  SingleInstanceTest() {
    options_.folder = sandbox_.path();
    // An answer comes at once; a generous bound keeps a loaded machine from looking unresponsive.
    options_.answer_timeout = std::chrono::seconds(10);
    // Copied after the folder is set, so both option sets name the same folder and compete for the
    // same lock; only the time-outs differ.
    silent_ = options_;
    // Waits that are meant to run out.
    silent_.answer_timeout = std::chrono::milliseconds(300);
  }

  // The earlier instance as a child process, once it holds the guard.
  std::unique_ptr<test_support::ChildProcess> StartHelper(const std::string& mode, const std::string& job = kJob) {
    auto child = std::make_unique<test_support::ChildProcess>(
        std::vector<std::string>{SelfPath(), "--instance-helper", sandbox_.path(), job, mode}, true);
    // Reading this line also synchronizes: the helper prints it after Acquire returns, so a later
    // Acquire in the test cannot win the race. It is an EXPECT because the fatal ASSERT macros
    // need a function returning void.
    EXPECT_EQ(child->ReadLine(), "ready " + std::to_string(static_cast<int>(InstanceOutcome::kFirst)));
    return child;
  }

  InstanceOptions options_;
  InstanceOptions silent_;
  // Notes whom the guard wanted to end. An empty asked list is how the tests show that no process
  // was picked.
  test_support::RecordingProcessTerminator terminator_;
};

TEST(InstanceName, keeps_plain_ids_and_hashes_everything_else) {
  struct Case {
    std::string id;
    bool kept;
  };
  // The length limit lies between 64, kept, and 65, hashed. The case with a zero byte passes its
  // length, 3; otherwise the string would stop after the a and count as a plain id.
  const Case cases[] = {
      {kJob, true},
      {"Job_1-a", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"..", false},
      {".", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
  };
  for (const Case& c : cases) {
    auto name = platform::InstanceName(c.id);
    ASSERT_TRUE(name) << c.id;
    if (c.kept) {
      EXPECT_EQ(*name, c.id);
    } else {
      // A replaced name has 17 characters, drawn from the hex digits and h, so no dot, slash or
      // zero byte from the id can remain.
      EXPECT_EQ(name->size(), 17u) << c.id;
      EXPECT_EQ(name->find_first_not_of("0123456789abcdefh"), std::string::npos) << *name;
    }
  }
  // Swapping the slash for an underscore would give both ids one name, and two unrelated jobs
  // would then block each other.
  EXPECT_NE(platform::InstanceName("a/b"), platform::InstanceName("a_b"));
  EXPECT_EQ(platform::InstanceName(""), std::nullopt);
}

TEST_F(SingleInstanceTest, a_hostile_job_id_stays_inside_the_folder) {
  auto result = InstanceGuard::Acquire("../../x/..", nullptr, terminator_, options_);
  ASSERT_EQ(result.outcome, InstanceOutcome::kFirst) << result.error;
  const auto lock = std::filesystem::path(result.guard->lock_path());
  // A slash left in the name would move the file into another parent folder.
  EXPECT_EQ(lock.parent_path(), std::filesystem::path(sandbox_.path()));
  EXPECT_EQ(lock.filename().string().find(".."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(lock));
  // An empty id has no name, so there is nothing to lock and the start fails instead of sharing a
  // common name.
  EXPECT_EQ(InstanceGuard::Acquire("", nullptr, terminator_, options_).outcome, InstanceOutcome::kFailed);
}

TEST_F(SingleInstanceTest, lives_in_the_private_run_time_folder_by_default) {
  // Set before any thread of the guard runs.
  test_support::ScopedEnv env;
  // No options are passed below, so the folder comes from this variable. As env is declared before
  // result, the guard is gone before the variable is put back.
  env.Set("XDG_RUNTIME_DIR", sandbox_.path());
  auto result = InstanceGuard::Acquire(kJob, nullptr, terminator_);
  ASSERT_EQ(result.outcome, InstanceOutcome::kFirst) << result.error;
  EXPECT_EQ(result.guard->lock_path(), sandbox_ / (std::string("tolvane-") + kJob + ".lock"));
  EXPECT_EQ(result.guard->socket_path(), sandbox_ / (std::string("tolvane-") + kJob + ".sock"));
}

TEST_F(SingleInstanceTest, refuses_a_folder_open_to_others) {
  // Mode 0755 lets others list and enter the folder but not write to it, and that is already
  // enough for a refusal.
  ASSERT_EQ(::chmod(sandbox_.path().c_str(), 0755), 0);
  auto result = InstanceGuard::Acquire(kJob, nullptr, terminator_, options_);
  EXPECT_EQ(result.outcome, InstanceOutcome::kFailed);
  EXPECT_NE(result.error.find(sandbox_.path()), std::string::npos);
  // The folder has to be checked before the lock file is created, so a refusal leaves nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(sandbox_ / (std::string("tolvane-") + kJob + ".lock")));
}

TEST_F(SingleInstanceTest, a_later_start_is_answered_and_different_jobs_do_not_meet) {
  // Atomic, because the callback counts on a different thread from the one that reads the total.
  std::atomic<int> asked{0};
  auto first = InstanceGuard::Acquire(
      kJob,
      [&](std::function<void()> answer) {
        ++asked;
        answer();
        answer();  // a second answer is harmless
      },
      terminator_, options_);
  ASSERT_EQ(first.outcome, InstanceOutcome::kFirst) << first.error;

  // Both guards live in this one process, so the lock has to conflict between two holders of the
  // same process as well.
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, options_);
  EXPECT_EQ(later.outcome, InstanceOutcome::kOtherAnswered) << later.error;
  EXPECT_EQ(later.guard, nullptr);
  // The callback counts before it answers, so the count is complete once the later start has its
  // answer.
  EXPECT_EQ(asked.load(), 1);

  auto other_job = InstanceGuard::Acquire("fedcba9876543210fedcba9876543210", nullptr, terminator_, options_);
  EXPECT_EQ(other_job.outcome, InstanceOutcome::kFirst) << other_job.error;
  EXPECT_TRUE(terminator_.asked.empty());
}

TEST_F(SingleInstanceTest, never_ends_itself_when_its_own_guard_does_not_answer) {
  // Declared before the guard, whose callback refers to both, so they outlive it even when an
  // ASSERT leaves the test early.
  std::mutex lock;
  std::vector<std::function<void()>> kept;
  auto first = InstanceGuard::Acquire(
      kJob,
      [&](std::function<void()> answer) {
        std::lock_guard<std::mutex> hold(lock);
        kept.push_back(std::move(answer));
      },
      terminator_, options_);
  ASSERT_EQ(first.outcome, InstanceOutcome::kFirst);
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, silent_);
  // The holder is this very process. Taking over would mean ending the test itself, so the
  // unanswered wait of 300 ms has to finish as kOtherRunning.
  EXPECT_EQ(later.outcome, InstanceOutcome::kOtherRunning);
  EXPECT_TRUE(terminator_.asked.empty());
  // An answer that comes after the guard is gone goes nowhere, harmlessly.
  first.guard.reset();
  std::lock_guard<std::mutex> hold(lock);
  for (auto& answer : kept) answer();
}

TEST_F(SingleInstanceTest, a_second_process_brings_the_first_forward_and_quits) {
  auto first = StartHelper("answer");
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, options_);
  EXPECT_EQ(later.outcome, InstanceOutcome::kOtherAnswered) << later.error;
  EXPECT_EQ(first->ReadLine(), "activated");
  EXPECT_TRUE(terminator_.asked.empty());
}

TEST_F(SingleInstanceTest, an_unresponsive_first_instance_is_verified_ended_and_taken_over) {
  auto first = StartHelper("silent");
  pid_t first_pid = 0;
  // Stands in for the real signal: it notes the process the guard chose, kills the helper, which
  // frees the lock, and reports success so that the take-over goes on.
  terminator_.end = [&](pid_t pid) {
    first_pid = pid;
    first->Kill();
    return true;
  };
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, silent_);
  ASSERT_EQ(later.outcome, InstanceOutcome::kTookOver) << later.error;
  EXPECT_EQ(terminator_.asked.size(), 1u);
  EXPECT_GT(first_pid, 0);
  EXPECT_EQ(later.ended_pid, first_pid);
  ASSERT_NE(later.guard, nullptr);

  // The survivor answers the next start itself.
  test_support::RecordingProcessTerminator none;
  auto third = InstanceGuard::Acquire(kJob, nullptr, none, options_);
  EXPECT_EQ(third.outcome, InstanceOutcome::kOtherAnswered) << third.error;
  EXPECT_TRUE(none.asked.empty());
}

TEST_F(SingleInstanceTest, the_real_terminator_ends_a_silent_instance_and_one_that_ignores_sigterm) {
  for (const char* mode : {"silent", "stubborn"}) {
    SCOPED_TRACE(mode);
    auto first = StartHelper(mode);
    // The stubborn helper ignores SIGTERM, so its round passes only if the terminator goes on to a
    // signal that cannot be ignored. The guard and helper of one round are destroyed before the
    // next, which leaves the lock free for the new helper.
    platform::SignalTerminator real(std::chrono::milliseconds(200), std::chrono::seconds(10));
    auto later = InstanceGuard::Acquire(kJob, nullptr, real, silent_);
    ASSERT_EQ(later.outcome, InstanceOutcome::kTookOver) << later.error;
    // Shows that the instance was asked, and had its chance to answer, before it was ended.
    EXPECT_EQ(first->ReadLine(), "asked");
    EXPECT_EQ(first->Wait(), -1);  // ended by a signal
  }
}

TEST_F(SingleInstanceTest, a_foreign_holder_of_the_lock_is_never_ended) {
  // Another program holding the lock and the socket, never answering.
  const std::string script =
      "import fcntl, socket, sys, os\n"
      "f = open(sys.argv[1], 'a')\n"
      "fcntl.flock(f, fcntl.LOCK_EX)\n"
      "s = socket.socket(socket.AF_UNIX)\n"
      "s.bind(sys.argv[2]); s.listen(4)\n"
      "print('ready', flush=True)\n"
      "kept = []\n"
      "while True:\n"
      "    c, _ = s.accept(); kept.append(c)\n";
  const std::string python = test_support::RequireProgram(test_support::kPython, "python3");
  // Has to match the names the guard builds for kJob, or the script would hold unrelated files and
  // the start below would simply be first.
  const std::string stem = sandbox_ / (std::string("tolvane-") + kJob);
  test_support::ChildProcess foreign({python, "-c", script, stem + ".lock", stem + ".sock"});
  ASSERT_EQ(foreign.ReadLine(), "ready");

  // The script accepts the connection and keeps it open, so the request is delivered but the wait
  // runs out. Only then does it matter which program holds the lock.
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, silent_);
  EXPECT_EQ(later.outcome, InstanceOutcome::kOtherRunning);
  EXPECT_TRUE(terminator_.asked.empty());
  EXPECT_NE(later.error.find("not this program"), std::string::npos) << later.error;
}

TEST_F(SingleInstanceTest, files_left_by_a_crashed_instance_are_taken_over_without_ending_anyone) {
  auto crashed = StartHelper("answer");
  crashed->Kill();  // no destructor ran: the lock file and the socket file stay
  const std::string stem = sandbox_ / (std::string("tolvane-") + kJob);
  ASSERT_TRUE(std::filesystem::exists(stem + ".lock"));
  ASSERT_TRUE(std::filesystem::exists(stem + ".sock"));

  auto next = InstanceGuard::Acquire(
      kJob, [](std::function<void()> answer) { answer(); }, terminator_, options_);
  // kFirst and not kTookOver: the system dropped the lock when the process died, so the files
  // alone do not count as an instance. The later start below shows that the stale socket file was
  // replaced by a working one.
  ASSERT_EQ(next.outcome, InstanceOutcome::kFirst) << next.error;
  EXPECT_TRUE(terminator_.asked.empty());
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, options_);
  EXPECT_EQ(later.outcome, InstanceOutcome::kOtherAnswered) << later.error;

  // An orderly end removes the socket and leaves the lock file, which holds nothing by itself.
  next.guard.reset();
  EXPECT_FALSE(std::filesystem::exists(stem + ".sock"));
  EXPECT_TRUE(std::filesystem::exists(stem + ".lock"));
  EXPECT_EQ(InstanceGuard::Acquire(kJob, nullptr, terminator_, options_).outcome, InstanceOutcome::kFirst);
}

TEST_F(SingleInstanceTest, a_holder_without_a_socket_is_left_alone) {
  auto first = InstanceGuard::Acquire(kJob, nullptr, terminator_, options_);
  ASSERT_EQ(first.outcome, InstanceOutcome::kFirst);
  // The lock is still held, but there is no longer a way to ask its holder. That must not be read
  // as a crashed instance.
  std::filesystem::remove(first.guard->socket_path());
  auto later = InstanceGuard::Acquire(kJob, nullptr, terminator_, options_);
  EXPECT_EQ(later.outcome, InstanceOutcome::kOtherRunning);
  EXPECT_TRUE(terminator_.asked.empty());
}

TEST(RunsThisProgram, only_other_processes_of_this_executable) {
  EXPECT_FALSE(platform::RunsThisProgram(::getpid()));
  // To kill(), 0 and -1 mean a process group and every reachable process, so neither may ever pass
  // as a single instance to end.
  EXPECT_FALSE(platform::RunsThisProgram(0));
  EXPECT_FALSE(platform::RunsThisProgram(-1));
  EXPECT_FALSE(platform::RunsThisProgram(1));  // init: another program, another user
}

}  // namespace
