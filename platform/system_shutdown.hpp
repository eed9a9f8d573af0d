// SPDX-License-Identifier: MIT
#pragma once
// Shutting the machine down after a warning, behind an interface: the program links the real one,
// tests a recording one.
#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

class SystemShutdown {
 public:
  virtual ~SystemShutdown() = default;
  // Asks for a power-off `delay_seconds` from now, announcing `message` to logged-in users. False
  // when the request was refused or could not be sent.
  virtual bool ScheduleWarnedShutdown(std::uint32_t delay_seconds, const std::string& message) = 0;
};

// logind's ScheduleShutdown ("poweroff", now + delay) on the system bus, which is the one that
// DBUS_SYSTEM_BUS_ADDRESS names when it is set. logind takes no message with the request: the
// message becomes its wall message first (SetWallMessage), and a refusal of that alone does not
// stop the shutdown. Connecting, authenticating and both calls together take at most
// `call_timeout`; the call blocks the calling thread for that long at worst.
class LogindShutdown final : public SystemShutdown {
 public:
  explicit LogindShutdown(std::chrono::milliseconds call_timeout = std::chrono::seconds(5))
      : call_timeout_(call_timeout) {}
  bool ScheduleWarnedShutdown(std::uint32_t delay_seconds, const std::string& message) override;

 private:
  std::chrono::milliseconds call_timeout_;
};

}  // namespace platform
