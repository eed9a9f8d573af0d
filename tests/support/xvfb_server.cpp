// SPDX-License-Identifier: MIT
#include "tests/support/xvfb_server.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/programs.hpp"

namespace test_support {

XvfbServer::XvfbServer(int timeout_ms) {
  const std::string xvfb = RequireProgram("Xvfb", "xvfb");
  if (xvfb.empty()) return;
  // -displayfd: the server takes the first free display and writes its number when it is ready;
  // -noreset: it keeps its state while the xdotool clients come and go.
  server_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"});
  if (!server_->started()) return;
  const std::optional<std::string> number = server_->ReadLine(timeout_ms);
  if (!number || number->empty()) {
    ADD_FAILURE() << "Xvfb did not name a display within " << timeout_ms << " ms";
    return;
  }
  display_ = ":" + *number;
}

XvfbServer::~XvfbServer() {
  if (!server_ || !server_->started()) return;
  ::kill(server_->pid(), SIGTERM);
  server_->Wait(10000);  // killed past this
}

}  // namespace test_support
