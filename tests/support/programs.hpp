// SPDX-License-Identifier: MIT
#pragma once
// Real programs that tests run. A program that is missing fails the test with the Debian package
// to install; it never skips silently.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace test_support {

// The program's full path, or "" after failing the test with "install the Debian package ...".
std::string RequireProgram(const std::string& program, const std::string& package);

// Runs the program (argv, no shell) with a time limit; fails the test when it cannot start, times
// out or exits with a status other than 0, and shows its output then.
platform::ProcessResult RunChecked(const std::vector<std::string>& argv, int timeout_ms = 60000,
                                   const std::string& working_dir = {});

// Debian's python3 (a python3 earlier on PATH may not see Debian's python3-* packages).
inline constexpr const char* kPython = "/usr/bin/python3";

// Runs a Python script with Debian's python3; fails the test naming `package` when the module
// `module` cannot be imported.
platform::ProcessResult RunPython(const std::string& script, const std::vector<std::string>& args,
                                  const std::string& module, const std::string& package, int timeout_ms = 60000);

}  // namespace test_support
