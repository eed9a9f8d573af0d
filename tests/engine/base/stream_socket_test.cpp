// SPDX-License-Identifier: MIT
#include "engine/base/stream_socket.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/net_address.hpp"
#include "platform/net.hpp"
#include "platform/net_errors.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

using test_support::WaitFor;

using testing::Ip;
using testing::ScopedListenAddress;

// A port that was free on every local address a moment ago (the kernel's choice for port 0 of
// the wildcard address, so no other test holds it on 127.0.0.1 while this one uses 127.0.0.2).
std::int32_t FreePort() {
  int error = 0;
  const platform::SocketHandle probe = platform::OpenSocket(platform::SocketKind::kStream, &error);
  platform::Ipv4Endpoint local{0, 0};
  EXPECT_TRUE(platform::BindSocket(probe, local, &error));
  // Binding to port 0 lets the kernel choose, and this call replaces the 0 in local with the port
  // it chose.
  EXPECT_TRUE(platform::GetLocalEndpoint(probe, &local, &error));
  platform::CloseSocket(probe);
  return local.port;
}

// Both ends of one connection and the listener between them. server is a pointer because Accept
// hands over a new socket that the caller owns.
struct Pair {
  QStreamSocket listener;
  QStreamSocket client;
  std::unique_ptr<QStreamSocket> server;
  std::int32_t port = 0;
};

// A connected loopback pair: client -> listener on 127.0.0.1.
void Connect(Pair& pair) {
  pair.port = test_support::ListenOnFreePort(pair.listener, Ip("127.0.0.1"));
  // The third argument is false, so the call returns while the connection may still be forming.
  // The wait on IsConnected below completes it.
  ASSERT_TRUE(pair.client.Connect(Ip("127.0.0.1"), pair.port, false, nullptr, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return pair.client.IsConnected(); }));
  // Accept returns null while nothing is waiting, so it is polled until it hands over a socket.
  ASSERT_TRUE(WaitFor([&] {
    pair.server.reset(pair.listener.Accept());
    return pair.server != nullptr;
  }));
}

// Reads on `socket` until `n` bytes are held or it fails.
bool ReceiveAtLeast(QStreamSocket& socket, std::int32_t n) {
  // The wait also ends when a receive fails, so its result alone does not prove that the bytes
  // came. The length is tested once more afterwards.
  return WaitFor([&] {
           socket.WaitReadable(1);
           return socket.Receive(0) < 0 || socket.GetReceivedLength() >= n;
         }) &&
         socket.GetReceivedLength() >= n;
}

std::string Pattern(std::size_t n, std::size_t offset = 0) {
  std::string s(n, '\0');
  // Runs through the letters a to w. The cycle of 23 shares no factor with power-of-two block
  // sizes, so a lost or swapped block shows: 4096 bytes missing shift the letters by 2. An offset
  // of 7 starts the text at h.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i + offset) % 23);
  return s;
}

TEST(StreamSocket, refuses_targets_that_cannot_be_reached_without_making_a_socket) {
  const struct {
    std::uint32_t ip;
    std::int32_t port;
  } cases[] = {{0, 80}, {kInaddrNone, 80}, {Ip("127.0.0.1"), 0}, {Ip("127.0.0.1"), 65536}, {Ip("127.0.0.1"), -1}};
  for (const auto& c : cases) {
    QStreamSocket socket;
    EXPECT_FALSE(socket.Connect(c.ip, c.port, false, nullptr, 0, nullptr)) << c.ip << ":" << c.port;
    EXPECT_FALSE(socket.IsOpen());
    // A closed socket answers the two calls differently: Send gives 0 and Receive gives -1. A
    // caller that looks only for negative values does not notice the closed socket when sending.
    EXPECT_EQ(socket.Send("x", 1), 0);
    EXPECT_EQ(socket.Receive(0), -1);
  }
  QStreamSocket listener;
  // Port 0 does not mean "any free port" to Listen, it is refused like 65536. That is why the
  // other tests go through ListenOnFreePort.
  EXPECT_FALSE(listener.Listen(0, Ip("127.0.0.1"), nullptr));
  EXPECT_FALSE(listener.Listen(65536, Ip("127.0.0.1"), nullptr));
  EXPECT_FALSE(listener.IsOpen());
}

TEST(StreamSocket, refuses_back_ends_it_does_not_run_with_a_clear_error) {
  const std::uint8_t peer_id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  QStreamSocket transport;
  // Passing a peer id selects the UDP transport back end, where the other tests in this file pass
  // nullptr for plain TCP. No transport server has been started here, hence the not-initialised
  // error.
  EXPECT_FALSE(transport.Connect(Ip("127.0.0.1"), 9, false, nullptr, 0, peer_id));
  EXPECT_EQ(transport.GetLastError(), platform::kWsaNotinitialised);
  EXPECT_FALSE(transport.IsOpen());
}

TEST(StreamSocket, an_accepted_connection_reports_the_listener_address_and_the_peer_text) {
  Pair pair;
  Connect(pair);
  QStreamSocket& server = *pair.server;
  EXPECT_TRUE(server.IsHandshakeDone());
  EXPECT_TRUE(server.IsConnected());
  EXPECT_EQ(server.GetLocalIp(), Ip("127.0.0.1"));
  EXPECT_EQ(server.GetLocalPort(), pair.port);
  EXPECT_EQ(server.GetHost().View(), "127.0.0.1");
  EXPECT_EQ(server.GetRemoteIPText().View(), "127.0.0.1");
  EXPECT_EQ(server.GetRemotePort(), pair.client.GetLocalPort());
  EXPECT_EQ(pair.client.GetRemotePort(), pair.port);
  // The text at offset 8 reads "UDP" on this TCP connection too, so it cannot be used to tell the
  // back ends apart.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(server.GetIdBlock() + 8)), "UDP");
  EXPECT_TRUE(pair.listener.IsListening());
  // A listener is open without being connected, so the two states have to be asked for separately.
  EXPECT_FALSE(pair.listener.IsConnected());
  EXPECT_EQ(pair.listener.Accept(), nullptr);  // nothing else waits
  EXPECT_TRUE(pair.listener.IsListening());
}

TEST(StreamSocket, new_bytes_wait_behind_queued_ones_and_the_budget_caps_the_call) {
  Pair pair;
  Connect(pair);
  const std::string queued = Pattern(300);
  const std::string fresh = Pattern(100, 7);
  // Starts at another letter than the queued text, so the final comparison would reveal the two in
  // the wrong order.
  ASSERT_TRUE(pair.client.QueueSend(queued.data(), 300));
  // The length given is also the most this call may send, and queued bytes go first. If 100 bytes
  // go out, they are the first 100 queued ones, and 200 old and 100 new bytes remain: 400 - 100 =
  // 300.
  const std::int32_t sent = pair.client.Send(fresh.data(), 100);
  EXPECT_GE(sent, 0);
  EXPECT_LE(sent, 100);
  EXPECT_EQ(pair.client.GetSendPendingLength(), 400 - sent);
  while (pair.client.GetSendPendingLength() > 0) ASSERT_GE(pair.client.Send(nullptr, 0), 0);

  ASSERT_TRUE(ReceiveAtLeast(*pair.server, 400));
  EXPECT_EQ(std::string(pair.server->GetReceivedData(), 400), queued + fresh);
  EXPECT_EQ(pair.client.GetBytesSent(), 400u);
  EXPECT_EQ(pair.server->GetBytesReceived(), 400u);
}

TEST(StreamSocket, a_full_send_buffer_queues_the_rest_and_delivers_every_byte_in_order) {
  Pair pair;
  Connect(pair);
  // Chosen to be more than the loopback buffers take in while nobody reads, so that some of it has
  // to stay in the socket's own queue.
  constexpr std::size_t kTotal = 24 * 1024 * 1024;
  const std::string data = Pattern(kTotal);
  // The peer reads nothing yet: the kernel's buffers fill and the socket must queue.
  std::size_t offered = 0;
  bool saw_partial = false;
  while (offered < kTotal) {
    const std::int32_t n = 1 << 20;
    const std::int32_t sent = pair.client.Send(data.data() + offered, n);
    ASSERT_GE(sent, 0);
    if (sent < n) saw_partial = true;
    // Advances by what was offered and not by what was sent, because the socket keeps the unsent
    // part itself. Offering that part again would put it in the stream twice.
    offered += static_cast<std::size_t>(n);
  }
  EXPECT_TRUE(saw_partial);
  EXPECT_GT(pair.client.GetSendPendingLength(), 0);

  std::string received;
  received.reserve(kTotal);
  ASSERT_TRUE(WaitFor(
      [&] {
        // One thread plays both ends. The peer's reads make room, and this empty send then moves
        // more of the queue into it, so neither side can be left out of the loop.
        pair.client.Send(nullptr, 0);
        pair.server->WaitReadable(0);
        if (pair.server->Receive(0) < 0) return true;
        received.append(pair.server->GetReceivedData(), static_cast<std::size_t>(pair.server->GetReceivedLength()));
        // Drops everything held. Without it the next turn would append the same bytes to received
        // again.
        pair.server->Consume(-1, false);
        return received.size() >= kTotal;
      },
      60000));
  ASSERT_EQ(received.size(), kTotal);
  // Compared as a boolean, so that a mismatch does not print two strings of 24 MiB.
  EXPECT_TRUE(received == data);
  EXPECT_EQ(pair.client.GetSendPendingLength(), 0);
  EXPECT_EQ(pair.client.GetBytesSent(), kTotal);
  EXPECT_EQ(pair.server->GetBytesReceived(), kTotal);
}

TEST(StreamSocket, a_peer_that_closes_mid_read_ends_the_reads_with_an_error_value) {
  Pair pair;
  Connect(pair);
  const std::string tail = Pattern(100);
  ASSERT_EQ(pair.server->Send(tail.data(), 100), 100);
  // The server has no unread input, so this is an orderly close and the 100 bytes sent before it
  // still arrive.
  pair.server->Close();

  ASSERT_TRUE(ReceiveAtLeast(pair.client, 100));
  EXPECT_EQ(std::string(pair.client.GetReceivedData(), 100), tail);
  // The end of the stream may come later than the last bytes, so the receive is repeated until it
  // reports the end.
  ASSERT_TRUE(WaitFor([&] {
    pair.client.WaitReadable(1);
    return pair.client.Receive(0) < 0;
  }));
  // The failed receive closed the socket and emptied its buffer without any call to Close. Only
  // the byte counters outlast it.
  EXPECT_FALSE(pair.client.IsOpen());
  EXPECT_EQ(pair.client.GetReceivedLength(), 0);
  EXPECT_EQ(pair.client.Receive(0), -1);
  EXPECT_EQ(pair.client.GetBytesReceivedRaw(), 100u);
}

TEST(StreamSocket, sending_to_a_peer_that_reset_fails_without_killing_the_process) {
  Pair pair;
  Connect(pair);
  // Unread data at close makes the peer answer with a reset.
  ASSERT_EQ(pair.client.Send("abc", 3), 3);
  ASSERT_TRUE(ReceiveAtLeast(*pair.server, 3));
  ASSERT_EQ(pair.client.Send("more", 4), 4);
  // Waits until "more" has arrived but leaves it unread. Closing before that could end the
  // connection in an orderly way, without the reset this test needs.
  ASSERT_TRUE(WaitFor([&] { return pair.server->WaitReadable(0); }));
  pair.server->Close();
  const std::string chunk = Pattern(64 * 1024);
  // The first sends may still succeed, since the reset takes a moment to arrive. Writing to a
  // broken connection raises SIGPIPE by default, which would end the whole test program, so the
  // send path has to turn it into an error value.
  ASSERT_TRUE(WaitFor([&] { return pair.client.Send(chunk.data(), static_cast<std::int32_t>(chunk.size())) < 0; }));
  EXPECT_FALSE(pair.client.IsOpen());
  EXPECT_EQ(pair.client.GetLastError(), platform::kWsaEconnreset);
}

TEST(StreamSocket, a_refused_connect_is_a_failure_and_never_reads_as_connected) {
  const std::int32_t port = FreePort();  // nothing listens there
  QStreamSocket socket;
  // On loopback the refusal may already be known when the call returns, or only later. Both are
  // accepted as long as the error is the same.
  if (!socket.Connect(Ip("127.0.0.1"), port, false, nullptr, 0, nullptr)) {
    EXPECT_EQ(socket.GetLastError(), platform::kWsaEconnrefused);
    return;
  }
  // Nothing but IsConnected and IsOpen is called here, so asking for the state is enough to
  // discover the refusal and close the socket.
  ASSERT_TRUE(WaitFor([&] { return !socket.IsConnected() && !socket.IsOpen(); }));
  EXPECT_EQ(socket.GetLastError(), platform::kWsaEconnrefused);
  EXPECT_EQ(socket.Send("x", 1), 0);
  EXPECT_EQ(socket.Receive(0), -1);

  QStreamSocket blocking;
  // With true as the third argument the call waits for the outcome, so the refusal is its direct
  // result and no polling is needed.
  EXPECT_FALSE(blocking.Connect(Ip("127.0.0.1"), port, true, nullptr, 0, nullptr));
  EXPECT_EQ(blocking.GetLastError(), platform::kWsaEconnrefused);
  EXPECT_FALSE(blocking.IsOpen());
}

TEST(StreamSocket, a_host_name_is_resolved_and_kept_and_a_missing_one_fails) {
  QStreamSocket listener;
  const std::int32_t port = test_support::ListenOnFreePort(listener, Ip("127.0.0.1"));
  QStreamSocket client;
  ASSERT_TRUE(client.ConnectHost("localhost", port, false, nullptr, 0, nullptr));
  // The host stays as the caller gave it. An accepted socket has no such name and shows the peer's
  // address text instead.
  EXPECT_EQ(client.GetHost().View(), "localhost");
  EXPECT_TRUE(WaitFor([&] { return client.IsConnected(); }));

  QStreamSocket missing;
  // The look-up is part of the call, so an unknown name fails here and not during a later wait.
  EXPECT_FALSE(missing.ConnectHost("no-such-peer.invalid", port, false, nullptr, 0, nullptr));
  EXPECT_EQ(missing.GetLastError(), platform::kWsaHostNotFound);
  EXPECT_FALSE(missing.IsOpen());
}

TEST(StreamSocket, a_listen_address_governs_what_is_bound_and_where_connections_come_from) {
  ScopedListenAddress pinned(Ip("127.0.0.2"));
  QStreamSocket listener;
  const std::int32_t port = test_support::ListenOnFreePort(listener, 0);
  EXPECT_EQ(listener.GetLocalIp(), Ip("127.0.0.2"));

  // Bound to 127.0.0.2 only: the same port on 127.0.0.1 has no listener.
  QStreamSocket elsewhere;
  // The source address is given explicitly here, as otherwise the pinned one would be used. Either
  // way of learning about the refusal is allowed.
  if (elsewhere.Connect(Ip("127.0.0.1"), port, false, nullptr, Ip("127.0.0.1"), nullptr)) {
    EXPECT_TRUE(WaitFor([&] { return !elsewhere.IsConnected() && !elsewhere.IsOpen(); }));
  }
  EXPECT_EQ(elsewhere.GetLastError(), platform::kWsaEconnrefused);

  QStreamSocket client;
  ASSERT_TRUE(client.Connect(Ip("127.0.0.2"), port, false, nullptr, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return client.IsConnected(); }));
  EXPECT_EQ(client.GetLocalIp(), Ip("127.0.0.2"));
  std::unique_ptr<QStreamSocket> server;
  ASSERT_TRUE(WaitFor([&] {
    server.reset(listener.Accept());
    return server != nullptr;
  }));
  EXPECT_EQ(server->GetRemoteIPText().View(), "127.0.0.2");
}

TEST(StreamSocket, works_with_descriptors_above_1024) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The test needs a little over 1040 descriptors. The soft limit is raised to 1200, or to the
  // hard limit if that is lower, and the test is skipped when this leaves fewer than 1100.
  if (limit.rlim_cur < 1200) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max < 1200 ? limit.rlim_max : 1200;
    if (raised.rlim_cur < 1100 || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      GTEST_SKIP() << "the descriptor limit cannot be raised past 1100";
    }
  }
  std::vector<int> fillers;
  for (;;) {
    // open returns the lowest free number, so the fillers use up everything to 1040 and the
    // sockets made next land above that. select() cannot handle descriptors of 1024 and more,
    // which makes this the range to try.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    if (fd >= 1040) break;
  }
  {
    // The inner block closes the pair before the fillers go and the old limit returns.
    Pair pair;
    Connect(pair);
    int error = 0;
    const platform::SocketHandle probe = platform::OpenSocket(platform::SocketKind::kStream, &error);
    EXPECT_GT(probe, 1024);  // the sockets above were made past 1024 as well
    platform::CloseSocket(probe);

    ASSERT_EQ(pair.client.Send("over 1024", 9), 9);
    ASSERT_TRUE(pair.server->WaitReadable(10));
    ASSERT_TRUE(ReceiveAtLeast(*pair.server, 9));
    EXPECT_EQ(std::string(pair.server->GetReceivedData(), 9), "over 1024");
    // Nothing was sent to the client, so a wait that called every high descriptor ready would fail
    // here.
    EXPECT_FALSE(pair.client.WaitReadable(0));
  }
  for (const int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(StreamSocket, consuming_shrinks_a_mostly_idle_buffer_and_keeps_the_rest_in_order) {
  const struct {
    std::int32_t capacity;
    std::int32_t remaining;
    std::int32_t expected;
  } cases[] = {
      {300000, 100, 1024},        // mostly idle: a small block
      {300000, 5000, 6024},       // mostly idle: the rest plus 1024
      {4096, 10, 4096},           // small blocks stay
      {45056, 44000, 45056},      // mostly full blocks stay
      {3000000, 600000, 660000},  // a large idle part: the rest plus a tenth
      {30000000, 22000000, 30000000},
      {300000, 0, 0},  // nothing left: back to the pool
  };
  // The extra room depends on what remains: 5000 gets 1024 more, while 600000 gets a tenth, 60000.
  // A very small rest does not get the sum, so 100 gives 1024 and not 1124.
  for (const auto& c : cases) {
    EXPECT_EQ(ShrunkBufferCapacity(c.capacity, c.remaining), c.expected) << c.capacity << "/" << c.remaining;
  }

  Pair pair;
  Connect(pair);
  const std::string data = Pattern(300000);
  std::int32_t offered = 0;
  while (offered < 300000) {
    const std::int32_t sent = pair.client.Send(data.data() + offered, 300000 - offered);
    ASSERT_GE(sent, 0);
    offered += sent;
    pair.server->Receive(300000);
  }
  ASSERT_TRUE(WaitFor([&] { return pair.server->Receive(300000) < 0 || pair.server->GetReceivedLength() >= 300000; }));
  ASSERT_EQ(pair.server->GetReceivedLength(), 300000);
  ASSERT_GE(pair.server->GetReceiveCapacity(), 300000);
  // Leaves the last 5000 bytes. The buffer moves to a block of 5000 + 1024 = 6024, and the bytes
  // from offset 295000 on must survive the move.
  pair.server->Consume(300000 - 5000, false);
  EXPECT_EQ(pair.server->GetReceiveCapacity(), 6024);
  EXPECT_EQ(std::string(pair.server->GetReceivedData(), 5000), data.substr(295000));
  // The held bytes are followed by a zero even after the move, so the buffer needs room for one
  // byte more than its length.
  EXPECT_EQ(pair.server->GetReceivedData()[5000], '\0');
  pair.server->Consume(4900, false);
  EXPECT_EQ(pair.server->GetReceiveCapacity(), 1024);
  EXPECT_EQ(std::string(pair.server->GetReceivedData(), 100), data.substr(299900));
  // With -1 everything goes and the block is given up. GetReceivedData still returns an empty
  // string then and not null.
  pair.server->Consume(-1, false);
  EXPECT_EQ(pair.server->GetReceiveCapacity(), 0);
  EXPECT_STREQ(pair.server->GetReceivedData(), "");
}

}  // namespace
}  // namespace engine::base
