// SPDX-License-Identifier: MIT
#include "tests/support/bt_clients.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

// Runs BitTorrent clients and a tracker as child processes for interoperability tests and follows
// them through what they print. ClientProcess starts a program under `timeout`, optionally inside
// a NetNamespace, and its reader thread fills a mutex-guarded list of lines that the waiting and
// counting methods search. The peer classes each build a command line, wait for a telltale line
// and parse transfer totals from the latest status line. OpenTracker is also spoken to directly,
// over HTTP. Problems are reported as gtest failures, and the calls then return a plain empty or
// false value, so callers must check it. The environment declared here is handed on to the
// children.
extern char** environ;

namespace test_support {
namespace {

// Namespaces are named after the test process, so one left by a test that died can be told
// from one in use and removed by the next test.
constexpr const char* kNamespacePrefix = "btinterop-";

// Deletes namespaces whose test process is gone. The process id is read from the name: for
// "btinterop-1234-1" strtol stops at the dash and gives 1234, and the namespace goes if /proc/1234
// does not exist.
void RemoveStaleNamespaces() {
  std::error_code ec;
  // With an error code the iterator does not throw: if the folder is missing, the loop simply has
  // nothing to visit.
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kNamespacePrefix, 0) != 0) continue;
    const std::string rest = name.substr(std::strlen(kNamespacePrefix));
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    // A name without a positive number after the prefix is left alone, as its owner cannot be
    // told.
    if (pid <= 0 || std::filesystem::exists("/proc/" + std::to_string(pid))) continue;
    platform::RunProcess({"ip", "netns", "del", name}, 10000);
  }
}

bool ParseIpv4(const std::string& ip, in_addr* out) { return ::inet_pton(AF_INET, ip.c_str(), out) == 1; }

// Sizes as aria2c prints them: "65MiB", "1.2KiB", "0B".
std::int64_t ParseAria2Size(const std::string& text) {
  // Gives bytes, or -1 if the text does not start with a number: "65MiB" is 65 * 1048576 =
  // 68157440, and "1.2KiB" is 1228.8, rounded to 1229. Units are compared as prefixes, so text
  // after them, such as ")]", does no harm.
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return -1;
  const std::string unit(end);
  double scale = 1;
  if (unit.rfind("KiB", 0) == 0) scale = 1024.0;
  if (unit.rfind("MiB", 0) == 0) scale = 1024.0 * 1024;
  if (unit.rfind("GiB", 0) == 0) scale = 1024.0 * 1024 * 1024;
  return static_cast<std::int64_t>(std::llround(value * scale));
}

// Only records the failure; it cannot end the caller, which has to test for root again and return.
void RequireRoot(const std::string& what) {
  if (::geteuid() != 0) ADD_FAILURE() << what << " needs root";
}

}  // namespace

std::string SupportScript(const std::string& name) { return std::string(SUPPORT_SCRIPTS_DIR) + "/" + name; }

// Finds "key=number" where the key starts the line or follows a space, so asking for "loaded" does
// not match inside "uploaded=5". The fallback is returned when the key is absent or its first
// whole match has no number.
std::int64_t FieldOf(const std::string& line, const std::string& key, std::int64_t fallback) {
  const std::string needle = key + "=";
  std::size_t at = 0;
  while ((at = line.find(needle, at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ') {
      const char* start = line.c_str() + at + needle.size();
      char* end = nullptr;
      const long long v = std::strtoll(start, &end, 10);
      if (end != start) return v;
      return fallback;
    }
    at += needle.size();
  }
  return fallback;
}

// ---- NetNamespace ---------------------------------------------------------------------------

NetNamespace::NetNamespace(const std::vector<std::string>& addresses) {
  // Each early return leaves ok_ unset. When the program or root is missing, name_ stays empty as
  // well, and the destructor then has nothing to delete.
  RequireRoot("a network namespace");
  if (RequireProgram("ip", "iproute2").empty() || ::geteuid() != 0) return;
  RemoveStaleNamespaces();
  // Numbers the namespaces within this process, so that one test can hold several at once.
  static std::atomic<int> counter{0};
  name_ = kNamespacePrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  // Process ids are reused, so a dead test's namespace may bear this very name. The result is
  // ignored because normally there is none to delete.
  platform::RunProcess({"ip", "netns", "del", name_}, 10000);
  if (RunChecked({"ip", "netns", "add", name_}, 10000).exit_code != 0) return;
  // A new namespace starts with its loopback interface down, and the addresses added next are all
  // put on that interface.
  if (RunChecked(Wrap({"ip", "link", "set", "lo", "up"}), 10000).exit_code != 0) return;
  for (const std::string& a : addresses) {
    if (RunChecked(Wrap({"ip", "addr", "add", a + "/8", "dev", "lo"}), 10000).exit_code != 0) return;
  }
  ok_ = true;
}

NetNamespace::~NetNamespace() {
  // name_ is set before the namespace is made, so one whose setup failed halfway is deleted too.
  if (!name_.empty()) platform::RunProcess({"ip", "netns", "del", name_}, 10000);
}

// Puts the command behind `ip netns exec`: {"ls"} becomes {"ip", "netns", "exec", name_, "ls"}.
std::vector<std::string> NetNamespace::Wrap(const std::vector<std::string>& argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// In a namespace the port comes from the namespace object without probing. Otherwise the kernel
// picks one: a socket is bound to port 0, the number is read back and the socket is closed again
// so that the client can bind it. Returns 0 after a reported failure.
int FreePort(const std::string& ip, NetNamespace* ns, bool also_udp) {
  if (ns != nullptr) return ns->NextPort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (!ParseIpv4(ip, &addr.sin_addr)) {
    ADD_FAILURE() << "not an IPv4 address: " << ip;
    return 0;
  }
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Reset on each attempt, since getsockname stored the previous port in the same structure.
    addr.sin_port = 0;
    if (tcp < 0 || ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (tcp >= 0) ::close(tcp);
      ADD_FAILURE() << "cannot bind a TCP socket on " << ip << ": " << std::strerror(errno);
      return 0;
    }
    socklen_t len = sizeof addr;
    ::getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    bool udp_free = true;
    // addr now holds the port found for TCP, so this tries the same number for UDP. If it is taken
    // there, the loop asks for another one.
    if (also_udp) {
      const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      udp_free = udp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (udp >= 0) ::close(udp);
    }
    ::close(tcp);
    if (udp_free) return port;
  }
  ADD_FAILURE() << "no free port on " << ip;
  return 0;
}

// ---- ClientProcess --------------------------------------------------------------------------

ClientProcess::ClientProcess(std::string name, const std::vector<std::string>& argv, const std::string& log_path,
                             int time_limit_s, const NetNamespace* ns)
    : name_(std::move(name)), log_path_(log_path) {
  // `timeout` sends a termination signal after time_limit_s seconds and a kill signal 5 seconds
  // later, so a client ends even if the test process dies without stopping it.
  std::vector<std::string> full{"timeout", "-k", "5", std::to_string(time_limit_s)};
  const std::vector<std::string> inner = ns != nullptr ? ns->Wrap(argv) : argv;
  full.insert(full.end(), inner.begin(), inner.end());
  const std::string timeout_path = RequireProgram("timeout", "coreutils");
  if (timeout_path.empty() || argv.empty()) return;
  // posix_spawn does not search PATH, so the first argument has to be the full path.
  full[0] = timeout_path;

  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children started meanwhile; a stray copy of the
  // write end would hold back the end of file. The copies made by dup2 below do not carry the
  // flag, so the client keeps its output.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make a pipe for " << name_;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid. Stop, Kill and Reap rely on it when
  // they signal -pid_ to reach `timeout` and its descendants together.
  posix_spawnattr_setpgroup(&attr, 0);
  // A child inherits the signal mask. If the test process blocks termination signals, the SIGTERM
  // from Stop would otherwise stay pending in the client.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals also stay ignored across exec, so all of them are set back to their default
  // action.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> args;
  // The pointers lead into the strings of `full`, which must therefore stay unchanged until the
  // spawn call has returned.
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Returns the error number itself instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawn(&pid, full[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipe_fds[1]);
  // This process has closed its write end, so the reader sees end of file once the last child
  // holding the pipe is gone.
  out_ = pipe_fds[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << name_ << ": " << std::strerror(rc);
    return;
  }
  pid_ = pid;
  // Started last, because Collect uses out_ from its first step.
  reader_ = std::thread([this] { Collect(); });
}

// The order matters: kill the client, tell the reader to stop, join it, and only then close the
// descriptor that it polls.
ClientProcess::~ClientProcess() {
  Kill();
  // A program that left the group may still hold the pipe: stop reading rather than wait.
  stop_reading_ = true;
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

// Runs on the reader thread. The bytes go to the log unchanged, while lines_ gets the text cut at
// line feeds and carriage returns, because progress displays end with a bare carriage return.
void ClientProcess::Collect() {
  std::ofstream log(log_path_, std::ios::binary | std::ios::app);
  std::string pending;
  char buffer[8192];
  while (!stop_reading_) {
    pollfd p{out_, POLLIN, 0};
    // The 200 ms limit is what lets the loop notice stop_reading_ when the client prints nothing.
    const int ready = ::poll(&p, 1, 200);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) break;
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    log.write(buffer, n);
    log.flush();
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (pending[i] != '\n' && pending[i] != '\r') continue;
      // Skips empty pieces: "a\r\nb" gives the line "a", nothing for the gap between the two end
      // marks, and leaves "b" pending.
      if (i > start) {
        std::lock_guard<std::mutex> guard(mutex_);
        lines_.push_back({std::chrono::steady_clock::now(), pending.substr(start, i - start)});
      }
      start = i + 1;
    }
    // Keeps the unfinished tail, to be completed by the next read.
    pending.erase(0, start);
  }
  // Output that ends without a line end still counts as a line.
  if (!pending.empty()) {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({std::chrono::steady_clock::now(), pending});
  }
  // Set after the last line is stored, so whoever sees it true finds the list complete.
  reader_done_ = true;
}

// Collects the exit status once. After that the pid may belong to another process, so reaped_
// guards against waiting for it or signalling it again. With block false and the client still
// running, waitpid gives 0 and nothing changes.
void ClientProcess::Reap(bool block) {
  if (pid_ <= 0 || reaped_) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == pid_) {
    reaped_ = true;
    // -1 stands for an end by a signal; otherwise this is the exit code of `timeout`, the direct
    // child.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // What the client left behind in its group (a child of `timeout` or of `ip netns exec`).
    ::kill(-pid_, SIGKILL);
  }
}

// Has to reap on the way: an ended child that nobody waited for would still look alive.
bool ClientProcess::Running() {
  Reap(false);
  return pid_ > 0 && !reaped_;
}

// Returns the first matching line, including lines printed before the call. It gives up at the
// deadline, or sooner once the client has ended and its output has been searched.
std::optional<std::string> ClientProcess::WaitForLine(const std::function<bool(const std::string&)>& match,
                                                      int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The list only grows, so this index can be kept between rounds and a line is not tested twice.
  std::size_t checked = 0;
  for (;;) {
    {
      // match runs with mutex_ held, so it must not call methods such as Lines or LastLineWith,
      // which lock the same mutex.
      std::lock_guard<std::mutex> guard(mutex_);
      for (; checked < lines_.size(); ++checked) {
        if (match(lines_[checked].text)) return lines_[checked].text;
      }
    }
    const bool running = Running();
    if (!running) {
      // The reader may still hold its last lines: give it a moment before the last look.
      const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // This wait is not bound by timeout_ms: for a client that has just ended, the call can last
      // up to 2 seconds longer.
      while (!reader_done_ && std::chrono::steady_clock::now() < grace) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::lock_guard<std::mutex> guard(mutex_);
      for (; checked < lines_.size(); ++checked) {
        if (match(lines_[checked].text)) return lines_[checked].text;
      }
      return std::nullopt;
    }
    // Tested after the search, so a timeout of 0 still looks once at what has been printed.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::optional<std::string> ClientProcess::WaitForText(const std::string& text, int timeout_ms) {
  return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout_ms);
}

// Returns a copy, because the reader thread may add to the list as soon as the lock is released.
std::vector<ClientProcess::Line> ClientProcess::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

// Searches from the newest line back, so for repeated status lines it gives the current one; empty
// if none matches.
std::string ClientProcess::LastLineWith(const std::string& text) const {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->text.find(text) != std::string::npos) return it->text;
  }
  return {};
}

// Asks the whole group to end, and leaves it to Wait to kill it after grace_ms. The result is the
// exit code, or -1 if the client was never started, had to be killed or died by a signal.
int ClientProcess::Stop(int grace_ms) {
  if (pid_ <= 0) return -1;
  Reap(false);
  if (!reaped_) {
    ::kill(-pid_, SIGTERM);
    return Wait(grace_ms);
  }
  return status_;
}

// Waits without a time limit, which is short as SIGKILL cannot be blocked or ignored. A second
// call does nothing, since the child has been reaped.
void ClientProcess::Kill() {
  if (pid_ <= 0) return;
  if (!reaped_) ::kill(-pid_, SIGKILL);
  Reap(true);
}

// Polls every 10 ms because waitpid has no timeout of its own. A client that outlasts the time is
// killed and -1 is returned.
int ClientProcess::Wait(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!reaped_) {
    Reap(false);
    if (reaped_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      Kill();
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ClientProcess::Describe(std::size_t last_lines) const {
  std::lock_guard<std::mutex> guard(mutex_);
  std::ostringstream out;
  out << "---- " << name_ << " (log " << log_path_ << "), last lines:\n";
  // The sizes are unsigned, so the subtraction is made only when it cannot wrap: 30 lines with
  // last_lines 20 start at 10, and 5 lines start at 0.
  const std::size_t from = lines_.size() > last_lines ? lines_.size() - last_lines : 0;
  for (std::size_t i = from; i < lines_.size(); ++i) out << "  " << lines_[i].text << "\n";
  return out.str();
}

// ---- LibtorrentPeer -------------------------------------------------------------------------

namespace {

// Options that are zero or empty are left off the command line, so the script uses its own
// defaults for them.
std::vector<std::string> LibtorrentArgv(PeerMode mode, const std::string& torrent, const std::string& save,
                                        const PeerOptions& o) {
  std::vector<std::string> argv{kPython,     SupportScript("lt_peer.py"),
                                "--mode",    mode == PeerMode::kSeed ? "seed" : "leech",
                                "--torrent", torrent,
                                "--save",    save,
                                "--listen",  o.ip,
                                "--timeout", std::to_string(o.time_limit_s)};
  for (const std::string& p : o.peers) argv.insert(argv.end(), {"--peer", p});
  if (o.upload_limit > 0) argv.insert(argv.end(), {"--upload-limit", std::to_string(o.upload_limit)});
  if (o.download_limit > 0) argv.insert(argv.end(), {"--download-limit", std::to_string(o.download_limit)});
  if (!o.tracker.empty()) argv.insert(argv.end(), {"--tracker", o.tracker});
  return argv;
}

}  // namespace

// The script gets time_limit_s as its own timeout and `timeout` gets 10 seconds more, so the
// script has the chance to end by itself first.
LibtorrentPeer::LibtorrentPeer(PeerMode mode, const std::string& torrent, const std::string& save,
                               const std::string& work, const PeerOptions& options)
    : process_(std::string("libtorrent ") + (mode == PeerMode::kSeed ? "seed" : "leecher") + " on " + options.ip,
               LibtorrentArgv(mode, torrent, save, options), work + "/lt_peer.log", options.time_limit_s + 10,
               options.ns) {}

// Waits for either "listening " or "error ", so that a failed start is reported at once instead of
// after the full timeout. The address is remembered and later calls return it without searching.
std::string LibtorrentPeer::WaitListening(int timeout_ms) {
  if (!address_.empty()) return address_;
  const auto line = process_.WaitForLine(
      [](const std::string& l) { return l.rfind("listening ", 0) == 0 || l.rfind("error ", 0) == 0; }, timeout_ms);
  if (!line || line->rfind("listening ", 0) != 0) {
    ADD_FAILURE() << "the libtorrent peer does not listen\n" << process_.Describe();
    return {};
  }
  address_ = line->substr(std::strlen("listening "));
  return address_;
}

// Both numbers come from one status line, so they belong to the same moment. Before the first such
// line, FieldOf gets an empty string and returns its fallback.
TransferCounts LibtorrentPeer::Counts() const {
  const std::string line = process_.LastLineWith("status ");
  return {FieldOf(line, "uploaded"), FieldOf(line, "downloaded")};
}

// A status line printed before the call counts as well, so this returns at once if the amount was
// reached earlier.
bool LibtorrentPeer::WaitDownloaded(std::int64_t bytes, int timeout_ms) {
  return process_
      .WaitForLine(
          [bytes](const std::string& l) { return l.rfind("status ", 0) == 0 && FieldOf(l, "downloaded") >= bytes; },
          timeout_ms)
      .has_value();
}

// ---- Aria2Peer ------------------------------------------------------------------------------

namespace {

std::vector<std::string> Aria2Argv(PeerMode mode, const std::string& torrent, const std::string& save,
                                   const std::string& work, const std::string& ip, int port, const PeerOptions& o) {
  // Peer discovery by DHT, local broadcast and peer exchange is off, and the trackers named in the
  // torrent are excluded, so the client learns addresses from the tracker given in the options.
  // The one-second summary and the readout supply the lines that WaitSeeding and Counts look for.
  std::vector<std::string> argv{
      "aria2c",
      "--no-conf=true",
      "--dir=" + save,
      "--log=" + work + "/aria2c.debug.log",
      "--log-level=info",
      "--enable-dht=false",
      "--enable-dht6=false",
      "--bt-enable-lpd=false",
      "--enable-peer-exchange=false",
      "--bt-require-crypto=false",
      "--bt-min-crypto-level=plain",
      "--disable-ipv6=true",
      "--interface=" + ip,
      "--bt-external-ip=" + ip,
      "--listen-port=" + std::to_string(port),
      "--follow-torrent=true",
      "--file-allocation=none",
      "--summary-interval=1",
      "--console-log-level=notice",
      "--show-console-readout=true",
      "--enable-color=false",
      "--auto-save-interval=0",
      "--bt-save-metadata=false",
      "--bt-exclude-tracker=*",
      "--stop=" + std::to_string(o.time_limit_s),
  };
  if (!o.tracker.empty()) {
    // Announce again every few seconds: left to the tracker's interval, one announce lost under load
    // leaves it without peers for the rest of the test.
    argv.insert(argv.end(), {"--bt-tracker=" + o.tracker, "--bt-tracker-interval=5"});
  }
  // A seed checks the files on disk first and then uploads without a ratio limit, as 0.0 means
  // none. A leecher gets a seed time of 0 and so ends by itself after the download.
  if (mode == PeerMode::kSeed) {
    argv.insert(argv.end(), {"--check-integrity=true", "--seed-ratio=0.0", "--bt-seed-unverified=false"});
  } else {
    argv.insert(argv.end(), {"--seed-time=0", "--bt-stop-timeout=0"});
  }
  if (o.upload_limit > 0) argv.push_back("--max-overall-upload-limit=" + std::to_string(o.upload_limit));
  if (o.download_limit > 0) argv.push_back("--max-overall-download-limit=" + std::to_string(o.download_limit));
  argv.push_back(torrent);
  return argv;
}

}  // namespace

// The port is chosen once, stored in address_ and read back from there for the command line.
// Members are initialised in the order of their declaration, so address_ has to be declared before
// process_.
Aria2Peer::Aria2Peer(PeerMode mode, const std::string& torrent, const std::string& save, const std::string& work,
                     const PeerOptions& options)
    : address_(options.ip + ":" + std::to_string(FreePort(options.ip, options.ns))),
      debug_log_(work + "/aria2c.debug.log"),
      process_(
          std::string("aria2c ") + (mode == PeerMode::kSeed ? "seed" : "leecher") + " on " + address_,
          Aria2Argv(mode, torrent, save, work, options.ip, std::stoi(address_.substr(address_.find(':') + 1)), options),
          work + "/aria2c.log", options.time_limit_s + 10, options.ns) {
  RequireProgram("aria2c", "aria2");
}

// Adds the last 30 debug log lines about trackers, announces and peers. The search words lack
// their first letter so that "Tracker" and "tracker" both match.
std::string Aria2Peer::Describe() const {
  std::ifstream in(debug_log_);
  std::deque<std::string> kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find("racker") == std::string::npos && line.find("nnounce") == std::string::npos &&
        line.find("eer") == std::string::npos)
      continue;
    kept.push_back(line);
    if (kept.size() > 30) kept.pop_front();
  }
  std::string out = process_.Describe(20) + "---- its debug log (" + debug_log_ + "), tracker and peer lines:\n";
  for (const std::string& line : kept) out += "  " + line + "\n";
  return out;
}

bool Aria2Peer::WaitSeeding(int timeout_ms) {
  return process_.WaitForLine([](const std::string& l) { return l.find(" SEED(") != std::string::npos; }, timeout_ms)
      .has_value();
}

bool Aria2Peer::WaitFinished(int timeout_ms) {
  return process_.WaitForText("Download complete:", timeout_ms).has_value();
}

// Prefers the totals in the client's closing line and falls back to the latest progress readout
// while it is still running. Values that cannot be read keep the defaults of TransferCounts.
TransferCounts Aria2Peer::Counts() const {
  TransferCounts c;
  const std::string closing = process_.LastLineWith("uploaded/downloaded=");
  if (!closing.empty()) {
    // 20 is the length of "uploaded/downloaded=". From "65MiB/0B" the part before the slash gives
    // 68157440 and the part after it 0.
    const std::string both = closing.substr(closing.find("uploaded/downloaded=") + 20);
    const std::size_t slash = both.find('/');
    if (slash != std::string::npos) {
      c.uploaded = ParseAria2Size(both.substr(0, slash));
      c.downloaded = ParseAria2Size(both.substr(slash + 1));
    }
    return c;
  }
  // Readout: "[#gid SEED(1.0) CN:1 SD:0 UL:53MiB(65MiB)]" or "[#gid 10MiB/65MiB(15%) ... DL:..]".
  const std::string readout = process_.LastLineWith("[#");
  const std::size_t ul = readout.find("UL:");
  if (ul != std::string::npos) {
    // The number right after "UL:" is the current speed; the total is the one in brackets, so
    // "UL:53MiB(65MiB)" counts as 65 MiB.
    const std::size_t open = readout.find('(', ul);
    if (open != std::string::npos) c.uploaded = ParseAria2Size(readout.substr(open + 1));
  } else if (!readout.empty()) {
    // A readout without "UL:" means that nothing has been uploaded yet, which differs from having
    // no readout at all.
    c.uploaded = 0;
  }
  const std::size_t hash = readout.find("[#");
  const std::size_t space = readout.find(' ', hash == std::string::npos ? 0 : hash);
  // In "[#gid 10MiB/65MiB(15%)" the text after the first space starts with the amount done, and
  // parsing stops at its unit: 10485760. A seeding readout has "SEED(" in that place, so it is
  // left out.
  if (space != std::string::npos && readout.find(" SEED(") == std::string::npos) {
    c.downloaded = ParseAria2Size(readout.substr(space + 1));
  }
  return c;
}

// ---- TransmissionSeed -----------------------------------------------------------------------

TransmissionSeed::TransmissionSeed(const std::string& torrent, const std::string& save, const std::string& work,
                                   const PeerOptions& options) {
  // Each early return leaves process_ null, which WaitSeeding and Counts test for.
  if (options.ns == nullptr) {
    ADD_FAILURE() << "transmission-cli runs in a network namespace: it does not dial 127/8 peers";
    return;
  }
  if (RequireProgram("transmission-cli", "transmission-cli").empty()) return;
  const int port = FreePort(options.ip, options.ns);
  address_ = options.ip + ":" + std::to_string(port);
  const std::string config = work + "/transmission";
  std::filesystem::create_directories(config);
  // Plaintext preferred ("encryption": 0), nothing that finds peers or opens ports on its own,
  // no limits, and only the namespace address to bind to.
  std::ostringstream settings;
  // The file must be complete before the client starts, as it is read from the folder passed with
  // -g. The speed setting is in kB/s: an upload_limit of 50000 becomes 50, and anything below 1000
  // becomes 1, because 0 would stop the upload.
  settings << "{\n"
           << "  \"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, \"utp-enabled\": false,\n"
           << "  \"port-forwarding-enabled\": false, \"encryption\": 0, \"blocklist-enabled\": false,\n"
           << "  \"bind-address-ipv4\": \"" << options.ip << "\", \"bind-address-ipv6\": \"::1\",\n"
           << "  \"peer-port\": " << port << ", \"peer-port-random-on-start\": false,\n"
           << "  \"speed-limit-up-enabled\": " << (options.upload_limit > 0 ? "true" : "false")
           << ", \"speed-limit-up\": " << std::max<std::int64_t>(1, options.upload_limit / 1000) << ",\n"
           << "  \"speed-limit-down-enabled\": false, \"alt-speed-enabled\": false,\n"
           << "  \"ratio-limit-enabled\": false, \"idle-seeding-limit-enabled\": false,\n"
           << "  \"rpc-enabled\": false, \"start-added-torrents\": true, \"incomplete-dir-enabled\": false,\n"
           << "  \"download-dir\": \"" << save << "\", \"message-level\": 2, \"peer-limit-per-torrent\": 60\n"
           << "}\n";
  WriteFile(config + "/settings.json", settings.str());
  // Unbuffered: its status lines end in a carriage return, and through a pipe they would come in
  // blocks seconds late.
  std::vector<std::string> argv{"stdbuf", "-o0", "transmission-cli",   "-g",  config, "-w",
                                save,     "-p",  std::to_string(port), "-et", "-M",   "-v"};
  // The limit is given here as well as in settings.json, so a change to it has to be made in both
  // places.
  if (options.upload_limit > 0) {
    argv.insert(argv.end(), {"-u", std::to_string(std::max<std::int64_t>(1, options.upload_limit / 1000))});
  } else {
    argv.push_back("-U");
  }
  argv.push_back("-D");
  argv.push_back(torrent);
  // The client is not told of a time limit, so `timeout` gets time_limit_s without the extra
  // seconds that the other peers have.
  process_ = std::make_unique<ClientProcess>("transmission-cli seed on " + address_, argv, work + "/transmission.log",
                                             options.time_limit_s, options.ns);
}

bool TransmissionSeed::WaitSeeding(int timeout_ms) {
  return process_ && process_->WaitForText("Seeding", timeout_ms).has_value();
}

// The client prints a share ratio, not a byte count, so the result is an estimate: 0.25 with a
// torrent of 10000000 bytes gives 2500000. It can be off by about one hundredth of the size, as
// the ratio has two decimals.
TransferCounts TransmissionSeed::Counts(std::int64_t torrent_size) const {
  TransferCounts c;
  if (!process_) return c;
  // "Seeding, uploading to 1 of 1 peer(s), 647 kB/s [1.00]": the ratio is uploaded / size.
  const std::string line = process_->LastLineWith("Seeding");
  const std::size_t open = line.rfind('[');
  if (open == std::string::npos) return c;
  const std::string ratio = line.substr(open + 1);
  // The client prints "None" instead of a number while there is no ratio to show.
  if (ratio.rfind("None", 0) == 0) {
    c.uploaded = 0;
  } else {
    char* end = nullptr;
    const double r = std::strtod(ratio.c_str(), &end);
    if (end != ratio.c_str()) c.uploaded = static_cast<std::int64_t>(r * static_cast<double>(torrent_size));
  }
  // A seed starts with the complete data, so it has nothing to download.
  c.downloaded = 0;
  return c;
}

// ---- OpenTracker ----------------------------------------------------------------------------

OpenTracker::OpenTracker(const std::string& ip, const std::vector<std::string>& info_hashes_hex,
                         const std::string& work)
    : ip_(ip) {
  if (RequireProgram("opentracker", "opentracker").empty()) return;
  // The same number is passed below for TCP and for UDP, so it must be free for both.
  port_ = FreePort(ip, nullptr, /*also_udp=*/true);
  // opentracker will not run as root: it changes into this folder as its root and drops to
  // nobody, who must be able to read the whitelist there.
  const std::string root = work + "/opentracker";
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0755);
  // One hash per line; the tracker serves just the torrents on this list.
  std::string list;
  for (const std::string& h : info_hashes_hex) list += h + "\n";
  WriteFile(root + "/whitelist.txt", list);
  ::chmod((root + "/whitelist.txt").c_str(), 0644);
  const std::string port = std::to_string(port_);
  process_ =
      std::make_unique<ClientProcess>("opentracker on " + ip + ":" + port,
                                      std::vector<std::string>{"opentracker", "-i", ip, "-p", port, "-P", port, "-d",
                                                               root, "-w", "whitelist.txt", "-u", "nobody"},
                                      work + "/opentracker.log", 290);
}

std::string OpenTracker::AnnounceUrl() const { return "http://" + ip_ + ":" + std::to_string(port_) + "/announce"; }

// Ready means that a TCP connection is accepted, whatever the tracker has printed. If it has
// ended, the loop stops early and the failure shows its last lines.
bool OpenTracker::WaitReady(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  // FreePort returns 0 after reporting its own failure, so nothing more is reported here.
  if (port_ == 0 || !ParseIpv4(ip_, &addr.sin_addr)) return false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (process_ && !process_->Running()) break;
    // A new socket for each try, since the state of a socket after a failed connect is not
    // specified.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool up = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (s >= 0) ::close(s);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "opentracker does not answer on " << AnnounceUrl() << "\n"
                << (process_ ? process_->Describe() : std::string());
  return false;
}

// Announces a made-up peer to the tracker and returns the peers it answers with, or nullopt if the
// input is bad or the request fails.
std::optional<std::vector<std::string>> OpenTracker::Announce(const std::string& info_hash_hex,
                                                              const std::string& peer_ip, int peer_port) {
  if (info_hash_hex.size() != 40) return std::nullopt;
  std::string query = "/announce?info_hash=";
  // Two hex digits become one escaped byte, so "ab12" turns into "%ab%12"; 40 digits make the 20
  // bytes of an info hash.
  for (std::size_t i = 0; i < 40; i += 2) query += "%" + info_hash_hex.substr(i, 2);
  // A fixed peer id per announced address: a second announce of the same peer replaces the first.
  std::string id = "-IT0001-" + peer_ip;
  id.resize(20, '0');
  query += "&peer_id=";
  // Unsigned, so that a byte above 127 is not sign-extended into more than two digits. The buffer
  // holds the percent sign, two digits and the terminator.
  for (unsigned char ch : id) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", ch);
    query += hex;
  }
  // left=0 announces the peer as a seed, and compact=1 asks for the six-byte records that
  // CompactPeersOf reads. With HTTP/1.0 the server closes the connection after its reply, which
  // ends the read loop below.
  query += "&port=" + std::to_string(peer_port) + "&uploaded=0&downloaded=0&left=0&event=started&compact=1&numwant=50";
  const std::string request = "GET " + query + " HTTP/1.0\r\nHost: " + ip_ + "\r\n\r\n";

  sockaddr_in from{};
  from.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port_));
  if (!ParseIpv4(peer_ip, &from.sin_addr) || !ParseIpv4(ip_, &to.sin_addr)) return std::nullopt;
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  std::string reply;
  // Binding to peer_ip first makes the connection come from that address, which the tracker takes
  // as the peer's own. The source port is left to the kernel; the announced port travels in the
  // query.
  bool sent = ::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
              ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
              ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // If a step above failed, the loop is skipped, and the empty reply is reported below as a
  // refused announce.
  while (sent && std::chrono::steady_clock::now() < deadline) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(s);
  if (reply.rfind("HTTP/1.", 0) != 0 || reply.find(" 200") == std::string::npos) {
    ADD_FAILURE() << "opentracker refused the announce of " << peer_ip << ":" << peer_port << ": " << reply;
    return std::nullopt;
  }
  return CompactPeersOf(reply);
}

std::vector<std::string> CompactPeersOf(const std::string& reply) {
  // "5:peers<n>:" and n/6 records of address and port.
  std::vector<std::string> peers;
  const std::size_t key = reply.find("5:peers");
  if (key == std::string::npos) return peers;
  char* end = nullptr;
  // 7 is the length of "5:peers"; the number after it must be followed directly by a colon.
  const long n = std::strtol(reply.c_str() + key + 7, &end, 10);
  if (end == nullptr || *end != ':' || n < 0) return peers;
  const std::size_t data = static_cast<std::size_t>(end - reply.c_str()) + 1;
  // Bounded by the stated length and by what really arrived, so a reply that was cut short gives
  // its complete records and no read goes past the end.
  for (long i = 0; i + 6 <= n && data + static_cast<std::size_t>(i) + 6 <= reply.size(); i += 6) {
    const auto* b = reinterpret_cast<const unsigned char*>(reply.data() + data + i);
    peers.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]) + ":" + std::to_string(b[4] << 8 | b[5]));
  }
  return peers;
}

}  // namespace test_support
