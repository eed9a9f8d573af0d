// SPDX-License-Identifier: MIT
// One UDP-transport connection against one TCP connection on loopback, in the same run: throughput
// and CPU (both ends and their threads are in this process; CPU is the process's user + system time
// over the transfer) at 0 %, 1 % and 5 % loss.
//
// The transport's loss comes from `LossyDatagramPort` on both servers from the moment the connection
// stands (seeded: the same datagrams of the transfer are lost in every run). TCP's loss comes from nftables dropping
// that share of TCP packets in a private network namespace (this program runs its TCP leg again inside one); without
// root, or without `ip` and `nft`, the TCP legs under loss are left out and the run says so. The rendezvous double runs
// in-process and stops once the connection is made; the connect time is not measured.
//
//   udp_transport_bench [--scale F]
//
// Sizes at 0 / 1 / 5 % loss: the transport 8 MiB / 1 MiB / 256 KiB, TCP 2048 / 512 / 128 MiB;
// --scale multiplies them.
//
// Ends with `LEG <name> ...` lines and `RATIO <name> <value>` lines (higher is better): the
// transport's throughput over TCP's and TCP's CPU per MiB over the transport's, at each loss.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/lossy_datagram_port.hpp"
#include "engine/base/datagram_socket.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/base/udp_transport.hpp"
#include "platform/process.hpp"
#include "tools/rendezvous_double/rendezvous_double.hpp"

namespace {

using namespace engine::base;
using Clock = std::chrono::steady_clock;

// Runs paired transfers at three loss levels and turns each pair into ratios. The UDP leg runs in
// this process; the TCP leg does too without loss, but under loss it runs in a child process whose
// printed result is parsed back. A leg first sets up its connection, then reads the clocks, starts
// a sender thread and receives on the calling thread, both threads bound by one deadline. Each leg
// hands back a Result, with the reason in why when it failed, and main forms ratios only when both
// legs of a level succeeded.
constexpr double kMiB = 1024.0 * 1024.0;
constexpr std::size_t kChunk = 64 * 1024;
// Compared with LastError() after a Send or Recv that moved nothing: this value means wait and try
// again, any other ends the transfer loop.
constexpr int kWouldBlock = 10035;

// ok starts false, so an early return only has to fill in why; wall and cpu mean something only
// when ok is true.
struct Result {
  bool ok = false;
  std::string why;
  double wall = 0;  // seconds of the transfer
  double cpu = 0;   // process CPU seconds over the transfer
  std::uint64_t bytes = 0;
  std::string extra;
};

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Binds a throwaway socket to port 0 so that the system picks a port, and returns its number; 0
// means the bind failed.
std::int32_t FreeUdpPort(std::uint32_t ip) {
  QDatagramSocket probe;
  probe.SetBlocking(false);
  if (!probe.Bind(0, ip)) return 0;
  return probe.GetLocalPort();
}

// Polls done every 2 ms. The condition is tested before the clock, so one that already holds
// succeeds even with a zero limit. done runs many times and may do work of its own, as the
// accepting condition in UdpLeg does.
template <typename Done>
bool WaitUntil(Done done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// ---- the transport ----------------------------------------------------------------------------

Result UdpLeg(double loss, std::uint64_t bytes, int limit_s) {
  Result r;
  r.bytes = bytes;
  const std::uint32_t rv_ip = MakeIPv4(127, 0, 0, 1), a_ip = MakeIPv4(127, 0, 0, 2), b_ip = MakeIPv4(127, 0, 0, 3);
  SocketDatagramPort rv_port;
  if (!rv_port.Open(rv_ip, 0)) {
    r.why = "cannot bind the rendezvous double";
    return r;
  }
  tools::rendezvous::RendezvousDouble rendezvous(rv_port);
  rendezvous.log_limit = 0;
  std::atomic<bool> rendezvous_stop{false};
  // Serves registrations while the calling thread waits for them. It sleeps 1 ms only when
  // Process() handled nothing, so a burst is worked off without pauses.
  std::thread rendezvous_thread([&] {
    while (!rendezvous_stop) {
      if (rendezvous.Process() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Reads the rendezvous port, so rv_port must be open before this is called. The tag fills the
  // last six bytes of the peer id and so keeps the two servers' ids apart.
  const auto config = [&](std::uint32_t ip, std::uint8_t tag) {
    UdpServerConfig c;
    c.rendezvous_host = "127.0.0.1";
    c.rendezvous_port = rv_port.LocalPort();
    c.local_ip = ip;
    c.local_port = FreeUdpPort(ip);
    c.peer_id = UdpPeerId{'B', 'n', tag, tag, tag, tag, tag, tag};
    return c;
  };
  const UdpServerConfig a_config = config(a_ip, 1), b_config = config(b_ip, 2);
  SocketDatagramPort a_socket, b_socket;
  // Lossless until the connection stands: registration and handshake are not what is measured.
  bench::LossyDatagramPort a_port(a_socket, 0, 1), b_port(b_socket, 0, 2);
  QUInternalServer a(a_config, a_port, EngineUdpClock());
  QUInternalServer b(b_config, b_port, EngineUdpClock());
  const auto resolve = [rv_ip](const std::string&) { return rv_ip; };
  // The way out for each failure while the rendezvous thread runs: destroying a std::thread that
  // is still joinable terminates the program. It must not be used after the join further down,
  // since a second join would throw.
  const auto finish = [&](std::string why) {
    r.why = std::move(why);
    rendezvous_stop = true;
    rendezvous_thread.join();
    return r;
  };
  if (!a.Start(resolve) || !b.Start(resolve)) return finish("cannot start the servers");
  if (!WaitUntil([&] { return a.Registered() && b.Registered(); }, std::chrono::seconds(30))) {
    return finish("no registration");
  }
  // The listener is bound to b's own UDP port number as its service, and a.Connect below names the
  // same number together with b's peer id.
  const UdpSocketId l = b.Socket();
  const auto service = static_cast<std::uint32_t>(b_config.local_port);
  if (l == 0 || b.Bind(l, service) != 0 || b.Listen(l, 5) != 0) return finish("cannot listen");
  const UdpSocketId s = a.Socket();
  a.Connect(s, UdpAddress{b_ip, service, b_config.peer_id});
  UdpSocketId c = 0;
  if (!WaitUntil(
          [&] {
            // Accept is called only until it yields a socket, so a later poll cannot overwrite c.
            // The wait goes on until a's side is established as well.
            if (c == 0) c = b.Accept(l, nullptr);
            return c != 0 && a.StateOf(s) == UdpState::kEstablished;
          },
          std::chrono::seconds(60))) {
    return finish("no connection");
  }
  // Stopped before the first CPU reading, so the polling of this thread is not charged to the
  // transfer.
  rendezvous_stop = true;
  rendezvous_thread.join();
  a_port.SetLoss(loss, 1);
  b_port.SetLoss(loss, 2);

  // Shared by the sender and the receiver, so a stalled transfer ends both loops instead of
  // hanging the run.
  const auto deadline = Clock::now() + std::chrono::seconds(limit_s);
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::atomic<bool> sender_failed{false};
  std::thread sender([&] {
    const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    std::uint64_t left = bytes;
    while (left > 0 && Clock::now() < deadline) {
      // The last piece may be shorter: 100000 bytes go out as 65536 and then 34464.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left));
      const std::int32_t sent = a.Send(s, std::span(chunk.data(), n));
      // Send may take less than it was offered, so left shrinks by what was accepted and the next
      // round offers the rest.
      if (sent > 0) {
        left -= static_cast<std::uint64_t>(sent);
        continue;
      }
      if (QUInternalServer::LastError() != kWouldBlock) break;
      // Built anew each round because Select gets a pointer to a list it is free to change.
      std::vector<UdpSocketId> write{s};
      a.Select(nullptr, &write, nullptr, 100);
    }
    // Also true when the deadline cut the loop short; it is read only after the join.
    sender_failed = left > 0;
  });
  std::vector<std::uint8_t> buffer(kChunk);
  std::uint64_t got = 0;
  while (got < bytes && Clock::now() < deadline) {
    const std::int32_t n = b.Recv(c, buffer);
    if (n > 0) {
      got += static_cast<std::uint64_t>(n);
      continue;
    }
    if (QUInternalServer::LastError() != kWouldBlock) break;
    std::vector<UdpSocketId> read{c};
    b.Select(&read, nullptr, nullptr, 100);
  }
  // Both readings are taken as the receive loop ends, before the join and the shutdown, so that
  // neither is counted.
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  sender.join();
  a.Stop();
  b.Stop();
  // Bytes are counted, not compared: the leg succeeds when the receiver got the full amount and
  // the sender had nothing left.
  r.ok = got == bytes && !sender_failed;
  if (!r.ok) r.why = "received " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
  // Large enough for two 20-digit counts: 8 + 20 + 1 + 20 + 10 characters and the terminator make
  // 60.
  char extra[96];
  std::snprintf(extra, sizeof extra, "dropped %llu/%llu datagrams",
                static_cast<unsigned long long>(a_port.Dropped() + b_port.Dropped()),
                static_cast<unsigned long long>(a_port.Sent() + b_port.Sent()));
  r.extra = extra;
  return r;
}

// ---- TCP --------------------------------------------------------------------------------------

Result TcpLeg(std::uint64_t bytes, int limit_s) {
  Result r;
  r.bytes = bytes;
  const std::uint32_t a_ip = MakeIPv4(127, 0, 0, 2), b_ip = MakeIPv4(127, 0, 0, 3);
  QStreamSocket listener;
  std::int32_t port = 0;
  // Tries ports 41000 to 41199 and stops at the first that can be listened on; port stays 0 when
  // none can.
  for (std::int32_t p = 41000; p < 41200 && port == 0; ++p) {
    if (listener.Listen(p, b_ip, nullptr)) port = p;
  }
  if (port == 0) {
    r.why = "cannot listen";
    return r;
  }
  QStreamSocket client;
  if (!client.Connect(b_ip, port, true, nullptr, a_ip, nullptr)) {
    r.why = "cannot connect";
    return r;
  }
  QStreamSocket* accepted = nullptr;
  // Gives up after 50 rounds, so a connection that never shows up becomes a failed leg rather than
  // a hang.
  for (int i = 0; i < 50 && accepted == nullptr; ++i) {
    listener.WaitReadable(1);
    accepted = listener.Accept();
  }
  if (accepted == nullptr) {
    r.why = "nothing to accept";
    return r;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(limit_s);
  const double cpu0 = CpuSeconds();
  const auto t0 = Clock::now();
  std::thread sender([&] {
    const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
    std::uint64_t left = bytes;
    // A blocking socket: each call returns once the chunk is with the kernel.
    while (left > 0 && Clock::now() < deadline) {
      const auto n = static_cast<std::int32_t>(std::min<std::uint64_t>(kChunk, left));
      if (client.Send(chunk.data(), n) < 0) break;
      left -= static_cast<std::uint64_t>(n);
    }
  });
  std::uint64_t got = 0;
  while (got < bytes && Clock::now() < deadline) {
    // A wait that finds nothing goes back to the loop condition, which is where the deadline is
    // checked.
    if (!accepted->WaitReadable(1)) continue;
    const std::int32_t n = accepted->Receive(static_cast<std::int32_t>(kChunk));
    if (n < 0) break;
    got += static_cast<std::uint64_t>(n);
    accepted->Consume(-1, true);
  }
  r.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  r.cpu = CpuSeconds() - cpu0;
  // The sender uses client and bytes by reference, so it has to end before this function returns.
  sender.join();
  accepted->DeleteThis();
  r.ok = got == bytes;
  if (!r.ok) r.why = "received " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes";
  return r;
}

// The TCP leg in a namespace of its own whose loopback drops `loss` % of TCP packets: this program
// again, with --tcp-leg, under `ip netns exec`; its result comes back as one line.
Result TcpLegWithLoss(const std::string& self, int loss, std::uint64_t bytes, int limit_s) {
  Result r;
  r.bytes = bytes;
  const std::string ip = platform::FindOnPath("ip"), nft = platform::FindOnPath("nft");
  if (ip.empty() || nft.empty()) {
    r.why = "needs ip (iproute2) and nft (nftables)";
    return r;
  }
  // The clock's tick count gives each leg its own namespace name, so the 1 % and 5 % legs do not
  // collide.
  const std::string ns = "udpbench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // Puts the namespace prefix before a command: {nft, rule} becomes ip netns exec <ns> nft <rule>.
  // argv is a copy, so the caller's list stays as it was.
  const auto in_ns = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {ip, "netns", "exec", ns});
    return argv;
  };
  if (platform::RunProcess({ip, "netns", "add", ns}, 10000).exit_code != 0) {
    r.why = "cannot make a network namespace (needs root)";
    return r;
  }
  // The random number runs from 0 to 99, so with loss 5 the values 0 to 4 match and 5 % of the
  // packets are dropped.
  const std::string rule =
      "add rule inet tcploss out meta l4proto tcp numgen random mod 100 < " + std::to_string(loss) + " drop";
  // A new namespace starts with its loopback down. From here on ready short-circuits: after one
  // failed step the later ones are not run.
  bool ready = platform::RunProcess(in_ns({ip, "link", "set", "lo", "up"}), 10000).exit_code == 0;
  for (const char* a : {"127.0.0.2/8", "127.0.0.3/8"}) {
    ready = ready && platform::RunProcess(in_ns({ip, "addr", "add", a, "dev", "lo"}), 10000).exit_code == 0;
  }
  // The order matters: the chain needs its table and the rule needs its chain.
  ready =
      ready && platform::RunProcess(in_ns({nft, "add table inet tcploss"}), 10000).exit_code == 0 &&
      platform::RunProcess(in_ns({nft, "add chain inet tcploss out { type filter hook output priority 0; }"}), 10000)
              .exit_code == 0 &&
      platform::RunProcess(in_ns({nft, rule}), 10000).exit_code == 0;
  if (!ready) {
    platform::RunProcess({ip, "netns", "del", ns}, 10000);
    r.why = "cannot set up the namespace's loss";
    return r;
  }
  // Allows the child 30 s beyond its own limit, 270000 ms for 240 s, so that it can reach its
  // deadline and report before it is cut off.
  const auto run = platform::RunProcess(in_ns({self, "--tcp-leg", std::to_string(bytes), std::to_string(limit_s)}),
                                        (limit_s + 30) * 1000);
  // Removed before the output is looked at, so a failed or unreadable leg leaves no namespace
  // behind either.
  platform::RunProcess({ip, "netns", "del", ns}, 10000);
  const std::size_t at = run.output.find("TCPLEG ");
  double wall = 0, cpu = 0;
  int ok = 0;
  // Searching for the marker tolerates other output ahead of it, and all three fields must parse.
  // The times are the child's own readings, so starting ip and nft is not part of them.
  if (at == std::string::npos || std::sscanf(run.output.c_str() + at, "TCPLEG %d %lf %lf", &ok, &wall, &cpu) != 3) {
    r.why = "the leg said nothing: " + run.output.substr(0, 300);
    return r;
  }
  r.ok = ok == 1;
  r.wall = wall;
  r.cpu = cpu;
  if (!r.ok) r.why = "incomplete";
  return r;
}

// Rates are per MiB because the legs move different amounts: 8 MiB in 2 s prints as 4 MiB/s.
void Report(const std::string& name, const Result& r) {
  if (!r.ok) {
    std::printf("LEG %-10s FAILED (%s)\n", name.c_str(), r.why.c_str());
    return;
  }
  const double mib = static_cast<double>(r.bytes) / kMiB;
  std::printf("LEG %-10s wall=%8.2f s  %9.3f MiB/s  cpu/MiB=%8.4f s  size=%.2f MiB%s%s\n", name.c_str(), r.wall,
              mib / r.wall, r.cpu / mib, mib, r.extra.empty() ? "" : "  ", r.extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode, entered by TcpLegWithLoss. The printed line must keep the fields and order its
  // sscanf expects; the reason for a failure is not passed on.
  if (argc == 4 && std::string_view(argv[1]) == "--tcp-leg") {
    const Result r = TcpLeg(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
    std::printf("TCPLEG %d %.6f %.6f\n", r.ok ? 1 : 0, r.wall, r.cpu);
    return r.ok ? 0 : 1;
  }
  double scale = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--scale" && i + 1 < argc) {
      scale = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "usage: udp_transport_bench [--scale F]\n");
      return 2;
    }
  }
  // Written as a negation so that NaN is caught along with zero, negative values and text that
  // strtod reads as 0.
  if (!(scale > 0)) scale = 1;
  std::error_code ec;
  // The real path is needed because /proc/self/exe, opened by ip in the namespace, would name ip
  // itself. With the error code a failure gives an empty path, not an exception, and only the TCP
  // legs under loss are lost.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  TimeEnsure();
  struct Level {
    int loss;
    double udp_mib;
    double tcp_mib;
  };
  const Level levels[] = {{0, 8, 2048}, {1, 1, 512}, {5, 0.25, 128}};
  constexpr int kLimit = 240;
  std::vector<std::string> ratios;
  for (const Level& level : levels) {
    // Fractions of a byte are cut off; 0.25 MiB at scale 1 is 262144 bytes.
    const auto size = [&](double mib) { return static_cast<std::uint64_t>(mib * scale * kMiB); };
    const std::string suffix = "loss" + std::to_string(level.loss);
    const Result udp = UdpLeg(level.loss, size(level.udp_mib), kLimit);
    Report("udp_" + suffix, udp);
    Result tcp;
    if (level.loss == 0) {
      tcp = TcpLeg(size(level.tcp_mib), kLimit);
    } else if (self.empty()) {
      tcp.why = "cannot find this program to run it in a namespace";
    } else {
      tcp = TcpLegWithLoss(self, level.loss, size(level.tcp_mib), kLimit);
    }
    Report("tcp_" + suffix, tcp);
    if (udp.ok && tcp.ok) {
      char line[160];
      // Each rate uses its own leg's byte count, since the two sizes differ.
      const double udp_rate = static_cast<double>(udp.bytes) / udp.wall,
                   tcp_rate = static_cast<double>(tcp.bytes) / tcp.wall;
      std::snprintf(line, sizeof line, "RATIO udp_throughput_vs_tcp_%s %.6f", suffix.c_str(), udp_rate / tcp_rate);
      ratios.push_back(line);
      const double udp_cpu = udp.cpu / static_cast<double>(udp.bytes),
                   tcp_cpu = tcp.cpu / static_cast<double>(tcp.bytes);
      // A short transfer can show no CPU time at the clock's resolution; the ratio is then left
      // out rather than divided by zero.
      if (udp_cpu > 0) {
        std::snprintf(line, sizeof line, "RATIO udp_cpu_per_mib_vs_tcp_%s %.6f", suffix.c_str(), tcp_cpu / udp_cpu);
        ratios.push_back(line);
      }
    } else {
      ratios.push_back("no RATIO for " + suffix + ": a leg failed or was left out");
    }
  }
  TimeEnsureStop();
  // Held back until now so that the ratios follow the LEG lines of all levels.
  for (const std::string& line : ratios) std::printf("%s\n", line.c_str());
  return 0;
}
