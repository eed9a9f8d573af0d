// SPDX-License-Identifier: MIT
#pragma once
// A program that a test starts, talks to by its output lines, and kills when it chooses: for tests
// of what survives a crash. Always an argv, never a shell.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  // Starts argv[0] (a full path) with its standard output on a pipe that `ReadLine` reads;
  // standard input on /dev/null, or on a pipe that `WriteLine` writes when `with_input`; standard
  // error inherited. Fails the test when it cannot start.
  explicit ChildProcess(const std::vector<std::string>& argv, bool with_input = false);
  // Kills and reaps the child when it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next output line without its newline; nullopt at the end of the output or after
  // `timeout_ms` without a whole line.
  std::optional<std::string> ReadLine(int timeout_ms = 30000);
  // Writes `line` and a newline to the child's standard input; false when it cannot.
  bool WriteLine(const std::string& line);
  // Closes the child's standard input pipe: it reads the end of its input.
  void CloseInput();
  // SIGKILL, then reaps the child.
  void Kill();
  // Waits at most `timeout_ms` for the child to end (killing it after that); its exit status, or
  // -1 when it ended by a signal or was killed.
  int Wait(int timeout_ms = 60000);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace test_support
