// SPDX-License-Identifier: MIT
// Reads any bytes as the reply of each kind of proxy a socket may use (HTTP CONNECT, HTTP with
// another method, SOCKS4, SOCKS4a, SOCKS5) as the socket reads it, and their first two bytes as the
// SOCKS5 greeting and login answers. A reply must end within the bytes (a CONNECT or SOCKS reply),
// parse the same on its own bytes and want more on one byte fewer; a failure must say why. A
// crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "engine/base/proxy_client.hpp"

namespace {

using engine::base::ParseProxyReplyBytes;
using engine::base::ProxyError;
using engine::base::QProxyInfo;

void Check(bool ok) {
  if (!ok) std::abort();
}

QProxyInfo Proxy(std::int32_t type, const char* method) {
  QProxyInfo proxy;
  proxy.type = type;
  proxy.address = 0x0100007F;  // 127.0.0.1
  proxy.port = 1080;
  proxy.method = engine::base::QStr::InitText(method);
  return proxy;
}

void CheckReply(const QProxyInfo& proxy, const char* bytes, std::int32_t n) {
  ProxyError error = ProxyError::kNone;
  const std::int32_t used = ParseProxyReplyBytes(proxy, bytes, n, &error);
  Check(used >= -2 && used != 0);
  Check((used == -1) == (error != ProxyError::kNone));
  if (used < 0) return;
  // A reply left in the buffer for its owner counts its body, which may not be here yet.
  if (engine::base::ProxyReplyStaysForOwner(proxy)) return;
  // A reply the socket drops lies within what came, and ends exactly there.
  Check(used <= n);
  ProxyError again_error = ProxyError::kNone;
  Check(ParseProxyReplyBytes(proxy, bytes, used, &again_error) == used && again_error == ProxyError::kNone);
  if (used > 1) {
    ProxyError short_error = ProxyError::kNone;
    Check(ParseProxyReplyBytes(proxy, bytes, used - 1, &short_error) == -2 && short_error == ProxyError::kNone);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  const auto* bytes = reinterpret_cast<const char*>(data);
  const auto n = static_cast<std::int32_t>(size);
  CheckReply(Proxy(engine::base::kProxyHttp, ""), bytes, n);
  CheckReply(Proxy(engine::base::kProxyHttp, "GET"), bytes, n);
  CheckReply(Proxy(engine::base::kProxySocks4, ""), bytes, n);
  CheckReply(Proxy(engine::base::kProxySocks4a, ""), bytes, n);
  CheckReply(Proxy(engine::base::kProxySocks5, ""), bytes, n);
  if (size >= 2) {
    for (const std::uint8_t method : {std::uint8_t{0}, std::uint8_t{2}}) {
      const ProxyError greeting = engine::base::CheckSocks5GreetingReply(data, method);
      Check(greeting == ProxyError::kNone || greeting == ProxyError::kBadReply || greeting == ProxyError::kNoMethod);
    }
    const ProxyError login = engine::base::CheckSocks5LoginReply(data);
    Check(login == ProxyError::kNone || login == ProxyError::kAuthFailed);
  }
  return 0;
}
