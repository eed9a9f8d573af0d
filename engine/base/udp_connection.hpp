// SPDX-License-Identifier: MIT
#pragma once
// `QUConnection`: one record of the UDP transport and its reliable stream.
//
// The record keeps the connection's state and three 12-slot arrays: the send window (packets
// with their send tick and count), the receive window (slot d holds data sequence next expected
// + d) and the ready queue (in-order packets for `Recv`). Sequence numbers wrap; every comparison
// is a signed 32-bit difference. The record never touches a socket or a clock: the server hands
// it the tick count and a send function, so the stream is driven by whatever clock and datagram
// path the server has.
//
// Threads: a record belongs to its server and is used under the server's lock only.
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "engine/base/udp_packets.hpp"

namespace engine::base {

enum class UdpState : std::uint32_t {
  kIdle = 0,
  kAwaitingRendezvous = 1,
  kHandshaking = 2,
  kAnswering = 3,
  kEstablished = 5,
  kClosed = 6,
  kBound = 7,
  kListening = 8,
};

// Sends one datagram to the record's remote: 0, or the engine error number (10035 would block).
using UdpSendFn = std::function<int(std::span<const std::uint8_t>)>;

// A tick count of 0 marks "never sent" and "acknowledgement due"; a real tick never takes it.
inline std::uint32_t NonZeroTick(std::uint32_t tick) { return tick == 0 ? 1 : tick; }

class QUConnection {
 public:
  struct Slot {
    std::vector<std::uint8_t> packet;  // empty: free
    std::uint32_t tick = 0;
    std::uint32_t count = 0;
  };

  // Identity and handshake fields (the server fills them).
  UdpIdBlock id_block{};
  UdpState state = UdpState::kIdle;
  std::int64_t batch_number = -1;
  std::uint32_t record_id = 0;
  std::uint32_t last_remote_sequence = 0;
  std::uint32_t send_sequence = 0;
  std::uint32_t remote_port = 0;
  std::uint32_t remote_connection_id = 0;
  std::uint32_t remote_ip = 0;
  std::int64_t last_activity = 0;
  std::int64_t aux = 0;  // request second (state 1), addressed port (passive), send count (punch)
  std::uint32_t service_port = 0;
  std::uint32_t nonce = 0;
  bool passive = false;
  bool established = false;

  // Stream fields.
  std::uint32_t next_expected = 0;
  std::uint32_t send_base = 0;
  std::uint32_t send_count = 0;  // packets in the send window
  std::uint32_t last_ack_tick = 0;
  std::uint32_t remote_send_base = 0;
  std::uint32_t packets_sent = 0;
  std::uint32_t packets_resent = 0;
  std::uint32_t stats_second = 0;
  std::uint32_t bytes_acknowledged = 0;
  std::uint32_t bytes_received = 0;
  Slot send_window[kUdpWindowSlots];
  std::vector<std::uint8_t> receive_window[kUdpWindowSlots];  // whole data packets
  std::vector<std::uint8_t> ready[kUdpWindowSlots];
  std::size_t ready_offset = 0;  // bytes of ready[0]'s payload already read

  // Loss percent and window, resetting the statistics after more than 120 s of uptime.
  std::int32_t LossPercent(std::uint32_t uptime);
  std::int32_t Window(std::uint32_t uptime) { return UdpWindow(LossPercent(uptime)); }

  // The header of the next packet of `type` to the remote (sequence rules included).
  UdpHeader NextHeader(std::uint32_t type);

  // Queues up to 12 packets of `bytes`; sends those inside the window at once. Bytes taken.
  std::int32_t QueueSend(std::span<const std::uint8_t> bytes, std::uint32_t tick, std::uint32_t uptime,
                         const UdpSendFn& send);
  // Copies ready data; -1 when nothing waits. A zero-length payload closes the stream (returns 0
  // with the state moved to closed).
  std::int32_t Recv(std::span<std::uint8_t> out);
  bool Readable() const;
  bool Writable();

  // A verified data packet from the remote.
  void OnData(std::span<const std::uint8_t> datagram, std::uint32_t data_sequence);
  // An acknowledgement; false (nothing changed) when it names packets never sent.
  bool OnAck(const UdpAckFields& ack);

  void DeliverInOrder();
  void CompactSendWindow();
  void ReleaseSendWindow();
  void ReleaseAll();
  int ReceiveWindowCount() const;

  enum class TimerResult { kDone, kWouldBlock, kClosed };
  // One run of the send timer over this record.
  TimerResult RunSend(std::uint32_t tick, std::uint32_t uptime, const UdpSendFn& send);
  // One run of the acknowledgement timer over this record; `tick` is read through `now` again
  // after the sends.
  TimerResult RunAck(const std::function<std::uint32_t()>& now, const UdpSendFn& send);
};

}  // namespace engine::base
