// SPDX-License-Identifier: MIT
#pragma once
// A datagram port that drops a share of what it sends, drawn from a seeded random source, so that
// every run of a benchmark loses the same datagrams of the same sequence (counted from the last
// `SetLoss`). Receiving and everything else go to the port it wraps.
//
// Threads: as the wrapped port (the server calls it under its lock); `SetLoss` and the counts may be
// called from any thread (a lock of its own guards the share, the source and the counts).
#include <cstdint>
#include <mutex>
#include <random>
#include <span>

#include "engine/base/udp_transport.hpp"

namespace bench {

class LossyDatagramPort final : public engine::base::UdpDatagramPort {
 public:
  // `percent` of the datagrams sent are dropped (0..100).
  LossyDatagramPort(engine::base::UdpDatagramPort& inner, double percent, std::uint32_t seed);
  // A new share, and the random source started again from `seed`; the counts start again too.
  void SetLoss(double percent, std::uint32_t seed);

  bool Open(std::uint32_t ip, std::int32_t port) override { return inner_.Open(ip, port); }
  void Close() override { inner_.Close(); }
  bool IsOpen() const override { return inner_.IsOpen(); }
  std::int32_t LocalPort() const override { return inner_.LocalPort(); }
  // A dropped datagram counts as sent.
  int SendTo(std::span<const std::uint8_t> bytes, std::uint32_t ip, std::int32_t port) override;
  std::int32_t ReceiveFrom(std::span<std::uint8_t> buffer, std::uint32_t* ip, std::int32_t* port) override {
    return inner_.ReceiveFrom(buffer, ip, port);
  }

  std::uint64_t Sent() const;
  std::uint64_t Dropped() const;

 private:
  engine::base::UdpDatagramPort& inner_;
  mutable std::mutex lock_;
  std::uint32_t threshold_;  // a draw below it drops
  std::mt19937 random_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace bench
