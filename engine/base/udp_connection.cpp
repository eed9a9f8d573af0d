// SPDX-License-Identifier: MIT
#include "engine/base/udp_connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/net_errors.hpp"

namespace engine::base {

namespace {

// Turns a byte stream into numbered packets and back, over datagrams that may be lost, repeated or
// reordered. `QueueSend` cuts bytes into `send_window`, `RunSend` sends and resends them, `OnAck`
// empties acknowledged slots and `CompactSendWindow` slides the window past them. On the receiving
// side `OnData` places packets by their distance from `next_expected`, `DeliverInOrder` moves the
// unbroken front run to `ready`, and `Recv` copies it out; `RunAck` reports the progress. Nothing
// here locks, so calls on one connection must not overlap.
constexpr std::uint32_t kResendBaseMs = 1600;
constexpr std::uint32_t kResendStepMs = 800;
constexpr std::uint32_t kMaxSends = 128;
constexpr std::uint32_t kAckPaceMs = 1200;
constexpr std::uint32_t kIdleAckMs = 12000;
constexpr std::uint32_t kStatsResetSeconds = 120;

// Signed distance that survives wrap-around: Diff(2, 0xFFFFFFFF) is 3. It holds while the two
// numbers are less than 2^31 apart.
std::int32_t Diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }

std::uint32_t PayloadLength(const std::vector<std::uint8_t>& packet) { return LoadBe32(packet.data() + 32); }

}  // namespace

std::int32_t QUConnection::LossPercent(std::uint32_t uptime) {
  if (uptime - stats_second > kStatsResetSeconds) {
    packets_sent = packets_resent = 0;
    stats_second = uptime;
  }
  return UdpLossPercent(packets_sent, packets_resent);
}

UdpHeader QUConnection::NextHeader(std::uint32_t type) {
  UdpHeader h;
  h.type = type;
  h.connection_id = (type == kUdpHandshakeRequest || type == kUdpHandshakeReply) ? record_id : remote_connection_id;
  // Types with the top bit set repeat the last remote sequence; the others use up a new number on
  // every call.
  h.sequence = (type & 0x80000000u) != 0 ? last_remote_sequence : ++send_sequence;
  h.id = id_block;
  return h;
}

std::int32_t QUConnection::QueueSend(std::span<const std::uint8_t> bytes, std::uint32_t tick, std::uint32_t uptime,
                                     const UdpSendFn& send) {
  CompactSendWindow();
  const std::int32_t loss = LossPercent(uptime);
  const std::uint32_t window = static_cast<std::uint32_t>(UdpWindow(loss));
  const std::size_t payload = static_cast<std::size_t>(UdpPayloadBytes(loss));
  std::size_t taken = 0;
  while (send_count < kUdpWindowSlots && taken < bytes.size()) {
    const std::size_t n = std::min(payload, bytes.size() - taken);
    Slot& slot = send_window[send_count];
    slot.packet = EncodeData(NextHeader(kUdpData), send_base + send_count, bytes.subspan(taken, n));
    slot.tick = 0;
    slot.count = 0;
    // Slots past the loss-dependent window, or whose send failed, keep tick 0 and wait for
    // `RunSend`; their bytes still count as taken.
    if (send_count < window && send(slot.packet) == 0) {
      ++packets_sent;
      // Zero means unsent, hence `NonZeroTick`. A send at 10000 stores 9995, so with count 0 the
      // resend is due after 11595.
      slot.tick = NonZeroTick(tick - 5);
    }
    ++send_count;
    taken += n;
  }
  return static_cast<std::int32_t>(taken);
}

std::int32_t QUConnection::Recv(std::span<std::uint8_t> out) {
  DeliverInOrder();
  std::size_t copied = 0;
  while (copied < out.size() && !ready[0].empty()) {
    const std::vector<std::uint8_t>& packet = ready[0];
    const std::size_t payload = PayloadLength(packet);
    // Bytes copied before the marker are returned first; the marker stays at the front and closes
    // the connection on the next call.
    if (payload == 0) {
      // The remote's end-of-stream marker.
      if (copied > 0) break;
      state = UdpState::kClosed;
      ReleaseSendWindow();
      return -1;
    }
    // A 1000-byte payload read into 600 bytes leaves the offset at 600; the next call can take the
    // other 400 and free the slot.
    const std::size_t n = std::min(out.size() - copied, payload - ready_offset);
    std::memcpy(out.data() + copied, packet.data() + kUdpDataHeaderBytes + ready_offset, n);
    copied += n;
    ready_offset += n;
    if (ready_offset == payload) {
      ready_offset = 0;
      std::move(std::begin(ready) + 1, std::end(ready), std::begin(ready));
      ready[kUdpWindowSlots - 1].clear();
      DeliverInOrder();
    }
  }
  return copied == 0 ? -1 : static_cast<std::int32_t>(copied);
}

bool QUConnection::Readable() const { return !ready[0].empty() || !receive_window[0].empty(); }

bool QUConnection::Writable() {
  CompactSendWindow();
  return send_count < kUdpWindowSlots;
}

void QUConnection::OnData(std::span<const std::uint8_t> datagram, std::uint32_t data_sequence) {
  std::int32_t d = Diff(data_sequence, next_expected);
  // Too far ahead: delivery may advance `next_expected` and make room. If it does not, the packet
  // is dropped and the remote has to send it again.
  if (d >= kUdpWindowSlots) {
    DeliverInOrder();
    d = Diff(data_sequence, next_expected);
    if (d >= kUdpWindowSlots) return;
  }
  if (d >= 0 && receive_window[d].empty()) {
    receive_window[d].assign(datagram.begin(), datagram.end());
    bytes_received += static_cast<std::uint32_t>(datagram.size() - kUdpDataHeaderBytes);
  }
  // Duplicates too: the remote missed our acknowledgement.
  last_ack_tick = 0;
}

bool QUConnection::OnAck(const UdpAckFields& ack) {
  // An acknowledgement of packets never sent would free data the remote does not have.
  if (Diff(ack.next_expected, send_base) > static_cast<std::int32_t>(send_count)) return false;
  if (Diff(ack.send_base, remote_send_base) > 0) remote_send_base = ack.send_base;
  for (std::uint32_t i = 0; i < kUdpWindowSlots; ++i) {
    Slot& slot = send_window[i];
    if (slot.packet.empty()) continue;
    // With `send_base` 100, four packets held, `next_expected` 102 and only bitmap[1] set, packets
    // 100, 101 and 103 are freed and 102 stays.
    const std::int32_t k = Diff(send_base + i, ack.next_expected);
    if (k < 0 || (k < kUdpWindowSlots && ack.bitmap[k] != 0)) {
      bytes_acknowledged += PayloadLength(slot.packet);
      slot = Slot{};
    }
  }
  return true;
}

void QUConnection::DeliverInOrder() {
  int r = 0;
  while (r < kUdpWindowSlots && !ready[r].empty()) ++r;
  // A full `ready` stops the move and `next_expected` with it, so an unread stream holds the
  // remote back. Slot 0 must stay the place of the packet numbered `next_expected`.
  while (r < kUdpWindowSlots && !receive_window[0].empty()) {
    ready[r++] = std::move(receive_window[0]);
    std::move(std::begin(receive_window) + 1, std::end(receive_window), std::begin(receive_window));
    receive_window[kUdpWindowSlots - 1].clear();
    ++next_expected;
  }
}

void QUConnection::CompactSendWindow() {
  std::uint32_t n = 0;
  while (n < send_count && send_window[n].packet.empty()) ++n;
  if (n == 0) return;
  std::move(std::begin(send_window) + n, std::end(send_window), std::begin(send_window));
  for (std::uint32_t i = kUdpWindowSlots - n; i < kUdpWindowSlots; ++i) send_window[i] = Slot{};
  send_count -= n;
  send_base += n;
}

void QUConnection::ReleaseSendWindow() {
  for (Slot& slot : send_window) slot = Slot{};
  send_count = 0;
}

void QUConnection::ReleaseAll() {
  ReleaseSendWindow();
  for (auto& p : receive_window) p.clear();
  for (auto& p : ready) p.clear();
  ready_offset = 0;
}

int QUConnection::ReceiveWindowCount() const {
  return static_cast<int>(std::count_if(std::begin(receive_window), std::end(receive_window),
                                        [](const std::vector<std::uint8_t>& p) { return !p.empty(); }));
}

QUConnection::TimerResult QUConnection::RunSend(std::uint32_t tick, std::uint32_t uptime, const UdpSendFn& send) {
  const std::int32_t loss = LossPercent(uptime);
  const std::int32_t examine_limit = UdpWindow(loss) / 2 + 2;
  // At 20 percent loss or more, the second slot with a non-zero count ends the pass.
  const std::int32_t resend_limit = loss >= 20 ? 2 : examine_limit;
  std::int32_t examined = 0;
  std::int32_t sent_before = 0;
  std::int32_t resends = 0;
  for (std::uint32_t i = 0; i < kUdpWindowSlots; ++i) {
    Slot& slot = send_window[i];
    if (slot.packet.empty()) continue;
    if (slot.count > kMaxSends) {
      state = UdpState::kClosed;
      ReleaseSendWindow();
      return TimerResult::kClosed;
    }
    if (++examined >= examine_limit) break;
    if (slot.count > 0 && ++sent_before >= resend_limit) break;
    // The wait grows with each counted send: more than 1600 ms at count 0, 2400 at 1, 3200 at 2.
    const bool due = slot.tick == 0 || tick - slot.tick > kResendBaseMs + kResendStepMs * slot.count;
    if (!due || PayloadLength(slot.packet) == 0) continue;
    const int error = send(slot.packet);
    if (error == platform::kWsaEwouldblock) return TimerResult::kWouldBlock;
    if (error != 0) continue;
    // Judged by the tick, since the first send in `QueueSend` leaves the count at 0.
    const bool resent = slot.tick != 0;
    if (resent) {
      ++packets_resent;
      ++resends;
    }
    ++packets_sent;
    ++slot.count;
    slot.tick = NonZeroTick(tick);
    if (slot.count >= 2) break;
    if (resent && resends >= resend_limit) break;
  }
  return TimerResult::kDone;
}

QUConnection::TimerResult QUConnection::RunAck(const std::function<std::uint32_t()>& now, const UdpSendFn& send) {
  const std::uint32_t t = now();
  // `OnData` sets the tick to 0, which skips both this pace and the idle check below.
  if (last_ack_tick != 0 && t - last_ack_tick < kAckPaceMs) return TimerResult::kDone;
  // Counted before delivery empties the window, so packets that came in order count too.
  const int h = ReceiveWindowCount();
  DeliverInOrder();
  CompactSendWindow();
  UdpAckFields ack;
  // Read after delivery, so entry j stands for packet `next_expected` + j, as `OnAck` reads it.
  for (int j = 0; j < kUdpWindowSlots; ++j) ack.bitmap[j] = receive_window[j].empty() ? 0 : 1;
  if (h == 0 && next_expected == remote_send_base && last_ack_tick != 0 && t - last_ack_tick < kIdleAckMs) {
    return TimerResult::kDone;
  }
  ack.send_base = send_base;
  ack.next_expected = next_expected;
  last_ack_tick = NonZeroTick(t);
  const auto packet = EncodeControl(NextHeader(kUdpAck), EncodeAck(ack));
  // One copy for h of 0 or 1, two copies from 2 upwards.
  const int copies = std::min(1, h / 2) + 1;
  for (int c = 0; c < copies; ++c) {
    if (send(packet) == platform::kWsaEwouldblock) return TimerResult::kWouldBlock;
  }
  return TimerResult::kDone;
}

}  // namespace engine::base
