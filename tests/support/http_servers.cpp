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

constexpr const char* kLoopback = "127.0.0.1";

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

NginxServer::NginxServer(const std::string& work, const NginxOptions& options) : work_(work + "/nginx") {
  const std::string program = RequireProgram("nginx", "nginx-light");
  if (program.empty()) return;
  port_ = FreePort(kLoopback);
  if (port_ == 0) return;
  std::filesystem::create_directories(work_ + "/temp");
  const std::string t = work_ + "/temp/";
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
  config += ServerBlock(port_, "_", options.root, options.extra, true);
  for (const NginxVirtualHost& v : options.virtual_hosts) {
    config += ServerBlock(port_, v.server_name, v.root, v.extra, false);
  }
  config += "}\n";
  const std::string config_path = work_ + "/nginx.conf";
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

}  // namespace test_support
