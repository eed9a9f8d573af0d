// SPDX-License-Identifier: MIT
#include "engine/base/proxy_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/base/stream_socket.hpp"
#include "platform/net_errors.hpp"
#include "tests/engine/base/net_test_support.hpp"
#include "tests/support/listen_port.hpp"
#include "tests/support/manual_clock.hpp"

namespace engine::base {
namespace {

using test_support::WaitFor;
using testing::Ip;

// Checks the proxy handshake on two levels: first the message builders and reply parsers against
// exact bytes, then a whole QStreamSocket talking to a listener that plays the proxy. In the
// socket tests one thread plays both sides: the client connects, the fixture accepts and compares
// the request, then answers, and the client's Receive works through the reply. Accepting has to
// come before answering, because it creates the server socket the answer is sent on. Binary
// messages are written as integer lists, so NUL bytes survive inside a std::string.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The default request is the rest of an HTTP request line, the part after the method; SOCKS tests
// pass a bare host name instead. Port 3128 only has to be nonzero, since a record with port 0
// counts as unconfigured. Nothing connects to this address.
QProxyInfo Proxy(std::int32_t type, const char* request = "1.2.3.4:80 HTTP/1.1\r\n") {
  QProxyInfo proxy;
  proxy.type = type;
  proxy.address = Ip("127.0.0.1");
  proxy.port = 3128;
  proxy.request.Assign(request);
  return proxy;
}

// The inputs cover each remainder of the length divided by 3: one byte left over gives two padding
// signs, two give one, none gives no padding.
TEST(ProxyClient, base64_follows_the_rfc_vectors) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"abc", "YWJj"},
               {"ab", "YWI="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(QStr::InitText(c.in)).View(), c.out) << c.in;
  }
  // The explicit length keeps the final NUL in the input. The bits of FF FE 00 split into the
  // values 63, 63, 56 and 0, which are the characters of //4A.
  EXPECT_EQ(Base64Encode(std::string_view("\xff\xfe\x00", 3)), "//4A");
}

// The parts come in a fixed order: method, request text, credentials or domain line, empty line.
// An empty method means CONNECT. Credentials are user, colon and password in Base64, so u and p
// become u:p and then dTpw; an empty password still leaves the colon.
TEST(ProxyClient, connect_requests_carry_method_credentials_and_domain) {
  const struct {
    const char* method;
    const char* user;
    const char* password;
    const char* domain;
    const char* want;
  } cases[] = {
      {"", "", "", "", "CONNECT 1.2.3.4:80 HTTP/1.1\r\n\r\n"},
      {"", "u", "p", "", "CONNECT 1.2.3.4:80 HTTP/1.1\r\nProxy-Authorization: Basic dTpw\r\n\r\n"},
      {"", "user", "", "", "CONNECT 1.2.3.4:80 HTTP/1.1\r\nProxy-Authorization: Basic dXNlcjo=\r\n\r\n"},
      {"", "", "secret", "", "CONNECT 1.2.3.4:80 HTTP/1.1\r\n\r\n"},  // no user: no credentials
      {"", "", "", "CORP", "CONNECT 1.2.3.4:80 HTTP/1.1\r\nDomain: CORP\r\n\r\n"},
      {"GET", "", "", "", "GET 1.2.3.4:80 HTTP/1.1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    QProxyInfo proxy = Proxy(kProxyHttp);
    proxy.method.Assign(c.method);
    proxy.user.Assign(c.user);
    proxy.password.Assign(c.password);
    proxy.domain.Assign(c.domain);
    EXPECT_EQ(BuildConnectRequest(proxy).View(), c.want) << c.user << c.domain << c.method;
  }
  // Port 0 marks a record without a usable proxy, and the builder answers with an empty text
  // instead of a request.
  QProxyInfo unconfigured = Proxy(kProxyHttp);
  unconfigured.port = 0;
  EXPECT_TRUE(BuildConnectRequest(unconfigured).IsEmpty());
}

TEST(ProxyClient, socks_messages_are_byte_exact) {
  const std::uint32_t target = Ip("10.1.2.3");
  std::string out;
  // Starts at a value no greeting here yields, so a builder that forgot to set the method would
  // fail the check for 0.
  std::uint8_t method = 99;

  // Layout: version 4, command 1, the port with its high byte first, four address octets, then the
  // NUL that ends an empty user id. Port 0x1F90 becomes 1F 90.
  EXPECT_EQ(BuildSocks4Request(Proxy(kProxySocks4), target, 0x1F90, false, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({4, 1, 0x1F, 0x90, 10, 1, 2, 3, 0}));
  // SOCKS4 never sends a name, remote DNS or not; the user id stays empty.
  QProxyInfo socks4 = Proxy(kProxySocks4, "example.org");
  socks4.remote_dns = true;
  socks4.user.Assign("alice");
  EXPECT_EQ(BuildSocks4Request(socks4, target, 80, true, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}));

  QProxyInfo socks4a = Proxy(kProxySocks4a, "example.org");
  socks4a.remote_dns = true;
  EXPECT_EQ(BuildSocks4Request(socks4a, target, 80, true, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({4, 1, 0, 80, 0, 0, 0, 1, 0}) + "example.org" + Bytes({0}));
  EXPECT_EQ(BuildSocks4Request(socks4a, target, 80, false, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({4, 1, 0, 80, 10, 1, 2, 3, 0}));

  // The greeting offers exactly one method: 0 without credentials, 2 once a user is set. The same
  // method comes back through the pointer, and it decides whether a login message has to follow.
  QProxyInfo socks5 = Proxy(kProxySocks5, "example.org");
  EXPECT_EQ(BuildSocks5Greeting(socks5, &out, &method), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({5, 1, 0}));
  EXPECT_EQ(method, 0);
  socks5.user.Assign("al");
  socks5.password.Assign("pw1");
  EXPECT_EQ(BuildSocks5Greeting(socks5, &out, &method), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({5, 1, 2}));
  EXPECT_EQ(method, 2);
  // Layout: login version 1, then user and password, each behind its length byte, here 2 and 3.
  EXPECT_EQ(BuildSocks5Login(socks5, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({1, 2}) + "al" + Bytes({3}) + "pw1");

  EXPECT_EQ(BuildSocks5Connect(socks5, target, 443, true, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 0xBB}));  // no remote DNS: the address
  // Switching on remote_dns changes the address type from 1 to 3, and a length byte, 11 for
  // example.org, precedes the name. Port 443 is 01 BB in both forms.
  socks5.remote_dns = true;
  EXPECT_EQ(BuildSocks5Connect(socks5, target, 443, true, &out), ProxyError::kNone);
  EXPECT_EQ(out, Bytes({5, 1, 0, 3, 11}) + "example.org" + Bytes({1, 0xBB}));

  // An empty request text or port 0 leaves nothing to connect to, even though a valid address is
  // passed along.
  EXPECT_EQ(BuildSocks4Request(Proxy(kProxySocks4, ""), target, 80, false, &out), ProxyError::kNoTarget);
  EXPECT_EQ(BuildSocks5Connect(Proxy(kProxySocks5), target, 0, false, &out), ProxyError::kNoTarget);
}

TEST(ProxyClient, texts_that_would_change_a_request_or_not_fit_are_refused) {
  // SOCKS5 stores a length in one byte, so 255 characters are the most that fit; the same limit
  // holds for SOCKS4a names. The pair tests both sides of that border.
  const std::string long_name(256, 'a');
  const std::string longest_name(255, 'a');
  // The texts are std::string, not char pointers, so that rows can hold a NUL in the middle.
  struct Case {
    const char* what;
    std::int32_t type;
    std::string host;
    std::string user;
    std::string password;
    std::string domain;
    std::string method;
    ProxyError want;
  };
  const std::vector<Case> cases = {
      {"user CR LF", kProxyHttp, "", "u\r\nX-Injected: 1", "", "", "", ProxyError::kUnsafeText},
      {"password LF", kProxyHttp, "", "u", "p\nq", "", "", ProxyError::kUnsafeText},
      {"password NUL", kProxySocks5, "h", "u", std::string("p\0q", 3), "", "", ProxyError::kUnsafeText},
      {"domain CR", kProxyHttp, "", "", "", "D\r", "", ProxyError::kUnsafeText},
      {"method blank", kProxyHttp, "", "", "", "", "GET /x", ProxyError::kUnsafeText},
      {"socks5 host LF", kProxySocks5, "a\nb", "", "", "", "", ProxyError::kUnsafeText},
      {"socks5 host NUL", kProxySocks5, std::string("a\0b", 3), "", "", "", "", ProxyError::kUnsafeText},
      {"socks4a host blank", kProxySocks4a, "a b", "", "", "", "", ProxyError::kUnsafeText},
      {"socks5 host 256", kProxySocks5, long_name, "", "", "", "", ProxyError::kTextTooLong},
      {"socks4a host 256", kProxySocks4a, long_name, "", "", "", "", ProxyError::kTextTooLong},
      {"socks5 user 256", kProxySocks5, "h", long_name, "p", "", "", ProxyError::kTextTooLong},
      {"socks5 password 256", kProxySocks5, "h", "u", long_name, "", "", ProxyError::kTextTooLong},
      {"socks5 host 255", kProxySocks5, longest_name, longest_name, longest_name, "", "", ProxyError::kNone},
      {"socks4a host 255", kProxySocks4a, longest_name, "", "", "", "", ProxyError::kNone},
  };
  for (const Case& c : cases) {
    QProxyInfo proxy = Proxy(c.type);
    proxy.remote_dns = true;
    // An empty host keeps the default request text of Proxy. AssignBytes takes the length, because
    // a plain C string would end at the embedded NUL and the bad character would never reach the
    // check.
    if (!c.host.empty()) proxy.request.AssignBytes(c.host.data(), static_cast<std::int64_t>(c.host.size()));
    proxy.user.AssignBytes(c.user.data(), static_cast<std::int64_t>(c.user.size()));
    proxy.password.AssignBytes(c.password.data(), static_cast<std::int64_t>(c.password.size()));
    proxy.domain.Assign(c.domain.c_str());
    proxy.method.Assign(c.method.c_str());
    std::string out;
    std::uint8_t method = 0;
    ProxyError got = ProxyError::kNone;
    if (c.type == kProxyHttp) {
      QStr request;
      got = BuildConnectRequest(proxy, &request);
      // The request must be empty exactly when an error is reported, so a caller cannot send a
      // partly built one.
      EXPECT_EQ(request.IsEmpty(), got != ProxyError::kNone) << c.what;
    } else if (c.type == kProxySocks4a) {
      got = BuildSocks4Request(proxy, Ip("10.0.0.1"), 80, true, &out);
    } else {
      // Runs the SOCKS5 messages in the order of a real handshake. Login is built only when the
      // greeting chose method 2, and the first error ends the chain, so it does not matter which
      // step refuses the text.
      got = BuildSocks5Greeting(proxy, &out, &method);
      if (got == ProxyError::kNone && method == 2) got = BuildSocks5Login(proxy, &out);
      if (got == ProxyError::kNone) got = BuildSocks5Connect(proxy, Ip("10.0.0.1"), 80, true, &out);
    }
    EXPECT_EQ(got, c.want) << c.what;
    // After a failure the output must be empty, even where an earlier step had already filled it.
    if (got != ProxyError::kNone) {
      EXPECT_TRUE(out.empty()) << c.what;
    }
  }
  // The host check takes a bare name: a blank or line break would let the text end the request
  // line early and add header lines of its own.
  EXPECT_EQ(CheckProxyHost(""), ProxyError::kNoTarget);
  EXPECT_EQ(CheckProxyHost("host.example:80 HTTP/1.1\r\nX: y"), ProxyError::kUnsafeText);
  EXPECT_EQ(CheckProxyHost("host.example"), ProxyError::kNone);
}

// A positive result is the length of the proxy's reply, and bytes after it belong to the tunnel.
// -2 asks for more bytes and sets no error, -1 refuses the reply and sets one, and 0 means that no
// reply is expected.
TEST(ProxyClient, replies_are_measured_or_refused) {
  // 4 header bytes, 16 address bytes and 2 port bytes make 22, so the shortened row with 21 must
  // ask for more.
  const std::string ipv6_reply = Bytes({5, 0, 0, 4}) + std::string(16, '\1') + Bytes({0, 80});
  // The header never ends and is longer than the limit, so it has to be refused rather than
  // answered with a request for more bytes.
  const std::string huge_header = "HTTP/1.1 200 OK\r\nX: " + std::string(kProxyReplyHeaderLimit, 'x');
  struct Case {
    const char* what;
    std::int32_t type;
    const char* method;
    std::string reply;
    std::int32_t want;
    ProxyError error;
  };
  // The length may exceed what has arrived: the GET row has a 38-byte header and announces 5 body
  // bytes, so it yields 43 although only 3 of them are there. The SOCKS5 name row counts 4 + 1 +
  // 10 + 2 = 17. Wrong versions and refusals are reported from the first bytes, without waiting
  // for a full reply.
  const std::vector<Case> cases = {
      {"http 200", kProxyHttp, "", "HTTP/1.1 200 Connection established\r\n\r\n", 39, ProxyError::kNone},
      {"http 200 with tunnel bytes", kProxyHttp, "", "HTTP/1.0 200 OK\r\n\r\nSSH-2.0", 19, ProxyError::kNone},
      // A successful CONNECT has no body: the bytes after the header belong to the tunnel.
      {"connect ignores content-length", kProxyHttp, "", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 38,
       ProxyError::kNone},
      {"other methods count the body", kProxyHttp, "GET", "HTTP/1.1 200 OK\r\ncontent-LENGTH: 5\r\n\r\nhel", 43,
       ProxyError::kNone},
      {"content-length overflow", kProxyHttp, "GET", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -1,
       ProxyError::kBadReply},
      {"bare line feeds", kProxyHttp, "", "HTTP/1.0 200 OK\n\nrest\r\n\r\n", 17, ProxyError::kNone},
      {"header not ended", kProxyHttp, "", "HTTP/1.1 200 Connection established\r\n", -2, ProxyError::kNone},
      {"huge header", kProxyHttp, "", huge_header, -1, ProxyError::kHeaderTooLong},
      {"http 407", kProxyHttp, "", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", -1, ProxyError::kAuthFailed},
      {"http 401", kProxyHttp, "", "HTTP/1.0 401 Unauthorized\r\n\r\n", -1, ProxyError::kAuthFailed},
      {"http 403", kProxyHttp, "", "HTTP/1.1 403 Forbidden\r\n\r\n", -1, ProxyError::kRefused},
      {"http 502", kProxyHttp, "", "HTTP/1.1 502 Bad Gateway\r\n\r\n", -1, ProxyError::kRefused},
      {"not http", kProxyHttp, "", "SSH-2.0 200\r\n\r\n", -1, ProxyError::kBadReply},
      {"no status", kProxyHttp, "", "HTTP/1.1\r\n\r\n", -1, ProxyError::kBadReply},
      {"socks4 granted", kProxySocks4, "", Bytes({0, 90, 0, 80, 1, 2, 3, 4}) + "tunnel", 8, ProxyError::kNone},
      {"socks4a granted", kProxySocks4a, "", Bytes({0, 90, 0, 80, 1, 2, 3, 4}), 8, ProxyError::kNone},
      {"socks4 short", kProxySocks4, "", Bytes({0, 90, 0, 80}), -2, ProxyError::kNone},
      {"socks4 refused", kProxySocks4, "", Bytes({0, 91, 0, 0, 0, 0, 0, 0}), -1, ProxyError::kRefused},
      {"socks4 odd code", kProxySocks4, "", Bytes({0, 17, 0, 0, 0, 0, 0, 0}), -1, ProxyError::kBadReply},
      {"socks4 wrong version", kProxySocks4, "", Bytes({5, 90, 0, 80}), -1, ProxyError::kBadReply},
      {"socks5 ipv4", kProxySocks5, "", Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80}) + "x", 10, ProxyError::kNone},
      {"socks5 name of 10", kProxySocks5, "", Bytes({5, 0, 0, 3, 10}) + "abcdefghij" + Bytes({0, 80}), 17,
       ProxyError::kNone},
      {"socks5 ipv6", kProxySocks5, "", ipv6_reply, 22, ProxyError::kNone},
      {"socks5 ipv6 short", kProxySocks5, "", ipv6_reply.substr(0, 21), -2, ProxyError::kNone},
      {"socks5 short", kProxySocks5, "", Bytes({5, 0, 0, 1}), -2, ProxyError::kNone},
      {"socks5 refused", kProxySocks5, "", Bytes({5, 5, 0, 1}), -1, ProxyError::kRefused},
      {"socks5 unknown code", kProxySocks5, "", Bytes({5, 0x33}), -1, ProxyError::kBadReply},
      {"socks5 wrong version", kProxySocks5, "", Bytes({4, 0, 0, 1, 0}), -1, ProxyError::kBadReply},
      {"socks5 unknown address type", kProxySocks5, "", Bytes({5, 0, 0, 9, 0}), -1, ProxyError::kBadReply},
  };
  for (const Case& c : cases) {
    QProxyInfo proxy = Proxy(c.type);
    proxy.method.Assign(c.method);
    ProxyError error = ProxyError::kNone;
    EXPECT_EQ(ParseProxyReplyBytes(proxy, c.reply.data(), static_cast<std::int32_t>(c.reply.size()), &error), c.want)
        << c.what;
    EXPECT_EQ(error, c.error) << c.what;
  }
  // A split reply needs more bytes first, then measures the same.
  const std::string whole = "HTTP/1.1 200 OK\r\n\r\n";
  ProxyError error = ProxyError::kNone;
  EXPECT_EQ(ParseProxyReplyBytes(Proxy(kProxyHttp), whole.data(), 10, &error), -2);
  EXPECT_EQ(ParseProxyReplyBytes(Proxy(kProxyHttp), whole.data(), 19, &error), 19);
  // No bytes at all is refused, not treated as a reply that needs more.
  EXPECT_EQ(ParseProxyReplyBytes(Proxy(kProxyHttp), whole.data(), 0, &error), -1);
  EXPECT_EQ(ParseProxyReplyBytes(Proxy(kProxyNone), whole.data(), 19, &error), 0);

  const std::uint8_t granted[2] = {5, 2};
  // 0xFF is the proxy's way of saying that it accepts none of the offered methods.
  const std::uint8_t none_acceptable[2] = {5, 0xFF};
  const std::uint8_t wrong_version[2] = {4, 2};
  EXPECT_EQ(CheckSocks5GreetingReply(granted, 2), ProxyError::kNone);
  EXPECT_EQ(CheckSocks5GreetingReply(granted, 0), ProxyError::kBadReply);
  EXPECT_EQ(CheckSocks5GreetingReply(none_acceptable, 2), ProxyError::kNoMethod);
  EXPECT_EQ(CheckSocks5GreetingReply(wrong_version, 2), ProxyError::kBadReply);
  const std::uint8_t login_ok[2] = {1, 0};
  // Version 5 is accepted in place of 1 here; the second byte decides, and 0 is success.
  const std::uint8_t login_ok_v5[2] = {5, 0};
  const std::uint8_t login_failed[2] = {1, 1};
  EXPECT_EQ(CheckSocks5LoginReply(login_ok), ProxyError::kNone);
  EXPECT_EQ(CheckSocks5LoginReply(login_ok_v5), ProxyError::kNone);
  EXPECT_EQ(CheckSocks5LoginReply(login_failed), ProxyError::kAuthFailed);
}

// An unset time-out gives 12 seconds and steps of 6. A step stays at 1 or more: half of 1 would
// round down to 0, and a wait of 0 seconds would only poll.
TEST(ProxyClient, time_outs_default_to_twelve_and_steps_never_only_look) {
  QProxyInfo proxy;
  EXPECT_EQ(ProxyTimeoutSeconds(proxy), 12);
  EXPECT_EQ(ProxyStepSeconds(proxy), 6);
  proxy.timeout = 1;
  EXPECT_EQ(ProxyTimeoutSeconds(proxy), 1);
  EXPECT_EQ(ProxyStepSeconds(proxy), 1);
  proxy.timeout = 0;
  EXPECT_EQ(ProxyStepSeconds(proxy), 1);
}

// A proxy played by a listener of the test: the HTTP and SOCKS4 handshakes send their request and
// leave the reply to `Receive`, so one thread can play both sides.
class ScriptedProxyTest : public ::testing::Test {
 protected:
  // Each test gets its own listener on a free port. ASSERT in SetUp keeps the test body from
  // running when no port was found.
  void SetUp() override {
    proxy_port_ = test_support::ListenOnFreePort(listener_, Ip("127.0.0.1"));
    ASSERT_NE(proxy_port_, 0);
  }

  // Unlike Proxy, this points at the live listener and leaves the request text empty, so that
  // connecting fills in the target itself.
  QProxyInfo Record(std::int32_t type) const {
    QProxyInfo proxy;
    proxy.type = type;
    proxy.address = Ip("127.0.0.1");
    proxy.port = static_cast<std::uint16_t>(proxy_port_);
    return proxy;
  }

  // The proxy's side of the connection, with the first `n` bytes the client sent.
  std::string AcceptRequest(std::int32_t n) {
    // Accept gives null while no connection is pending, so it is polled. A server socket that is
    // already there is kept, which lets a test read a second message from the same connection.
    EXPECT_TRUE(WaitFor([&] {
      if (!server_) server_.reset(listener_.Accept());
      return server_ != nullptr;
    }));
    // A helper that returns a value cannot use ASSERT, so it records the failure above and leaves
    // with an empty string.
    if (!server_) return {};
    // A failing receive also ends the wait, so the caller then sees too few bytes in its
    // comparison instead of a hang.
    EXPECT_TRUE(WaitFor([&] {
      server_->WaitReadable(1);
      return server_->Receive(0) < 0 || server_->GetReceivedLength() >= n;
    }));
    // Returns the whole buffer, possibly more than n bytes, and consumes nothing. Extra bytes
    // therefore show up in the comparison, and a later call sees the old ones again unless they
    // were consumed.
    return std::string(server_->GetReceivedData(), static_cast<std::size_t>(server_->GetReceivedLength()));
  }

  void ExpectRequest(const std::string& want) {
    EXPECT_EQ(AcceptRequest(static_cast<std::int32_t>(want.size())), want);
  }

  void Answer(const std::string& bytes) {
    // ASSERT here leaves only this helper, not the calling test; the check stops a null server
    // from being used.
    ASSERT_TRUE(server_);
    ASSERT_EQ(server_->Send(bytes.data(), static_cast<std::int32_t>(bytes.size())),
              static_cast<std::int32_t>(bytes.size()));
  }

  // Receives on the client until `done` holds for the result or it fails.
  std::int32_t ReceiveUntil(const std::function<bool(std::int32_t)>& done) {
    // Keeps the last result, so when the wait gives up the caller compares that value and fails
    // there.
    std::int32_t r = 0;
    WaitFor([&] {
      client_.WaitReadable(1);
      r = client_.Receive(0);
      return r < 0 || done(r);
    });
    return r;
  }

  QStreamSocket listener_;
  QStreamSocket client_;
  // Null until a connection is accepted. Tests that open several connections reset it, or the next
  // request would be read from the old one.
  std::unique_ptr<QStreamSocket> server_;
  std::int32_t proxy_port_ = 0;
};

TEST_F(ScriptedProxyTest, an_http_reply_is_dropped_and_the_tunnel_bytes_and_queued_sends_go_through) {
  QProxyInfo proxy = Record(kProxyHttp);
  ASSERT_TRUE(client_.Connect(Ip("10.9.8.7"), 8080, false, &proxy, 0, nullptr));
  EXPECT_FALSE(client_.IsHandshakeDone());
  ExpectRequest("CONNECT 10.9.8.7:8080 HTTP/1.1\r\n\r\n");
  // Sent before the proxy answered: it waits.
  EXPECT_EQ(client_.Send("ping", 4), 0);
  EXPECT_EQ(client_.GetSendPendingLength(), 4);

  // The reply stops inside the status line, so Receive reports 0 and the handshake stays open.
  Answer("HTTP/1.1 200 Connection");
  EXPECT_EQ(ReceiveUntil([](std::int32_t) { return true; }), 0);  // split reply: more needed
  EXPECT_FALSE(client_.IsHandshakeDone());
  Answer(" established\r\nContent-Length: 3\r\n\r\nhello");
  // The header up to the empty line is dropped and all 5 bytes of hello arrive. The announced
  // length of 3 is ignored, because a successful CONNECT has no body.
  EXPECT_EQ(ReceiveUntil([](std::int32_t r) { return r > 0; }), 5);
  EXPECT_TRUE(client_.IsHandshakeDone());
  EXPECT_EQ(std::string(client_.GetReceivedData()), "hello");
  // Finishing the handshake must also have sent the queued ping.
  EXPECT_EQ(client_.GetSendPendingLength(), 0);
  // Empties the server's buffer, which still holds the CONNECT request; otherwise the comparison
  // would see both texts.
  server_->Consume(-1, false);
  ExpectRequest("ping");
}

TEST_F(ScriptedProxyTest, host_names_go_to_the_proxy_only_when_they_are_safe) {
  QProxyInfo proxy = Record(kProxyHttp);
  proxy.remote_dns = true;
  ASSERT_TRUE(client_.ConnectHost("files.example", 443, false, &proxy, 0, nullptr));
  EXPECT_EQ(client_.GetHost().View(), "files.example");
  ExpectRequest("CONNECT files.example:443 HTTP/1.1\r\n\r\n");

  // One character over the limit of 255.
  const std::string long_name(256, 'a');
  const char* refused[] = {"evil.example:80 HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET", "a b", long_name.c_str(), ""};
  for (const char* host : refused) {
    // A new socket per host keeps the errors of one case from showing up in the next.
    QStreamSocket other;
    EXPECT_FALSE(other.ConnectHost(host, 443, false, &proxy, 0, nullptr)) << host;
    EXPECT_FALSE(other.IsOpen());
    EXPECT_NE(other.GetProxyError(), ProxyError::kNone);
    EXPECT_NE(other.GetLastError(), 0);
  }
  // Nothing reached the proxy for them.
  std::unique_ptr<QStreamSocket> extra(listener_.Accept());
  // ExpectRequest already took the first client's connection, so one accepted here could only come
  // from a refused host.
  EXPECT_EQ(extra, nullptr);
}

TEST_F(ScriptedProxyTest, a_refusing_closing_or_malformed_reply_fails_the_receive) {
  struct Case {
    const char* what;
    std::int32_t type;
    std::string reply;
    bool close;
    ProxyError error;
  };
  // The closed row sends the first two bytes of a valid grant, so the reply is incomplete rather
  // than malformed and only the close can end it. In the wrong version row the first byte is the
  // letter H where SOCKS4 needs 0.
  const std::vector<Case> cases = {
      {"407", kProxyHttp, "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", false, ProxyError::kAuthFailed},
      {"socks4 refusal", kProxySocks4, Bytes({0, 91, 0, 0, 0, 0, 0, 0}), false, ProxyError::kRefused},
      {"wrong version", kProxySocks4, "HTTP/1.1 400 Bad Request\r\n\r\n", false, ProxyError::kBadReply},
      {"closed", kProxySocks4, Bytes({0, 90}), true, ProxyError::kClosed},
      {"huge header", kProxyHttp, "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x'), false, ProxyError::kHeaderTooLong},
  };
  for (const Case& c : cases) {
    QProxyInfo proxy = Record(c.type);
    ASSERT_TRUE(client_.Connect(Ip("127.0.0.1"), 9, false, &proxy, 0, nullptr)) << c.what;
    // Waits for 9 bytes, the size of a SOCKS4 request with an empty user id; the HTTP request is
    // longer.
    AcceptRequest(9);
    Answer(c.reply);
    if (c.close) server_->Close();
    // The condition never holds, so only a failing receive ends the wait early.
    EXPECT_EQ(ReceiveUntil([](std::int32_t) { return false; }), -1) << c.what;
    EXPECT_FALSE(client_.IsOpen()) << c.what;
    EXPECT_EQ(client_.GetProxyError(), c.error) << c.what;
    EXPECT_EQ(client_.GetLastError(), ProxyErrorToSocketError(c.error)) << c.what;
    // Both ends are dropped before the next row. With the old server socket still in place, no new
    // connection would be accepted.
    client_.Close();
    server_.reset();
  }
}

TEST_F(ScriptedProxyTest, a_reply_that_drips_without_end_runs_into_the_time_out) {
  // The time-out is measured on a clock moved by hand, so its seconds pass without real waiting.
  test_support::ManualClockSource clock;
  test_support::ScopedClockSource installed(&clock);
  clock.StartClockThread();
  QProxyInfo proxy = Record(kProxyHttp);
  proxy.timeout = 5;
  ASSERT_TRUE(client_.Connect(Ip("127.0.0.1"), 9, false, &proxy, 0, nullptr));
  AcceptRequest(30);
  std::int32_t r = 0;
  // Each round adds a header line and one second, so the proxy is never silent yet the header
  // never ends. The time-out of 5 must count from the start of the handshake, not from the last
  // byte; 20 rounds leave ample room for it.
  for (int second = 0; second < 20 && r >= 0; ++second) {
    Answer(second == 0 ? "HTTP/1.1 200 OK\r\n" : "X: y\r\n");
    const std::int64_t before = EngineNowSeconds();
    clock.AdvanceMs(1000);
    // The engine's time is updated by the clock thread, so the receive has to wait until the new
    // second is visible.
    ASSERT_TRUE(WaitFor([&] { return EngineNowSeconds() > before; }));
    r = ReceiveUntil([](std::int32_t) { return true; });
    if (r >= 0) {
      EXPECT_EQ(r, 0);
    }
  }
  EXPECT_EQ(r, -1);
  EXPECT_EQ(client_.GetProxyError(), ProxyError::kTimedOut);
  EXPECT_EQ(client_.GetLastError(), platform::kWsaEtimedout);
}

// An address of 0 or all ones, port 0, or no type each make the record unusable. The listener then
// plays the target itself.
TEST_F(ScriptedProxyTest, records_that_name_no_usable_proxy_connect_directly) {
  const struct {
    std::int32_t type;
    std::uint32_t address;
    std::uint16_t port;
  } cases[] = {{kProxyHttp, 0, 3128},
               {kProxyHttp, 0xFFFFFFFFu, 3128},
               {kProxySocks5, Ip("127.0.0.2"), 0},
               {kProxyNone, Ip("127.0.0.2"), 3128}};
  for (const auto& c : cases) {
    QProxyInfo proxy;
    proxy.type = c.type;
    proxy.address = c.address;
    proxy.port = c.port;
    QStreamSocket direct;
    ASSERT_TRUE(direct.Connect(Ip("127.0.0.1"), proxy_port_, false, &proxy, 0, nullptr));
    EXPECT_TRUE(direct.IsHandshakeDone());
    EXPECT_TRUE(WaitFor([&] { return direct.IsConnected(); }));
    // Returns 3 at once instead of queueing, since no handshake is pending. ExpectRequest then
    // proves that no proxy request went ahead of these bytes.
    EXPECT_EQ(direct.Send("raw", 3), 3);
    ExpectRequest("raw");
    server_.reset();
  }
}

TEST_F(ScriptedProxyTest, an_open_tunnel_sends_nothing_and_delivers_the_first_bytes) {
  QProxyInfo proxy = Record(kProxyHttp);
  // Says that the handshake is already over, so Connect sends no request and treats whatever
  // arrives as payload.
  proxy.tunnel_open = true;
  ASSERT_TRUE(client_.Connect(Ip("10.9.8.7"), 80, false, &proxy, 0, nullptr));
  EXPECT_TRUE(client_.IsHandshakeDone());
  ASSERT_TRUE(WaitFor([&] {
    if (!server_) server_.reset(listener_.Accept());
    return server_ != nullptr;
  }));
  Answer("HTTP/1.1 200 OK\r\n\r\n");
  // The text looks like a proxy reply, yet all 19 bytes must be delivered, not dropped.
  EXPECT_EQ(ReceiveUntil([](std::int32_t r) { return r >= 19; }), 19);
  EXPECT_EQ(server_->GetReceivedLength(), 0);
  EXPECT_EQ(server_->Receive(0), 0);  // nothing was sent to it
}

TEST_F(ScriptedProxyTest, the_reply_to_another_method_stays_for_the_owner) {
  QProxyInfo proxy = Record(kProxyHttp);
  proxy.method.Assign("GET");
  // A request text set by the owner is sent as it is, behind the method and before the closing
  // empty line; the target of Connect does not replace it.
  proxy.request.Assign("http://10.9.8.7/file HTTP/1.1\r\n");
  ASSERT_TRUE(client_.Connect(Ip("10.9.8.7"), 80, false, &proxy, 0, nullptr));
  ExpectRequest("GET http://10.9.8.7/file HTTP/1.1\r\n\r\n");
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  Answer(reply);
  // All 40 bytes, header and body, stay in the buffer. A CONNECT reply would have lost its header
  // here.
  EXPECT_EQ(ReceiveUntil([&](std::int32_t r) { return r >= static_cast<std::int32_t>(reply.size()); }),
            static_cast<std::int32_t>(reply.size()));
  EXPECT_TRUE(client_.IsHandshakeDone());
  EXPECT_EQ(std::string(client_.GetReceivedData()), reply);
}

TEST_F(ScriptedProxyTest, a_proxy_that_cannot_be_reached_fails_the_connect) {
  QProxyInfo proxy = Record(kProxySocks4);
  listener_.Close();  // nothing listens there now
  // The failure shows in Connect itself, not in a later receive. The socket error stays that of
  // the refused connection, while the proxy error says that it was the proxy that could not be
  // reached.
  EXPECT_FALSE(client_.Connect(Ip("127.0.0.1"), 9, false, &proxy, 0, nullptr));
  EXPECT_EQ(client_.GetProxyError(), ProxyError::kUnreachable);
  EXPECT_EQ(client_.GetLastError(), platform::kWsaEconnrefused);
}

}  // namespace
}  // namespace engine::base
