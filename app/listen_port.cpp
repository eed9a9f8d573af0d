// SPDX-License-Identifier: MIT
#include "app/listen_port.hpp"

#include <array>

#include "telemetry/event_codes.hpp"

namespace app {

namespace {

// Picks a listen port and translates port-forward notifications into actions, without keeping any
// state. A random start feeds a walk that steps over the blacklist and wraps at the end of the
// range; the chosen port then goes into the mapping request. Notifications come back as a record
// that the caller carries out.
constexpr std::array<int, 8> kBlacklist = {40412, 40421, 40422, 40423, 40426, 43958, 44444, 47262};

// Steps at least once, then past listed ports: 40420 gives 40424.
int NextCandidate(int port) {
  do {
    ++port;
  } while (IsBlacklistedPort(port));
  return port;
}

}  // namespace

bool IsBlacklistedPort(int port) {
  for (int p : kBlacklist)
    if (p == port) return true;
  return false;
}

bool IsValidPort(int port) { return port >= 1 && port <= 65535; }

int ListenPortStart(std::uint32_t random) {
  // The remainder is 0..9999, and the step adds at least one: 411 makes 40411, whose successor
  // 40412 is listed, so the result is 40413.
  return NextCandidate(static_cast<int>(random % 10000u) + kFirstListenPort);
}

int FindFreeListenPort(int start, const std::function<bool(int)>& in_use) {
  // A start outside the range is never met again; the count bounds that walk to one round.
  constexpr int kMaxCandidates = kLastListenPort - kFirstListenPort + 2;
  int candidate = start;
  for (int tried = 0; tried < kMaxCandidates; ++tried) {
    if (!in_use(candidate)) return candidate;
    candidate = NextCandidate(candidate);
    if (candidate > kLastListenPort || candidate < kFirstListenPort || !IsValidPort(candidate))
      candidate = kFirstListenPort;
    // Compared after the wrap, so `start` is not probed twice.
    if (candidate == start) return 0;
  }
  return 0;
}

MappingRequest ListenPortMapping(int port, const std::string& internal_client) {
  const std::string text = std::to_string(port);
  return MappingRequest{"", text, text, "TCP", internal_client, "Yes", "Tolvane uPnP for P2SP upload/download"};
}

PortForwardReaction ReactToPortForward(std::int32_t wParam, std::int32_t lParam, const DeviceInfo& device,
                                       bool device_found) {
  PortForwardReaction r;
  if (wParam == 18) {
    r.handled = true;
    if (lParam >= 0) {
      // A gateway counts as found when it answered as a connected one; its name is only logged.
      r.update_device_found = true;
      r.device_found = device.connected_gateway;
      r.log = r.device_found ? "NAT Device found : Name : <" + LoggableDeviceName(device) + ">"
                             : "NAT device ^Not^ found..";
    }
    // Set after a failed search too; otherwise the mapping thread would sit out its whole wait.
    r.set_device_event = true;
  } else if (wParam == 34) {
    r.handled = true;
    if (lParam < 0) {
      r.event_code = telemetry::event_code::kPortMappingFailed;
      r.event_text = device_found ? "IGD设备已找到，但是uPnP依然失败" : "uPnP失败，因为没有IGD设备信息";
    } else {
      r.log = "uPnP成功";
      r.event_code = telemetry::event_code::kPortMapped;
    }
  }
  return r;
}

}  // namespace app
