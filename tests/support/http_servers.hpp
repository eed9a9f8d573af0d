// SPDX-License-Identifier: MIT
#pragma once
// Real HTTP servers that tests start on 127.0.0.1: each serves a folder the test fills, on a free
// port, with its config, pid, logs and temporary files in a folder of its own under the test's
// temporary folder, and is stopped (its process group killed) when the object goes. Nothing
// listens beyond loopback.
//
// Threading: construct, use and destroy on the test's thread.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bt_clients.hpp"

namespace test_support {

// A second name-based server on the same port (chosen by the request's Host line).
struct NginxVirtualHost {
  std::string server_name;
  std::string root;
  std::string extra;  // lines inside its `server {}`
};

struct NginxOptions {
  // The folder served at "/" by the default server.
  std::string root;
  // Lines inside the default `server {}`: `location` blocks (`return 301 /x;`, `return 404;`,
  // `limit_rate 4k;`), `absolute_redirect off;`, ...
  std::string extra;
  std::vector<NginxVirtualHost> virtual_hosts;
  int time_limit_s = 280;
};

// nginx (Debian's nginx-light) in the foreground, one process, byte ranges on (its default).
class NginxServer {
 public:
  // `work` is a folder of its own for the config, the pid file, the logs and the temp folders.
  NginxServer(const std::string& work, const NginxOptions& options);
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Waits until the port takes connections; false after failing the test.
  bool WaitReady(int timeout_ms = 10000);
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (path starts with '/').
  std::string Url(const std::string& path) const;
  // The access log's lines so far (one per request: request line, status, bytes, Range header).
  std::vector<std::string> AccessLog() const;
  ClientProcess& process() { return *process_; }

 private:
  int port_ = 0;
  std::string work_;
  std::unique_ptr<ClientProcess> process_;
};

// /usr/bin/python3 -m http.server serving `root`: HTTP/1.0, ignores Range (always 200 with the
// whole file), closes after each response, answers a folder without its '/' with a relative 301.
class PythonHttpServer {
 public:
  PythonHttpServer(const std::string& root, const std::string& work);
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  bool WaitReady(int timeout_ms = 10000);
  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  ClientProcess& process() { return *process_; }

 private:
  int port_ = 0;
  std::unique_ptr<ClientProcess> process_;
};

// tests/support/scripts/hostile_http.py: serves `file` at `path` correctly except for one
// misbehaviour (`fault`, see the script; `options` such as "--hops", "25" tune it), one request
// per connection, on `ip`.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer(const std::string& fault, const std::string& file, const std::string& path,
                     const std::string& work, const std::string& ip = "127.0.0.1",
                     const std::vector<std::string>& options = {});
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  // Waits until it listens; false after failing the test.
  bool WaitReady(int timeout_ms = 10000);
  // "http://ip:port" + path.
  std::string Url(const std::string& path) const;
  // The requests it read so far, in order, with the times they came.
  struct Request {
    std::chrono::steady_clock::time_point when;
    std::string line;   // "GET /payload.bin HTTP/1.1"
    std::string range;  // the Range value, "" without one
    std::string host;   // the Host value
  };
  std::vector<Request> Requests() const;
  ClientProcess& process() { return *process_; }

 private:
  std::string address_;
  std::unique_ptr<ClientProcess> process_;
};

}  // namespace test_support
