// SPDX-License-Identifier: MIT
#include "tests/support/temp_dir.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/file_system.hpp"

namespace test_support {

// Gives tests a folder that lives as long as its object, and helpers that read and write whole
// files unchanged in binary mode. Failures are reported as non-fatal, so the test runs on with an
// empty path or an empty string.
TempDir::TempDir() : path_(platform::MakeTempDirectory("engine-test-")) {
  if (path_.empty()) ADD_FAILURE() << "cannot make a temporary folder";
}

TempDir::~TempDir() {
  // An empty path means that no folder was made, so there is nothing to remove.
  if (!path_.empty()) platform::RemoveTree(path_);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream failed, so this one test covers both opening and writing.
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support

namespace test_support {

std::string ReadFileOr(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support
