// SPDX-License-Identifier: MIT
#include "engine/task/engine_listeners.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/engine_clock.hpp"
#include "engine/base/helpers.hpp"
#include "engine/base/locks.hpp"
#include "engine/base/net_address.hpp"
#include "engine/task/engine_core.hpp"
#include "engine/task/engine_ip_filter.hpp"
#include "engine/task/lan_exchange.hpp"
#include "engine/task/udp_transport_side.hpp"
#include "engine/task/work_with_peers.hpp"

namespace engine::task {

using engine::base::EngineGlobalLock;
using engine::base::QAutoLock;
using engine::base::QStr;
using engine::base::QStreamSocket;

namespace {

// A complete handshake head (the protocol byte, at least up to the end of the info-hash) for an
// info-hash that no task of the engine has: nobody will ever claim it.
bool NamesForeignInfoHash(const QStreamSocket& connection) {
  if (connection.GetReceivedLength() < 48) return false;
  const auto* data = reinterpret_cast<const std::uint8_t*>(connection.GetReceivedData());
  return data[0] == 19 && !IsActiveInfoHash(data + 28);
}

}  // namespace

bool KeepsPendingConnection(std::int64_t age, std::int32_t received) {
  return age >= 0 && age <= 4 && (age < 3 || received > 67);
}

bool PurgesPendingConnection(std::int64_t age, std::int32_t received) {
  return age < 0 || age > 3 || (age > 1 && received < 68);
}

bool IsSameSubnet24(std::uint32_t a, std::uint32_t b) {
  // Network order: the first octets are the bytes at the lowest addresses.
  return std::memcmp(&a, &b, 3) == 0;
}

EngineListeners::EngineListeners(LanExchanger& lan) : lan_(lan) {}

EngineListeners::~EngineListeners() { StopListeners(true); }

void EngineListeners::AddPending(std::unique_ptr<QStreamSocket> connection, std::int64_t now) {
  // Bounded whatever arrives: the oldest connection makes room.
  if (pending_.size() >= kMaxPendingConnections) pending_.erase(pending_.begin());
  pending_.push_back(Pending{std::move(connection), now});
}

void EngineListeners::RemoveEmptySlots() {
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(), [](const Pending& p) { return !p.socket; }),
                 pending_.end());
}

void EngineListeners::AcceptIncomingConnections(std::int64_t now) {
  QAutoLock l(&EngineGlobalLock());
  for (std::int32_t pass = 0; pass < kMaxAcceptsPerPass; ++pass) {
    std::unique_ptr<QStreamSocket> connection(tcp_listener_.Accept());
    if (connection) {
      if (!IsEngineReachable() && !IsSameSubnet24(connection->GetRemoteIp(), tcp_listener_.GetLocalIp())) {
        // Someone outside the local network got through: the engine is reachable, and the UDP
        // transport's listener is no longer needed.
        SetEngineReachable(true);
        SetUdpListenerSuppressed(true);
      }
    } else {
      connection.reset(udp_listener_.Accept());
    }
    if (!connection) break;
    // A blocked address is closed at once (the socket goes with `connection`).
    if (IsBlockedByEngineIpFilter(connection->GetRemoteIp())) continue;
    AddPending(std::move(connection), now);
  }
}

void EngineListeners::PurgeIncomingConnections(std::int64_t now) {
  QAutoLock l(&EngineGlobalLock());
  if (now == 0) now = engine::base::EngineNowSeconds();
  for (Pending& p : pending_) {
    if (p.socket && PurgesPendingConnection(now - p.accepted, p.socket->GetReceivedLength())) p.socket.reset();
  }
  RemoveEmptySlots();
}

void EngineListeners::RouteIncomingConnections(TWorkWithPeers& task, std::int64_t now) {
  QAutoLock l(&EngineGlobalLock());
  AcceptIncomingConnections(now);
  for (Pending& p : pending_) {
    if (!p.socket) continue;
    QStreamSocket& connection = *p.socket;
    if (connection.GetReceivedLength() < kPendingReadBelow && connection.Receive(kPendingReadChunk) < 0) {
      p.socket.reset();
      continue;
    }
    if (task.IsIncomingForTask(connection)) {
      // Out of the list before the task sees it: a connection goes to one task only.
      std::unique_ptr<QStreamSocket> claimed = std::move(p.socket);
      if (task.AcceptIncoming(claimed.get())) (void)claimed.release();
      continue;
    }
    if (NamesForeignInfoHash(connection) || !KeepsPendingConnection(now - p.accepted, connection.GetReceivedLength())) {
      p.socket.reset();
    }
  }
  RemoveEmptySlots();
  if (pending_.size() > kPurgePendingAbove) PurgeIncomingConnections(now);
  (void)EnsureListening(&task, now);
}

void EngineListeners::RecordListenAddress(TBaseWork* task, const QStr& text) {
  if (task == nullptr) return;
  TWorkStatus& status = task->LiveStatus();
  if (status.listen_ipv4 == published_ipv4_ && status.listen_port == published_port_) return;
  status.listen_ipv4 = published_ipv4_;
  status.listen_port = published_port_;
  status.listen_address_text.AssignStr(text);
}

bool EngineListeners::EnsureListening(TBaseWork* task, std::int64_t now) {
  QAutoLock l(&EngineGlobalLock());
  if (!IsP2PEnabled()) {
    const bool was_listening = tcp_listener_.IsListening();
    if (was_listening) StopListeners(true);
    // Every task that recorded the old address learns of it, not only the one that closed it.
    RecordListenAddress(task, QStr::InitText(kServiceDisabledText));
    return was_listening;
  }

  std::uint32_t chosen = 0;
  if (tcp_listener_.IsListening() && now - last_address_check_ > kListenAddressRecheckSeconds) {
    const std::uint32_t current = engine::base::GetLocalIPv4();
    if (tcp_listener_.GetLocalIp() != current) {
      StopListeners(true);
      chosen = current;
    }
    last_address_check_ = now;
  }
  if (!tcp_listener_.IsListening()) {
    published_ipv4_ = 0;
    published_port_ = 0;
    listen_address_text_.Clear();
    if (!tcp_listener_.Listen(GetListenPort(), chosen, nullptr)) return false;
    listen_address_text_ = tcp_listener_.GetLocalIpText();
    published_ipv4_ = tcp_listener_.GetLocalIp();
    published_port_ = tcp_listener_.GetLocalPort();
    last_address_check_ = now;
    udp_listener_.Close();
  }
  // The transport's port follows the published one, so that peers reach both on one number.
  if (engine::base::IsValidPort(published_port_)) SetUdpTransportLocalAddress(published_ipv4_, published_port_);
  // Without a rendezvous host the transport's server does not run, and the listener stays closed.
  if (IsUdpTransportRunning() && !IsUdpListenerSuppressed() && !udp_listener_.IsListening()) {
    (void)udp_listener_.Listen(published_port_, published_ipv4_, GetEngineId().data());
  }
  QStr text = listen_address_text_.ConcatText(" : ");
  text.AppendText(std::to_string(published_port_).c_str());
  RecordListenAddress(task, text);
  if (!lan_.IsJoined()) return lan_.JoinLanMulticast(published_ipv4_, published_port_);
  return true;
}

void EngineListeners::StopListeners(bool delete_pending) {
  QAutoLock l(&EngineGlobalLock());
  if (tcp_listener_.IsOpen()) tcp_listener_.Close();
  if (udp_listener_.IsOpen()) StopUdpListener();
  published_ipv4_ = 0;
  published_port_ = 0;
  listen_address_text_.Clear();
  if (delete_pending) pending_.clear();
  lan_.CloseLanMulticast();
}

void EngineListeners::StopUdpListener() {
  QAutoLock l(&EngineGlobalLock());
  udp_listener_.Close();
  // A suppressed listener takes the transport's connections with it.
  if (IsUdpListenerSuppressed()) StopUdpTransport();
}

bool EngineListeners::IsListening() const {
  QAutoLock l(&EngineGlobalLock());
  return tcp_listener_.IsListening();
}

std::uint32_t EngineListeners::PublishedIPv4() const {
  QAutoLock l(&EngineGlobalLock());
  return published_ipv4_;
}

std::int32_t EngineListeners::PublishedPort() const {
  QAutoLock l(&EngineGlobalLock());
  return published_port_;
}

QStr EngineListeners::ListenAddressText() const {
  QAutoLock l(&EngineGlobalLock());
  QStr copy;
  copy.AssignStr(listen_address_text_);
  return copy;
}

std::vector<PendingConnectionInfo> EngineListeners::PendingConnections() const {
  QAutoLock l(&EngineGlobalLock());
  std::vector<PendingConnectionInfo> out;
  out.reserve(pending_.size());
  for (const Pending& p : pending_) {
    if (!p.socket) continue;
    out.push_back({p.accepted, p.socket->GetReceivedLength(), p.socket->GetRemoteIp(), p.socket->GetRemotePort()});
  }
  return out;
}

EngineListeners& EngineSharedListeners() {
  static EngineListeners* listeners = new EngineListeners(EngineLanExchanger());
  return *listeners;
}

}  // namespace engine::task
