// SPDX-License-Identifier: MIT
#pragma once
// The GTK backend on an X server of the test's own (Debian xvfb), with no session or accessibility
// bus tied to that server (they would outlive the test) and GTK's settings in memory. GTK opens one
// display for the life of the process, so the tests of one program share it: Shared().
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/xvfb_server.hpp"
#include "ui/gtk_backend.hpp"

namespace app_test {

class OwnGtkDisplay {
 public:
  static OwnGtkDisplay& Shared() {
    static OwnGtkDisplay display;
    return display;
  }

  // Null when there is none, with the reason in Error().
  ui::Backend* Backend() const { return backend_.get(); }
  const std::string& Error() const { return error_; }

 private:
  OwnGtkDisplay() {
    if (!xvfb_.ok()) {
      error_ = "Xvfb did not start";
      return;
    }
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
    unsetenv("XAUTHORITY");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-session-bus")).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    backend_ = ui::CreateGtkBackend(&error_);
  }

  test_support::XvfbServer xvfb_;
  test_support::TempDir dir_;
  std::string error_;
  std::unique_ptr<ui::Backend> backend_;  // ends before the server
};

}  // namespace app_test
