// SPDX-License-Identifier: MIT
#include "tests/support/programs.hpp"

namespace test_support {

// Runs outside programs for tests and reports trouble through ADD_FAILURE, which does not end the
// test. Callers therefore still get a value back, an empty path or the failed result, and have to
// check it before going on.
std::string RequireProgram(const std::string& program, const std::string& package) {
  std::string path = platform::FindOnPath(program);
  if (path.empty()) ADD_FAILURE() << program << " is missing: install the Debian package " << package;
  return path;
}

platform::ProcessResult RunChecked(const std::vector<std::string>& argv, int timeout_ms,
                                   const std::string& working_dir) {
  platform::ProcessResult r = platform::RunProcess(argv, timeout_ms, working_dir);
  std::string line;
  for (const std::string& a : argv) line += a + " ";
  // Tested in this order so that one run adds at most one failure, with the earliest cause.
  if (!r.started) {
    ADD_FAILURE() << "cannot start: " << line;
  } else if (r.timed_out) {
    ADD_FAILURE() << "timed out after " << timeout_ms << " ms: " << line << "\n" << r.output;
  } else if (r.exit_code != 0) {
    ADD_FAILURE() << "exit status " << r.exit_code << ": " << line << "\n" << r.output;
  }
  return r;
}

platform::ProcessResult RunPython(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& module, const std::string& package, int timeout_ms) {
  // The import probe has the full time limit to itself, so a call can take twice `timeout_ms`: 120
  // s with the default.
  platform::ProcessResult probe = platform::RunProcess({kPython, "-c", "import " + module}, timeout_ms);
  if (!probe.started) {
    ADD_FAILURE() << kPython << " is missing: install the Debian package python3";
    return probe;
  }
  if (probe.exit_code != 0) {
    ADD_FAILURE() << "the Python module " << module << " is missing: install the Debian package " << package;
    return probe;
  }
  // With `-c`, the script finds `args` from sys.argv[1] on.
  std::vector<std::string> argv{kPython, "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunChecked(argv, timeout_ms);
}

}  // namespace test_support
