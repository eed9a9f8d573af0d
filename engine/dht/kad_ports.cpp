// SPDX-License-Identifier: MIT
#include "engine/dht/kad_ports.hpp"

#include <cstring>

#include "engine/base/engine_clock.hpp"
#include "engine/base/host_resolver.hpp"
#include "engine/base/net_address.hpp"
#include "platform/net_errors.hpp"
#include "platform/random.hpp"

namespace engine::dht {
namespace {

// The bootstrap runs on the node thread: a lookup may hold it up this long, never more.
constexpr std::uint32_t kResolveWaitMs = 3000;

// Adapts the engine's clock, the platform's random source and the engine's host resolver to the
// interfaces the DHT node is written against. The clock and random classes only forward; the
// resolver adds a bounded wait, the failed-host list and an address check. Each accessor at the
// end returns a reference to one static object, built on first use, which callers must not delete.
class SystemClock final : public KadClock {
 public:
  std::uint32_t UptimeSeconds() override { return base::GetUptimeSeconds(); }
  std::uint32_t TickMs() override { return base::EngineTickCount(); }
};

class SystemRandom final : public KadRandom {
 public:
  bool Fill(void* buffer, std::size_t n) override { return platform::FillRandom(buffer, n); }
};

class SystemResolver final : public KadResolver {
 public:
  std::optional<std::uint32_t> ResolveIPv4(const std::string& host) override {
    // A host already on the failed list returns at once instead of costing another wait of up to 3
    // seconds.
    if (host.empty() || base::IsFailedHost(host.c_str())) return std::nullopt;
    char buffer[base::kResolveBufferSize];
    std::int32_t length = 0;
    std::int32_t count = 0;
    std::int32_t error = 0;
    if (!base::ResolveHostWithTimeout(host.c_str(), buffer, &length, &count, &error, kResolveWaitMs) || count < 1) {
      // Only a definite "host not found" is remembered; after a timeout or another error the name
      // can be tried again later.
      if (error == platform::kWsaHostNotFound) base::AddFailedHost(host.c_str());
      return std::nullopt;
    }
    std::uint32_t address = 0;
    // Takes the first of the returned addresses. The bytes are copied as they lie, keeping network
    // order, and memcpy avoids reading a char buffer through a wider, possibly misaligned pointer.
    std::memcpy(&address, buffer, sizeof address);
    if (!base::IsValidIPv4(address)) return std::nullopt;
    return address;
  }
};

}  // namespace

KadClock& SystemKadClock() {
  static SystemClock clock;
  return clock;
}

KadRandom& SystemKadRandom() {
  static SystemRandom random;
  return random;
}

KadResolver& SystemKadResolver() {
  static SystemResolver resolver;
  return resolver;
}

}  // namespace engine::dht
