// SPDX-License-Identifier: MIT
#pragma once
// Real BitTorrent clients and a tracker that interop tests start on loopback: each gets free ports,
// a folder of its own under the test's temporary folder and a time limit it cannot outlive (the
// process group is killed when the object goes, and `timeout` kills it should the test itself die).
// Nothing they run leaves the machine: DHT, local peer discovery, peer exchange, UPnP and NAT-PMP
// are off, and every client binds to the loopback address it is given (or to an address of a
// private network namespace).
//
// Threading: each `ClientProcess` has one thread that collects the program's output; everything
// else is called from the test's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// A private network namespace with `lo` up and the given IPv4 addresses (each as a /8 on lo), for
// a client that will not dial 127/8 peers and for tests that need a fixed port to themselves.
// Needs root; fails the test otherwise. Removed when the object goes (programs started in it are
// owned by their own objects and should go first).
class NetNamespace {
 public:
  explicit NetNamespace(const std::vector<std::string>& addresses);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // argv run inside the namespace.
  std::vector<std::string> Wrap(const std::vector<std::string>& argv) const;
  // A port on which nothing listens yet: the namespace is ours, so a counter is enough.
  int NextPort() { return next_port_++; }

 private:
  std::string name_;
  bool ok_ = false;
  int next_port_ = 40001;
};

// A TCP port that is free on `ip` (UDP too when `also_udp`), taken from the kernel; inside `ns`,
// the namespace's next port. 0 after failing the test.
int FreePort(const std::string& ip, NetNamespace* ns = nullptr, bool also_udp = false);

// A background program whose standard output and error are collected line by line (a carriage
// return ends a line too) and copied to a log file.
class ClientProcess {
 public:
  struct Line {
    std::chrono::steady_clock::time_point when;
    std::string text;
  };

  // Starts argv (argv[0] searched on PATH) under `timeout -k 5 <time_limit_s>` in a process group
  // of its own; `ns` runs it inside that namespace. Fails the test when it cannot start.
  ClientProcess(std::string name, const std::vector<std::string>& argv, const std::string& log_path, int time_limit_s,
                const NetNamespace* ns = nullptr);
  // Kills the whole process group and reaps it.
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  const std::string& name() const { return name_; }
  bool Running();
  // The first line from the start on for which `match` holds, waiting at most `timeout_ms`.
  std::optional<std::string> WaitForLine(const std::function<bool(const std::string&)>& match, int timeout_ms);
  std::optional<std::string> WaitForText(const std::string& text, int timeout_ms);
  std::vector<Line> Lines() const;
  // The last line holding `text`, "" when none does.
  std::string LastLineWith(const std::string& text) const;
  // SIGTERM to the group, SIGKILL after `grace_ms`; the exit status (-1 for a signal).
  int Stop(int grace_ms = 5000);
  // SIGKILL to the group at once.
  void Kill();
  // Waits for the program to end by itself; its exit status, -1 for a signal or after `timeout_ms`
  // (it is killed then).
  int Wait(int timeout_ms);
  // The name and the last lines of output, for a failure message.
  std::string Describe(std::size_t last_lines = 40) const;

 private:
  void Collect();
  void Reap(bool block);

  std::string name_;
  int pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::thread reader_;
  std::atomic<bool> reader_done_{false};
  std::atomic<bool> stop_reading_{false};
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::string log_path_;
};

// What a client says it moved, in payload bytes; -1 where it cannot tell.
struct TransferCounts {
  std::int64_t uploaded = -1;
  std::int64_t downloaded = -1;
};

enum class PeerMode { kSeed, kLeech };

struct PeerOptions {
  std::string ip = "127.0.0.2";     // the address it listens on and dials from
  NetNamespace* ns = nullptr;       // run inside this namespace
  std::vector<std::string> peers;   // "ip:port" to dial (libtorrent only; aria2c finds peers by tracker)
  std::string tracker;              // announce URL that replaces the torrent's (aria2c, libtorrent)
  std::int64_t upload_limit = 0;    // bytes per second, 0 for none
  std::int64_t download_limit = 0;  // bytes per second, 0 for none
  int time_limit_s = 280;
};

// tests/support/scripts/lt_peer.py: a python3-libtorrent seed or leecher.
class LibtorrentPeer {
 public:
  // `torrent` and `save` (the folder that holds or receives the torrent's top file or folder);
  // `work` is a folder of its own for its log.
  LibtorrentPeer(PeerMode mode, const std::string& torrent, const std::string& save, const std::string& work,
                 const PeerOptions& options);
  // Waits until it listens; "ip:port", "" after failing the test.
  std::string WaitListening(int timeout_ms = 30000);
  bool WaitSeeding(int timeout_ms) { return process_.WaitForText("seeding", timeout_ms).has_value(); }
  bool WaitFinished(int timeout_ms) { return process_.WaitForText("finished", timeout_ms).has_value(); }
  const std::string& address() const { return address_; }
  // From its last status line.
  TransferCounts Counts() const;
  // libtorrent adds received bytes to its totals once a second, so a status line written just
  // before "finished" may fall short: waits for one that reports at least `bytes` downloaded.
  bool WaitDownloaded(std::int64_t bytes, int timeout_ms);
  ClientProcess& process() { return process_; }
  const ClientProcess& process() const { return process_; }

 private:
  ClientProcess process_;
  std::string address_;
};

// aria2c as a seed (checks the data first) or a leecher (ends when complete).
class Aria2Peer {
 public:
  Aria2Peer(PeerMode mode, const std::string& torrent, const std::string& save, const std::string& work,
            const PeerOptions& options);
  const std::string& address() const { return address_; }
  // A seed: its data checked and complete. A leecher: download complete.
  bool WaitSeeding(int timeout_ms);
  bool WaitFinished(int timeout_ms);
  // From its last readout ("UL:<speed>(<total>)") or its closing "uploaded/downloaded=" line, so
  // rounded to its unit (KiB, MiB).
  TransferCounts Counts() const;
  ClientProcess& process() { return process_; }
  // Its console output and the tracker and peer lines of its debug log, for a failure message.
  std::string Describe() const;

 private:
  std::string address_;
  std::string debug_log_;
  ClientProcess process_;
};

// transmission-cli as a seed (it verifies the data first). It does not dial peers at 127/8
// addresses, so tests run it in a namespace (`options.ns` is required) with an address outside
// 127/8, where the other side dials it.
class TransmissionSeed {
 public:
  TransmissionSeed(const std::string& torrent, const std::string& save, const std::string& work,
                   const PeerOptions& options);
  const std::string& address() const { return address_; }
  bool WaitSeeding(int timeout_ms);
  // Uploaded from its share ratio (two decimals) times the torrent's size.
  TransferCounts Counts(std::int64_t torrent_size) const;
  ClientProcess& process() { return *process_; }

 private:
  std::string address_;
  std::unique_ptr<ClientProcess> process_;
};

// The compact peers of an HTTP tracker's reply body as "ip:port".
std::vector<std::string> CompactPeersOf(const std::string& reply);

// opentracker on `ip` (HTTP and UDP on one free port), tracking the listed info-hashes (hex), which
// its whitelist must name.
class OpenTracker {
 public:
  OpenTracker(const std::string& ip, const std::vector<std::string>& info_hashes_hex, const std::string& work);
  // "http://ip:port/announce"
  std::string AnnounceUrl() const;
  bool WaitReady(int timeout_ms = 10000);
  // A scripted HTTP announce ("started", left=0) of a peer at peer_ip:peer_port, sent from
  // peer_ip (opentracker records the address a request comes from). The peers it answers with as
  // "ip:port", nullopt when the announce failed.
  std::optional<std::vector<std::string>> Announce(const std::string& info_hash_hex, const std::string& peer_ip,
                                                   int peer_port);
  ClientProcess& process() { return *process_; }

 private:
  std::string ip_;
  int port_ = 0;
  std::unique_ptr<ClientProcess> process_;
};

// The path of a script in tests/support/scripts.
std::string SupportScript(const std::string& name);

// "key=<digits>" from a line, or `fallback`.
std::int64_t FieldOf(const std::string& line, const std::string& key, std::int64_t fallback = -1);

}  // namespace test_support
