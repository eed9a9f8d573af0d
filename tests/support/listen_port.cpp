// SPDX-License-Identifier: MIT
#include "tests/support/listen_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net.hpp"

namespace test_support {

// Finds a port by binding a probe socket to port 0 and reading back the system's choice, then has
// the listener take that number; a second helper checks from the client's side that a port accepts
// connections.
std::int32_t ListenOnFreePort(engine::base::QStreamSocket& listener, std::uint32_t ip) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int error = 0;
    const platform::SocketHandle probe = platform::OpenSocket(platform::SocketKind::kStream, &error);
    platform::Ipv4Endpoint local{ip, 0};
    const bool bound = platform::BindSocket(probe, local, &error) && platform::GetLocalEndpoint(probe, &local, &error);
    // Closed before the listen, or the probe itself would still hold the port.
    platform::CloseSocket(probe);
    if (bound && listener.Listen(local.port, ip, nullptr)) return local.port;
  }
  ADD_FAILURE() << "no free port to listen on";
  return 0;
}

bool LoopbackPortAnswers(int port, const std::function<bool(int socket)>& check) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  // `check` runs only after a successful connect, and an empty one counts as passed.
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && (!check || check(s));
  ::close(s);
  return ok;
}

}  // namespace test_support
