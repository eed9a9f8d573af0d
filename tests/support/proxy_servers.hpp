// SPDX-License-Identifier: MIT
#pragma once
// Proxies that tests start on 127.0.0.1: tinyproxy (HTTP CONNECT, Basic authentication), dante
// (SOCKS4 and SOCKS5), microsocks (SOCKS5, RFC 1929 login) and the project's own double
// (tests/support/scripts/proxy_double.py: an echo target, a SOCKS4a proxy and a scripted proxy
// for hostile replies). Each runs in the foreground with its config, pid file and log in a folder
// of its own under the test's temporary folder, on a port taken from the kernel, and is stopped
// (its process group killed) when the object goes. Every one of them only listens on and connects
// to loopback addresses. A missing program fails the test naming the Debian package.
//
// Threading: construct, use and destroy on the test's thread.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bt_clients.hpp"

namespace test_support {

class ProxyProcess {
 public:
  ProxyProcess() = default;
  ProxyProcess(const ProxyProcess&) = delete;
  ProxyProcess& operator=(const ProxyProcess&) = delete;
  virtual ~ProxyProcess() = default;

  // Waits until the port takes connections; false after failing the test.
  bool WaitReady(int timeout_ms = 10000);
  int port() const { return port_; }
  ClientProcess& process() { return *process_; }
  // The program's name and last lines of output, for failure messages.
  std::string Describe() const;

 protected:
  std::string name_;
  int port_ = 0;
  std::unique_ptr<ClientProcess> process_;
};

// tinyproxy: CONNECT to any port of any loopback target; with a user, only with those Basic
// credentials (407 otherwise).
class TinyproxyServer final : public ProxyProcess {
 public:
  TinyproxyServer(const std::string& work, const std::string& user = "", const std::string& password = "");
};

// dante's danted as root, one server process: SOCKS4 and SOCKS5 connects without authentication
// from and to 127.0.0.0/8.
class DanteServer final : public ProxyProcess {
 public:
  explicit DanteServer(const std::string& work);
};

// microsocks: SOCKS5 only; with a user, only the RFC 1929 login with that password.
class MicrosocksServer final : public ProxyProcess {
 public:
  MicrosocksServer(const std::string& work, const std::string& user = "", const std::string& password = "");
};

// proxy_double.py with `args` (its mode first: "echo", "socks4a" or "script", see the script).
// Ready once constructed (it reports its port itself).
class ProxyDouble final : public ProxyProcess {
 public:
  ProxyDouble(const std::string& work, const std::vector<std::string>& args);
  // The hex of each request it read before answering, in order.
  std::vector<std::string> Requests() const;
  // Waits until `count` connections have ended on its side.
  bool WaitClosed(int count, int timeout_ms = 10000);
};

}  // namespace test_support
