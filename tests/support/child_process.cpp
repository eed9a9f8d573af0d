// SPDX-License-Identifier: MIT
#include "tests/support/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

// Runs a child program with its standard output, and on request its standard input, joined to the
// test by pipes. The constructor spawns it, WriteLine and ReadLine exchange newline-ended text,
// and Wait or Kill collects the exit status. Those two share reaped_ and status_, so the process
// is waited for successfully just once. The destructor kills a child that is still unreaped.
extern char** environ;

namespace test_support {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool with_input) {
  int pipe_fds[2];
  int input_fds[2] = {-1, -1};
  if (argv.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0 || (with_input && ::pipe2(input_fds, O_CLOEXEC) != 0)) {
    ADD_FAILURE() << "cannot make a pipe for the child";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_input) {
    // A child that ended must fail the write, not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The duplicate loses close-on-exec, so the child keeps descriptor 1 while the original pipe
  // ends close at exec. The parent closes its own write end below, otherwise ReadLine would never
  // see the end of output.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn takes argv[0] as a path, without searching PATH, and returns the error number
  // instead of setting errno.
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  if (with_input) {
    ::close(input_fds[0]);
    in_ = input_fds[1];
  }
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": errno " << rc;
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) Kill();
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

void ChildProcess::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (in_ < 0) return false;
  const std::string bytes = line + "\n";
  std::size_t sent = 0;
  // A pipe may accept only part of the bytes, so the loop resumes after those already sent.
  while (sent < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> ChildProcess::ReadLine(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Buffered text is served before the deadline is checked, so a complete line is returned even
    // with a timeout of 0. With "ab\ncd" pending, "ab" is returned and "cd" stays for the next
    // call.
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output gives nullopt, just as a timeout does.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

void ChildProcess::Kill() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = -1;
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    // waitpid has no timeout, hence WNOHANG and a short sleep between checks. The child is checked
    // at least once, even with a timeout of 0.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      // Exit code 3 gives 3; death by a signal gives -1.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace test_support
