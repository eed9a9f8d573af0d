// SPDX-License-Identifier: MIT
// rendezvous_double: the rendezvous server's test double on a real UDP socket, for tests and
// benchmarks that run engines as processes (on loopback or in network namespaces of their own).
//
//   rendezvous_double [--ip A.B.C.D] [--port N] [--log FILE] [--silent] [--no-registration-reports]
//                     [--no-relay-notices] [--report IP[:PORT]] [--drop-every N] [--delay-ms N]
//                     [--answer-port N] [--ignore-stdin]
//
// Prints "listening <ip>:<port>" once bound (port 0 lets the kernel choose), then answers until
// SIGTERM or SIGINT, or until its standard input closes (unless --ignore-stdin: a background job
// whose standard input is /dev/null would otherwise stop at once).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/udp_transport.hpp"
#include "tools/rendezvous_double/rendezvous_double.hpp"

namespace {

volatile std::sig_atomic_t g_stop_signal = 0;
std::atomic<bool> g_stdin_closed{false};

void OnStopSignal(int) { g_stop_signal = 1; }

int Usage(const char* why) {
  std::fprintf(stderr,
               "rendezvous_double: %s\n"
               "usage: rendezvous_double [--ip A.B.C.D] [--port N] [--log FILE] [--silent]\n"
               "         [--no-registration-reports] [--no-relay-notices] [--report IP[:PORT]]\n"
               "         [--drop-every N] [--delay-ms N] [--answer-port N] [--ignore-stdin]\n",
               why);
  return 2;
}

bool ParseNumber(std::string_view text, long max, long* out) {
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using tools::rendezvous::Endpoint;
  Endpoint bind{0, 0};
  bind.ip = tools::rendezvous::ParseEndpoint("127.0.0.1")->ip;
  std::string log_path;
  tools::rendezvous::Switches switches;
  long answer_port = -1;
  bool watch_stdin = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long number = 0;
    if (arg == "--ip") {
      const char* v = value();
      const auto e = v ? tools::rendezvous::ParseEndpoint(v) : std::nullopt;
      if (!e || e->port != 0) return Usage("--ip takes a dotted-quad IPv4 address");
      bind.ip = e->ip;
    } else if (arg == "--port") {
      const char* v = value();
      if (!v || !ParseNumber(v, 65535, &number)) return Usage("--port takes 0..65535");
      bind.port = static_cast<std::int32_t>(number);
    } else if (arg == "--log") {
      const char* v = value();
      if (!v || !*v) return Usage("--log takes a file name");
      log_path = v;
    } else if (arg == "--silent") {
      switches.silent = true;
    } else if (arg == "--no-registration-reports") {
      switches.answer_registrations = false;
    } else if (arg == "--no-relay-notices") {
      switches.relay_notices = false;
    } else if (arg == "--report") {
      const char* v = value();
      const auto e = v ? tools::rendezvous::ParseEndpoint(v) : std::nullopt;
      if (!e) return Usage("--report takes IP or IP:PORT");
      switches.reported = *e;
    } else if (arg == "--drop-every") {
      const char* v = value();
      if (!v || !ParseNumber(v, 1000000, &number)) return Usage("--drop-every takes a count");
      switches.drop_every = static_cast<int>(number);
    } else if (arg == "--delay-ms") {
      const char* v = value();
      if (!v || !ParseNumber(v, 3600000, &number)) return Usage("--delay-ms takes milliseconds");
      switches.delay_ms = static_cast<std::uint32_t>(number);
    } else if (arg == "--answer-port") {
      const char* v = value();
      if (!v || !ParseNumber(v, 65535, &number)) return Usage("--answer-port takes 0..65535");
      answer_port = number;
    } else if (arg == "--ignore-stdin") {
      watch_stdin = false;
    } else {
      return Usage("unknown argument");
    }
  }

  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::out | std::ios::trunc);
    if (!log) {
      std::fprintf(stderr, "rendezvous_double: cannot write %s\n", log_path.c_str());
      return 1;
    }
  }
  engine::base::SocketDatagramPort port;
  if (!port.Open(bind.ip, bind.port)) {
    std::fprintf(stderr, "rendezvous_double: cannot bind %s\n", tools::rendezvous::FormatEndpoint(bind).c_str());
    return 1;
  }
  engine::base::SocketDatagramPort other;
  if (answer_port >= 0) {
    if (!other.Open(bind.ip, static_cast<std::int32_t>(answer_port))) {
      std::fprintf(stderr, "rendezvous_double: cannot bind the answer port %ld\n", answer_port);
      return 1;
    }
    switches.answer_port = &other;
  }
  tools::rendezvous::RendezvousDouble server(port);
  server.switches = switches;
  server.log_limit = 0;  // the log goes to the file only: a long run must not grow in memory
  if (log.is_open()) {
    server.on_datagram = [&log](const tools::rendezvous::LoggedDatagram& d) {
      log << tools::rendezvous::FormatLogLine(d) << '\n';
      log.flush();
    };
  }

  std::signal(SIGTERM, OnStopSignal);
  std::signal(SIGINT, OnStopSignal);
  if (watch_stdin) {
    // Reads until the end of the input; left running (blocked in the read) when a signal stops us.
    std::thread([] {
      std::string line;
      while (std::getline(std::cin, line)) {
      }
      g_stdin_closed = true;
    }).detach();
  }
  std::printf("listening %s\n", tools::rendezvous::FormatEndpoint({bind.ip, port.LocalPort()}).c_str());
  if (answer_port >= 0) std::printf("answering from port %d\n", other.LocalPort());
  std::fflush(stdout);

  while (g_stop_signal == 0 && !g_stdin_closed) {
    if (server.Process() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::printf("stopped after %d registrations, %d probes, %d batches\n", server.counts.registrations,
              server.counts.probes, server.counts.batches);
  std::fflush(stdout);
  return 0;
}
