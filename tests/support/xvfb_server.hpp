// SPDX-License-Identifier: MIT
#pragma once
// An X server of the test's own. Xvfb picks a free display itself and names it only once it takes
// connections, so tests run in parallel never race for a display number and never wait for a
// server without a bound.
#include <memory>
#include <string>

#include "tests/support/child_process.hpp"

namespace test_support {

class XvfbServer {
 public:
  // Starts Xvfb (Debian xvfb) with one 1024x768x24 screen and waits at most `timeout_ms` for it;
  // fails the test when it does not come up.
  explicit XvfbServer(int timeout_ms = 30000);
  // Ends the server with SIGTERM, so that it removes its lock and socket, and reaps it.
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N", for DISPLAY; empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  std::unique_ptr<ChildProcess> server_;
  std::string display_;
};

}  // namespace test_support
