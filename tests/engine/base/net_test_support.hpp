// SPDX-License-Identifier: MIT
#pragma once
// A scripted name resolver for the address and resolver tests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/net_address.hpp"

namespace engine::base::testing {

class ScriptedResolver final : public NameResolver {
 public:
  // Each call answers `error`, or (error 0) `count` addresses 10.0.x.y numbered from 1.
  int error = 0;
  std::size_t count = 1;
  std::atomic<int> calls{0};

  int Resolve(const char* /*name*/, std::vector<std::uint32_t>* addresses) override {
    calls.fetch_add(1);
    {
      std::unique_lock<std::mutex> hold(lock_);
      gate_changed_.wait(hold, [&] { return open_; });
    }
    if (error != 0) return error;
    for (std::size_t i = 1; i <= count; ++i) {
      addresses->push_back(MakeIPv4(10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i & 0xFF)));
    }
    return 0;
  }

  // Holds every lookup until `Open`.
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    gate_changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable gate_changed_;
  bool open_ = true;
};

// Installs a resolver for a scope and puts the system's back.
class ScopedResolver {
 public:
  explicit ScopedResolver(NameResolver* resolver) { SetNameResolver(resolver); }
  ~ScopedResolver() { SetNameResolver(nullptr); }
  ScopedResolver(const ScopedResolver&) = delete;
  ScopedResolver& operator=(const ScopedResolver&) = delete;
};

// Sets the engine's listen address for a scope.
class ScopedListenAddress {
 public:
  explicit ScopedListenAddress(std::uint32_t address) { SetEngineListenAddress(address); }
  ~ScopedListenAddress() { SetEngineListenAddress(0); }
  ScopedListenAddress(const ScopedListenAddress&) = delete;
  ScopedListenAddress& operator=(const ScopedListenAddress&) = delete;
};

inline std::uint32_t Ip(const char* dotted) { return ResolveIPv4(dotted); }

}  // namespace engine::base::testing
