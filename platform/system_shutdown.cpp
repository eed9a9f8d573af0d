// SPDX-License-Identifier: MIT
#include "platform/system_shutdown.hpp"

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>

#include "platform/clock.hpp"

namespace platform {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindObject = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// Not sd_bus_flush_close_unref: a flush first finishes the handshake, without our time limit.
// Every call here has had its answer, so nothing is left to flush.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

class BusError {
 public:
  BusError() = default;
  ~BusError() { sd_bus_error_free(&error_); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &error_; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// Microseconds left until `deadline_ms` (monotonic), 0 when it has passed.
std::uint64_t RemainingUsec(std::uint64_t deadline_ms) {
  std::uint64_t now = MonotonicMs();
  return now >= deadline_ms ? 0 : (deadline_ms - now) * 1000;
}

// sd-bus authenticates lazily inside the first call, with a limit of its own of 90 s; driving the
// handshake here keeps a bus that accepts and then stays silent within our limit.
bool WaitUntilReady(sd_bus* bus, std::uint64_t deadline_ms) {
  for (;;) {
    int ready = sd_bus_is_ready(bus);
    if (ready < 0) return false;
    if (ready > 0) return true;
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r > 0) continue;
    std::uint64_t left = RemainingUsec(deadline_ms);
    if (left == 0) return false;
    if (sd_bus_wait(bus, left) < 0) return false;
  }
}

}  // namespace

bool LogindShutdown::ScheduleWarnedShutdown(std::uint32_t delay_seconds, const std::string& message) {
  const std::uint64_t deadline_ms = MonotonicMs() + static_cast<std::uint64_t>(call_timeout_.count());

  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return false;
  BusPtr bus(raw);
  if (!WaitUntilReady(bus.get(), deadline_ms)) return false;

  if (!message.empty()) {
    std::uint64_t left = RemainingUsec(deadline_ms);
    if (left == 0 || sd_bus_set_method_call_timeout(bus.get(), left) < 0) return false;
    BusError error;
    // Older logind versions and a missing polkit right refuse this; the shutdown still goes ahead
    // without the text.
    (void)sd_bus_call_method(bus.get(), kLogindService, kLogindObject, kLogindManager, "SetWallMessage", error.get(),
                             nullptr, "sb", message.c_str(), 1);
  }

  std::uint64_t left = RemainingUsec(deadline_ms);
  if (left == 0 || sd_bus_set_method_call_timeout(bus.get(), left) < 0) return false;
  // logind wants the wall-clock time of the power-off in microseconds since the epoch.
  const auto now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::uint64_t when_us =
      static_cast<std::uint64_t>(now_us) + static_cast<std::uint64_t>(delay_seconds) * 1000000ULL;
  BusError error;
  return sd_bus_call_method(bus.get(), kLogindService, kLogindObject, kLogindManager, "ScheduleShutdown", error.get(),
                            nullptr, "st", "poweroff", when_us) >= 0;
}

}  // namespace platform
