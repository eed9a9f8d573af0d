// SPDX-License-Identifier: MIT
#include "engine/peers/tracker_peer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/stream_socket.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/recording_tracker_task.hpp"

namespace engine::peers {
namespace {

using engine::base::QDatagramSocket;
using engine::base::QStreamSocket;
using engine::base::RefPtr;
using test_support::WaitFor;
using Bytes = std::vector<std::uint8_t>;

using test_support::CompactPeer;
using test_support::Ipv4;
using test_support::RecordingTrackerTask;
const std::uint32_t kLoopback = Ipv4(127, 0, 0, 1);

void PutBig(Bytes& out, std::uint64_t value, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
std::uint64_t BigAt(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// The peer under test, a tracker socket of the test's own (UDP and HTTP on loopback) and the
// manual clock.
class TrackerPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.StartClockThread();
    peer_ = RefPtr<TTrackerPeer>::Adopt(new TTrackerPeer(&task_, kTrackerEventStarted));
  }

  void AdvanceSeconds(std::uint32_t n) {
    const std::uint32_t target = engine::base::GetUptimeSeconds() + n;
    clock_.AdvanceMs(n * 1000);
    ASSERT_TRUE(WaitFor([&] { return engine::base::GetUptimeSeconds() >= target; }));
  }

  RefPtr<TPeerId> Source(const std::string& url) {
    RefPtr<TPeerId> s = TPeerId::InitFromUrl(url);
    EXPECT_TRUE(s->ParseUrl());
    return s;
  }

  bool Pump() { return peer_->ProcessDownload(); }

  // ---- UDP

  void StartUdpTracker() {
    udp_.SetBlocking(false);
    ASSERT_TRUE(udp_.Bind(0, kLoopback));
    stranger_.SetBlocking(false);
    ASSERT_TRUE(stranger_.Bind(0, kLoopback));
    source_ = Source("tracker://udp://127.0.0.1:" + std::to_string(udp_.GetLocalPort()));
    ASSERT_TRUE(peer_->Connect(source_.get()));
  }

  // The next datagram at the tracker, pumping the peer meanwhile; empty when none came.
  Bytes NextDatagram() {
    Bytes d(2048);
    std::int32_t n = 0;
    WaitFor([&] {
      Pump();
      n = udp_.ReceiveFrom(d.data(), static_cast<std::int32_t>(d.size()));
      return n > 0;
    });
    d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return d;
  }

  // Nothing reaches the tracker over a few rounds.
  bool Quiet() {
    Bytes d(2048);
    for (int i = 0; i < 20; ++i) {
      Pump();
      if (udp_.ReceiveFrom(d.data(), static_cast<std::int32_t>(d.size())) != 0) return false;
    }
    return true;
  }

  void Answer(const Bytes& d, QDatagramSocket* from = nullptr) {
    if (from == nullptr) from = &udp_;
    ASSERT_TRUE(from->SendTo(d.data(), static_cast<std::int32_t>(d.size()), udp_.GetSenderIP(), udp_.GetSenderPort()));
  }

  static Bytes ConnectReply(std::uint32_t txid, std::uint64_t connection_id) {
    Bytes d;
    PutBig(d, 0, 4);
    PutBig(d, txid, 4);
    PutBig(d, connection_id, 8);
    return d;
  }
  static Bytes AnnounceReply(std::uint32_t txid, const std::string& peers, std::uint32_t action = 1) {
    Bytes d;
    PutBig(d, action, 4);
    PutBig(d, txid, 4);
    PutBig(d, 1800, 4);
    PutBig(d, 1, 4);
    PutBig(d, 2, 4);
    d.insert(d.end(), peers.begin(), peers.end());
    return d;
  }
  static std::uint32_t TxId(const Bytes& request) { return static_cast<std::uint32_t>(BigAt(request, 12, 4)); }

  // Connect exchange done with `connection_id`; the first announce is returned.
  Bytes Connected(std::uint64_t connection_id) {
    const Bytes connect = NextDatagram();
    EXPECT_EQ(connect.size(), kUdpConnectSize);
    if (connect.size() != kUdpConnectSize) return {};
    Answer(ConnectReply(TxId(connect), connection_id));
    return NextDatagram();
  }

  bool WaitFinished() {
    return WaitFor([&] { return !Pump(); }) && peer_->GetStep() == kStepFinished;
  }

  // ---- HTTP

  void StartHttpTracker(const std::string& path_query) {
    http_port_ = test_support::ListenOnFreePort(listener_, kLoopback);
    ASSERT_NE(http_port_, 0);
    source_ = Source("tracker://http://127.0.0.1:" + std::to_string(http_port_) + path_query);
    ASSERT_TRUE(peer_->Connect(source_.get()));
  }

  // The next connection and its request, pumping the peer meanwhile.
  std::string AcceptRequest(std::unique_ptr<QStreamSocket>* connection) {
    QStreamSocket* accepted = nullptr;
    if (!WaitFor([&] {
          Pump();
          return (accepted = listener_.Accept()) != nullptr;
        }))
      return {};
    connection->reset(accepted);
    std::string request;
    WaitFor([&] {
      Pump();
      if ((*connection)->Receive(0) > 0) {
        request.assign((*connection)->GetReceivedData(), (*connection)->GetReceivedLength());
      }
      return request.find("\r\n\r\n") != std::string::npos;
    });
    return request;
  }

  void Write(QStreamSocket& connection, const std::string& bytes) {
    ASSERT_GE(connection.Send(bytes.data(), static_cast<std::int32_t>(bytes.size())), 0);
    ASSERT_TRUE(WaitFor([&] { return connection.Send(nullptr, 0) >= 0 && connection.GetSendPendingLength() == 0; }));
  }

  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_{&clock_};
  RecordingTrackerTask task_;
  RefPtr<TTrackerPeer> peer_;
  RefPtr<TPeerId> source_;
  QDatagramSocket udp_;
  QDatagramSocket stranger_;
  QStreamSocket listener_;
  std::int32_t http_port_ = 0;
};

TEST_F(TrackerPeerTest, udp_announce_carries_the_task_totals_and_the_connection_id) {
  StartUdpTracker();
  const Bytes connect = NextDatagram();
  ASSERT_EQ(connect.size(), kUdpConnectSize);
  EXPECT_EQ(BigAt(connect, 0, 8), kUdpProtocolId);
  EXPECT_EQ(BigAt(connect, 8, 4), 0u);
  // A forged connect reply from another port, and one with a wrong id from the tracker, are both
  // passed over: the announce uses the third one's connection id.
  Answer(ConnectReply(TxId(connect), 0x1111), &stranger_);
  Answer(ConnectReply(TxId(connect) + 1, 0x2222));
  Answer(ConnectReply(TxId(connect), 0x3333));
  const Bytes announce = NextDatagram();
  ASSERT_EQ(announce.size(), kUdpAnnounceSize);
  EXPECT_EQ(BigAt(announce, 0, 8), 0x3333u);
  EXPECT_EQ(BigAt(announce, 8, 4), 1u);
  EXPECT_EQ(std::memcmp(announce.data() + 16, task_.info_hash.data(), 20), 0);
  EXPECT_EQ(std::memcmp(announce.data() + 36, task_.peer_id.data(), 20), 0);
  EXPECT_EQ(BigAt(announce, 56, 8), 300000u);      // downloaded since start
  EXPECT_EQ(BigAt(announce, 64, 8), 750000u);      // left
  EXPECT_EQ(BigAt(announce, 72, 8), 7000000000u);  // uploaded since start
  EXPECT_EQ(BigAt(announce, 80, 4), 2u);           // started
  EXPECT_EQ(BigAt(announce, 84, 4), 0x7F000009u);  // the listener's address
  EXPECT_EQ(BigAt(announce, 96, 2), 51413u);
}

TEST_F(TrackerPeerTest, udp_reply_from_another_sender_or_with_a_wrong_id_is_ignored) {
  StartUdpTracker();
  const Bytes announce = Connected(0x55);
  ASSERT_EQ(announce.size(), kUdpAnnounceSize);
  Answer(AnnounceReply(TxId(announce), CompactPeer(10, 9, 9, 9, 1)), &stranger_);
  Answer(AnnounceReply(TxId(announce) ^ 0x80000000u, CompactPeer(10, 8, 8, 8, 1)));
  Answer(AnnounceReply(TxId(announce), CompactPeer(127, 0, 0, 2, 6881) + CompactPeer(0, 0, 0, 0, 5) + "x"));
  ASSERT_TRUE(WaitFinished());
  ASSERT_EQ(task_.added.size(), 1u);
  EXPECT_EQ(task_.added[0].ip, Ipv4(127, 0, 0, 2));
  EXPECT_EQ(task_.added[0].port, 6881);
  EXPECT_EQ(task_.added[0].type, kPeerBitTorrent);
}

TEST_F(TrackerPeerTest, udp_announce_is_sent_again_after_11_seconds_with_a_new_id) {
  StartUdpTracker();
  const Bytes first = Connected(0x77);
  ASSERT_EQ(first.size(), kUdpAnnounceSize);
  AdvanceSeconds(10);
  EXPECT_TRUE(Quiet());
  AdvanceSeconds(1);
  const Bytes second = NextDatagram();
  ASSERT_EQ(second.size(), kUdpAnnounceSize);
  EXPECT_EQ(BigAt(second, 0, 8), 0x77u);
  EXPECT_NE(TxId(second), TxId(first));
  // The reply to the first send is stale now.
  Answer(AnnounceReply(TxId(first), CompactPeer(10, 1, 1, 1, 1)));
  Answer(AnnounceReply(TxId(second), CompactPeer(10, 2, 2, 2, 2)));
  ASSERT_TRUE(WaitFinished());
  ASSERT_EQ(task_.added.size(), 1u);
  EXPECT_EQ(task_.added[0].ip, Ipv4(10, 2, 2, 2));
}

TEST_F(TrackerPeerTest, udp_connect_request_is_repeated_until_answered) {
  StartUdpTracker();
  const Bytes first = NextDatagram();
  ASSERT_EQ(first.size(), kUdpConnectSize);
  AdvanceSeconds(11);
  const Bytes second = NextDatagram();
  ASSERT_EQ(second.size(), kUdpConnectSize);
  EXPECT_NE(TxId(second), TxId(first));
}

TEST_F(TrackerPeerTest, udp_connection_id_is_renewed_after_60_seconds) {
  StartUdpTracker();
  ASSERT_EQ(Connected(0xAAAA).size(), kUdpAnnounceSize);
  AdvanceSeconds(33);
  const Bytes resend = NextDatagram();
  ASSERT_EQ(resend.size(), kUdpAnnounceSize);
  EXPECT_EQ(BigAt(resend, 0, 8), 0xAAAAu);
  AdvanceSeconds(27);  // 60 s since the connect reply
  const Bytes connect = NextDatagram();
  ASSERT_EQ(connect.size(), kUdpConnectSize);
  Answer(ConnectReply(TxId(connect), 0xBBBB));
  const Bytes announce = NextDatagram();
  ASSERT_EQ(announce.size(), kUdpAnnounceSize);
  EXPECT_EQ(BigAt(announce, 0, 8), 0xBBBBu);
}

TEST_F(TrackerPeerTest, udp_error_reply_ends_the_announce) {
  StartUdpTracker();
  const Bytes announce = Connected(0x99);
  ASSERT_EQ(announce.size(), kUdpAnnounceSize);
  Bytes error;
  PutBig(error, 3, 4);
  PutBig(error, TxId(announce), 4);
  const std::string text = "unregistered torrent";
  error.insert(error.end(), text.begin(), text.end());
  Answer(error);
  EXPECT_TRUE(WaitFor([&] { return !Pump(); }));
  EXPECT_NE(peer_->GetStep(), kStepFinished);
  EXPECT_TRUE(task_.added.empty());
}

TEST_F(TrackerPeerTest, http_announce_keeps_the_passkey_and_reads_a_reply_split_in_two) {
  StartHttpTracker("/announce?passkey=se%2Fcret");
  std::unique_ptr<QStreamSocket> connection;
  const std::string request = AcceptRequest(&connection);
  ASSERT_FALSE(request.empty());
  const std::string port = std::to_string(http_port_);
  EXPECT_EQ(request.rfind("GET /announce?passkey=se%2Fcret&info_hash=%f0%f1%f2", 0), 0u) << request;
  for (const std::string& part : std::vector<std::string>{
           "&peer_id=%00%01Tv",
           "&port=51413&uploaded=7000000000&downloaded=300000&left=750000&event=started&key=5926"
           "&compact=1&numwant=200 HTTP/1.0\r\n",
           "\r\nHost: 127.0.0.1:" + port + "\r\n", "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n"}) {
    EXPECT_NE(request.find(part), std::string::npos) << part;
  }
  const std::string body = "d5:peers12:" + CompactPeer(127, 0, 0, 2, 6881) + CompactPeer(127, 0, 0, 3, 6882) + "e";
  const std::string reply = "HTTP/1.0 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Write(*connection, reply.substr(0, reply.size() - 8));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Pump());
  EXPECT_TRUE(task_.added.empty());
  Write(*connection, reply.substr(reply.size() - 8));
  ASSERT_TRUE(WaitFinished());
  EXPECT_EQ(peer_->ReplyStatus(), 200);
  ASSERT_EQ(task_.added.size(), 2u);
  EXPECT_EQ(task_.added[1].ip, Ipv4(127, 0, 0, 3));
  EXPECT_EQ(task_.added[1].port, 6882);
}

TEST_F(TrackerPeerTest, http_reply_without_length_ends_with_the_connection_and_404_gives_no_peers) {
  const std::string body = "d5:peers6:" + CompactPeer(127, 0, 0, 2, 6881) + "e";
  const struct {
    std::string reply;
    std::int32_t status;
    std::size_t peers;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n" + body, 200, 1},
      {"HTTP/1.0 404 Not Found\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    task_.added.clear();
    peer_->Reset();
    listener_.Close();
    StartHttpTracker("/announce");
    std::unique_ptr<QStreamSocket> connection;
    ASSERT_FALSE(AcceptRequest(&connection).empty());
    Write(*connection, c.reply);
    connection->Close();
    ASSERT_TRUE(WaitFinished());
    EXPECT_EQ(peer_->ReplyStatus(), c.status);
    EXPECT_EQ(task_.added.size(), c.peers);
  }
}

TEST_F(TrackerPeerTest, unanswered_http_announce_is_sent_again_on_a_new_connection) {
  StartHttpTracker("/announce");
  std::unique_ptr<QStreamSocket> first;
  const std::string request = AcceptRequest(&first);
  ASSERT_FALSE(request.empty());
  AdvanceSeconds(11);
  std::unique_ptr<QStreamSocket> second;
  EXPECT_EQ(AcceptRequest(&second), request);
}

}  // namespace
}  // namespace engine::peers
