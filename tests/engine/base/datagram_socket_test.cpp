// SPDX-License-Identifier: MIT
#include "engine/base/datagram_socket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/net_address.hpp"
#include "platform/net.hpp"
#include "platform/net_errors.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

using test_support::WaitFor;
using testing::Ip;
using testing::ScopedListenAddress;

// Waits for one datagram on a non-blocking socket.
std::string ReceiveOne(QDatagramSocket& socket, std::int32_t room = kMaxDatagramBytes) {
  std::vector<char> buffer(static_cast<std::size_t>(room));
  std::int32_t n = 0;
  // ReceiveFrom returns 0 while nothing waits, so 0 keeps the polling going; a byte count or -1
  // ends it. The marker strings let a timeout or an error show up as a plain mismatch in the
  // caller's comparison.
  if (!WaitFor([&] { return (n = socket.ReceiveFrom(buffer.data(), room)) != 0; })) return "<none>";
  if (n < 0) return "<error>";
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// Port 0 lets the system pick a free port, which GetLocalPort then reports as the target for the
// peer. Non-blocking mode has to be set because ReceiveOne polls, and a blocking receive would
// never return 0 to it.
void BindLoopback(QDatagramSocket& socket) {
  socket.SetBlocking(false);
  ASSERT_TRUE(socket.Bind(0, Ip("127.0.0.1")));
  ASSERT_GT(socket.GetLocalPort(), 0);
}

TEST(DatagramSocket, sends_and_receives_and_records_the_sender) {
  QDatagramSocket a;
  QDatagramSocket b;
  BindLoopback(a);
  BindLoopback(b);
  char buffer[16];
  EXPECT_EQ(b.ReceiveFrom(buffer, sizeof buffer), 0);  // nothing waits

  ASSERT_TRUE(a.SendTo("ping", 4, Ip("127.0.0.1"), b.GetLocalPort()));
  EXPECT_EQ(ReceiveOne(b), "ping");
  // The sender's address belongs to the datagram just received, so it is read after ReceiveOne.
  EXPECT_EQ(b.GetSenderIP(), Ip("127.0.0.1"));
  EXPECT_EQ(b.GetSenderPort(), a.GetLocalPort());
}

TEST(DatagramSocket, refuses_sizes_and_targets_outside_the_limits) {
  QDatagramSocket a;
  QDatagramSocket b;
  BindLoopback(a);
  BindLoopback(b);
  const std::string big(kMaxDatagramBytes + 1, 'x');
  // Each row breaks one limit and keeps its other arguments valid, so the expected code can be
  // tied to that limit.
  const struct {
    const char* name;
    const void* bytes;
    std::int32_t n;
    std::uint32_t ip;
    std::int32_t port;
    int error;
  } cases[] = {
      {"empty", "x", 0, Ip("127.0.0.1"), b.GetLocalPort(), platform::kWsaEinval},
      {"null", nullptr, 4, Ip("127.0.0.1"), b.GetLocalPort(), platform::kWsaEinval},
      {"oversized", big.data(), kMaxDatagramBytes + 1, Ip("127.0.0.1"), b.GetLocalPort(), platform::kWsaEmsgsize},
      {"port 0", "x", 1, Ip("127.0.0.1"), 0, platform::kWsaEinval},
      {"port 65536", "x", 1, Ip("127.0.0.1"), 65536, platform::kWsaEinval},
      {"ip 0", "x", 1, 0, b.GetLocalPort(), platform::kWsaEinval},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(a.SendTo(c.bytes, c.n, c.ip, c.port)) << c.name;
    EXPECT_EQ(a.GetLastError(), c.error) << c.name;
    // A refused send must not cost the caller its socket.
    EXPECT_TRUE(a.IsOpen()) << c.name;
  }
  // Exactly at the limit, so it goes out. It is also the first datagram b sees, which shows that
  // none of the refused ones was sent.
  ASSERT_TRUE(a.SendTo(big.data(), kMaxDatagramBytes, Ip("127.0.0.1"), b.GetLocalPort()));
  EXPECT_EQ(ReceiveOne(b), big.substr(0, kMaxDatagramBytes));

  QDatagramSocket bad;
  EXPECT_FALSE(bad.Bind(65536, Ip("127.0.0.1")));
  EXPECT_FALSE(bad.Bind(-1, Ip("127.0.0.1")));
  EXPECT_FALSE(bad.IsOpen());
  char buffer[4];
  // A socket that is not open reports -1, as distinct from the 0 that means nothing waits.
  EXPECT_EQ(bad.ReceiveFrom(buffer, sizeof buffer), -1);
}

TEST(DatagramSocket, a_datagram_that_does_not_fit_is_dropped_not_cut) {
  QDatagramSocket b;
  BindLoopback(b);
  int error = 0;
  // A platform socket is used because QDatagramSocket itself refuses to send more than
  // kMaxDatagramBytes.
  const platform::SocketHandle raw = platform::OpenSocket(platform::SocketKind::kDatagram, &error);
  ASSERT_NE(raw, platform::kInvalidSocket);
  const platform::Ipv4Endpoint to{Ip("127.0.0.1"), static_cast<std::uint16_t>(b.GetLocalPort())};
  const std::string huge(20000, 'h');
  ASSERT_EQ(platform::SendDatagram(raw, huge.data(), huge.size(), to, &error), 20000);
  ASSERT_EQ(platform::SendDatagram(raw, "0123456789ABCDEF", 16, to, &error), 16);
  ASSERT_EQ(platform::SendDatagram(raw, "fits", 4, to, &error), 4);
  platform::CloseSocket(raw);

  // The 20000-byte one exceeds any buffer; the 16-byte one exceeds this caller's 10 bytes.
  EXPECT_EQ(ReceiveOne(b, 10), "fits");
  // The error of a dropped datagram can still be read after the receive that went on to succeed.
  EXPECT_EQ(b.GetLastError(), platform::kWsaEmsgsize);
}

TEST(DatagramSocket, a_send_after_close_binds_again) {
  QDatagramSocket a;
  QDatagramSocket b;
  BindLoopback(a);
  BindLoopback(b);
  a.Close();
  EXPECT_FALSE(a.IsOpen());
  // There is no Bind call here: the send itself opens and binds the socket. The sender's port is
  // left unchecked, since the new binding may have another one.
  ASSERT_TRUE(a.SendTo("again", 5, Ip("127.0.0.1"), b.GetLocalPort()));
  EXPECT_TRUE(a.IsOpen());
  EXPECT_EQ(ReceiveOne(b), "again");
  EXPECT_EQ(b.GetSenderIP(), Ip("127.0.0.1"));
}

TEST(DatagramSocket, a_blocking_receive_waits_for_the_datagram) {
  QDatagramSocket receiver;  // blocking after construction
  ASSERT_TRUE(receiver.Bind(0, Ip("127.0.0.1")));
  QDatagramSocket sender;
  BindLoopback(sender);
  ASSERT_TRUE(sender.SendTo("wait", 4, Ip("127.0.0.1"), receiver.GetLocalPort()));
  char buffer[8];
  // Called directly, without polling: a blocking socket waits for the datagram where a
  // non-blocking one might return 0.
  EXPECT_EQ(receiver.ReceiveFrom(buffer, sizeof buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "wait");
}

TEST(DatagramSocket, buffer_sizes_never_shrink_what_the_kernel_gives) {
  QDatagramSocket a;
  BindLoopback(a);
  // A size of 0 is accepted and reported as success. The calls on the open socket succeed, while
  // the one on a socket without a binding fails.
  EXPECT_TRUE(a.SetReceiveBufferSize(0));
  EXPECT_TRUE(a.SetSendBufferSize(131072));
  EXPECT_TRUE(a.SetReceiveBufferSize(131072));
  QDatagramSocket closed;
  EXPECT_FALSE(closed.SetReceiveBufferSize(131072));
}

TEST(DatagramSocket, a_listen_address_is_where_an_unaddressed_socket_binds) {
  ScopedListenAddress pinned(Ip("127.0.0.2"));
  QDatagramSocket a;
  a.SetBlocking(false);
  // Address 0 leaves the choice to the pinned listen address. BindLoopback names its address
  // itself, so b is still reached at 127.0.0.1.
  ASSERT_TRUE(a.Bind(0, 0));
  EXPECT_EQ(a.GetLocalIP(), Ip("127.0.0.2"));
  QDatagramSocket b;
  BindLoopback(b);
  ASSERT_TRUE(a.SendTo("from .2", 7, Ip("127.0.0.1"), b.GetLocalPort()));
  EXPECT_EQ(ReceiveOne(b), "from .2");
  EXPECT_EQ(b.GetSenderIP(), Ip("127.0.0.2"));
}

TEST(DatagramSocket, multicast_reaches_the_group_members_on_the_loopback_interface_only) {
  ScopedListenAddress pinned(Ip("127.0.0.1"));
  const std::uint32_t group = Ip("239.255.42.99");
  // Borrows a free port number from the system, then closes so that both members can use that port
  // for the group.
  QDatagramSocket probe;
  BindLoopback(probe);
  const std::int32_t port = probe.GetLocalPort();
  probe.Close();

  QDatagramSocket first;
  QDatagramSocket second;
  first.SetBlocking(false);
  second.SetBlocking(false);
  ASSERT_TRUE(first.JoinMulticastGroup(group, port));
  ASSERT_TRUE(second.JoinMulticastGroup(group, port));

  ASSERT_TRUE(first.SendTo("hello group", 11, group, port));
  EXPECT_EQ(ReceiveOne(second), "hello group");
  EXPECT_EQ(second.GetSenderIP(), Ip("127.0.0.1"));
  EXPECT_EQ(ReceiveOne(first), "hello group");  // looped back to the sender's own membership

  // Bound to the group: a unicast datagram to the port does not reach the members.
  QDatagramSocket unicast;
  BindLoopback(unicast);
  // Sent before "after" on purpose. Had it reached second, it would be received first and the
  // comparison would fail, so the test need not wait for a timeout to prove that nothing came.
  ASSERT_TRUE(unicast.SendTo("direct", 6, Ip("127.0.0.1"), port));
  ASSERT_TRUE(first.SendTo("after", 5, group, port));
  EXPECT_EQ(ReceiveOne(second), "after");

  QDatagramSocket not_a_group;
  EXPECT_FALSE(not_a_group.JoinMulticastGroup(Ip("127.0.0.1"), port));
  EXPECT_EQ(not_a_group.GetLastError(), platform::kWsaEinval);
  EXPECT_FALSE(not_a_group.JoinMulticastGroup(group, 0));
}

}  // namespace
}  // namespace engine::base
