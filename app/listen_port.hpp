// SPDX-License-Identifier: MIT
#pragma once
// The pure parts of the listen-port choice and of the port-forwarding front: the candidate walk
// over 40000..50000, the mapping request the controller sends, and what a port-forward
// notification makes the controller do. The controller (controller_ports.cpp) supplies the probe,
// the addresses and the engine; everything here is a function of its arguments.
#include <cstdint>
#include <functional>
#include <string>

#include "app/port_forward.hpp"

namespace app {

inline constexpr int kFirstListenPort = 40000;
inline constexpr int kLastListenPort = 50000;

// Ports that other programs are known to use inside the range.
bool IsBlacklistedPort(int port);
// 1..65535.
bool IsValidPort(int port);

// The first candidate drawn from a random value: 40001..50000, past any blacklisted port.
int ListenPortStart(std::uint32_t random);

// Walks the candidates from `start` upwards, skipping the blacklist and wrapping from 50000 to
// 40000, until `in_use` says one is free; 0 when the walk comes back to `start`. `in_use` is asked
// at most once per candidate.
int FindFreeListenPort(int start, const std::function<bool(int)>& in_use);

// The mapping request for `port` on `internal_client` (dotted IPv4).
MappingRequest ListenPortMapping(int port, const std::string& internal_client);

// What one port-forward notification asks of the controller.
struct PortForwardReaction {
  bool handled = false;           // wParam was 18 or 34
  bool set_device_event = false;  // release the mapping thread
  bool update_device_found = false;
  bool device_found = false;  // the new flag when `update_device_found`
  std::string log;            // a line for channel 3, empty for none
  std::string event_code;     // a telemetry event, empty for none
  std::string event_text;
};

// wParam 18 (search finished) and 34 (mapping finished); lParam below 0 on failure. `device` is
// what the search found (read only for a successful 18); `device_found` the controller's flag.
PortForwardReaction ReactToPortForward(std::int32_t wParam, std::int32_t lParam, const DeviceInfo& device,
                                       bool device_found);

}  // namespace app
