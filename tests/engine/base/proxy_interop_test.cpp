// SPDX-License-Identifier: MIT
// The proxy clients against real proxies (tinyproxy, dante, microsocks) and the project's own
// SOCKS4a and scripted doubles, each relaying to an echo target on loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/proxy_client.hpp"
#include "engine/base/stream_socket.hpp"
#include "platform/net_errors.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/proxy_servers.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::base {
namespace {

using test_support::ProxyDouble;
using test_support::WaitFor;
using testing::Ip;

// Gives each test its own echo target, which is reached through whichever proxy the test starts.
// Record builds the proxy settings, ExpectEcho proves that a tunnel carries bytes both ways, and
// ExpectReplyFailure waits for a proxy's refusal and hands back the reason.
class ProxyInteropTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    echo_ = std::make_unique<ProxyDouble>(sandbox_.path(), std::vector<std::string>{"echo"});
    // A fatal failure here keeps the test body from running, so no test dials port 0.
    ASSERT_NE(echo_->port(), 0);
  }

  // The fields that differ between cases are changed on the returned copy: remote_dns for connects
  // by name, and a shorter timeout for the scripted proxies.
  static QProxyInfo Record(std::int32_t type, int port, const char* user = "", const char* password = "") {
    QProxyInfo proxy;
    proxy.type = type;
    proxy.address = Ip("127.0.0.1");
    proxy.port = static_cast<std::uint16_t>(port);
    proxy.timeout = 4;
    proxy.user.Assign(user);
    proxy.password.Assign(password);
    return proxy;
  }

  // Sends a line through the tunnel and expects it back from the echo target.
  static void ExpectEcho(QStreamSocket& socket, const std::string& context) {
    const std::string text = "through the proxy and back";
    const auto n = static_cast<std::int32_t>(text.size());
    // A result of 0 is fine, since the handshake may still be open and the text then waits in the
    // socket's queue. Only a negative value means failure.
    ASSERT_GE(socket.Send(text.data(), n), 0) << context;
    const bool done = WaitFor(
        [&] {
          socket.WaitReadable(1);
          // A failed receive ends the wait at once instead of using up the 15 seconds. The checks
          // after the loop then report what went wrong.
          if (socket.Receive(0) < 0) return true;
          // Send with no data adds nothing and only pushes the queue. It is held back until the
          // handshake is done, so up to that point the loop does nothing but wait and receive.
          if (socket.IsHandshakeDone() && socket.GetSendPendingLength() > 0) socket.Send(nullptr, 0);
          return socket.IsHandshakeDone() && socket.GetReceivedLength() >= n;
        },
        15000);
    EXPECT_TRUE(done) << context;
    EXPECT_TRUE(socket.IsHandshakeDone()) << context << ": " << ProxyErrorText(socket.GetProxyError());
    // The whole buffer is compared, not just its first bytes. Any part of a proxy reply that the
    // handshake failed to remove would stand before the text and fail here.
    EXPECT_EQ(std::string(socket.GetReceivedData(), static_cast<std::size_t>(socket.GetReceivedLength())), text)
        << context;
  }

  // Receives until the socket fails; the proxy error then.
  static ProxyError ExpectReplyFailure(QStreamSocket& socket, const std::string& context) {
    // Here a negative receive is the wanted outcome, and the wait fails if the socket is still
    // alive after 15 seconds.
    EXPECT_TRUE(WaitFor(
        [&] {
          socket.WaitReadable(1);
          return socket.Receive(0) < 0;
        },
        15000))
        << context;
    // The failure has to come from the proxy's answer. A tunnel that opened and broke later would
    // have its handshake marked done.
    EXPECT_FALSE(socket.IsHandshakeDone()) << context;
    return socket.GetProxyError();
  }

  // Belongs to the derived class, so the double is destroyed before the base class and the sandbox
  // directory it was given.
  std::unique_ptr<ProxyDouble> echo_;
};

TEST_F(ProxyInteropTest, tinyproxy_tunnels_by_address_and_by_name) {
  test_support::TinyproxyServer tinyproxy(sandbox_.path());
  ASSERT_TRUE(tinyproxy.WaitReady());
  QProxyInfo proxy = Record(kProxyHttp, tinyproxy.port());
  QStreamSocket by_address;
  ASSERT_TRUE(by_address.Connect(Ip("127.0.0.1"), echo_->port(), false, &proxy, 0, nullptr));
  ExpectEcho(by_address, "address");

  proxy.remote_dns = true;
  QStreamSocket by_name;
  // The address is passed as host text, so the path by name is used without the test depending on
  // a real DNS entry.
  ASSERT_TRUE(by_name.ConnectHost("127.0.0.1", echo_->port(), false, &proxy, 0, nullptr));
  ExpectEcho(by_name, "name");
}

TEST_F(ProxyInteropTest, tinyproxy_with_basic_auth_takes_only_the_right_credentials) {
  test_support::TinyproxyServer tinyproxy(sandbox_.path(), "alice", "s3cret");
  ASSERT_TRUE(tinyproxy.WaitReady());
  const struct {
    const char* user;
    const char* password;
    bool ok;
  } cases[] = {{"", "", false}, {"alice", "wrong", false}, {"alice", "s3cret", true}};
  for (const auto& c : cases) {
    const std::string context = std::string("user '") + c.user + "' password '" + c.password + "'";
    QProxyInfo proxy = Record(kProxyHttp, tinyproxy.port(), c.user, c.password);
    QStreamSocket socket;
    // Connect succeeds even with bad credentials, because an HTTP proxy's verdict arrives later,
    // as the answer to the tunnel request. That is why the failing cases are judged by
    // ExpectReplyFailure and not by this result.
    ASSERT_TRUE(socket.Connect(Ip("127.0.0.1"), echo_->port(), false, &proxy, 0, nullptr)) << context;
    if (c.ok) {
      ExpectEcho(socket, context);
    } else {
      EXPECT_EQ(ExpectReplyFailure(socket, context), ProxyError::kAuthFailed) << context;
      // The proxy error carries the precise reason, while the socket error shows a rejected login
      // as a plain refused connection.
      EXPECT_EQ(socket.GetLastError(), platform::kWsaEconnrefused) << context;
    }
  }
}

TEST_F(ProxyInteropTest, dante_speaks_socks4_and_socks5) {
  test_support::DanteServer dante(sandbox_.path());
  ASSERT_TRUE(dante.WaitReady());
  QProxyInfo socks4 = Record(kProxySocks4, dante.port());
  socks4.remote_dns = true;  // SOCKS4 resolves here all the same
  QStreamSocket four;
  ASSERT_TRUE(four.ConnectHost("127.0.0.1", echo_->port(), false, &socks4, 0, nullptr)) << dante.Describe();
  ExpectEcho(four, "socks4");

  QProxyInfo socks5 = Record(kProxySocks5, dante.port());
  QStreamSocket five;
  ASSERT_TRUE(five.Connect(Ip("127.0.0.1"), echo_->port(), false, &socks5, 0, nullptr))
      << ProxyErrorText(five.GetProxyError());
  ExpectEcho(five, "socks5 address");

  socks5.remote_dns = true;
  QStreamSocket five_by_name;
  ASSERT_TRUE(five_by_name.ConnectHost("127.0.0.1", echo_->port(), false, &socks5, 0, nullptr));
  ExpectEcho(five_by_name, "socks5 name");
}

TEST_F(ProxyInteropTest, microsocks_with_and_without_a_login) {
  test_support::MicrosocksServer open_proxy(sandbox_.path());
  ASSERT_TRUE(open_proxy.WaitReady());
  QProxyInfo proxy = Record(kProxySocks5, open_proxy.port());
  proxy.remote_dns = true;
  QStreamSocket open_socket;
  ASSERT_TRUE(open_socket.ConnectHost("127.0.0.1", echo_->port(), false, &proxy, 0, nullptr))
      << ProxyErrorText(open_socket.GetProxyError());
  ExpectEcho(open_socket, "no login");

  // The proxy without a login is still running at this point, so the second server gets a
  // directory of its own.
  test_support::TempDir other;
  test_support::MicrosocksServer login_proxy(other.path(), "bob", "pa55");
  ASSERT_TRUE(login_proxy.WaitReady());
  // An empty user is a different failure from a wrong password. Without a login the client has no
  // method to offer that this server accepts, so the exchange ends before any password is sent.
  const struct {
    const char* user;
    const char* password;
    ProxyError error;
  } cases[] = {
      {"bob", "pa55", ProxyError::kNone}, {"bob", "wrong", ProxyError::kAuthFailed}, {"", "", ProxyError::kNoMethod}};
  for (const auto& c : cases) {
    const std::string context = std::string("user '") + c.user + "' password '" + c.password + "'";
    QProxyInfo record = Record(kProxySocks5, login_proxy.port(), c.user, c.password);
    QStreamSocket socket;
    // SOCKS5 settles the method and the login inside Connect, so a bad password already makes this
    // call return false. With the HTTP proxy above, the same mistake shows only on a later
    // receive.
    const bool connected = socket.Connect(Ip("127.0.0.1"), echo_->port(), false, &record, 0, nullptr);
    EXPECT_EQ(connected, c.error == ProxyError::kNone) << context;
    EXPECT_EQ(socket.GetProxyError(), c.error) << context;
    if (connected) ExpectEcho(socket, context);
  }
}

TEST_F(ProxyInteropTest, socks4a_sends_the_name_and_an_empty_user_id) {
  ProxyDouble socks4a(sandbox_.path(), {"socks4a"});
  ASSERT_NE(socks4a.port(), 0);
  QProxyInfo proxy = Record(kProxySocks4a, socks4a.port(), "ignored-user");
  proxy.remote_dns = true;
  QStreamSocket socket;
  ASSERT_TRUE(socket.ConnectHost("localhost", echo_->port(), false, &proxy, 0, nullptr));
  ExpectEcho(socket, "socks4a");
  // Four hex digits and the terminator. A port is at most 65535 (ffff), so it fits, and smaller
  // ones are padded: 8080 becomes 1f90 and 80 becomes 0050.
  char port_hex[5];
  std::snprintf(port_hex, sizeof port_hex, "%04x", echo_->port());
  ASSERT_FALSE(socks4a.Requests().empty());
  EXPECT_EQ(socks4a.Requests()[0], std::string("0401") + port_hex + "00000001" + "00" + "6c6f63616c686f737400");

  QStreamSocket unknown;
  // The client does not look the name up itself, so Connect succeeds and the proxy has to refuse.
  // Names under .invalid are reserved and never resolve.
  ASSERT_TRUE(unknown.ConnectHost("no-such-name.invalid", echo_->port(), false, &proxy, 0, nullptr));
  EXPECT_EQ(ExpectReplyFailure(unknown, "unknown name"), ProxyError::kRefused);
}

TEST_F(ProxyInteropTest, hostile_socks5_proxies_fail_clearly) {
  // Version 5, success, a reserved byte and address type 4, then 16 zero address bytes and port
  // 80. That makes 22 bytes, against 10 for a reply with an IPv4 address.
  const std::string ipv6_reply = "05000004" + std::string(32, '0') + "0050";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool connects;  // the handshake is sent; the connect reply decides
    ProxyError error;
  };
  // The counts before the colons equal the lengths of the client's messages: 3 bytes for a
  // greeting with one method, 10 for a connect request with an IPv4 address. Trouble in the
  // greeting makes Connect fail, so connects is false. Trouble in the second reply shows only on a
  // later receive.
  const std::vector<Case> cases = {
      {"wrong greeting version", {"script", "--step", "3:0400"}, false, ProxyError::kBadReply},
      {"no acceptable method", {"script", "--step", "3:05ff"}, false, ProxyError::kNoMethod},
      {"closes after the greeting", {"script", "--step", "3:"}, false, ProxyError::kClosed},
      {"silent after the greeting", {"script", "--step", "3:", "--then", "hold"}, false, ProxyError::kTimedOut},
      {"refusal code", {"script", "--step", "3:0500", "--step", "10:05050001000000000000"}, true, ProxyError::kRefused},
      {"wrong reply version",
       {"script", "--step", "3:0500", "--step", "10:04000001000000000000"},
       true,
       ProxyError::kBadReply},
      {"ipv6 bound address",
       {"script", "--step", "3:0500", "--step", "10:" + ipv6_reply, "--then", "echo"},
       true,
       ProxyError::kNone},
      {"dripped replies",
       {"script", "--drip-ms", "20", "--step", "3:0500", "--step", "10:050000017f0000010050", "--then", "echo"},
       true,
       ProxyError::kNone},
  };
  for (const Case& c : cases) {
    ProxyDouble double_proxy(sandbox_.path(), c.args);
    ASSERT_NE(double_proxy.port(), 0) << c.what;
    QProxyInfo proxy = Record(kProxySocks5, double_proxy.port());
    proxy.timeout = 2;  // a step waits a second
    QStreamSocket socket;
    const bool connected = socket.Connect(Ip("127.0.0.1"), echo_->port(), false, &proxy, 0, nullptr);
    EXPECT_EQ(connected, c.connects) << c.what << ": " << ProxyErrorText(socket.GetProxyError());
    if (!connected) {
      EXPECT_EQ(socket.GetProxyError(), c.error) << c.what;
      // Ties the two error values together: the socket error has to be the one that the proxy
      // error maps to.
      EXPECT_EQ(socket.GetLastError(), ProxyErrorToSocketError(c.error)) << c.what;
    } else if (c.error == ProxyError::kNone) {
      // The script itself echoes here, so echo_ is never reached. If the client removed only 10
      // bytes of the 22-byte IPv6 reply, the other 12 would come before the text and the
      // comparison would fail.
      ExpectEcho(socket, c.what);
    } else {
      EXPECT_EQ(ExpectReplyFailure(socket, c.what), c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace engine::base
