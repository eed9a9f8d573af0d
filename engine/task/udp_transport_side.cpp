// SPDX-License-Identifier: MIT
#include "engine/task/udp_transport_side.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "engine/base/engine_log.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/udp_api.hpp"
#include "engine/task/engine_core.hpp"

namespace engine::task {
namespace {

// One lock covers both fields, so a host and port read under a single hold always belong to the
// same call of SetRendezvousServer.
struct RendezvousSetting {
  std::mutex lock;
  std::string host;
  std::int32_t port = kDefaultRendezvousPort;
};

// The object is allocated once and not deleted, so a thread still running while the process exits
// can use the lock.
RendezvousSetting& Setting() {
  static RendezvousSetting* setting = new RendezvousSetting;
  return *setting;
}

std::atomic<bool> transport_running{false};
// Nothing resets this flag, so a refusal after the first one is silent even when its cause
// differs.
std::atomic<bool> refusal_logged{false};

void Log(const char* line) {
  if (engine::base::CTolvaneLogApi* log = engine::base::EngineLog()) log->Write(line, 23, 23);
}

}  // namespace

bool SetRendezvousServer(std::string_view host, std::int32_t port) {
  // All checks come before the lock, so a refused call leaves the old pair whole. The port must be
  // valid even when the host is empty.
  if (host.size() > kMaxRendezvousHostLength || port < 1 || port > 65535) return false;
  // The name goes to the resolver as it stands: nothing that could split or end it.
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7F; })) {
    // Bytes from 0x80 up pass: without the cast they would be negative where char is signed and
    // count as control bytes.
    return false;
  }
  RendezvousSetting& s = Setting();
  std::lock_guard guard(s.lock);
  s.host.assign(host);
  s.port = port;
  return true;
}

std::string GetRendezvousHost() {
  RendezvousSetting& s = Setting();
  std::lock_guard guard(s.lock);
  return s.host;
}

std::int32_t GetRendezvousPort() {
  RendezvousSetting& s = Setting();
  std::lock_guard guard(s.lock);
  return s.port;
}

engine::base::UdpServerConfig MakeUdpServerConfig(const std::string& host, std::int32_t port,
                                                  const std::array<std::uint8_t, 16>& engine_id, std::uint32_t local_ip,
                                                  std::int32_t local_port) {
  engine::base::UdpServerConfig config;
  config.rendezvous_host = host;
  config.rendezvous_port = port;
  config.keep_alive_seconds = kUdpKeepAliveSeconds;
  config.timeout_seconds = kUdpTimeoutSeconds;
  config.local_port = local_port;
  config.local_ip = local_ip;
  // The size of peer_id sets how many bytes are copied, so it must not exceed the 16 bytes of the
  // engine id.
  std::copy_n(engine_id.begin(), config.peer_id.size(), config.peer_id.begin());
  return config;
}

bool StartUdpTransport(const std::array<std::uint8_t, 16>& engine_id) {
  std::string host;
  std::int32_t port = 0;
  {
    // Both values are copied under one hold, and the lock is dropped before QUStartup so that a
    // slow start does not block the setters.
    RendezvousSetting& s = Setting();
    std::lock_guard guard(s.lock);
    host = s.host;
    port = s.port;
  }
  const engine::base::UdpServerConfig config =
      MakeUdpServerConfig(host, port, engine_id, engine::base::GetEngineListenAddress(), GetListenPort());
  if (engine::base::QUStartup(config) != 0) {
    transport_running.store(false);
    // Once per process: with no host this is the normal case, not news at every first task.
    if (!refusal_logged.exchange(true)) {
      Log(host.empty() ? "UDP transport not started: no rendezvous server is set (QUStartup -1)"
                       : "UDP transport not started: the server refused its configuration (QUStartup -1)");
    }
    return false;
  }
  transport_running.store(true);
  return true;
}

void StopUdpTransport() {
  // The exchange lets one caller through per successful start; a second stop, or one without a
  // start, does nothing.
  if (!transport_running.exchange(false)) return;
  engine::base::QUCleanup();
}

void DestroyUdpTransport() {
  // The flag falls first, so later queries answer without asking a server that is going away.
  // QUDestroyServer runs whatever the flag was, because the server outlives StopUdpTransport.
  transport_running.store(false);
  engine::base::QUDestroyServer();
}

bool IsUdpTransportRunning() { return transport_running.load(); }

bool IsUdpNatPortKnown() { return transport_running.load() && engine::base::QUNatPortKnown(); }

void SetUdpTransportLocalAddress(std::uint32_t ip, std::int32_t port) {
  // An address that arrives while stopped is dropped; StartUdpTransport reads the current listen
  // address and port itself.
  if (!transport_running.load()) return;
  engine::base::QUSetLocalAddress(ip, port);
}

}  // namespace engine::task
