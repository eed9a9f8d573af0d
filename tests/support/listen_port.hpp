// SPDX-License-Identifier: MIT
#pragma once
#include <cstdint>

#include "engine/base/stream_socket.hpp"

namespace test_support {

// Makes `listener` listen on a free TCP port of `ip` (network order) and answers the port; a port
// taken between the probe and the listen is tried again. 0 after failing the test.
std::int32_t ListenOnFreePort(engine::base::QStreamSocket& listener, std::uint32_t ip);

}  // namespace test_support
