// SPDX-License-Identifier: MIT
#include "tests/support/private_system_bus.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/programs.hpp"

namespace test_support {
namespace {

// Starts a dbus-daemon and a Python logind double as child processes and takes a line of output
// from each as the sign that it is up. The constructor publishes the bus address in the
// environment only after the daemon has printed it; from then on a non-empty `address_` tells
// StartLogind and the destructor that the variable was changed. NextCall needs an earlier
// StartLogind and splits one output line of the double into fields.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // `<=` keeps the empty field after a trailing blank: "a " gives "a" and "".
  while (start <= line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

PrivateSystemBus::PrivateSystemBus(const std::string& folder) : folder_(folder) {
  const std::string daemon = RequireProgram("dbus-daemon", "dbus");
  if (daemon.empty()) return;
  const std::string socket = folder_ + "/system_bus_socket";
  {
    // The stream's own block closes the file, so the daemon started below reads a complete
    // configuration.
    std::ofstream conf(folder_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <listen>unix:path="
         << socket
         << "</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
  }
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{daemon, "--config-file=" + folder_ + "/bus.conf",
                                                                 "--nofork", "--nopidfile", "--print-address=1"});
  if (!bus_->started()) return;
  const std::optional<std::string> address = bus_->ReadLine(10000);
  // Only the start is compared, because the daemon appends a guid to the address it prints.
  if (!address || address->rfind("unix:path=" + socket, 0) != 0) {
    ADD_FAILURE() << "the private dbus-daemon did not start";
    return;
  }
  address_ = *address;
  // An unset variable leaves `saved_address_` without a value, so the destructor can tell it from
  // one set to an empty string: it unsets the former and restores the latter.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_address_ = old;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

PrivateSystemBus::~PrivateSystemBus() {
  logind_.reset();
  bus_.reset();
  // An empty address means the constructor returned before touching the environment.
  if (address_.empty()) return;
  if (saved_address_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

bool PrivateSystemBus::StartLogind(const std::string& mode) {
  if (address_.empty()) return false;
  const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // The double inherits this variable, so a changed value would send it to another bus.
  if (bus == nullptr || address_ != bus) {
    ADD_FAILURE() << "DBUS_SYSTEM_BUS_ADDRESS no longer names the private bus";
    return false;
  }
  logind_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      kPython, std::string(SUPPORT_SCRIPTS_DIR) + "/logind_mock.py", mode, folder_ + "/logind-calls.log"});
  if (!logind_->started()) return false;
  const std::optional<std::string> ready = logind_->ReadLine(20000);
  if (ready != std::optional<std::string>("READY")) {
    ADD_FAILURE() << "the logind double did not start (install the Debian package python3-dbusmock)";
    return false;
  }
  return true;
}

std::vector<std::string> PrivateSystemBus::NextCall(int timeout_ms) {
  if (!logind_) return {};
  const std::optional<std::string> line = logind_->ReadLine(timeout_ms);
  // No line gives no fields, while an empty line gives one empty field.
  return line ? Fields(*line) : std::vector<std::string>{};
}

}  // namespace test_support
