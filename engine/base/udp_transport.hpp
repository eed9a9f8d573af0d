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
// move a fake clock. `RunPass` is one pass of the receive loop; a thread of the caller's calls it.
//
// Errors are values: -1 (or 0 for `Socket`) with the Winsock-style number in `LastError` (of the
// calling thread). Threads: every public call takes the server's lock.
#include <cstdint>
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
  std::uint64_t malformed = 0;     // matches no layout, bad length or checksum
  std::uint64_t wrong_sender = 0;  // rendezvous-only datagram from elsewhere
  std::uint64_t no_record = 0;     // names no record, or one in the wrong state
  std::uint64_t bad_ack = 0;       // acknowledges packets never sent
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
  // Off: every connection is released, the port closed; on again: registration restarts.
  void SetTransportOn(bool on);

  // One pass: (re)binds when needed, reads at most 19 datagrams, then runs the timers.
  // Returns the datagrams read.
  int RunPass();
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

  bool IsBehindNat() const;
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
  void RunSchedule();
  bool EnsureBound();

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
};

}  // namespace engine::base
