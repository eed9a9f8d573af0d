// SPDX-License-Identifier: MIT
#pragma once
// A tracker's task for tests: fixed figures that a test may change, and a record of the sources
// that replies add.
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/engine_clock.hpp"
#include "engine/peers/tracker_task.hpp"

namespace test_support {

// An IPv4 address in network order.
inline std::uint32_t Ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // The bytes are copied in memory order instead of being shifted together, so the result is in
  // network order on any host. On a little-endian machine Ipv4(127, 0, 0, 9) reads as the integer
  // 0x0900007F.
  const std::uint8_t bytes[4] = {a, b, c, d};
  std::uint32_t ip = 0;
  std::memcpy(&ip, bytes, 4);
  return ip;
}

// One peer of a compact peer list: four address bytes and the port, big-endian.
inline std::string CompactPeer(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  // The high byte of the port goes first: 51413 is 0xC8D5, so the last two bytes are 0xC8 and
  // 0xD5.
  const char bytes[6] = {static_cast<char>(a), static_cast<char>(b),         static_cast<char>(c),
                         static_cast<char>(d), static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
  return std::string(bytes, 6);
}

// The getters read the public fields at each call, so a value that a test changes counts from the
// next call on.
class RecordingTrackerTask final : public engine::peers::TrackerTask {
 public:
  RecordingTrackerTask() {
    for (int i = 0; i < 20; ++i) {
      // The cast wraps past 0xFF: the hash runs from 0xF0 to 0xFF, then from 0x00 to 0x03, so it
      // holds a zero byte and bytes above 0x7F. The peer id is the letters A to T.
      info_hash[i] = static_cast<std::uint8_t>(0xF0 + i);
      peer_id[i] = static_cast<std::uint8_t>('A' + i);
    }
  }

  std::int64_t GetNow() const override { return engine::base::EngineNowSeconds(); }
  bool IsSizeKnown() const override { return true; }
  bool IsDownloadComplete() const override { return false; }
  bool IsP2PEnabled() const override { return true; }
  std::int64_t GetDownloadBudget() const override { return 1 << 30; }
  std::int64_t GetUploadBudget() const override { return 1 << 30; }
  void AddDownloadedBytes(std::int64_t) override {}
  void CountSendingPeer() override {}

  // Nothing is filtered: a source given twice is recorded twice and accepted both times.
  bool AddSource(const engine::peers::TPeerId& source) override {
    added.push_back({source.ipv4, source.port, source.type, source.peer_id});
    return true;
  }
  // Points into this object, so the pointer is good only while the task lives.
  const std::uint8_t* InfoHash() const override { return info_hash.data(); }
  const std::uint8_t* HandshakePeerId() const override { return peer_id.data(); }
  std::int64_t TotalSize() const override { return total_size; }
  std::int64_t StoredBytes() const override { return stored_bytes; }
  std::int64_t DownloadedTotal() const override { return downloaded_total; }
  std::int64_t UploadedTotal() const override { return uploaded_total; }
  std::int32_t ListenPort() const override { return listen_port; }
  std::uint32_t ListenAddress() const override { return listen_address; }
  std::uint32_t TaskNumber() const override { return task_number; }

  // The added sources as "a.b.c.d:port".
  std::vector<std::string> AddedAddresses() const {
    std::vector<std::string> out;
    for (const Added& a : added) {
      // Reading the address byte by byte in memory order undoes Ipv4 without a byte swap on any
      // host.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&a.ip);
      out.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]) + ":" + std::to_string(a.port));
    }
    return out;
  }

  struct Added {
    std::uint32_t ip;
    std::int32_t port;
    std::int32_t type;
    std::array<std::uint8_t, 20> peer_id;
  };
  std::vector<Added> added;
  std::array<std::uint8_t, 20> info_hash{};
  std::array<std::uint8_t, 20> peer_id{};
  std::int64_t total_size = 1000000;
  std::int64_t stored_bytes = 250000;
  std::int64_t downloaded_total = 300000;
  // Does not fit 32 bits: cut to an unsigned 32-bit value it would show as 2705032704.
  std::int64_t uploaded_total = 7000000000LL;
  std::int32_t listen_port = 51413;
  std::uint32_t listen_address = Ipv4(127, 0, 0, 9);
  std::uint32_t task_number = 17;
};

}  // namespace test_support
