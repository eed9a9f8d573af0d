// SPDX-License-Identifier: MIT
#include "tests/support/demo_origin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/bt_clients.hpp"
#include "tests/support/programs.hpp"

// Starts the demo origin script as a child process, follows its output through a pipe, and offers
// the probes that tests run against loopback servers. The child leads its own process group, so
// `Stop` can signal it together with whatever it started in that group. Its output gathers in
// `output_`, which is filled by `Drain` alone; the waiting methods call that between their checks,
// and the end of the pipe sets `out_` to -1. `pid_`, `reaped_` and `status_` record the child's
// life, so its exit status is collected once and can be asked for again. The HTTP helpers build on
// `Exchange`, a blocking request and reply over one TCP connection.
extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

bool ToAddress(const std::string& ip, int port, sockaddr_in* out) {
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<std::uint16_t>(port));
  return ::inet_pton(AF_INET, ip.c_str(), &out->sin_addr) == 1;
}

// Everything the peer sends until it closes, or what came within `timeout_ms`.
std::string Exchange(const std::string& from_ip, const std::string& ip, int port, const std::string& request,
                     int timeout_ms) {
  // Port 0 lets the kernel choose the source port; only the source address matters, because it is
  // how a server tells one loopback peer from another.
  sockaddr_in from{};
  sockaddr_in to{};
  if (!ToAddress(from_ip, 0, &from) || !ToAddress(ip, port, &to)) return {};
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  std::string reply;
  // The steps stop at the first failure, and the loop below is then skipped, so a refused
  // connection gives an empty reply at once instead of after the timeout.
  const bool sent = ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
                    ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
                    ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Three things end the reading: the peer closes, the time is up, or 64 MiB have come. The size
  // is tested before a read, so the reply can pass that mark by less than one buffer.
  while (sent && Clock::now() < deadline && reply.size() < (64u << 20)) {
    pollfd p{s, POLLIN, 0};
    // Waits in slices of 200 ms so that the deadline is looked at again even when the peer stays
    // silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  return reply;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string DemoOriginScript() { return DEMO_ORIGIN_SCRIPT; }

// When the pipe or the start fails, `pid_` is -1 and the test has a failure noted; `Stop`,
// `Signal` and `WaitExit` then do nothing.
DemoOrigin::DemoOrigin(const std::string& job, const std::string& work, const DemoOriginOptions& options)
    : work_(work) {
  std::filesystem::create_directories(work_);
  std::vector<std::string> argv;
  if (options.through_parent) {
    // A parent that only waits: ending it shows whether the origin follows its parent.
    argv = {kPython, "-c", "import subprocess, sys, time\nsubprocess.Popen(sys.argv[1:])\ntime.sleep(600)\n"};
  }
  // Appended after the parent's code when there is one: Python hands what follows `-c <code>` to
  // it as sys.argv[1:], which is the whole command line of the origin.
  argv.insert(argv.end(), {kPython, DemoOriginScript(), "--job", job, "--work", work_, "--foreground", "--max-seconds",
                           std::to_string(options.max_seconds)});
  if (options.http_rate_kib > 0) argv.insert(argv.end(), {"--http-rate-kib", std::to_string(options.http_rate_kib)});
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other programs the test starts; a stray copy of the write
  // end would hold back the end of the output. The copies made by adddup2 below lack the flag and
  // so reach the child.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe for the demo origin";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Group 0 means a new group whose id is the child's own pid, which is what lets `Stop` address
  // the group as -pid_.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which must stay unchanged until posix_spawn has
  // returned.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  // The test's own write end is closed by now; otherwise reading would never reach the end of the
  // output, even after the child had gone.
  out_ = pipe_fds[0];
  // posix_spawn returns the error number itself and need not set errno. `pid_` is reset because
  // its value after a failure is not defined.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
  }
}

DemoOrigin::~DemoOrigin() {
  Stop();
  if (out_ >= 0) ::close(out_);
}

// Does at most one read of up to 4096 bytes, waiting `timeout_ms` for it. The end of the output
// closes the pipe, and that ends the loops of the callers which test `out_`.
void DemoOrigin::Drain(int timeout_ms) {
  if (out_ < 0) return;
  pollfd p{out_, POLLIN, 0};
  const int ready = ::poll(&p, 1, timeout_ms);
  if (ready <= 0) return;
  char buffer[4096];
  const ssize_t n = ::read(out_, buffer, sizeof buffer);
  if (n > 0) {
    output_.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0) {
    ::close(out_);
    out_ = -1;
  }
}

std::string DemoOrigin::Output() {
  // Repeats until a round adds nothing: 10000 waiting bytes take reads of 4096, 4096 and 1808, and
  // a fourth finds the pipe empty.
  while (out_ >= 0) {
    const std::size_t before = output_.size();
    Drain(0);
    if (output_.size() == before) break;
  }
  return output_;
}

bool DemoOrigin::WaitReady(int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline && out_ >= 0) {
    if (output_.find("READY\n") != std::string::npos) return true;
    Drain(100);
  }
  // Looked for once more, since the last `Drain` may have brought the word just as the time ran
  // out, or an earlier `Output` may have read it and closed the pipe.
  if (output_.find("READY\n") != std::string::npos) return true;
  ADD_FAILURE() << "the demo origin did not get ready; it printed:\n" << output_;
  return false;
}

// Gives nullopt when nothing was started or the time is up, and -1 when a signal ended the
// process. Later calls return the kept status, because a process can be reaped only once.
std::optional<int> DemoOrigin::WaitExit(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    int status = 0;
    const int done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    // Reading while waiting matters: a child that fills the pipe would block in its write and
    // never come to its exit.
    Drain(20);
  }
  return status_;
}

void DemoOrigin::Signal(int signal) {
  // After the reaping the kernel may give the id to another process, so nothing is sent any more.
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

// Can be called again, as the destructor does after a test's own call: once the child is reaped it
// only gathers output and returns the kept status. With an intermediate parent that status is the
// parent's.
int DemoOrigin::Stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    // The group: with an intermediate parent the origin gets it too, not only the news of its parent.
    ::kill(-pid_, SIGTERM);
    if (!WaitExit(grace_ms).has_value()) {
      ADD_FAILURE() << "the demo origin did not stop within " << grace_ms << " ms of SIGTERM";
      ::kill(-pid_, SIGKILL);
      // Reaps the killed process, so that it does not stay behind as a zombie.
      WaitExit(5000);
    }
  }
  Output();
  return status_;
}

std::vector<std::string> DemoOrigin::AccessLog() const {
  std::vector<std::string> lines;
  std::ifstream in(access_log());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads pairs of a name and a number up to the first that does not parse. A name listed twice
// keeps its last pid, and a file that cannot be opened gives an empty map.
std::map<std::string, int> DemoOrigin::Processes() const {
  std::map<std::string, int> out;
  std::ifstream in(work_ + "/services.txt");
  std::string name;
  int pid = 0;
  while (in >> name >> pid) out[name] = pid;
  return out;
}

HeldPort::HeldPort(const std::string& ip, int port) {
  sockaddr_in addr{};
  if (!ToAddress(ip, port, &addr)) return;
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (socket_ >= 0) ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (socket_ >= 0 &&
      (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket_, 4) != 0)) {
    // errno is turned into text before the socket is closed, since close may change it.
    ADD_FAILURE() << "cannot listen on " << ip << ":" << port << ": " << std::strerror(errno);
    ::close(socket_);
    socket_ = -1;
  }
}

HeldPort::~HeldPort() {
  if (socket_ >= 0) ::close(socket_);
}

void SignalProcess(int pid, int signal) {
  if (pid > 0) ::kill(pid, signal);
}

bool ProcessAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  // The program name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // sought. In "42 (nginx) S 1" it is at index 9 and the state letter at 11; Z is a zombie, X a
  // dead process.
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool PortFree(const std::string& ip, int port, bool udp) {
  sockaddr_in addr{};
  if (!ToAddress(ip, port, &addr)) return false;
  const int s = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const int one = 1;
  // With the option, old connections in TIME_WAIT do not make a TCP port look taken, while a
  // listening socket still does. For UDP, Linux lets sockets that all set it share a port, which
  // could hide a server.
  if (!udp) ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return free;
}

HttpReply LoopbackHttpGet(const std::string& ip, int port, const std::string& path, const std::string& range,
                          const std::string& from_ip) {
  // HTTP/1.0 without keep-alive has the server close the connection after its reply, and that
  // close tells `Exchange` that the reply is complete.
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + ip + ":" + std::to_string(port) + "\r\n";
  if (!range.empty()) request += "Range: " + range + "\r\n";
  request += "\r\n";
  const std::string reply = Exchange(from_ip, ip, port, request, 10000);
  HttpReply out;
  const std::size_t end = reply.find("\r\n\r\n");
  // Without a complete head the status stays 0. A body that the timeout cut short is returned as
  // far as it came, since Content-Length is not compared.
  if (end == std::string::npos || reply.rfind("HTTP/1.", 0) != 0) return out;
  std::istringstream head(reply.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 206 Partial Content" the code starts at index 9, after the version and one space.
  out.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t value = colon + 1;
    while (value < line.size() && line[value] == ' ') ++value;
    // A header that is sent twice keeps its last value.
    out.headers[Lower(line.substr(0, colon))] = line.substr(value);
  }
  out.body = reply.substr(end + 4);
  return out;
}

std::optional<std::vector<std::string>> OriginAnnounce(const std::string& info_hash_hex, const std::string& peer_ip,
                                                       int peer_port, const std::string& event, std::string* failure) {
  if (info_hash_hex.size() != 40) return std::nullopt;
  std::string query = "/announce?info_hash=";
  // Each pair of hex digits becomes one escaped byte: "0aff" turns into "%0a%ff", and 40 digits
  // into the 20 bytes of the hash.
  for (std::size_t i = 0; i < 40; i += 2) query += "%" + info_hash_hex.substr(i, 2);
  std::string id = "-DT0001-" + peer_ip;
  id.resize(20, '0');
  query += "&peer_id=" + id + "&port=" + std::to_string(peer_port) +
           "&uploaded=0&downloaded=0&left=1000&compact=1&numwant=50&event=" + event;
  // The query names no address, so the connection is made from `peer_ip` to show the tracker which
  // peer is announcing.
  const HttpReply reply = LoopbackHttpGet(kOriginTrackerIp, kOriginTrackerPort, query, {}, peer_ip);
  if (reply.status != 200) return std::nullopt;
  const std::string& body = reply.body;
  if (failure != nullptr) {
    const std::size_t key = body.find("14:failure reason");
    failure->clear();
    if (key != std::string::npos) {
      char* end = nullptr;
      // The key with its length prefix is 17 characters long, so the value's own length follows:
      // in "14:failure reason9:not found" strtol reads 9 and stops at the colon.
      const long n = std::strtol(body.c_str() + key + 17, &end, 10);
      if (end != nullptr && *end == ':' && n > 0) *failure = std::string(end + 1, std::min<std::size_t>(n, 200));
    }
  }
  return CompactPeersOf(body);
}

bool UdpTrackerConnects(const std::string& ip, int port) {
  sockaddr_in to{};
  if (!ToAddress(ip, port, &to)) return false;
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  // protocol id 0x41727101980, action 0 (connect), transaction id.
  const unsigned char request[16] = {0x00, 0x00, 0x04, 0x17, 0x27, 0x10, 0x19, 0x80,
                                     0,    0,    0,    0,    0xde, 0xad, 0xbe, 0xef};
  unsigned char reply[64];
  ssize_t n = -1;
  // One datagram and one wait of 3 s, with no second try.
  if (::sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == sizeof request) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 3000) > 0) n = ::recv(s, reply, sizeof reply, 0);
  }
  ::close(s);
  // The answer must repeat action 0 and the transaction id sent in bytes 12 to 15; an error reply
  // carries another action. The connection id in bytes 8 to 15 is not examined, only that the
  // reply is long enough to hold it.
  return n >= 16 && reply[0] == 0 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0 &&
         std::memcmp(reply + 4, request + 12, 4) == 0;
}

}  // namespace test_support
