// SPDX-License-Identifier: MIT
#include "engine/base/udp_api.hpp"

#include <memory>
#include <mutex>

#include "engine/base/block_pool.hpp"
#include "engine/base/engine_log.hpp"
#include "engine/base/locks.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {

namespace {

// Forwards the process-wide transport calls to one shared server. `Current` copies the shared
// pointer under the leaf lock, and the socket calls then run on that copy with neither lock held.
// `QUStartup` publishes a server only once it has started; `QUStopServer` takes the pointer away
// first and shuts the server down afterwards, so later calls fail while earlier ones finish on
// their own reference. Locks nest in one order: the engine lock, then `g_slot_lock`.
constexpr int kStoppedLogChannel = 22;
constexpr int kStoppedLogLevel = 22;

// The server with the socket it owns (declared first: the server closes it on destruction).
struct Instance {
  explicit Instance(UdpServerConfig config) : server(std::move(config), port, EngineUdpClock()) {}
  SocketDatagramPort port;
  QUInternalServer server;
};

// Creation and deletion hold `EngineGlobalLock`; this leaf lock only guards the pointer, so the
// socket calls of task threads never wait for the engine lock.
std::mutex g_slot_lock;
std::shared_ptr<Instance> g_instance;

// The returned copy, not the lock, keeps the instance alive for the caller.
std::shared_ptr<Instance> Current() {
  std::lock_guard guard(g_slot_lock);
  return g_instance;
}

int NotInitialised() {
  QUInternalServer::SetLastError(platform::kWsaNotinitialised);
  return -1;
}

// Runs `call` on the current server, or fails with 10093 when there is none.
template <typename Call>
auto OnServer(Call call, decltype(call(std::declval<QUInternalServer&>())) none) {
  // `none` takes the type of the call's own result, so both returns agree: with no server
  // `QUSocket` gives 0 and `QUSend` gives -1, both with 10093 as last error. The local reference
  // lasts until the call has returned.
  const auto instance = Current();
  if (instance == nullptr) {
    NotInitialised();
    return none;
  }
  return call(instance->server);
}

class EngineLockHold {
 public:
  EngineLockHold() : held_(LockEngine()) {}
  ~EngineLockHold() {
    if (held_) UnlockEngine();
  }
  EngineLockHold(const EngineLockHold&) = delete;
  EngineLockHold& operator=(const EngineLockHold&) = delete;

 private:
  bool held_;
};

}  // namespace

QUInternalServer* QUGetServer() {
  const auto instance = Current();
  // The reference ends here, so the raw pointer does not keep the server alive.
  return instance == nullptr ? nullptr : &instance->server;
}

int QUStartup(const UdpServerConfig& config) {
  UdpServerConfig checked = config;
  if (ValidateUdpServerConfig(checked) != 0) return -1;
  EngineLockHold engine;
  // The engine lock spans this check and the assignment below, so that two starting threads do not
  // both make a server. A running server keeps its old configuration; the new one is only
  // validated.
  if (const auto instance = Current()) {
    instance->server.SetTransportOn(true);
    return 0;
  }
  auto instance = std::make_shared<Instance>(std::move(checked));
  // Started before it is published: after a failed start the slot stays empty and the new instance
  // is freed on return.
  if (!instance->server.Start()) return -1;
  std::lock_guard guard(g_slot_lock);
  g_instance = std::move(instance);
  return 0;
}

void QUCleanup() {
  if (const auto instance = Current()) instance->server.SetTransportOn(false);
  QUInternalServer::SetLastError(0);
}

void QUStopServer() {
  EngineLockHold engine;
  std::shared_ptr<Instance> instance;
  {
    std::lock_guard guard(g_slot_lock);
    // From here new calls find no server, and a second stop returns below without logging.
    instance = std::move(g_instance);
  }
  if (instance == nullptr) return;
  instance->server.BeginShutdown();
  instance->server.Stop();
  instance->server.SetTransportOn(false);
  // A call still under way holds the last reference; the server goes with it.
  instance.reset();
  UdpPacketPool().Trim(0);
  if (CTolvaneLogApi* log = EngineLog())
    log->Write("UDPServer Thread Stopped.. ", kStoppedLogChannel, kStoppedLogLevel);
}

void QUDestroyServer() { QUStopServer(); }

bool QUIsBehindNat() {
  const auto instance = Current();
  return instance != nullptr && instance->server.IsBehindNat();
}

bool QUNatPortKnown() {
  const auto instance = Current();
  return instance != nullptr && instance->server.PublicIp() != 0 && instance->server.PublicPort() != 0;
}

void QUSetLocalAddress(std::uint32_t ip, std::int32_t port) {
  // Without a server the address is dropped, not kept for a later start.
  if (const auto instance = Current()) instance->server.SetLocalAddress(ip, port);
}

bool QUSendDatagram(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) {
  const auto instance = Current();
  // Unlike in the socket calls, a missing server leaves the last error untouched.
  return instance != nullptr && instance->server.SendDatagram(bytes, ip, port);
}

void QUSetDhtSink(UdpDhtSink* sink) {
  if (const auto instance = Current()) instance->server.SetDhtSink(sink);
}

UdpSocketId QUSocket() {
  return OnServer([](QUInternalServer& s) { return s.Socket(); }, UdpSocketId{0});
}

int QUBind(UdpSocketId s, std::uint32_t port) {
  return OnServer([&](QUInternalServer& server) { return server.Bind(s, port); }, -1);
}

int QUListen(UdpSocketId s, std::int32_t backlog) {
  return OnServer([&](QUInternalServer& server) { return server.Listen(s, backlog); }, -1);
}

int QUConnect(UdpSocketId s, const UdpAddress& to) {
  return OnServer([&](QUInternalServer& server) { return server.Connect(s, to); }, -1);
}

UdpSocketId QUAccept(UdpSocketId s, UdpAddress* from) {
  return OnServer([&](QUInternalServer& server) { return server.Accept(s, from); }, UdpSocketId{0});
}

std::int32_t QUSend(UdpSocketId s, std::span<const std::uint8_t> bytes) {
  return OnServer([&](QUInternalServer& server) { return server.Send(s, bytes); }, std::int32_t{-1});
}

std::int32_t QURecv(UdpSocketId s, std::span<std::uint8_t> buffer) {
  return OnServer([&](QUInternalServer& server) { return server.Recv(s, buffer); }, std::int32_t{-1});
}

int QUCloseSocket(UdpSocketId s) {
  return OnServer([&](QUInternalServer& server) { return server.CloseSocket(s); }, -1);
}

int QUGetSockName(UdpSocketId s, UdpAddress* name) {
  return OnServer([&](QUInternalServer& server) { return server.GetSockName(s, name); }, -1);
}

int QUSelect(std::vector<UdpSocketId>* read, std::vector<UdpSocketId>* write, std::vector<UdpSocketId>* error,
             std::int32_t timeout_ms) {
  // The reference is held for the whole wait, so a server being stopped is not freed under it.
  return OnServer([&](QUInternalServer& server) { return server.Select(read, write, error, timeout_ms); }, -1);
}

// Needs no server, so it can still report the 10093 that `OnServer` left.
int QUGetLastError() { return QUInternalServer::LastError(); }

}  // namespace engine::base
