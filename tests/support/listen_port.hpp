// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>
#include <functional>

#include "engine/base/stream_socket.hpp"

namespace test_support {

// Makes `listener` listen on a free TCP port of `ip` (network order) and answers the port; a port
// taken between the probe and the listen is tried again. 0 after failing the test.
std::int32_t ListenOnFreePort(engine::base::QStreamSocket& listener, std::uint32_t ip);

// Connects to `port` of 127.0.0.1 and answers whether it accepts and, when `check` is given, whether
// `check` passes on the connected socket (a server's greeting, say). The socket is closed after.
bool LoopbackPortAnswers(int port, const std::function<bool(int socket)>& check = nullptr);

}  // namespace test_support
