// SPDX-License-Identifier: MIT
#pragma once
// The demo origin (tools/demo_origin/demo_origin.py) for a job folder: nginx, opentracker, a
// libtorrent seed and the statistics-server double on the fixed loopback ports of the job's
// [Origin] section. Tests that start one hold the CTest RESOURCE_LOCK "demo_origin".

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The addresses of the demo job's [Origin] section.
inline constexpr const char* kOriginHttpIp = "127.0.0.1";
inline constexpr int kOriginHttpPort = 18080;
inline constexpr const char* kOriginTrackerIp = "127.0.0.1";
inline constexpr int kOriginTrackerPort = 18069;
inline constexpr const char* kOriginStatsIp = "127.0.0.1";
inline constexpr int kOriginStatsPort = 18090;
inline constexpr const char* kOriginSeedIp = "127.0.0.2";
inline constexpr int kOriginSeedPort = 18201;

std::string DemoOriginScript();

struct DemoOriginOptions {
  int max_seconds = 280;
  // Started by an intermediate process that the test can end, to see the origin follow its parent.
  bool through_parent = false;
  // nginx's pace per response in KiB/s, 0 for none.
  int http_rate_kib = 0;
};

class DemoOrigin {
 public:
  // Starts the script with --foreground for `job` (a job folder) and `work` (created when missing).
  DemoOrigin(const std::string& job, const std::string& work, const DemoOriginOptions& options = {});
  // Stop().
  ~DemoOrigin();
  DemoOrigin(const DemoOrigin&) = delete;
  DemoOrigin& operator=(const DemoOrigin&) = delete;

  // Waits for "READY"; fails the test with the origin's output when it does not come.
  bool WaitReady(int timeout_ms = 120000);
  // SIGTERM to the origin, SIGKILL to its group after `grace_ms`; its exit status (-1: a signal).
  int Stop(int grace_ms = 20000);
  // Sends `signal` to the process the test started (the intermediate parent when there is one).
  void Signal(int signal);
  // Waits at most `timeout_ms` for the started process to end; its exit status, or nullopt.
  std::optional<int> WaitExit(int timeout_ms);

  const std::string& work() const { return work_; }
  std::string access_log() const { return work_ + "/nginx/access.log"; }
  std::vector<std::string> AccessLog() const;
  // Everything it printed so far.
  std::string Output();
  // The processes it started as services.txt lists them: "origin", "watchdog", "nginx",
  // "opentracker", "statistics_server", "seed".
  std::map<std::string, int> Processes() const;

 private:
  void Drain(int timeout_ms);

  std::string work_;
  int pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
};

// A TCP port that something else listens on for as long as the object lives.
class HeldPort {
 public:
  HeldPort(const std::string& ip, int port);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return socket_ >= 0; }

 private:
  int socket_ = -1;
};

// kill(2) of one process by its id.
void SignalProcess(int pid, int signal);
// Whether a process runs (a zombie counts as ended).
bool ProcessAlive(int pid);
// Whether `port` of `ip` can be bound (TCP with SO_REUSEADDR, as servers bind; or UDP).
bool PortFree(const std::string& ip, int port, bool udp = false);

struct HttpReply {
  int status = 0;                              // 0: no reply
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};
// One HTTP/1.0 GET from `from_ip` to ip:port with an optional Range header.
HttpReply LoopbackHttpGet(const std::string& ip, int port, const std::string& path, const std::string& range = {},
                          const std::string& from_ip = "127.0.0.1");

// An announce from `peer_ip`:`peer_port` to the origin's HTTP tracker; the compact peers as "ip:port",
// or nullopt when the tracker does not answer 200. `failure` receives a "failure reason".
std::optional<std::vector<std::string>> OriginAnnounce(const std::string& info_hash_hex, const std::string& peer_ip,
                                                       int peer_port, const std::string& event,
                                                       std::string* failure = nullptr);

// Whether a UDP tracker at ip:port answers a connect request with its connection id.
bool UdpTrackerConnects(const std::string& ip, int port);

}  // namespace test_support
