// SPDX-License-Identifier: MIT
#include "tests/support/listen_port.hpp"

#include <gtest/gtest.h>

#include "platform/net.hpp"

namespace test_support {

std::int32_t ListenOnFreePort(engine::base::QStreamSocket& listener, std::uint32_t ip) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int error = 0;
    const platform::SocketHandle probe = platform::OpenSocket(platform::SocketKind::kStream, &error);
    platform::Ipv4Endpoint local{ip, 0};
    const bool bound = platform::BindSocket(probe, local, &error) && platform::GetLocalEndpoint(probe, &local, &error);
    platform::CloseSocket(probe);
    if (bound && listener.Listen(local.port, ip, nullptr)) return local.port;
  }
  ADD_FAILURE() << "no free port to listen on";
  return 0;
}

}  // namespace test_support
