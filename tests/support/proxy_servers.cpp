// SPDX-License-Identifier: MIT
#include "tests/support/proxy_servers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/listen_port.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

// Launches proxies as child processes on loopback ports and watches them through their port or
// their output. The constructors for the real programs pick a free port, prepare a folder and
// start the process without waiting, so WaitReady has to follow before a test connects.
// ProxyDouble works the other way round: its script chooses the port and prints it, and the
// constructor waits for that line. A constructor that gives up early leaves `process_` null or
// `port_` 0, which WaitReady turns into a test failure.
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kProxyTimeLimitS = 280;

std::string MakeFolder(const std::string& work, const std::string& name) {
  const std::string dir = work + "/" + name;
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

bool ProxyProcess::WaitReady(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at before the port, so a proxy that has exited ends the wait at once instead of using
    // up the time limit.
    if (port_ == 0 || !process_ || !process_->Running()) break;
    if (LoopbackPortAnswers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reached both from the break and when time runs out.
  ADD_FAILURE() << name_ << " does not listen on port " << port_ << "\n" << Describe();
  return false;
}

std::string ProxyProcess::Describe() const { return process_ ? process_->Describe() : name_ + " did not start"; }

TinyproxyServer::TinyproxyServer(const std::string& work, const std::string& user, const std::string& password) {
  name_ = "tinyproxy";
  const std::string program = RequireProgram("tinyproxy", "tinyproxy");
  if (program.empty()) return;
  port_ = FreePort(kLoopback);
  // Leaves `process_` null, so Describe says that the program did not start.
  if (port_ == 0) return;
  const std::string dir = MakeFolder(work, "tinyproxy");
  // No ConnectPort lines: CONNECT to every port (the stock config allows only 443 and 563).
  std::string config = "Port " + std::to_string(port_) +
                       "\n"
                       "Listen 127.0.0.1\n"
                       "Allow 127.0.0.1\n"
                       "Timeout 60\n"
                       "MaxClients 32\n"
                       "LogLevel Info\n"
                       "PidFile \"" +
                       dir + "/tinyproxy.pid\"\n";
  // Without a user no BasicAuth line is written and the password is ignored.
  if (!user.empty()) config += "BasicAuth " + user + " " + password + "\n";
  WriteFile(dir + "/tinyproxy.conf", config);
  process_ =
      std::make_unique<ClientProcess>(name_, std::vector<std::string>{program, "-d", "-c", dir + "/tinyproxy.conf"},
                                      dir + "/output.log", kProxyTimeLimitS);
}

DanteServer::DanteServer(const std::string& work) {
  name_ = "danted";
  const std::string program = RequireProgram("danted", "dante-server");
  if (program.empty()) return;
  port_ = FreePort(kLoopback);
  if (port_ == 0) return;
  const std::string dir = MakeFolder(work, "danted");
  // Dante refuses what no rule passes, so both rules are needed: the client rule admits the TCP
  // connection, the socks rule then admits the request, and only for connect to a loopback target.
  const std::string config = "logoutput: " + dir +
                             "/danted.log\n"
                             "internal: 127.0.0.1 port = " +
                             std::to_string(port_) +
                             "\n"
                             "external: 127.0.0.1\n"
                             "clientmethod: none\n"
                             "socksmethod: none\n"
                             "user.privileged: root\n"
                             "user.unprivileged: nobody\n"
                             "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                             "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }\n";
  WriteFile(dir + "/danted.conf", config);
  // In the foreground (no -D), one main server, the pid file beside the config.
  process_ = std::make_unique<ClientProcess>(
      name_, std::vector<std::string>{program, "-f", dir + "/danted.conf", "-N", "1", "-p", dir + "/danted.pid"},
      dir + "/output.log", kProxyTimeLimitS);
}

MicrosocksServer::MicrosocksServer(const std::string& work, const std::string& user, const std::string& password) {
  name_ = "microsocks";
  const std::string program = RequireProgram("microsocks", "microsocks");
  if (program.empty()) return;
  port_ = FreePort(kLoopback);
  if (port_ == 0) return;
  const std::string dir = MakeFolder(work, "microsocks");
  // `-i` sets the address it listens on, `-b` the one its outgoing connections are bound to.
  std::vector<std::string> argv{program, "-i", kLoopback, "-p", std::to_string(port_), "-b", kLoopback};
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  process_ = std::make_unique<ClientProcess>(name_, argv, dir + "/output.log", kProxyTimeLimitS);
}

ProxyDouble::ProxyDouble(const std::string& work, const std::vector<std::string>& args) {
  name_ = "proxy_double.py " + (args.empty() ? std::string() : args.front());
  // The object's address in the folder name keeps the logs of doubles that live at the same time
  // apart.
  const std::string dir = MakeFolder(work, "proxy_double_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  std::vector<std::string> argv{kPython, SupportScript("proxy_double.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  // The script gets 270 s, 10 s less than the limit given to ClientProcess.
  argv.insert(argv.end(), {"--timeout", std::to_string(kProxyTimeLimitS - 10)});
  process_ = std::make_unique<ClientProcess>(name_, argv, dir + "/output.log", kProxyTimeLimitS);
  const std::optional<std::string> line =
      process_->WaitForLine([](const std::string& l) { return l.rfind("listening ", 0) == 0; }, 20000);
  if (!line) {
    ADD_FAILURE() << name_ << " did not start\n" << process_->Describe();
    return;
  }
  // Skips the 10 characters of the prefix: "listening 40123" gives 40123.
  port_ = std::atoi(line->c_str() + std::string("listening ").size());
}

std::vector<std::string> ProxyDouble::Requests() const {
  std::vector<std::string> requests;
  for (const ClientProcess::Line& line : process_->Lines()) {
    // 8 is the length of "request ", so "request 0a1b" yields "0a1b".
    if (line.text.rfind("request ", 0) == 0) requests.push_back(line.text.substr(8));
  }
  return requests;
}

bool ProxyDouble::WaitClosed(int count, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int closed = 0;
    // Counted afresh from all output in each round, so `count` is a total since the double
    // started: after two closed connections, waiting for one more takes a count of 3.
    for (const ClientProcess::Line& line : process_->Lines()) closed += line.text == "closed" ? 1 : 0;
    if (closed >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Unlike WaitReady, a timeout here adds no test failure; the caller has to check the result.
  return false;
}

}  // namespace test_support
