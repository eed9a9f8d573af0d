// SPDX-License-Identifier: MIT
#include "platform/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net_errors.hpp"

namespace platform {
namespace {

struct ErrnoCase {
  int errno_value;
  int expected;
};

// Several errno values share one result. The four that mean "not finished yet" become
// kWsaEwouldblock, so a caller tests one number after a connect or a transfer. EPIPE reads as a
// reset connection, and ENFILE as EMFILE.
TEST(NetErrors, errno_values_map_to_the_engine_numbers) {
  const ErrnoCase cases[] = {
      {0, 0},
      {EAGAIN, kWsaEwouldblock},
      {EWOULDBLOCK, kWsaEwouldblock},
      {EINPROGRESS, kWsaEwouldblock},
      {EALREADY, kWsaEwouldblock},
      {EINTR, kWsaEintr},
      {EBADF, kWsaEbadf},
      {EACCES, kWsaEacces},
      {EINVAL, kWsaEinval},
      {EMFILE, kWsaEmfile},
      {ENFILE, kWsaEmfile},
      {ENOTSOCK, kWsaEnotsock},
      {EMSGSIZE, kWsaEmsgsize},
      {EADDRINUSE, kWsaEaddrinuse},
      {EADDRNOTAVAIL, kWsaEaddrnotavail},
      {ENETDOWN, kWsaEnetdown},
      {ENETUNREACH, kWsaEnetunreach},
      {ECONNABORTED, kWsaEconnaborted},
      {ECONNRESET, kWsaEconnreset},
      {EPIPE, kWsaEconnreset},
      {ENOBUFS, kWsaEnobufs},
      {EISCONN, kWsaEisconn},
      {ENOTCONN, kWsaEnotconn},
      {ETIMEDOUT, kWsaEtimedout},
      {ECONNREFUSED, kWsaEconnrefused},
      {EHOSTUNREACH, kWsaEhostunreach},
      // Unknown values must never read as success or as "try later".
      {ENOENT, kWsaEinval},
      {EIO, kWsaEinval},
  };
  for (const ErrnoCase& c : cases) {
    EXPECT_EQ(WsaErrorFromErrno(c.errno_value), c.expected) << "errno " << c.errno_value;
  }
  // The table compares against the constants by name and would still pass if one of them had a
  // wrong value. These lines pin the numbers themselves.
  EXPECT_EQ(kWsaEwouldblock, 10035);
  EXPECT_EQ(kWsaEconnreset, 10054);
  EXPECT_EQ(kWsaEconnrefused, 10061);
  EXPECT_EQ(kWsaHostNotFound, 11001);
  EXPECT_EQ(kWsaNoData, 11004);
}

struct ResolverCase {
  int eai;
  // Set just in the EAI_SYSTEM rows, where the resolver leaves the real cause in errno.
  int errno_value;
  int expected;
};

// A caller may retry after kWsaTryAgain but not after kWsaHostNotFound, so the two must not be
// mixed up. With EAI_SYSTEM errno decides: an interrupted call or a lack of descriptors is
// temporary, while EIO is final.
TEST(NetErrors, resolver_codes_keep_not_found_apart_from_temporary_failures) {
  const ResolverCase cases[] = {
      {0, 0, 0},
      {EAI_NONAME, 0, kWsaHostNotFound},
      {EAI_NODATA, 0, kWsaNoData},
      {EAI_ADDRFAMILY, 0, kWsaNoData},
      {EAI_AGAIN, 0, kWsaTryAgain},
      {EAI_FAIL, 0, kWsaNoRecovery},
      {EAI_MEMORY, 0, kWsaEnobufs},
      {EAI_SYSTEM, EINTR, kWsaTryAgain},
      {EAI_SYSTEM, EMFILE, kWsaTryAgain},
      {EAI_SYSTEM, EIO, kWsaNoRecovery},
  };
  for (const ResolverCase& c : cases) {
    EXPECT_EQ(WsaErrorFromResolver(c.eai, c.errno_value), c.expected) << "eai " << c.eai << " errno " << c.errno_value;
  }
}

struct ParseCase {
  const char* text;
  const char* expected;  // dotted quad, or null for "not an address"
};

TEST(NetParse, takes_the_classic_dotted_forms_and_refuses_text_after_them) {
  const ParseCase cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"127.0.0.2", "127.0.0.2"},
      {"1.2", "1.0.0.2"},
      {"0x7f.1", "127.0.0.1"},
      {"255.255.255.255", nullptr},
      {"1.2.3.4 evil.example", nullptr},
      {"1.2.3.4\n", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4.5", nullptr},
      {"host", nullptr},
      {"", nullptr},
  };
  for (const ParseCase& c : cases) {
    // The expected text is always a plain dotted quad, so inet_addr serves here just to produce
    // the number in network byte order.
    const std::uint32_t expected = c.expected != nullptr ? inet_addr(c.expected) : 0xFFFFFFFFu;
    EXPECT_EQ(ParseInetAddr(c.text), expected) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParseInetAddr(nullptr), 0xFFFFFFFFu);
}

// The list may be empty, as on a machine with loopback alone, and the test then passes without a
// check.
TEST(NetInterfaces, lists_no_loopback_address) {
  for (const std::uint32_t ip : ListInterfaceAddresses()) {
    EXPECT_NE(ip & 0xFF, 127u) << "a loopback address was listed";
    EXPECT_NE(ip, 0u);
  }
}

TEST(NetSockets, descriptors_are_non_blocking_and_close_on_exec) {
  int error = 0;
  for (const SocketKind kind : {SocketKind::kStream, SocketKind::kDatagram}) {
    const SocketHandle s = OpenSocket(kind, &error);
    ASSERT_NE(s, kInvalidSocket);
    // Close-on-exec keeps the socket from leaking into programs that the process starts.
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    CloseSocket(s);
  }
}

TEST(NetSockets, the_wait_over_many_sockets_counts_the_readable_ones_and_skips_empty_entries) {
  int error = 0;
  const std::uint32_t loopback = inet_addr("127.0.0.1");
  SocketHandle quiet = OpenSocket(SocketKind::kDatagram, &error);
  SocketHandle busy = OpenSocket(SocketKind::kDatagram, &error);
  ASSERT_NE(quiet, kInvalidSocket);
  ASSERT_NE(busy, kInvalidSocket);
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  // GetLocalEndpoint then tells which port busy received.
  ASSERT_TRUE(BindSocket(quiet, {loopback, 0}, &error));
  ASSERT_TRUE(BindSocket(busy, {loopback, 0}, &error));
  Ipv4Endpoint to;
  ASSERT_TRUE(GetLocalEndpoint(busy, &to, &error));
  // The invalid entry sits between the two sockets, so a wait that stopped at it would miss busy.
  const SocketHandle sockets[] = {quiet, kInvalidSocket, busy};
  // A time-out of 0 asks once and returns, and nothing has been sent yet.
  EXPECT_EQ(WaitSocketsReadable(sockets, 3, 0, &error), 0);
  // quiet is the sender, so the datagram makes just busy readable and the count must be 1, not 2.
  ASSERT_EQ(SendDatagram(quiet, "x", 1, to, &error), 1);
  // Bounded: the datagram is there long before the time-out.
  EXPECT_EQ(WaitSocketsReadable(sockets, 3, 10000, &error), 1);
  // The datagram is still unread, but a count of 2 covers quiet and the empty entry alone.
  EXPECT_EQ(WaitSocketsReadable(sockets, 2, 0, &error), 0) << "the readable socket was not in the list";
  CloseSocket(quiet);
  CloseSocket(busy);
}

TEST(NetSockets, below_the_low_watermark_a_stream_is_not_readable_yet_a_read_takes_what_is_there) {
  int error = 0;
  const std::uint32_t loopback = inet_addr("127.0.0.1");
  const SocketHandle listener = OpenSocket(SocketKind::kStream, &error);
  ASSERT_NE(listener, kInvalidSocket);
  ASSERT_TRUE(BindSocket(listener, {loopback, 0}, &error));
  ASSERT_TRUE(ListenSocket(listener, 1, &error));
  Ipv4Endpoint at;
  ASSERT_TRUE(GetLocalEndpoint(listener, &at, &error));
  const SocketHandle client = OpenSocket(SocketKind::kStream, &error);
  ASSERT_NE(client, kInvalidSocket);
  // A non-blocking connect may finish at once or still be under way. Both are fine here; another
  // error would mean that the connection failed.
  if (!ConnectSocket(client, at, &error)) {
    ASSERT_EQ(error, kWsaEwouldblock);
  }
  // A listening socket turns readable when a connection is waiting, so AcceptSocket below has one
  // to take. The later wait for kWritable on the client marks the end of its connect.
  ASSERT_GT(WaitSocket(listener, kReadable, 10000, &error), 0);
  Ipv4Endpoint peer;
  const SocketHandle server = AcceptSocket(listener, &peer, &error);
  ASSERT_NE(server, kInvalidSocket);
  ASSERT_GT(WaitSocket(client, kWritable, 10000, &error), 0);

  // The mark of 8 holds back the readable signal, not the data. Four bytes leave the wait at 0
  // after its 200 ms, yet ReceiveBytes still returns them.
  ASSERT_TRUE(SetReceiveLowWatermark(server, 8, &error));
  ASSERT_EQ(SendBytes(client, "abcd", 4, &error), 4);
  const SocketHandle watched[] = {server};
  // Bounded waits: four bytes stay below the mark, eight reach it.
  EXPECT_EQ(WaitSocketsReadable(watched, 1, 200, &error), 0);
  char buffer[16];
  EXPECT_EQ(ReceiveBytes(server, buffer, sizeof buffer, &error), 4);
  // The first four bytes have been read, so these eight reach the mark on their own.
  ASSERT_EQ(SendBytes(client, "efghijkl", 8, &error), 8);
  EXPECT_EQ(WaitSocketsReadable(watched, 1, 10000, &error), 1);
  CloseSocket(server);
  CloseSocket(client);
  CloseSocket(listener);
}

// The closed number must be reported at once instead of being waited on for the full second. No
// other socket is opened in between, since the system could give it the same number and the wait
// would then watch a live descriptor.
TEST(NetSockets, a_closed_descriptor_is_an_error_not_a_wait) {
  int error = 0;
  const SocketHandle s = OpenSocket(SocketKind::kDatagram, &error);
  ASSERT_NE(s, kInvalidSocket);
  CloseSocket(s);
  EXPECT_EQ(WaitSocket(s, kReadable, 1000, &error), -1);
  EXPECT_EQ(error, kWsaEnotsock);
}

}  // namespace
}  // namespace platform
