// SPDX-License-Identifier: MIT
#pragma once
// Starting programs: always an argv, never a shell.
#include <string>
#include <vector>

namespace platform {

struct ProcessResult {
  bool started = false;    // false: the program could not be started
  bool timed_out = false;  // it was killed after the time limit
  int exit_code = -1;      // its exit status; -1 when it ended by a signal
  std::string output;      // standard output and standard error, interleaved
};

// Runs argv[0] (searched on PATH when it has no '/') with its standard input on /dev/null and
// waits at most `timeout_ms` for it to end; past that it is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, int timeout_ms, const std::string& working_dir = {});

// The full path of a program found on PATH, "" when there is none.
std::string FindOnPath(const std::string& program);

}  // namespace platform
