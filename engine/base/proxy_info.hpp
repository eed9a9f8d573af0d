// SPDX-License-Identifier: MIT
#pragma once
// `QProxyInfo`: how a TCP stream socket reaches its peer through a proxy, copied by value into
// each socket at connect. In this program every record stays empty (type 0), so every connection
// is direct; the handshakes of a configured record are engine/base/proxy_client.hpp.
#include <cstdint>

#include "engine/base/q_str.hpp"

namespace engine::base {

enum QProxyType : std::int32_t {
  kProxyNone = 0,
  kProxyHttp = 1,
  kProxySocks4 = 2,
  kProxySocks5 = 3,
  kProxySocks4a = 4
};

struct QProxyInfo {
  std::int32_t type = kProxyNone;
  std::uint32_t address = 0;  // network order
  std::uint16_t port = 0;
  std::int32_t timeout = -1;  // seconds; negative means 12
  bool remote_dns = false;
  bool tunnel_open = false;
  QStr user;
  QStr password;
  QStr domain;
  QStr method;
  QStr request;  // the request target: filled by the connects, cleared once the handshake is sent

  // A type other than none, a valid address and a port in 1..65535.
  bool IsConfigured() const;
  void CopyFrom(const QProxyInfo& other);
};

// A copy of the process-wide default record (taken under the failed-host list's lock).
void CopyDefaultProxy(QProxyInfo* out);

}  // namespace engine::base
