// SPDX-License-Identifier: MIT
#pragma once
// The proxy clients of `QStreamSocket`: HTTP CONNECT (with Basic authentication), SOCKS4, SOCKS4a
// and SOCKS5 (with the username and password method of RFC 1929).
//
// The request builders and the reply parser are free functions over bytes, so every message is
// tested without a network. `ProxyHandshake` and `ParseProxyReply` are the socket's own proxy
// path: `QStreamSocket::Connect` sends the client side of the handshake through the first, and
// `QStreamSocket::Receive` feeds every byte that arrives before the handshake is done to the
// second.
//
// Texts from outside (host names from source URLs) and the record's user, password, domain and
// method never change what a request says: a CR, LF or NUL in any of them refuses the handshake,
// and a text that does not fit its protocol field (255 bytes) fails instead of being cut, so a
// proxy never connects to a host other than the one asked for. Nothing here logs the request, the
// password or the Base64 credentials.
//
// Layouts (multi-byte numbers in network order):
//
//   SOCKS4/4a request   | 4 | 1 | port:2 | ipv4:4 | 0 |              (4a with a name:) host | 0 |
//                                         4a: 0.0.0.1
//   SOCKS4 reply        | 0 | 90 granted, 91..93 refused | port:2 | ipv4:4 |
//   SOCKS5 greeting     | 5 | 1 | method |         reply | 5 | method, 0xFF none acceptable |
//   RFC 1929 login      | 1 | ulen | user | plen | password |       reply | 1 | 0 success |
//   SOCKS5 connect      | 5 | 1 | 0 | atyp 1: ipv4:4 / atyp 3: len | host | port:2 |
//   SOCKS5 reply        | 5 | rep | 0 | atyp | 1: ipv4:4, 3: len + name, 4: ipv6:16 | port:2 |
//
// Threads: the functions keep no state; a socket's proxy path runs on the socket's thread.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/proxy_info.hpp"
#include "engine/base/q_str.hpp"

namespace engine::base {

class QStreamSocket;

// Why a proxy handshake or reply failed; kept by the socket (`QStreamSocket::GetProxyError`).
enum class ProxyError : std::int32_t {
  kNone = 0,
  kNotConfigured,  // the record names no usable proxy
  kNoTarget,       // no request text, or port 0
  kUnsafeText,     // CR, LF or NUL in a host, user, password, domain or method (or a blank in the
                   // host or method)
  kTextTooLong,    // a host, user or password longer than its protocol field
  kUnreachable,    // the connection to the proxy failed
  kTimedOut,       // the proxy did not answer within its time-out
  kShortSend,      // a request did not go out in one send
  kClosed,         // the proxy closed the connection during the handshake
  kBadReply,       // not a reply of the protocol (wrong version, unknown address type, ...)
  kHeaderTooLong,  // an HTTP reply header without an end within kProxyReplyHeaderLimit
  kRefused,        // the proxy refused the connection (HTTP status, SOCKS reply code)
  kAuthFailed,     // the proxy refused the credentials (HTTP 407, RFC 1929 failure)
  kNoMethod,       // the SOCKS5 proxy accepted none of the offered methods
};

// A short English text for logs; never null.
const char* ProxyErrorText(ProxyError error);
// The socket error number the socket keeps as its last error for `error`.
int ProxyErrorToSocketError(ProxyError error);

// The longest HTTP reply header the parser waits for.
inline constexpr std::int32_t kProxyReplyHeaderLimit = 16384;
// The longest host, user or password of the SOCKS messages.
inline constexpr std::int32_t kSocksTextLimit = 255;

// The proxy's time-out w in seconds: 12 when negative.
int ProxyTimeoutSeconds(const QProxyInfo& proxy);
// Half of it for the steps of the SOCKS handshakes, at least 1 (a zero wait would only look).
int ProxyStepSeconds(const QProxyInfo& proxy);

// RFC 4648 Base64, standard alphabet, padded with "="; empty in, empty out.
QStr Base64Encode(const QStr& text);
std::string Base64Encode(std::string_view bytes);

// Whether `host` may go to a proxy as a name: not empty, at most 255 bytes, no control byte, blank
// or DEL. kNone when it may.
[[nodiscard]] ProxyError CheckProxyHost(std::string_view host);

// The HTTP CONNECT request of `proxy` (method or "CONNECT", a blank, the request text, the Basic
// credentials when the user is set, the "Domain: " header when the domain is set, a blank line).
[[nodiscard]] ProxyError BuildConnectRequest(const QProxyInfo& proxy, QStr* out);
// The same, empty when the proxy is not configured or a text is refused.
QStr BuildConnectRequest(const QProxyInfo& proxy);

// The SOCKS4 or SOCKS4a request to (ip, port) of `proxy`: the host-name form (the request text as
// the name) only for SOCKS4a with `use_host_name` and remote DNS set.
[[nodiscard]] ProxyError BuildSocks4Request(const QProxyInfo& proxy, std::uint32_t ip, std::int32_t port,
                                            bool use_host_name, std::string* out);
// The SOCKS5 greeting: method 0 when user and password are empty, else 2 (written to `method`).
[[nodiscard]] ProxyError BuildSocks5Greeting(const QProxyInfo& proxy, std::string* out, std::uint8_t* method);
// The RFC 1929 username and password message.
[[nodiscard]] ProxyError BuildSocks5Login(const QProxyInfo& proxy, std::string* out);
// The SOCKS5 connect request: address type 3 with the request text as the name when
// `use_host_name` and remote DNS are set, else address type 1.
[[nodiscard]] ProxyError BuildSocks5Connect(const QProxyInfo& proxy, std::uint32_t ip, std::int32_t port,
                                            bool use_host_name, std::string* out);

// Checks the two-byte answer to a SOCKS5 greeting or login.
[[nodiscard]] ProxyError CheckSocks5GreetingReply(const std::uint8_t reply[2], std::uint8_t method);
[[nodiscard]] ProxyError CheckSocks5LoginReply(const std::uint8_t reply[2]);

// The reply of `proxy` in the first n received bytes: the number of reply bytes to drop, -2 when
// more bytes are needed, or -1 with `*error` set. An HTTP CONNECT reply is its header only (what
// follows belongs to the tunnel); a reply to another method counts its Content-Length body too.
// 0 when the proxy is not configured.
[[nodiscard]] std::int32_t ParseProxyReplyBytes(const QProxyInfo& proxy, const char* bytes, std::int32_t n,
                                                ProxyError* error);

// Whether `proxy` is an HTTP proxy whose reply stays in the receive buffer for the owner (a method
// other than CONNECT).
bool ProxyReplyStaysForOwner(const QProxyInfo& proxy);

// Sends the client side of the handshake over the socket's freshly started connection (waiting
// for it within the proxy's time-out); true at once when no proxy is configured or the socket runs
// on the UDP transport. On failure the socket keeps the reason (`GetProxyError`) and its last
// error; it is left for the owner to close.
[[nodiscard]] bool ProxyHandshake(QStreamSocket* socket, bool use_host_name);

// `ParseProxyReplyBytes` for the socket's proxy: -1 also for missing bytes, n <= 0 or a closed
// socket. A failure is kept as the socket's proxy error.
[[nodiscard]] std::int32_t ParseProxyReply(QStreamSocket* socket, const char* bytes, std::int32_t n);

}  // namespace engine::base
