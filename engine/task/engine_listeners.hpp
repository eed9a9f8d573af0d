// SPDX-License-Identifier: MIT
#pragma once
// The engine's shared listeners: one TCP listener for all tasks, the connections it accepted that
// no task has claimed yet (`PendingIncomingList`), and the routing that hands each of them to the
// task whose info-hash its handshake names.
//
// Each task thread runs `RouteIncomingConnections` for itself about every 400 ms: accept what
// waits, read a little from each pending connection, let the task claim its own, drop what can
// never be claimed, and keep the listener open (`EnsureListening`). A connection nobody claims
// lives at most 5 s; the list never holds more than `kMaxPendingConnections` (the oldest makes
// room), one pass accepts at most `kMaxAcceptsPerPass` and reads at most `kPendingReadChunk`
// bytes from each, so what a flood of connections costs a task thread stays bounded.
//
// The listener binds to the engine's listen address when one is set (net_address.hpp), else to
// what `QStreamSocket::Listen` picks; the 180 s address re-check compares against
// `GetLocalIPv4`, which follows the same rule, so an engine pinned to a loopback address never
// moves off it. While it listens the LAN exchange's multicast group is joined.
//
// The second listener, over the UDP transport, listens on the published port with the engine's
// id while the transport's server runs (it needs a rendezvous host) and the listener is not
// suppressed; the transport's port follows the published one.
//
// Locks: every member takes `EngineGlobalLock` (recursive) for its whole duration. Tasks are
// reached under it only through their claim (`IsIncomingForTask`, `AcceptIncoming`) and their
// listen record, from the task's own thread, with the task's own lock free.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/base/q_str.hpp"
#include "engine/base/stream_socket.hpp"

namespace engine::task {

class TBaseWork;
class TWorkWithPeers;
class LanExchanger;

inline constexpr std::int32_t kMaxAcceptsPerPass = 11;
// More pending connections than this start a purge.
inline constexpr std::size_t kPurgePendingAbove = 32;
inline constexpr std::size_t kMaxPendingConnections = 256;
// A pending connection holding fewer bytes than this is read from, this much at a time.
inline constexpr std::int32_t kPendingReadBelow = 1092;
inline constexpr std::int32_t kPendingReadChunk = 1024;
inline constexpr std::int64_t kListenAddressRecheckSeconds = 180;
// The task's listen-address text while the P2P switch is off.
inline constexpr char kServiceDisabledText[] = "Service Disabled!";

// Whether a pending connection that no task claimed and that names no foreign info-hash stays:
// 0 to 4 s old, and younger than 3 s or holding more than 67 bytes.
bool KeepsPendingConnection(std::int64_t age, std::int32_t received);
// Whether the purge of a crowded list drops it: a negative age, older than 3 s, or older than 1 s
// with fewer than 68 bytes.
bool PurgesPendingConnection(std::int64_t age, std::int32_t received);
// The first three octets of two addresses (network order) are equal.
bool IsSameSubnet24(std::uint32_t a, std::uint32_t b);

// What a test or a log sees of one pending connection.
struct PendingConnectionInfo {
  std::int64_t accepted = 0;  // engine seconds
  std::int32_t received = 0;
  std::uint32_t remote_ip = 0;
  std::int32_t remote_port = 0;
};

class EngineListeners {
 public:
  // `lan` is the exchanger whose group is joined while the listener listens; it must outlive this.
  explicit EngineListeners(LanExchanger& lan);
  // Closes the listeners and deletes the pending connections.
  ~EngineListeners();
  EngineListeners(const EngineListeners&) = delete;
  EngineListeners& operator=(const EngineListeners&) = delete;

  // One routing pass for `task` at `now` (engine seconds).
  void RouteIncomingConnections(TWorkWithPeers& task, std::int64_t now);
  // Takes what the listeners have waiting (at most `kMaxAcceptsPerPass`) into the pending list.
  void AcceptIncomingConnections(std::int64_t now);
  // Drops what `PurgesPendingConnection` names; `now` 0 is the engine's current second.
  void PurgeIncomingConnections(std::int64_t now);
  // With the P2P switch on: (re)opens the listener, records the published address in the task's
  // status and joins the LAN group; false when the listener or the join failed. With it off:
  // closes everything and gives the task "Service Disabled!". `task` may be null.
  bool EnsureListening(TBaseWork* task, std::int64_t now);
  // Closes both listeners and the LAN group and clears the published address; with
  // `delete_pending` the pending connections go too.
  void StopListeners(bool delete_pending);
  void StopUdpListener();

  bool IsListening() const;
  // The listener's address while it listens, else 0.
  std::uint32_t PublishedIPv4() const;
  std::int32_t PublishedPort() const;
  // `ListenAddressText`: the listener's address as a dotted quad, empty while closed.
  engine::base::QStr ListenAddressText() const;
  std::vector<PendingConnectionInfo> PendingConnections() const;

 private:
  struct Pending {
    std::unique_ptr<engine::base::QStreamSocket> socket;
    std::int64_t accepted = 0;
  };

  void AddPending(std::unique_ptr<engine::base::QStreamSocket> connection, std::int64_t now);
  void RemoveEmptySlots();
  // The task's recorded listen address becomes the published one, with `text` when it changed.
  void RecordListenAddress(TBaseWork* task, const engine::base::QStr& text);

  LanExchanger& lan_;
  engine::base::QStreamSocket tcp_listener_;  // `SharedTcpListener`
  engine::base::QStreamSocket udp_listener_;  // `SharedUdpListener`; stays closed (see above)
  std::vector<Pending> pending_;              // `PendingIncomingList`, oldest first
  engine::base::QStr listen_address_text_;
  std::uint32_t published_ipv4_ = 0;
  std::int32_t published_port_ = 0;
  std::int64_t last_address_check_ = 0;
};

// The engine's listeners, joined to `EngineLanExchanger`. Never destroyed, so that a task thread
// or an exit-time shutdown never meets a destroyed one.
EngineListeners& EngineSharedListeners();

}  // namespace engine::task
