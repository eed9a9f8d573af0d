// SPDX-License-Identifier: MIT
#include "bench/lossy_datagram_port.hpp"

#include <algorithm>

namespace bench {

namespace {

// Loss is held in parts per million: 50 percent becomes a threshold of 500000. Draws are reduced
// to 0..999999, so 0 percent drops nothing and 100 percent drops everything.
constexpr std::uint32_t kScale = 1'000'000;

}  // namespace

LossyDatagramPort::LossyDatagramPort(engine::base::UdpDatagramPort& inner, double percent, std::uint32_t seed)
    : inner_(inner),
      threshold_(static_cast<std::uint32_t>(std::clamp(percent, 0.0, 100.0) / 100.0 * kScale)),
      random_(seed) {}

// Share, source and counts change under one hold of the lock, so a concurrent send falls wholly
// before or after the reset.
void LossyDatagramPort::SetLoss(double percent, std::uint32_t seed) {
  std::lock_guard guard(lock_);
  threshold_ = static_cast<std::uint32_t>(std::clamp(percent, 0.0, 100.0) / 100.0 * kScale);
  random_.seed(seed);
  sent_ = dropped_ = 0;
}

int LossyDatagramPort::SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) {
  {
    std::lock_guard guard(lock_);
    ++sent_;
    // One draw per datagram whatever the threshold: the sequence of drops depends on the seed alone.
    if (random_() % kScale < threshold_) {
      ++dropped_;
      return 0;
    }
  }
  // Called with the lock released, so a slow send doesn't block SetLoss or the counts; a failed
  // send still stays counted in sent_.
  return inner_.SendTo(bytes, ip, port);
}

std::uint64_t LossyDatagramPort::Sent() const {
  std::lock_guard guard(lock_);
  return sent_;
}

std::uint64_t LossyDatagramPort::Dropped() const {
  std::lock_guard guard(lock_);
  return dropped_;
}

}  // namespace bench
