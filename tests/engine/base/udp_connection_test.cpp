// SPDX-License-Identifier: MIT
// The reliable stream of one record: window filling, acknowledgements and the send and
// acknowledgement timers' rules, driven by hand-picked tick counts.
#include "engine/base/udp_connection.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace engine::base {
namespace {

struct Recorder {
  std::vector<std::vector<std::uint8_t>> sent;
  int would_block_after = -1;
  UdpSendFn Fn() {
    return [this](std::span<const std::uint8_t> p) {
      if (would_block_after == 0) return 10035;
      if (would_block_after > 0) --would_block_after;
      sent.emplace_back(p.begin(), p.end());
      return 0;
    };
  }
};

QUConnection Established() {
  QUConnection c;
  c.state = UdpState::kEstablished;
  c.record_id = 5;
  c.remote_connection_id = 9;
  c.stats_second = 1;
  return c;
}

TEST(UdpConnectionTest, FreshWindowTakesTwelveSmallPacketsAndSendsSix) {
  QUConnection c = Established();
  Recorder r;
  const std::vector<std::uint8_t> bytes(20000, 3);
  EXPECT_EQ(c.QueueSend(bytes, 1000, 1, r.Fn()), 12 * 660);
  EXPECT_EQ(c.send_count, 12u);
  ASSERT_EQ(r.sent.size(), 6u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c.send_window[i].tick, i < 6 ? 995u : 0u) << i;
  EXPECT_EQ(DecodeData(r.sent[5])->data_sequence, 5u);
  EXPECT_EQ(c.QueueSend(bytes, 1000, 1, r.Fn()), 0);  // full
}

TEST(UdpConnectionTest, AcknowledgementsFreeWhatTheyName) {
  QUConnection c = Established();
  Recorder r;
  c.QueueSend(std::vector<std::uint8_t>(12 * 660, 1), 1000, 1, r.Fn());
  UdpAckFields ack;
  ack.next_expected = 4;
  ack.bitmap[2] = 1;  // data sequence 6
  ASSERT_TRUE(c.OnAck(ack));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(c.send_window[i].packet.empty(), i < 4 || i == 6) << i;
  EXPECT_EQ(c.bytes_acknowledged, 5u * 660);
  c.CompactSendWindow();
  EXPECT_EQ(c.send_base, 4u);
  EXPECT_EQ(c.send_count, 8u);

  // Past what was sent (sequence 4 + 8 = 12 is the next unsent): refused, nothing freed.
  UdpAckFields forged;
  forged.next_expected = 13;
  EXPECT_FALSE(c.OnAck(forged));
  EXPECT_EQ(c.send_count, 8u);
  EXPECT_FALSE(c.send_window[0].packet.empty());
  forged.next_expected = 12;
  EXPECT_TRUE(c.OnAck(forged));
}

TEST(UdpConnectionTest, ResendTimesGrowWithTheSendCount) {
  QUConnection c = Established();
  Recorder r;
  const std::uint32_t t = 0xFFFFFF00u;  // the tick wraps in between
  c.QueueSend(std::vector<std::uint8_t>(100, 1), t, 1, r.Fn());
  ASSERT_EQ(r.sent.size(), 1u);
  c.RunSend(t + 1595, 1, r.Fn());  // 1600 ms since the send: not yet
  EXPECT_EQ(r.sent.size(), 1u);
  c.RunSend(t + 1596, 1, r.Fn());
  EXPECT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(c.send_window[0].count, 1u);
  EXPECT_EQ(c.packets_resent, 1u);
  c.RunSend(t + 1596 + 2400, 1, r.Fn());
  EXPECT_EQ(r.sent.size(), 2u);
  c.RunSend(t + 1596 + 2401, 1, r.Fn());
  EXPECT_EQ(r.sent.size(), 3u);
  EXPECT_TRUE(r.sent[2] == r.sent[0]);  // the same packet again

  c.send_window[0].count = 129;
  EXPECT_EQ(c.RunSend(t + 100000, 1, r.Fn()), QUConnection::TimerResult::kClosed);
  EXPECT_EQ(c.state, UdpState::kClosed);
  EXPECT_EQ(c.send_count, 0u);
}

TEST(UdpConnectionTest, SendTimerLooksAtFewSlots) {
  struct Case {
    const char* name;
    std::uint32_t sent_before;  // statistics: 0 counts as 50 % loss, 24 as 0 %
    std::size_t first_run, second_run;
  };
  // Window 6: examine limit 5 (4 slots), resend limit 2; window 12: examine limit 8 (7 slots).
  const Case cases[] = {{"window 6", 0, 2, 1}, {"window 12", 24, 7, 1}};
  for (const Case& k : cases) {
    QUConnection c = Established();
    c.packets_sent = k.sent_before;
    Recorder r;
    c.QueueSend(std::vector<std::uint8_t>(12 * 1320, 1), 1000, 1, r.Fn());
    const std::size_t queued = r.sent.size();
    c.RunSend(3000, 1, r.Fn());
    EXPECT_EQ(r.sent.size() - queued, k.first_run) << k.name;
    const std::size_t after_first = r.sent.size();
    c.RunSend(3000 + 2401, 1, r.Fn());
    EXPECT_EQ(r.sent.size() - after_first, k.second_run) << k.name;
  }
}

TEST(UdpConnectionTest, WouldBlockEndsTheSendTimersRun) {
  QUConnection c = Established();
  Recorder r;
  r.would_block_after = 0;
  c.QueueSend(std::vector<std::uint8_t>(3000, 1), 1000, 1, r.Fn());
  EXPECT_EQ(c.send_count, 5u);
  EXPECT_EQ(c.send_window[0].tick, 0u);  // not sent: left to the timer
  EXPECT_EQ(c.RunSend(1040, 1, r.Fn()), QUConnection::TimerResult::kWouldBlock);
  r.would_block_after = -1;
  EXPECT_EQ(c.RunSend(1080, 1, r.Fn()), QUConnection::TimerResult::kDone);
  EXPECT_FALSE(r.sent.empty());
}

TEST(UdpConnectionTest, AcknowledgementTimer) {
  // A clock that starts at 0: "never acknowledged" must still count as due.
  QUConnection c = Established();
  Recorder r;
  std::uint32_t t = 5;
  const auto now = [&] { return t; };
  c.RunAck(now, r.Fn());
  EXPECT_EQ(r.sent.size(), 1u);
  t += 11999;
  c.RunAck(now, r.Fn());
  EXPECT_EQ(r.sent.size(), 1u);  // idle: one every 12 s
  t += 1;
  c.RunAck(now, r.Fn());
  EXPECT_EQ(r.sent.size(), 2u);

  // Two out-of-order packets wait: two copies, bitmap set, nothing delivered.
  UdpHeader h;
  h.type = kUdpData;
  const std::vector<std::uint8_t> payload(10, 1);
  for (std::uint32_t seq : {2u, 3u}) c.OnData(EncodeData(h, seq, payload), seq);
  EXPECT_EQ(c.last_ack_tick, 0u);
  t += 20;
  c.RunAck(now, r.Fn());
  ASSERT_EQ(r.sent.size(), 4u);
  const UdpAckFields ack = DecodeAck(std::span<const std::uint8_t, 64>(r.sent[3].data(), 64));
  EXPECT_EQ(ack.next_expected, 0u);
  EXPECT_EQ(ack.bitmap[2], 1);
  EXPECT_EQ(ack.bitmap[3], 1);
  EXPECT_EQ(ack.bitmap[0], 0);

  // The gap fills: delivered in order, readable in one piece.
  for (std::uint32_t seq : {0u, 1u}) c.OnData(EncodeData(h, seq, payload), seq);
  std::uint8_t out[64];
  EXPECT_EQ(c.Recv(out), 40);
  EXPECT_EQ(c.next_expected, 4u);
  // A far-future packet is dropped without touching the record.
  c.OnData(EncodeData(h, 100, payload), 100);
  EXPECT_EQ(c.ReceiveWindowCount(), 0);
}

TEST(UdpConnectionTest, StatisticsResetAfterTwoMinutes) {
  QUConnection c = Established();
  c.packets_sent = 100;
  c.packets_resent = 40;
  EXPECT_EQ(c.LossPercent(121), 40);  // 120 s since the reset at 1
  EXPECT_EQ(c.LossPercent(122), 50);
  EXPECT_EQ(c.packets_sent, 0u);
}

TEST(UdpConnectionTest, ZeroPayloadEndsTheStream) {
  QUConnection c = Established();
  UdpHeader h;
  h.type = kUdpData;
  c.OnData(EncodeData(h, 0, {}), 0);
  std::uint8_t out[8];
  EXPECT_EQ(c.Recv(out), -1);
  EXPECT_EQ(c.state, UdpState::kClosed);
}

}  // namespace
}  // namespace engine::base
