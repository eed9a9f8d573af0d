// SPDX-License-Identifier: MIT
#pragma once
// A dbus-daemon of the test's own, set as this process's DBUS_SYSTEM_BUS_ADDRESS (so the programs
// the test starts see it too), and logind from python3-dbusmock on it (scripts/logind_mock.py),
// which reports each shutdown call it gets. The machine's own system bus is never used: without the
// private bus the variable is never set.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace test_support {

class PrivateSystemBus {
 public:
  // Starts the bus with its socket and configuration in `folder`; fails the test when it does not
  // come up (naming the Debian package when dbus-daemon is missing).
  explicit PrivateSystemBus(const std::string& folder);
  // Stops logind and the bus, and puts DBUS_SYSTEM_BUS_ADDRESS back.
  ~PrivateSystemBus();
  PrivateSystemBus(const PrivateSystemBus&) = delete;
  PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

  bool ok() const { return !address_.empty(); }
  const std::string& address() const { return address_; }

  // Starts the logind double in `mode` (accept, no-wall, refuse, hang) and waits until it owns its
  // name; false (and a failed test) otherwise.
  bool StartLogind(const std::string& mode);
  // The next shutdown call logind saw, split at blanks ("CALL", method, arguments...); empty when
  // none came within `timeout_ms`.
  std::vector<std::string> NextCall(int timeout_ms = 10000);
  // Ends the logind double: a call it has not answered fails at once.
  void StopLogind() { logind_.reset(); }

 private:
  std::string folder_;
  std::string address_;
  std::optional<std::string> saved_address_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> logind_;
};

}  // namespace test_support
