// SPDX-License-Identifier: MIT
#pragma once
// `QUInternalServer`: the owner of the engine's UDP port and of every UDP-transport connection.
//
// It sorts the datagrams it reads (address reports, relay notices, hole punches, rendezvous
// replies, peer packets), drives the handshake and the timers (send every 40 ms, acknowledgement
// every 20 ms, time-out check every 3 s, registration every 300 s, keep-alive probes, batch
// flushes) and offers the socket-like calls the stream sockets use (`Socket`, `Bind`, `Listen`,
// `Connect`, `Accept`, `Send`, `Recv`, `CloseSocket`, `GetSockName`).
//
// It is an ordinary class: the datagram socket sits behind `UdpDatagramPort` and all time comes
// from one `UdpClock`, so tests run several servers in one process over a simulated network and
// move a fake clock. `RunPass` is one pass of the receive loop, which tests call themselves;
// `Start` runs the loop on a thread of its own ("UDPServer"): bind, resolve the rendezvous host,
// then passes with short pauses that `Stop` interrupts.
//
// Errors are values: -1 (or 0 for `Socket`) with the Winsock-style number in `LastError` (of the
// calling thread). Threads: every public call takes the server's lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/udp_connection.hpp"
#include "engine/base/udp_packets.hpp"

namespace engine::base {

// The datagram seam under the server.
class UdpDatagramPort {
 public:
  virtual ~UdpDatagramPort() = default;
  virtual bool Open(std::uint32_t ip, std::int32_t port) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  virtual std::int32_t LocalPort() const = 0;
  // 0, or the engine error number (10035 would block).
  virtual int SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) = 0;
  // Bytes read, 0 when nothing waits, -1 on an error.
  virtual std::int32_t ReceiveFrom(std::span<std::uint8_t> buffer, std::uint32_t* ip, std::int32_t* port) = 0;
};

// The port over a real non-blocking `QDatagramSocket` with 131072-byte kernel buffers.
class SocketDatagramPort final : public UdpDatagramPort {
 public:
  bool Open(std::uint32_t ip, std::int32_t port) override;
  void Close() override { socket_.Close(); }
  bool IsOpen() const override { return socket_.IsOpen(); }
  std::int32_t LocalPort() const override { return socket_.GetLocalPort(); }
  int SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) override;
  std::int32_t ReceiveFrom(std::span<std::uint8_t> buffer, std::uint32_t* ip, std::int32_t* port) override;

 private:
  QDatagramSocket socket_;
};

// Tick count (ms, wrapping), engine seconds and uptime seconds.
class UdpClock {
 public:
  virtual ~UdpClock() = default;
  virtual std::uint32_t TickMs() = 0;
  virtual std::int64_t EngineSeconds() = 0;
  virtual std::uint32_t UptimeSeconds() = 0;
};
// The engine's clocks (engine_clock.hpp).
UdpClock& EngineUdpClock();

// The DHT node's side of the shared port: KRPC datagrams (longer than 8 bytes, starting with 'd')
// go to `Deliver`, called on the server thread with the server's lock released, so it may take the
// node's lock and send through the server. While the sink is active the port stays open with the
// transport off. Both calls may take the node's lock; neither may call `SetDhtSink` or stop the
// server (both wait for the thread that is making the call).
class UdpDhtSink {
 public:
  virtual ~UdpDhtSink() = default;
  virtual bool IsActive() const = 0;
  virtual void Deliver(std::span<const std::uint8_t> datagram, std::uint32_t ip, std::int32_t port) = 0;
};

// How a name becomes the rendezvous server's IPv4 (kInaddrNone or 0 when it does not resolve).
using UdpResolveFn = std::function<std::uint32_t(const std::string& host)>;

// The pause after one pass of the server's receive loop: 2 ms after a read error or a burst of 18
// or more datagrams, none after a pass that emptied the queue, 10 ms after an empty pass and 40 ms
// once more than 3 passes in a row were empty.
class UdpPassPacer {
 public:
  std::chrono::milliseconds After(int reads, bool read_error);

 private:
  int empty_passes_ = 0;
};

struct UdpServerConfig {
  std::string rendezvous_host;
  std::int32_t rendezvous_port = 82;
  std::int32_t keep_alive_seconds = 52;
  std::int32_t timeout_seconds = 30;
  std::int32_t local_port = 8000;
  std::uint32_t local_ip = 0;
  UdpPeerId peer_id{};
};
// 0, or -1 for an empty or over-long host, a port outside 1..65535 or a time-out not above 0; a
// keep-alive below 10 becomes 10.
int ValidateUdpServerConfig(UdpServerConfig& config);

struct UdpAddress {
  std::uint32_t ip = 0;    // network order
  std::uint32_t port = 0;  // host order
  UdpPeerId peer_id{};
};

using UdpSocketId = std::uint32_t;  // a record id; 0 names none

// Why datagrams were dropped (a count each; drops stay silent on the wire and in the log).
struct UdpDropCounters {
  std::uint64_t malformed = 0;      // matches no layout, bad length or checksum
  std::uint64_t wrong_sender = 0;   // rendezvous-only datagram from elsewhere
  std::uint64_t no_record = 0;      // names no record, or one in the wrong state
  std::uint64_t bad_ack = 0;        // acknowledges packets never sent
  std::uint64_t no_dht = 0;         // KRPC datagram with no active DHT node to take it
  std::uint64_t transport_off = 0;  // read while the transport is off (the port open for the DHT)
};

class QUInternalServer {
 public:
  QUInternalServer(UdpServerConfig config, UdpDatagramPort& port, UdpClock& clock);
  ~QUInternalServer();
  QUInternalServer(const QUInternalServer&) = delete;
  QUInternalServer& operator=(const QUInternalServer&) = delete;

  // The rendezvous server's resolved address (0 while unknown: nothing goes to it).
  void SetRendezvousAddress(std::uint32_t ip);
  void SetLocalAddress(std::uint32_t ip, std::int32_t port);
  // Off: every connection is released and the public address forgotten; the next pass closes the
  // port unless an active DHT sink keeps it. On again: registration restarts.
  void SetTransportOn(bool on);

  // Sets the sink (null: none). Returns once no call into the previous sink is under way, so the
  // old sink may be destroyed then.
  void SetDhtSink(UdpDhtSink* sink);

  // One pass: (re)binds when needed, reads at most 19 datagrams, then runs the timers. With the
  // transport off it only serves an active DHT sink (or closes the port). Returns the datagrams read.
  int RunPass();

  // The server thread. `Start`: false when it already runs or cannot start; the resolver defaults
  // to `LookupIPv4` (through the installed `NameResolver`). `Stop` wakes every pause, joins the
  // thread and closes the port; harmless when not running. Neither may be called by the thread.
  bool Start(UdpResolveFn resolve = {});
  void Stop();
  bool IsThreadRunning() const;
  // Whether the thread has resolved the rendezvous host and entered its receive loop.
  bool InReceiveLoop() const;
  // The pauses after a failed bind (1 s) and an unresolved host (30 s); tests shorten them.
  void SetRetryPauses(std::chrono::milliseconds bind_retry, std::chrono::milliseconds resolve_retry);

  // Readiness like `select` over records: each non-null set keeps the records ready in it
  // (readable: a listener with an established pending record, a connection with data, state 6;
  // writable: an established connection with room in its send window, state 6; error: state 6).
  // Waits up to `timeout_ms` (negative: without limit) with the lock released, woken by arrivals,
  // acknowledgements and state changes. Returns the entries kept in all sets, 0 at the time-out,
  // -1 with 10038 for a record the server does not hold, 10022 with the transport off or no set,
  // 10093 once the server is shutting down.
  int Select(std::vector<UdpSocketId>* read, std::vector<UdpSocketId>* write, std::vector<UdpSocketId>* error,
             std::int32_t timeout_ms);
  // Wakes `Select` waiters for good (they return -1 with 10093): the server is going away.
  void BeginShutdown();
  // Sorts one received datagram.
  void Dispatch(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port);
  // Sends a datagram from the server's port (1..8192 bytes), with one retry on a hard failure.
  bool SendDatagram(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port);

  UdpSocketId Socket();
  int Bind(UdpSocketId s, std::uint32_t port);
  int Listen(UdpSocketId s, std::int32_t backlog);
  int Connect(UdpSocketId s, const UdpAddress& to);
  UdpSocketId Accept(UdpSocketId s, UdpAddress* from);
  std::int32_t Send(UdpSocketId s, std::span<const std::uint8_t> bytes);
  std::int32_t Recv(UdpSocketId s, std::span<std::uint8_t> buffer);
  int CloseSocket(UdpSocketId s);
  int GetSockName(UdpSocketId s, UdpAddress* name);
  static int LastError();
  static void SetLastError(int error);

  bool IsBehindNat() const;
  // The configuration in use (after validation and the local address's changes).
  UdpServerConfig Config() const;
  bool Registered() const;
  std::uint32_t PublicIp() const;
  std::uint32_t PublicPort() const;
  std::int32_t Backlog() const;
  UdpState StateOf(UdpSocketId s) const;
  bool Readable(UdpSocketId s);
  bool Writable(UdpSocketId s);
  UdpDropCounters Drops() const;
  std::size_t PunchRecords() const;

  // The timers (normally run by `RunPass`).
  void RunSendTimer();
  void RunAckTimer();
  void CheckTimeouts();

 private:
  enum class List { kAll, kPending, kListening, kPunch };
  enum class PassEnd { kDone, kIdle, kBindFailed, kReadError };
  class Thread;
  struct ThreadDelete {
    void operator()(Thread* thread) const;
  };
  struct Lookup;
  struct Entry {
    std::unique_ptr<QUConnection> record;
    List list = List::kAll;
  };

  QUConnection* Find(UdpSocketId s, List list);
  QUConnection* NewRecord(List list);
  void MoveTo(QUConnection& r, List list);
  void Release(std::uint32_t id);
  std::vector<std::uint32_t>& ListOf(List list);
  std::uint32_t NewNonce();
  UdpSendFn SenderTo(QUConnection& r);
  int SendPacket(QUConnection& r, std::span<const std::uint8_t> packet);
  int SendControl(QUConnection& r, std::uint32_t type, const UdpBody& body, int copies);
  bool SendToRendezvous(std::span<const std::uint8_t> bytes);
  bool FromRendezvous(std::uint32_t ip, std::int32_t port) const;
  std::int64_t Age(const QUConnection& r) const;

  void OnPeerPacket(std::span<const std::uint8_t> d, std::uint32_t ip, std::int32_t port);
  void OnHandshakeRequest(std::span<const std::uint8_t, kUdpControlBytes> p, const UdpHeader& h, std::uint32_t ip,
                          std::int32_t port);
  void OnRendezvousPacket(std::span<const std::uint8_t> d);
  void OnPunch(const UdpPunch& punch, std::uint32_t ip, std::int32_t port);
  void OnRelayNotice(const UdpRelayNotice& notice);
  bool SendHandshakeRequest(QUConnection& r);
  bool SendHandshakeReply(QUConnection& r);
  std::int64_t AddConnectRequest(std::uint32_t target_ip, QUConnection& r);
  bool FlushBatch();
  bool SendRegistration();
  bool SendKeepAliveProbe();
  // Runs the timers that are due; true when one may have changed a record.
  bool RunSchedule();
  bool EnsureBound();
  // Asks the sink whether it is active, without the server lock.
  bool DhtActive();
  void HandToDht(std::unique_lock<std::recursive_mutex>& held, std::span<const std::uint8_t> datagram, std::uint32_t ip,
                 std::int32_t port);
  void Changed();
  void Run();
  std::uint32_t ResolveRendezvous(const std::string& host);
  // Wakes the thread's pause (the transport or the sink changed).
  void Wake();
  std::uint64_t WakeGeneration();
  // Waits up to `pause`, less when woken after `generation` or stopped; false once a stop is asked.
  bool Pause(std::chrono::milliseconds pause, std::uint64_t generation);
  std::chrono::milliseconds RetryPause(bool bind);

  mutable std::recursive_mutex lock_;
  UdpServerConfig config_;
  UdpDatagramPort& port_;
  UdpClock& clock_;
  UdpIdBlock own_id_{};
  std::unordered_map<std::uint32_t, Entry> records_;
  std::vector<std::uint32_t> all_, pending_, listening_, punch_;
  std::vector<std::uint32_t> batch_numbers_;
  UdpBatch batch_;
  std::uint32_t registration_sequence_ = 0;
  std::uint32_t last_nonce_ = 0;
  std::int32_t backlog_ = 32;
  std::uint32_t rendezvous_ip_ = 0;
  std::uint32_t public_ip_ = 0;
  std::uint32_t public_port_ = 0;
  bool registered_ = false;
  bool register_now_ = false;  // the port moved: register again on this pass
  bool transport_on_ = true;
  // Schedule clocks.
  std::uint32_t last_send_timer_ = 0;
  std::uint32_t last_ack_timer_ = 0;
  std::int64_t last_check_ = 0;
  std::int64_t last_registration_ = 0;
  std::int64_t last_keep_alive_ = 0;
  std::int64_t last_flush_second_ = 0;
  bool schedule_started_ = false;
  UdpDropCounters drops_;
  PassEnd pass_end_ = PassEnd::kDone;
  // Readiness waiters (`Select`), on `lock_`.
  std::condition_variable_any ready_;
  std::uint64_t changes_ = 0;
  bool shutting_down_ = false;
  // The DHT sink and the calls into it under way (both under `lock_`).
  UdpDhtSink* dht_sink_ = nullptr;
  int sink_calls_ = 0;
  std::condition_variable_any sink_idle_;
  // The thread and its pauses.
  std::unique_ptr<Thread, ThreadDelete> thread_;
  std::mutex pause_lock_;
  std::condition_variable pause_wake_;
  // Under pause_lock_:
  bool stop_asked_ = false;
  std::uint64_t wake_generation_ = 0;
  std::shared_ptr<Lookup> lookup_;
  std::atomic<bool> in_loop_{false};
  UdpResolveFn resolve_;
  std::chrono::milliseconds bind_retry_{1000};  // these two under pause_lock_
  std::chrono::milliseconds resolve_retry_{30000};
};

}  // namespace engine::base
