// SPDX-License-Identifier: MIT
// `QUInternalServer::Select`: readiness of transport records, waited for on the server's
// condition variable with the server's lock released.
#include <algorithm>
#include <chrono>
#include <functional>

#include "engine/base/udp_transport.hpp"
#include "platform/net_errors.hpp"

namespace engine::base {

namespace {

using Set = std::vector<UdpSocketId>;

// Waits until a record in one of the caller's sets is ready, then trims the sets to the ready
// ones. Each round repeats the checks and the count under the server's lock, then sleeps until the
// change counter moves, the deadline passes or shutdown begins. Failures return -1 through the
// last-error value and leave the sets untouched.
int FailWith(int error) {
  QUInternalServer::SetLastError(error);
  return -1;
}

}  // namespace

int QUInternalServer::Select(Set* read, Set* write, Set* error, std::int32_t timeout_ms) {
  std::unique_lock held(lock_);
  if (read == nullptr && write == nullptr && error == nullptr) return FailWith(platform::kWsaEinval);
  // Fixed once, so wake-ups that bring nothing ready do not lengthen the total wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  const auto is_closed = [this](UdpSocketId s) { return StateOf(s) == UdpState::kClosed; };
  const auto readable = [this](UdpSocketId s) { return Readable(s); };
  const auto writable = [this](UdpSocketId s) { return Writable(s); };
  const auto ready_in = [](const Set* set, const auto& ready) {
    return set == nullptr ? 0 : static_cast<int>(std::count_if(set->begin(), set->end(), ready));
  };
  const auto keep = [](Set* set, const auto& ready) {
    if (set != nullptr) set->erase(std::remove_if(set->begin(), set->end(), std::not_fn(ready)), set->end());
  };
  for (;;) {
    if (shutting_down_) return FailWith(platform::kWsaNotinitialised);
    if (!transport_on_) return FailWith(platform::kWsaEinval);
    for (const Set* set : {read, write, error}) {
      if (set == nullptr) continue;
      for (UdpSocketId s : *set) {
        if (records_.count(s) == 0) return FailWith(platform::kWsaEnotsock);
      }
    }
    // A record ready for both reading and writing counts twice.
    const int ready = ready_in(read, readable) + ready_in(write, writable) + ready_in(error, is_closed);
    if (ready > 0 || timeout_ms == 0) {
      keep(read, readable);
      keep(write, writable);
      keep(error, is_closed);
      SetLastError(0);
      return ready;
    }
    // Sampled under the same lock hold as the scan, so a change made after the scan is still
    // noticed. The wait releases one lock level only, so the calling thread must not already hold
    // the lock.
    const std::uint64_t seen = changes_;
    const auto woken = [&] { return changes_ != seen || shutting_down_; };
    if (timeout_ms < 0) {
      ready_.wait(held, woken);
    } else if (!ready_.wait_until(held, deadline, woken)) {
      for (Set* set : {read, write, error}) {
        if (set != nullptr) set->clear();
      }
      SetLastError(0);
      return 0;
    }
  }
}

void QUInternalServer::BeginShutdown() {
  std::lock_guard guard(lock_);
  // Set under the lock, so a waiter cannot miss the flag between its test and its sleep.
  shutting_down_ = true;
  ready_.notify_all();
}

}  // namespace engine::base
