// SPDX-License-Identifier: MIT
// `QStreamSocket` over the UDP transport: the process's transport server (127.0.0.2) under the
// stream sockets, a second server (127.0.0.3) driven through its own calls as the remote, both on
// real loopback sockets with their threads, and the rendezvous double on 127.0.0.1 answered by a
// thread of the test. Connect, listen and accept, bytes both ways with the counters, close, and
// the failures (no server, a refused and an unknown remote).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/base/datagram_socket.hpp"
#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "engine/base/stream_socket.hpp"
#include "engine/base/udp_api.hpp"
#include "platform/net_errors.hpp"
#include "platform/thread.hpp"
#include "tests/engine/base/udp_server_pair.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/rendezvous_double/rendezvous_double.hpp"

namespace engine::base {
namespace {

using testing::FreeUdpPort;
using testing::LoopbackServerConfig;

const std::uint32_t kIpLocal = MakeIPv4(127, 0, 0, 2);
const std::uint32_t kIpRemote = MakeIPv4(127, 0, 0, 3);
const std::uint32_t kIpRendezvous = MakeIPv4(127, 0, 0, 1);
// Each id is exactly 8 bytes, text padded with small numbers. The two differ, so a check on an id
// also shows which side it came from.
const UdpPeerId kLocalId{'L', 'o', 'c', 'a', 'l', 1, 2, 3};
const UdpPeerId kRemoteId{'R', 'e', 'm', 'o', 't', 'e', 4, 5};
// A connection takes a batch (once per engine second) and a time-out check (every 3 s) to set up.
constexpr int kConnectWaitSeconds = 40;

template <typename Done>
bool WaitUntil(Done done, int seconds = kConnectWaitSeconds) {
  // Calls done about once a millisecond, and once more after the last sleep. Several callers pass
  // a done that receives or sends, so it works as a pump and must allow being called many times.
  for (int i = 0; i < seconds * 1000; ++i) {
    if (done()) return true;
    platform::SleepMs(1);
  }
  return done();
}

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(n);
  // The i / 251 part keeps the bytes from repeating every 256: index 256 adds 7 * 256 + 1, which
  // leaves seed + 1 and not seed. Data that is off by a multiple of 256 is therefore noticed.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

TEST(StreamSocketWithoutTransport, transport_sockets_fail_as_not_initialised_and_tcp_is_untouched) {
  // Needs a process without a transport server. The fixture below destroys its server after each
  // test, so this holds even if those tests ran first.
  ASSERT_EQ(QUGetServer(), nullptr);
  QStreamSocket s;
  EXPECT_FALSE(s.Connect(kIpRemote, 6881, false, nullptr, 0, kRemoteId.data()));
  EXPECT_EQ(s.GetLastError(), platform::kWsaNotinitialised);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(s.IsUdpTransport());
  EXPECT_FALSE(s.Listen(6881, kIpLocal, kLocalId.data()));
  EXPECT_EQ(s.GetLastError(), platform::kWsaNotinitialised);
  EXPECT_FALSE(s.IsListening());
  // The same socket still listens over TCP.
  QStreamSocket tcp;
  ASSERT_TRUE(tcp.Listen(FreeUdpPort(kIpLocal), kIpLocal, nullptr));
  EXPECT_FALSE(tcp.IsUdpTransport());
}

// Builds the whole setting for each test. The rendezvous double comes up first, because both
// servers must register with it, and goes down last, after both are gone. Tests use stream sockets
// for the local side and call remote_ directly for the other.
class StreamSocketOverTransport : public test_support::SandboxedTest {
 protected:
  StreamSocketOverTransport() {
    TimeEnsure();
    // Port 0 lets the system choose, and Config later reads the real number. The port must be open
    // before the thread starts to serve it and before either configuration is made.
    EXPECT_TRUE(rendezvous_port_.Open(kIpRendezvous, 0));
    rendezvous_thread_ = std::thread([this] {
      while (!stop_.load()) {
        // Sleeps only when there was nothing to process, so a burst of requests is answered
        // without delay.
        if (rendezvous_.Process() == 0) platform::SleepMs(1);
      }
    });
    UdpServerConfig local = Config(kIpLocal, kLocalId);
    local_port_ = local.local_port;
    // Starts the server that stream sockets find through QUGetServer. The remote is a separate
    // object, because the process-wide place is taken by the local one.
    EXPECT_EQ(QUStartup(local), 0);
    remote_config_ = Config(kIpRemote, kRemoteId);
    remote_ = std::make_unique<QUInternalServer>(remote_config_, remote_port_, EngineUdpClock());
    EXPECT_TRUE(remote_->Start());
    // Without both registrations a connect could fail just because the other id is not known yet.
    // EXPECT is used since the fatal assertions return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(
        WaitUntil([&] { return QUGetServer() != nullptr && QUGetServer()->Registered() && remote_->Registered(); }));
  }
  ~StreamSocketOverTransport() override {
    remote_->Stop();
    remote_.reset();
    QUDestroyServer();
    // Set only after both servers are gone, so they can still reach the rendezvous while they shut
    // down. The thread must be joined before the members it uses are destroyed.
    stop_.store(true);
    rendezvous_thread_.join();
    TimeEnsureStop();
  }

  UdpServerConfig Config(std::uint32_t ip, const UdpPeerId& id) {
    return LoopbackServerConfig(ip, id, rendezvous_port_.LocalPort());
  }

  // Waits for a non-blocking connect: true once made, false once it failed.
  static bool WaitConnected(QStreamSocket& s) {
    // A failed attempt closes the socket, so IsOpen ends the loop early in place of waiting
    // through all the turns.
    for (int i = 0; i < kConnectWaitSeconds && s.IsOpen(); ++i) {
      if (s.IsConnected()) return true;
      (void)s.WaitWritable(1);
    }
    return s.IsConnected();
  }

  // Everything the remote receives on `record` until `n` bytes are in.
  std::vector<std::uint8_t> RemoteReceive(UdpSocketId record, std::size_t n) {
    std::vector<std::uint8_t> got;
    std::uint8_t buffer[4096];
    (void)WaitUntil([&] {
      const std::int32_t r = remote_->Recv(record, buffer);
      if (r > 0) got.insert(got.end(), buffer, buffer + r);
      // Would-block only means that nothing has arrived yet. Any other error ends the wait, and
      // the caller sees it as too few bytes.
      return got.size() >= n || (r < 0 && QUInternalServer::LastError() != platform::kWsaEwouldblock);
    });
    return got;
  }

  // Everything the stream socket receives until `n` bytes are held.
  static bool StreamReceive(QStreamSocket& s, std::int32_t n) {
    // Nothing is consumed, so the bytes pile up in one buffer that the caller can compare whole.
    // Turns without data count towards the limit too, which keeps a silent peer from hanging the
    // test.
    for (int i = 0; i < kConnectWaitSeconds * 10 && s.GetReceivedLength() < n; ++i) {
      if (!s.WaitReadable(1)) continue;
      if (s.Receive(-1) < 0) return false;
    }
    return s.GetReceivedLength() >= n;
  }

  // Sends all of `bytes` from the remote, waiting for room in its window.
  void RemoteSend(UdpSocketId record, const std::vector<std::uint8_t>& bytes) {
    std::size_t sent = 0;
    (void)WaitUntil([&] {
      // Send may take only part of the data, so each call goes on from the first byte not yet
      // taken. Would-block means the window is full, and the next turn tries again.
      const std::int32_t r = remote_->Send(record, std::span(bytes).subspan(sent));
      if (r > 0) sent += static_cast<std::size_t>(r);
      return sent == bytes.size() || (r < 0 && QUInternalServer::LastError() != platform::kWsaEwouldblock);
    });
    EXPECT_EQ(sent, bytes.size());
  }

  std::int32_t local_port_ = 0;
  UdpServerConfig remote_config_;
  SocketDatagramPort remote_port_;
  std::unique_ptr<QUInternalServer> remote_;

 private:
  SocketDatagramPort rendezvous_port_;
  // Bound to the port declared just above it. That order matters, as members are built from top to
  // bottom and destroyed the other way round.
  tools::rendezvous::RendezvousDouble rendezvous_{rendezvous_port_};
  std::atomic<bool> stop_{false};
  std::thread rendezvous_thread_;
};

TEST_F(StreamSocketOverTransport, a_connect_reaches_the_remote_listener_and_bytes_go_both_ways) {
  const UdpSocketId listener = remote_->Socket();
  ASSERT_EQ(remote_->Bind(listener, static_cast<std::uint32_t>(remote_config_.local_port)), 0);
  ASSERT_EQ(remote_->Listen(listener, 5), 0);

  QStreamSocket s;
  ASSERT_TRUE(s.Connect(kIpRemote, remote_config_.local_port, false, nullptr, 0, kRemoteId.data()));
  EXPECT_TRUE(s.IsUdpTransport());
  EXPECT_TRUE(s.IsHandshakeDone()) << "the transport never goes through a proxy";
  // Queued while the connection is made, sent by the first send after it.
  const std::vector<std::uint8_t> early = Pattern(300, 1);
  // The result is 0 although the bytes were accepted, because it counts only what went out during
  // the call. A closed socket returns 0 as well, so 0 alone does not show that anything was
  // queued.
  EXPECT_EQ(s.Send(early.data(), static_cast<std::int32_t>(early.size())), 0);
  ASSERT_TRUE(WaitConnected(s)) << "last error " << s.GetLastError();
  EXPECT_EQ(s.GetLocalIp(), kIpLocal);
  EXPECT_EQ(s.GetLocalPort(), remote_config_.local_port) << "the connection's service port";
  // On the connecting side the block begins with the local id, while an accepted socket holds the
  // remote's id there. The comparison of 4 bytes below includes the zero after "UDP".
  EXPECT_EQ(std::memcmp(s.GetIdBlock(), kLocalId.data(), 8), 0);
  EXPECT_EQ(std::memcmp(s.GetIdBlock() + 8, "UDP", 4), 0);

  UdpAddress from;
  UdpSocketId record = 0;
  // The lambda stores what Accept returned and tests it in one step. 0 means that no connection is
  // waiting yet.
  ASSERT_TRUE(WaitUntil([&] { return (record = remote_->Accept(listener, &from)) != 0; }));
  EXPECT_EQ(from.ip, kIpLocal);
  EXPECT_EQ(from.peer_id, kLocalId);

  // The remote reads while the socket sends: a window nobody empties would stop the sender.
  std::vector<std::uint8_t> expected = early;
  const std::vector<std::uint8_t> up = Pattern(100'000, 2);
  expected.insert(expected.end(), up.begin(), up.end());
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = RemoteReceive(record, expected.size()); });
  // Sends the 300 early bytes, or as many as fit, and starts the running total with them. The loop
  // below goes on until 100300 bytes have left.
  std::int64_t sent = s.Send(nullptr, 0);
  for (int i = 0; i < 1000 && sent < static_cast<std::int64_t>(early.size() + up.size()); ++i) {
    // The large block is handed over once, on the first turn. Later turns pass no data and only
    // move the queue, since giving the block again would send it twice.
    const std::int32_t r = i == 0 ? s.Send(up.data(), static_cast<std::int32_t>(up.size())) : s.Send(nullptr, 0);
    ASSERT_GE(r, 0) << "last error " << s.GetLastError();
    sent += r;
    if (s.GetSendPendingLength() > 0) (void)s.WaitWritable(1);
  }
  // The reader thread writes got, so it may be looked at only after the join.
  reader.join();
  EXPECT_EQ(got, expected);
  EXPECT_EQ(s.GetBytesSent(), expected.size());

  const std::vector<std::uint8_t> down = Pattern(50'000, 3);
  std::thread writer([&] { RemoteSend(record, down); });
  const bool received = StreamReceive(s, static_cast<std::int32_t>(down.size()));
  // Joined before the assertion on received, because a fatal assertion leaves the function and
  // destroying a thread that is still joinable ends the program.
  writer.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::memcmp(s.GetReceivedData(), down.data(), down.size()), 0);
  EXPECT_EQ(s.GetBytesReceived(), down.size());

  s.Close();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_TRUE(WaitUntil([&] { return remote_->StateOf(record) == UdpState::kClosed; }))
      << "the remote learns of the close";
}

TEST_F(StreamSocketOverTransport, a_listener_accepts_the_remotes_connection_with_its_address_and_id) {
  QStreamSocket listener;
  ASSERT_TRUE(listener.Listen(local_port_, kIpLocal, kLocalId.data()));
  EXPECT_TRUE(listener.IsUdpTransport());
  EXPECT_TRUE(listener.IsListening());
  EXPECT_EQ(QUGetServer()->Backlog(), kUdpTransportListenBacklog);
  EXPECT_EQ(listener.Accept(), nullptr) << "nothing waits yet";
  EXPECT_TRUE(listener.IsListening()) << "an empty accept keeps the listener";

  const UdpSocketId record = remote_->Socket();
  // The -1 is the normal answer of a connect that has only begun. Whether it succeeded is checked
  // further down, through the state of the record.
  ASSERT_EQ(remote_->Connect(record, UdpAddress{kIpLocal, static_cast<std::uint32_t>(local_port_), kLocalId}), -1);
  std::unique_ptr<QStreamSocket> accepted;
  for (int i = 0; i < kConnectWaitSeconds && !accepted; ++i) {
    (void)listener.WaitReadable(1);
    // An accept that finds nothing returns null and leaves the listener usable, so the loop can
    // simply ask again.
    accepted.reset(listener.Accept());
  }
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->IsUdpTransport());
  EXPECT_TRUE(accepted->IsConnected());
  EXPECT_TRUE(accepted->IsHandshakeDone());
  EXPECT_EQ(accepted->GetRemoteIp(), kIpRemote);
  EXPECT_EQ(accepted->GetRemotePort(), remote_config_.local_port);
  EXPECT_EQ(std::string(accepted->GetHost().View()), "127.0.0.3");
  EXPECT_EQ(accepted->GetLocalPort(), local_port_);
  EXPECT_EQ(std::memcmp(accepted->GetIdBlock(), kRemoteId.data(), 8), 0);
  EXPECT_EQ(std::memcmp(accepted->GetIdBlock() + 8, "UDP", 4), 0);
  // The accepting side can be ready before the remote has noticed it. RemoteSend gives up on any
  // error except would-block, so it must not start before the remote's record is established.
  ASSERT_TRUE(WaitUntil([&] { return remote_->StateOf(record) == UdpState::kEstablished; }));

  const std::vector<std::uint8_t> hello = Pattern(30'000, 4);
  std::thread writer([&] { RemoteSend(record, hello); });
  const bool received = StreamReceive(*accepted, static_cast<std::int32_t>(hello.size()));
  writer.join();
  ASSERT_TRUE(received);
  EXPECT_EQ(std::memcmp(accepted->GetReceivedData(), hello.data(), hello.size()), 0);

  // The remote closes: the next receive reports it and closes only the socket.
  ASSERT_EQ(remote_->CloseSocket(record), 0);
  // Clears the 30000 bytes already checked, so the receives that follow have only the close left
  // to report.
  accepted->Consume(-1, false);
  std::int32_t r = 0;
  // Receive may return 0 for a few turns while the close is on its way, and only a negative value
  // ends the loop early.
  for (int i = 0; i < kConnectWaitSeconds && r >= 0; ++i) {
    (void)accepted->WaitReadable(1);
    r = accepted->Receive(-1);
  }
  EXPECT_EQ(r, -1);
  EXPECT_FALSE(accepted->IsOpen());
  EXPECT_EQ(accepted->GetReceivedLength(), 0);
  EXPECT_EQ(accepted->GetBytesReceivedRaw(), hello.size()) << "the counters stay for the owner";
}

TEST_F(StreamSocketOverTransport, a_connect_the_remote_refuses_or_nobody_knows_fails_with_10061) {
  struct Case {
    const char* name;
    std::uint32_t ip;
    std::int32_t port;
    UdpPeerId id;
  };
  const Case cases[] = {
      // The remote is known, but nothing listens on that port there.
      {"refused", kIpRemote, remote_config_.local_port, kRemoteId},
      // The rendezvous server knows no one by this id.
      {"unknown", kIpRemote, remote_config_.local_port, UdpPeerId{'n', 'o', 'b', 'o', 'd', 'y', 0, 0}},
  };
  for (const Case& c : cases) {
    QStreamSocket s;
    // Connect returns true in both cases, as neither problem is known at this point. The refusal
    // and the unknown id come to light during WaitConnected, and both end in the same error. Only
    // the id differs between the cases, the address and port are the same.
    ASSERT_TRUE(s.Connect(c.ip, c.port, false, nullptr, 0, c.id.data())) << c.name;
    EXPECT_FALSE(WaitConnected(s)) << c.name;
    EXPECT_FALSE(s.IsOpen()) << c.name;
    EXPECT_EQ(s.GetLastError(), platform::kWsaEconnrefused) << c.name;
    EXPECT_EQ(s.Send("x", 1), 0) << c.name << ": a closed socket sends nothing";
    EXPECT_EQ(s.Receive(-1), -1) << c.name;
  }
}

}  // namespace
}  // namespace engine::base
