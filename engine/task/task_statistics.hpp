// SPDX-License-Identifier: MIT
#pragma once
// The arithmetic of a task's statistics second: speed caps, the peer target and connection cap that
// follow the traffic, the unchoke slots and the remaining-time estimate. Pure functions.
#include <cstdint>
#include <vector>

namespace engine::task {

// No cap: 1000 MiB/s.
inline constexpr std::int32_t kNoCap = 0x3e800000;
// The least cap a task gets, so that a tiny limit still moves blocks.
inline constexpr std::int32_t kMinCap = 3072;

// max(3072, min(L, S)): L the limit in KiB/s times 1024 when that is positive and does not
// overflow, else no cap; S the share of the bandwidth split when above 0, else no cap.
std::int32_t CapOf(std::int32_t limit_kib, std::int32_t share);

// The connection cap the traffic calls for: (download + upload rate sums) / 4096 + 8, at least 52.
std::int32_t ConnectionCapOf(std::int64_t download_rates, std::int64_t upload_rates);

// The peers a task keeps busy: upload rate sum / 8192 - 8, between 8 and 20.
std::int32_t PeerTargetOf(std::int64_t upload_rates);

// average download speed / 8192 + peer target * 8 + 32.
std::int32_t UnchokeSlotsOf(std::int32_t average_download_speed, std::int32_t peer_target);

// Seconds left at the peers' current download rates; 0 below 1024 bytes/s in all.
std::int32_t RemainingSecondsOf(std::int32_t piece_length, std::int64_t pieces_left, std::int64_t download_rates);

// One task in the engine-wide bandwidth split: what it moved since the last split (its budget
// counters), its priority (-2..2), and the shares the split gives it (bytes/s).
struct BandwidthTask {
  std::int32_t received = 0;
  std::int32_t sent = 0;
  std::int32_t priority = 0;
  std::int32_t download_share = 0;
  std::int32_t upload_share = 0;
};

// Shares the engine-wide limits (KiB/s; 0 or less: none) among the tasks by the traffic each
// moved, weighted by priority; every task gets at least 3072 bytes/s, and what the shares leave of
// a limit goes to the tasks that used theirs, have a raised priority, or come last.
void SplitBandwidth(std::vector<BandwidthTask>& tasks, std::int32_t download_limit_kib, std::int32_t upload_limit_kib);

}  // namespace engine::task
