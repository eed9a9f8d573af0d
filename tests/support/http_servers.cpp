// SPDX-License-Identifier: MIT
#include "tests/support/http_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/listen_port.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

// Runs three HTTP servers for tests on loopback: nginx with a generated config, Python's own
// http.server, and a script that misbehaves in a chosen way. The first two are told a free port
// before they start and are ready when that port accepts a connection. The scripted one prints its
// address, so its `WaitReady` must succeed before `Url` is of use. Requests are read back from
// nginx's access log or from the lines that the script prints.
constexpr const char* kLoopback = "127.0.0.1";

// Stops before the deadline when the port is 0, the process is missing or it has ended, so a
// server that failed to start is reported at once along with what `ClientProcess` tells of it.
bool WaitAccepting(const char* what, int port, ClientProcess* process, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port == 0 || process == nullptr || !process->Running()) break;
    if (LoopbackPortAnswers(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << what << " does not listen on port " << port << "\n"
                << (process != nullptr ? process->Describe() : std::string());
  return false;
}

// `extra` goes unchanged into the server block, so it must hold complete nginx directives with
// their semicolons.
std::string ServerBlock(int port, const std::string& name, const std::string& root, const std::string& extra,
                        bool default_server) {
  return "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(port) + (default_server ? " default_server" : "") +
         ";\n"
         "    server_name " +
         name +
         ";\n"
         "    root " +
         root + ";\n" + extra +
         "\n"
         "  }\n";
}

}  // namespace

// Returns early without a program or a port, leaving `process_` null and `port_` possibly 0, for
// which `WaitReady` fails the test.
NginxServer::NginxServer(const std::string& work, const NginxOptions& options) : work_(work + "/nginx") {
  const std::string program = RequireProgram("nginx", "nginx-light");
  if (program.empty()) return;
  port_ = FreePort(kLoopback);
  if (port_ == 0) return;
  std::filesystem::create_directories(work_ + "/temp");
  const std::string t = work_ + "/temp/";
  // The pid file, the logs and all five temp paths are placed in the work folder, because nginx
  // would otherwise use the system-wide paths it was built with. Several servers can then run side
  // by side.
  std::string config =
      // One process in the foreground: no workers that change user, nothing left behind.
      "daemon off;\n"
      "master_process off;\n"
      "pid " +
      work_ +
      "/nginx.pid;\n"
      "error_log " +
      work_ +
      "/error.log info;\n"
      "events { worker_connections 256; }\n"
      "http {\n"
      "  log_format tests '$request $status $body_bytes_sent range=\"$http_range\" host=\"$http_host\"';\n"
      "  access_log " +
      work_ +
      "/access.log tests;\n"
      "  client_body_temp_path " +
      t +
      "body;\n"
      "  proxy_temp_path " +
      t +
      "proxy;\n"
      "  fastcgi_temp_path " +
      t +
      "fastcgi;\n"
      "  uwsgi_temp_path " +
      t +
      "uwsgi;\n"
      "  scgi_temp_path " +
      t +
      "scgi;\n"
      "  default_type application/octet-stream;\n"
      "  sendfile on;\n"
      "  keepalive_timeout 30;\n";
  // The default server takes each request whose Host matches no virtual host; "_" is just a name
  // that no real host has.
  config += ServerBlock(port_, "_", options.root, options.extra, true);
  // These blocks share the one port, and nginx chooses among them by the Host header.
  for (const NginxVirtualHost& v : options.virtual_hosts) {
    config += ServerBlock(port_, v.server_name, v.root, v.extra, false);
  }
  config += "}\n";
  const std::string config_path = work_ + "/nginx.conf";
  // Written before the start, since nginx reads its config once when it comes up.
  WriteFile(config_path, config);
  // -e: the error log before the config is read; -p: relative paths stay in the folder.
  process_ = std::make_unique<ClientProcess>(
      "nginx", std::vector<std::string>{program, "-p", work_, "-e", work_ + "/error.log", "-c", config_path},
      work_ + "/output.log", options.time_limit_s);
}

bool NginxServer::WaitReady(int timeout_ms) { return WaitAccepting("nginx", port_, process_.get(), timeout_ms); }

std::string NginxServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> NginxServer::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(work_ + "/access.log");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

PythonHttpServer::PythonHttpServer(const std::string& root, const std::string& work) {
  port_ = FreePort(kLoopback);
  if (port_ == 0) return;
  std::filesystem::create_directories(work + "/python_http");
  // "-u" turns off Python's output buffering, so its lines reach the output log as they are
  // printed and not only at the exit.
  process_ = std::make_unique<ClientProcess>(
      "http.server",
      std::vector<std::string>{kPython, "-u", "-m", "http.server", std::to_string(port_), "--bind", kLoopback,
                               "--directory", root},
      work + "/python_http/output.log", 280);
}

bool PythonHttpServer::WaitReady(int timeout_ms) {
  return WaitAccepting("python3 http.server", port_, process_.get(), timeout_ms);
}

std::string PythonHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Does not wait for the server: until `WaitReady` has read the address, `address_` is empty and
// `Url` gives no usable URL.
ScriptedHttpServer::ScriptedHttpServer(const std::string& fault, const std::string& file, const std::string& path,
                                       const std::string& work, const std::string& ip,
                                       const std::vector<std::string>& options) {
  std::filesystem::create_directories(work + "/hostile_http");
  std::vector<std::string> argv{kPython,     SupportScript("hostile_http.py"),
                                "--file",    file,
                                "--path",    path,
                                "--fault",   fault,
                                "--listen",  ip,
                                "--timeout", "280"};
  // Extra options follow the fixed ones, so a test can add to the chosen fault without a change
  // here.
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<ClientProcess>("hostile_http.py", argv, work + "/hostile_http/output.log", 290);
}

bool ScriptedHttpServer::WaitReady(int timeout_ms) {
  const auto line = process_->WaitForText("listening ", timeout_ms);
  if (!line) {
    ADD_FAILURE() << "the scripted HTTP server does not listen\n" << process_->Describe();
    return false;
  }
  address_ = line->substr(std::string("listening ").size());
  return true;
}

std::string ScriptedHttpServer::Url(const std::string& path) const { return "http://" + address_ + path; }

std::vector<ScriptedHttpServer::Request> ScriptedHttpServer::Requests() const {
  // "request <n> <request line> range=<value or -> host=<value or ->"
  std::vector<Request> out;
  for (const ClientProcess::Line& l : process_->Lines()) {
    if (l.text.rfind("request ", 0) != 0) continue;
    const std::size_t line_at = l.text.find(' ', 8);
    // Searched from the end, because the request line comes from the client and may itself contain
    // " range=" or " host=".
    const std::size_t range_at = l.text.rfind(" range=");
    const std::size_t host_at = l.text.rfind(" host=");
    // Lines that lack a field or have them in another order are left out, so the result can be
    // shorter than the number of "request" lines.
    if (line_at == std::string::npos || range_at == std::string::npos || host_at == std::string::npos ||
        host_at < range_at || range_at < line_at) {
      continue;
    }
    Request r;
    r.when = l.when;
    r.line = l.text.substr(line_at + 1, range_at - line_at - 1);
    r.range = l.text.substr(range_at + 7, host_at - range_at - 7);
    // A missing Range header becomes an empty string, while a missing Host keeps its "-".
    if (r.range == "-") r.range.clear();
    r.host = l.text.substr(host_at + 6);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace test_support
