// SPDX-License-Identifier: MIT
#include "engine/base/proxy_info.hpp"

#include "engine/base/helpers.hpp"
#include "engine/base/net_address.hpp"

namespace engine::base {

bool QProxyInfo::IsConfigured() const { return type != kProxyNone && IsValidIPv4(address) && IsValidPort(port); }

void QProxyInfo::CopyFrom(const QProxyInfo& other) {
  if (&other == this) return;
  type = other.type;
  address = other.address;
  port = other.port;
  timeout = other.timeout;
  remote_dns = other.remote_dns;
  tunnel_open = other.tunnel_open;
  user.AssignStr(other.user);
  password.AssignStr(other.password);
  domain.AssignStr(other.domain);
  method.AssignStr(other.method);
  request.AssignStr(other.request);
}

void CopyDefaultProxy(QProxyInfo* out) {
  // The default record is never set in this program; it lives as long as the process.
  static QProxyInfo* default_proxy = new QProxyInfo;
  QAutoLock hold(&FailedHostListLock());
  out->CopyFrom(*default_proxy);
}

}  // namespace engine::base
