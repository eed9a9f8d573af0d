// SPDX-License-Identifier: MIT
#pragma once
// What the listen-port choice asks of the machine, behind an interface so that tests choose the
// answers.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class NetworkFacts {
 public:
  virtual ~NetworkFacts() = default;
  // Whether a TCP port is taken on this machine (a bind probe, never a shell command).
  virtual bool IsPortInUse(int port) = 0;
  // The machine's IPv4 address as dotted text; false when it has none.
  virtual bool LocalIPv4(std::string* text) = 0;
};

class SystemNetworkFacts final : public NetworkFacts {
 public:
  // `listen_address` ("" for any) is the address the engine will bind: the probe binds it too, and
  // it is the local address when set.
  explicit SystemNetworkFacts(std::string listen_address = {}) : listen_address_(std::move(listen_address)) {}
  // In use when a bind of the port on the listen address (SO_REUSEADDR off) fails, or when the
  // kernel's tables (/proc/net/tcp, tcp6) show a listening socket on it at any address. A port
  // outside 1..65535 counts as in use.
  bool IsPortInUse(int port) override;
  // The listen address when set (false when it is not a dotted IPv4 address), else the first IPv4
  // address of an interface that is up and not loopback.
  bool LocalIPv4(std::string* text) override;

 private:
  std::string listen_address_;
};

// The local ports of the listening sockets (state 0A) in the text of /proc/net/tcp or
// /proc/net/tcp6 ("sl local_address rem_address st ..." with hex "ADDRESS:PORT"). Lines that do
// not parse, the header among them, are skipped.
std::vector<std::uint16_t> ListeningPortsInProcNetTcp(std::string_view text);

}  // namespace platform
