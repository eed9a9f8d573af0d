// SPDX-License-Identifier: MIT
#pragma once
// The LAN peer exchange: tasks of engines on one network find each other without a tracker. Each
// task sends a query for its info-hash to a multicast group once after every start or reset, then
// only listens; every engine that has a task for that info-hash answers each query once, and both
// sides add the other as a preferred BitTorrent candidate (score 35, at the front).
//
// `LanExchanger` is the engine-wide part: the group socket (one descriptor serves as the bound and
// the group socket), the joined state, the published listen address that datagrams carry, and
// `LanFoundPeerList`, where datagrams for another task's info-hash wait up to 30 s for the engine's
// other tasks. The engine has one (`EngineLanExchanger`); tests may make more.
//
// Network input is not followed blindly: a datagram is acted on only when the address in its body
// is the address it came from, this engine's own datagrams (same address and port) are ignored,
// one poll reads at most `kMaxLanDatagramsPerPoll` datagrams and the list holds at most
// `kMaxLanFoundPeers` records (the oldest goes first), so the time spent under the engine lock
// stays bounded whatever arrives.
//
// Locks: every member takes `EngineGlobalLock` (recursive); no task lock is taken. The per-task
// calls come from that task's own thread, which alone touches its candidate list.
#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/lan_datagram.hpp"

namespace engine::task {

class TWorkWithPeers;
class TWorkThread;

// The group address when none is set: organisation-local scope, so routers keep it in.
inline constexpr std::uint32_t kDefaultLanGroup = 0x8F98C0EFu;  // 239.192.152.143, network order
inline constexpr std::int32_t kLanPeerScore = 35;
inline constexpr std::int64_t kLanFoundPeerSeconds = 30;
inline constexpr std::int32_t kMaxLanDatagramsPerPoll = 64;
inline constexpr std::size_t kMaxLanFoundPeers = 256;

// A datagram kept for the engine's other tasks.
struct LanFoundPeer {
  LanPeerDatagram datagram;
  std::vector<EngineTaskHandle> seen_by;  // handles: never reused, unlike task addresses
  std::int64_t received = 0;              // engine seconds of the task that received it
};

// What one poll did (for the caller's log and for tests).
struct LanPollResult {
  bool queries_sent = false;
  std::int32_t datagrams_read = 0;
  bool closed = false;  // a send or receive failed and the sockets were closed
};

class LanExchanger {
 public:
  explicit LanExchanger(std::uint32_t group = kDefaultLanGroup, std::int32_t port = kLanPort);
  LanExchanger(const LanExchanger&) = delete;
  LanExchanger& operator=(const LanExchanger&) = delete;

  // Part of the listener check while the P2P switch is on: joins the group on the interface of
  // the engine's listen address (see net_address.hpp) unless joined, and records the published
  // listen address that the datagrams carry. Refuses an address or port that is not valid, so
  // that no datagram advertises 0.0.0.0. Any failure leaves the sockets closed.
  bool JoinLanMulticast(std::uint32_t published_ipv4, std::int32_t published_port);
  // Clears the joined state and closes the socket. Also the answer to a send or receive error.
  void CloseLanMulticast();
  bool IsJoined() const;
  // A different group takes effect at the next join.
  void SetGroup(std::uint32_t group);
  std::uint32_t Group() const { return group_; }
  std::int32_t Port() const { return port_; }

  // `TWorkWithPeers::LanExchange`, every 10 s of engine time, for a task that has its metainfo;
  // nothing while not joined. `now` is the task's engine seconds.
  LanPollResult LanExchange(TWorkWithPeers& task, std::int64_t now);
  // `TWorkWithPeers::LanAnswer`: a datagram for the task's own info-hash adds its sender as a
  // candidate; a query is answered. False when the answer could not be sent (sockets closed).
  bool LanAnswer(TWorkWithPeers& task, const LanPeerDatagram& datagram);

  // `LanFoundPeerList`.
  void ClearFoundPeers();
  std::vector<LanFoundPeer> FoundPeers() const;

 private:
  bool SendDatagram(TWorkWithPeers& task, std::uint32_t kind);
  void KeepForOtherTasks(const LanPeerDatagram& datagram, EngineTaskHandle seen_by, std::int64_t now);
  void WalkFoundPeers(TWorkWithPeers& task, std::int64_t now, LanPollResult& result);
  void CloseLocked();

  engine::base::QDatagramSocket socket_;
  std::uint32_t group_;
  const std::int32_t port_;
  bool joined_ = false;
  std::uint32_t published_ipv4_ = 0;
  std::int32_t published_port_ = 0;
  std::vector<LanFoundPeer> found_;
};

// The engine's exchanger (group `kDefaultLanGroup`, port 31576).
LanExchanger& EngineLanExchanger();

// The task loop's step: the engine's exchange for a task that has its metainfo, at the task's
// engine seconds.
void RunLanExchange(TWorkThread& task);

}  // namespace engine::task
