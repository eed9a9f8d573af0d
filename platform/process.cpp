// SPDX-License-Identifier: MIT
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/clock.hpp"

// Finds a program and runs it under a time limit while collecting what it prints. The name is
// resolved to a path first, then the child is spawned with both output streams on one pipe and
// this process's environment. The parent reads the pipe until its writers have closed it or the
// deadline passes, and then collects the exit status.
extern char** environ;

namespace platform {

std::string FindOnPath(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    struct stat st {};
    // An empty PATH entry is skipped, not taken as the current directory. The file type is checked
    // because directories can pass X_OK too.
    if (end > start && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return {};
}

ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms, const std::string& working_dir) {
  ProcessResult result;
  if (argv.empty()) return result;
  std::string program = FindOnPath(argv[0]);
  if (program.empty()) return result;

  int pipe_fds[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 1 and 2 stay
  // open. The parent must also close its write end after the spawn, or the read below would never
  // see the end of the output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  result.started = true;

  // A negative limit counts as 0, which kills the child on the first pass.
  const std::uint64_t deadline = MonotonicMs() + static_cast<std::uint64_t>(timeout_ms < 0 ? 0 : timeout_ms);
  char buf[4096];
  for (;;) {
    std::uint64_t now = MonotonicMs();
    if (now >= deadline) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    // The wait is the time left, so steady output cannot stretch the limit. A poll that times out
    // loops back to the deadline check, which does the killing.
    int n = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed its end
    result.output.append(buf, static_cast<size_t>(got));
  }
  ::close(pipe_fds[0]);

  int status = 0;
  // A killed child is collected here too, so it does not stay a zombie; its exit code is then -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace platform
