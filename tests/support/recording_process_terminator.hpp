// SPDX-License-Identifier: MIT
#pragma once
// A ProcessTerminator that records whom it was asked to end and ends nobody, unless the test gives
// it a way to (`end`), for instance killing a child process that the test started itself.
#include <functional>
#include <vector>

#include "platform/process_terminator.hpp"

namespace test_support {

class RecordingProcessTerminator final : public platform::ProcessTerminator {
 public:
  std::function<bool(pid_t)> end;  // empty: report failure, end nothing
  std::vector<pid_t> asked;

  bool Terminate(pid_t pid) override {
    asked.push_back(pid);
    return end ? end(pid) : false;
  }
};

}  // namespace test_support
