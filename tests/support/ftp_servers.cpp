// SPDX-License-Identifier: MIT
#include "tests/support/ftp_servers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/listen_port.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace test_support {
namespace {

// Starts two kinds of FTP server for tests on loopback and reads back what clients asked of them.
// vsftpd gets a port picked beforehand and a config file written before its start, while the
// pyftpdlib script picks its own port and prints it, which the constructor waits for. In both
// cases `port_` stays 0 when the start fails, and `WaitReady` then fails the test without waiting.
// A server counts as ready once it has sent its greeting, not when the port merely accepts. The
// vsftpd log comes from a file, the pyftpdlib log and commands from the lines the process printed.
constexpr const char* kLoopback = "127.0.0.1";
constexpr int kServerTimeLimitS = 290;

// Connects to the control port and reads until a greeting line "220 ..." arrives.
bool Greets(int port) {
  return LoopbackPortAnswers(port, [](int s) {
    // Limits each recv to one second, so a server that accepts but says nothing cannot hold up the
    // caller's deadline for long.
    timeval tv{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[512];
    // The greeting may come in pieces, so reading goes on to the first newline, the end of the
    // connection or the time limit.
    while (got.find('\n') == std::string::npos) {
      const ssize_t n = ::recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    // A refusal such as "421 ..." is not a greeting, and `WaitGreeting` then tries again.
    return got.rfind("220", 0) == 0;
  });
}

// Gives up early when there is no port or the process has ended, as more waiting could not help. A
// null `process` only leaves out that second check. The deadline is looked at between tries, so
// the last try may run past it.
bool WaitGreeting(int port, ClientProcess* process, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (port == 0 || (process != nullptr && !process->Running())) break;
    if (Greets(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no FTP greeting on port " << port << "\n" << (process ? process->Describe() : std::string());
  return false;
}

// Letters, digits and "-._~" stay; every other byte is percent-encoded.
std::string EncodeUrlPart(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "@" is 0x40, so it becomes "%40".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// An early return leaves `process_` null and `port_` 0; `WaitReady` then reports the failure, and
// `process()` must not be used.
VsftpdServer::VsftpdServer(const std::string& root, const std::string& work) {
  const std::string program = RequireProgram("vsftpd", "vsftpd");
  if (program.empty()) return;
  port_ = FreePort(kLoopback);
  if (port_ == 0) return;
  const std::string dir = work + "/vsftpd";
  log_path_ = dir + "/vsftpd.log";
  std::filesystem::create_directories(dir + "/empty");
  // Started as root, vsftpd runs each anonymous session as the system's "ftp" user locked into
  // `root`: the folder must be readable but not writable for it, and the secure-chroot folder
  // empty and writable by root alone.
  ::chmod(root.c_str(), 0755);
  ::chmod((dir + "/empty").c_str(), 0755);
  const std::string config = dir + "/vsftpd.conf";
  // vsftpd takes no spaces around "=", so the values are joined directly to it. With
  // "background=NO" the server remains the process that is started below, which can then be
  // watched and stopped.
  WriteFile(config,
            "listen=YES\n"
            "listen_ipv6=NO\n"
            "listen_address=127.0.0.1\n"
            "listen_port=" +
                std::to_string(port_) +
                "\n"
                "background=NO\n"
                "anonymous_enable=YES\n"
                "no_anon_password=YES\n"
                "anon_root=" +
                root +
                "\n"
                "local_enable=NO\n"
                "write_enable=NO\n"
                "pasv_enable=YES\n"
                "pasv_address=127.0.0.1\n"
                // Passive ports from the kernel: a fixed range could collide with other tests.
                "pasv_min_port=0\n"
                "pasv_max_port=0\n"
                "connect_from_port_20=NO\n"
                "seccomp_sandbox=NO\n"
                "secure_chroot_dir=" +
                dir +
                "/empty\n"
                "run_as_launching_user=NO\n"
                "xferlog_enable=YES\n"
                "xferlog_std_format=NO\n"
                "log_ftp_protocol=YES\n"
                "vsftpd_log_file=" +
                log_path_ +
                "\n"
                "dual_log_enable=NO\n"
                "use_localtime=NO\n");
  ::chmod(config.c_str(), 0600);
  // Comes last because vsftpd reads its config at the start: the folders, their modes and the file
  // have to be in place by then.
  process_ = std::make_unique<ClientProcess>("vsftpd on 127.0.0.1:" + std::to_string(port_),
                                             std::vector<std::string>{program, config}, dir + "/output.log",
                                             kServerTimeLimitS);
}

VsftpdServer::~VsftpdServer() = default;

bool VsftpdServer::WaitReady(int timeout_ms) { return WaitGreeting(port_, process_.get(), timeout_ms); }

std::string VsftpdServer::Url(const std::string& path) const {
  return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string VsftpdServer::ProtocolLog() const { return ReadFileOr(log_path_); }

// Returns only when the script has named its port or 20 s have passed, so `port()` and `Url` can
// be used right after construction.
PyftpdlibServer::PyftpdlibServer(const std::string& root, const std::string& work, const std::string& user,
                                 const std::string& password, const std::vector<std::string>& options)
    : user_(user), password_(password) {
  const std::string dir = work + "/pyftpdlib";
  std::filesystem::create_directories(dir);
  // No port is passed, as the script reports the one it listens on. Its own time limit is 290 - 5
  // = 285 s, shorter than the one given to `ClientProcess`.
  std::vector<std::string> argv{kPython,     SupportScript("ftp_server.py"),       "--root", root, "--ip", kLoopback,
                                "--timeout", std::to_string(kServerTimeLimitS - 5)};
  if (!user.empty()) {
    argv.insert(argv.end(), {"--user", user, "--password", password});
  }
  argv.insert(argv.end(), options.begin(), options.end());
  process_ = std::make_unique<ClientProcess>("pyftpdlib", argv, dir + "/output.log", kServerTimeLimitS);
  const std::optional<std::string> line =
      process_->WaitForLine([](const std::string& l) { return l.rfind("listening ", 0) == 0; }, 20000);
  if (!line) {
    ADD_FAILURE() << "pyftpdlib did not start (install the Debian package python3-pyftpdlib)\n" << process_->Describe();
    return;
  }
  const std::size_t colon = line->rfind(':');
  port_ = colon == std::string::npos ? 0 : std::atoi(line->c_str() + colon + 1);
}

PyftpdlibServer::~PyftpdlibServer() = default;

std::string PyftpdlibServer::ProtocolLog() const {
  std::string text;
  if (process_) {
    for (const ClientProcess::Line& line : process_->Lines()) text += line.text + "\n";
  }
  return text;
}

std::vector<PyftpdlibServer::Command> PyftpdlibServer::Commands() const {
  // "command <VERB> <code or -> <argument>"
  std::vector<Command> out;
  if (!process_) return out;
  for (const ClientProcess::Line& l : process_->Lines()) {
    if (l.text.rfind("command ", 0) != 0) continue;
    // The verb starts at index 8, after "command ". In "command REST 350 65536" it ends at 12, the
    // code follows at 13, and the argument starts after the space at 16.
    const std::size_t verb_end = l.text.find(' ', 8);
    if (verb_end == std::string::npos) continue;
    const std::size_t code_end = l.text.find(' ', verb_end + 1);
    Command c;
    c.when = l.when;
    c.verb = l.text.substr(8, verb_end - 8);
    // A "-" in place of the code is no number, so atoi gives 0, the value for a command without a
    // reply.
    c.code = std::atoi(l.text.c_str() + verb_end + 1);
    if (code_end != std::string::npos) c.argument = l.text.substr(code_end + 1);
    out.push_back(std::move(c));
  }
  return out;
}

bool PyftpdlibServer::WaitReady(int timeout_ms) { return WaitGreeting(port_, process_.get(), timeout_ms); }

std::string PyftpdlibServer::Url(const std::string& path) const {
  std::string login;
  // Encoded because a raw ":" or "@" in the name or password would end that part of the URL too
  // soon: "a@b" is written "a%40b". The path is added as it stands.
  if (!user_.empty()) login = EncodeUrlPart(user_) + ":" + EncodeUrlPart(password_) + "@";
  return "ftp://" + login + "127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace test_support
