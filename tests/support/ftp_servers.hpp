// SPDX-License-Identifier: MIT
#pragma once
// Real FTP servers that tests start on 127.0.0.1: each serves a folder the test fills, on a free
// control port and a passive port range of its own, with its own config in a folder under the
// test's temporary folder, and is stopped (its process group killed) when the object goes.
// Nothing listens beyond loopback.
//
// Threading: construct, use and destroy on the test's thread.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bt_clients.hpp"

namespace test_support {

// vsftpd in the foreground, anonymous login to `root` (no password asked: "user anonymous" is
// answered 230), read only; local users off. Needs root, as tests here run.
class VsftpdServer {
 public:
  // `root` is the folder served (the test fills it); `work` a folder of its own for the config,
  // the log and the empty secure-chroot folder.
  VsftpdServer(const std::string& root, const std::string& work);
  ~VsftpdServer();
  VsftpdServer(const VsftpdServer&) = delete;
  VsftpdServer& operator=(const VsftpdServer&) = delete;

  // Waits until the control port takes connections and greets; false after failing the test.
  bool WaitReady(int timeout_ms = 10000);
  int port() const { return port_; }
  // "ftp://127.0.0.1:<port>" + path (path starts with '/').
  std::string Url(const std::string& path) const;
  // The server's protocol log so far: one line per command received and reply sent.
  std::string ProtocolLog() const;
  ClientProcess& process() { return *process_; }

 private:
  int port_ = 0;
  std::string log_path_;
  std::unique_ptr<ClientProcess> process_;
};

// python3-pyftpdlib serving `root` read only: anonymous when `user` is empty, otherwise only
// `user` with `password`; `options` are more of tests/support/scripts/ftp_server.py's (a
// misbehaviour).
class PyftpdlibServer {
 public:
  // A USER, REST or RETR command as the server answered it, with the time its line was read.
  struct Command {
    std::chrono::steady_clock::time_point when;
    std::string verb;  // upper case
    int code = 0;      // the reply's, 0 when the server sent none
    std::string argument;
  };

  PyftpdlibServer(const std::string& root, const std::string& work, const std::string& user = "",
                  const std::string& password = "", const std::vector<std::string>& options = {});
  ~PyftpdlibServer();
  PyftpdlibServer(const PyftpdlibServer&) = delete;
  PyftpdlibServer& operator=(const PyftpdlibServer&) = delete;

  bool WaitReady(int timeout_ms = 10000);
  int port() const { return port_; }
  // "ftp://[user:password@]127.0.0.1:<port>" + path; the user and password percent-encoded.
  std::string Url(const std::string& path) const;
  // The server's log so far: a line per session event and per USER, TYPE, SIZE, PASV, REST and
  // RETR command ("... REST 65536 350").
  std::string ProtocolLog() const;
  // The USER, REST and RETR commands so far, in order.
  std::vector<Command> Commands() const;
  ClientProcess& process() { return *process_; }

 private:
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::unique_ptr<ClientProcess> process_;
};

}  // namespace test_support
