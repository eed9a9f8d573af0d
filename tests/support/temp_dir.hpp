// SPDX-License-Identifier: MIT
#pragma once
#include <gtest/gtest.h>

#include <string>

namespace test_support {

// A fresh folder under $TMPDIR, removed with everything in it at the end of its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// The base of the fixture chain: every test gets its own TempDir.
class SandboxedTest : public ::testing::Test {
 protected:
  TempDir sandbox_;
};

// Writes `bytes` to `path`, replacing the file; fails the test when it cannot.
void WriteFile(const std::string& path, const std::string& bytes);
// The whole file; fails the test when it cannot be read.
std::string ReadFile(const std::string& path);
// The whole file, or "" when it is missing.
std::string ReadFileOr(const std::string& path);

}  // namespace test_support
