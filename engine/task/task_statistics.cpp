// SPDX-License-Identifier: MIT
#include "engine/task/task_statistics.hpp"

#include <algorithm>
#include <limits>

namespace engine::task {

// Turns traffic figures into limits: speed caps, connection and peer counts, a time estimate and
// each task's share of the engine-wide bandwidth. SplitBandwidth runs SplitDirection once per
// direction; that weighs tasks with WeightOf, hands out shares in proportion and then spreads part
// of what is left. CapOf can combine such a share with a task's own limit, the smaller one winning
// above a floor of kMinCap. Sums and products are mostly formed in 64 bits and clamped before they
// are narrowed.
std::int32_t CapOf(std::int32_t limit_kib, std::int32_t share) {
  const std::int64_t bytes = static_cast<std::int64_t>(limit_kib) * 1024;
  const std::int64_t limit = bytes > 0 && bytes <= std::numeric_limits<std::int32_t>::max() ? bytes : kNoCap;
  const std::int64_t split = share > 0 ? share : kNoCap;
  return static_cast<std::int32_t>(std::max<std::int64_t>(kMinCap, std::min(limit, split)));
}

std::int32_t ConnectionCapOf(std::int64_t download_rates, std::int64_t upload_rates) {
  const std::int64_t cap =
      (std::max<std::int64_t>(download_rates, 0) + std::max<std::int64_t>(upload_rates, 0)) / 4096 + 8;
  // Rate sums of 1048576 give 256 + 8 = 264. The floor of 52 holds until the sum passes 180224,
  // and 20480 is the ceiling.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(cap, 52, 20480));
}

std::int32_t PeerTargetOf(std::int64_t upload_rates) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(upload_rates / 8192 - 8, 8, 20));
}

std::int32_t UnchokeSlotsOf(std::int32_t average_download_speed, std::int32_t peer_target) {
  return average_download_speed / 8192 + peer_target * 8 + 32;
}

std::int32_t RemainingSecondsOf(std::int32_t piece_length, std::int64_t pieces_left, std::int64_t download_rates) {
  // 0 also stands for "no estimate", and this test keeps the divisor above zero. 100 pieces of
  // 262144 bytes at 1048576 bytes/s give 25 seconds.
  if (download_rates < 1024 || pieces_left <= 0 || piece_length <= 0) return 0;
  const std::int64_t seconds = static_cast<std::int64_t>(piece_length) * pieces_left / download_rates;
  return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

namespace {

// A task's weight in KiB: its traffic adjusted by its priority, at least 3 KiB.
std::int64_t WeightOf(std::int64_t bytes, std::int32_t priority) {
  // For 12288 bytes the weights are 4, 6, 12, 18 and 36 for priorities -2 to 2. Priority 0 counts
  // at least 8 KiB even when idle.
  switch (priority) {
    case 0:
      bytes = std::max<std::int64_t>(bytes, 8192);
      break;
    case 1:
      bytes = bytes * 3 / 2;
      break;
    case 2:
      bytes = bytes * 3;
      break;
    case -2:
      bytes = bytes / 3;
      break;
    case -1:
      bytes = (bytes + 1) / 2;
      break;
    default:
      break;
  }
  return std::max<std::int64_t>(bytes, kMinCap) / 1024;
}

std::int64_t LimitBytes(std::int32_t limit_kib) {
  return limit_kib > 0 ? std::min<std::int64_t>(static_cast<std::int64_t>(limit_kib) * 1024, kNoCap) : kNoCap;
}

// One direction of the split: `used` and `share` select the task's counter and share.
template <typename Used, typename Share>
void SplitDirection(std::vector<BandwidthTask>& tasks, std::int64_t limit, Used used, Share share) {
  std::vector<std::int64_t> weights;
  std::int64_t sum = 0;
  for (BandwidthTask& t : tasks) {
    weights.push_back(WeightOf(used(t), t.priority));
    sum += weights.back();
  }
  sum = std::max<std::int64_t>(sum, 1);
  const std::int64_t n = static_cast<std::int64_t>(tasks.size());
  // With a limit of 102400 and weights 8 and 12, this is 99328 / 20 = 4966, giving shares of 39728
  // and 59592. The sum was raised to at least 1 so that an empty task list does not divide by
  // zero.
  const std::int64_t per_kib = std::max<std::int64_t>(limit - kMinCap, n * kMinCap) / sum;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::int64_t s = std::clamp<std::int64_t>(per_kib * weights[i], kMinCap, kNoCap);
    share(tasks[i]) = static_cast<std::int32_t>(s);
    total += s;
  }
  for (std::size_t i = 0; i < tasks.size() && total < limit; ++i) {
    BandwidthTask& t = tasks[i];
    // Each task that qualifies takes half of the rest plus 16. In the example 3080 bytes remain,
    // so the last task gets 1556 more.
    if (i + 1 == tasks.size() || t.priority > 0 || used(t) >= share(t)) {
      const std::int64_t more = (limit - total) / 2 + 16;
      share(t) = static_cast<std::int32_t>(std::min<std::int64_t>(share(t) + more, kNoCap));
      total += more;
    }
  }
}

}  // namespace

void SplitBandwidth(std::vector<BandwidthTask>& tasks, std::int32_t download_limit_kib, std::int32_t upload_limit_kib) {
  SplitDirection(
      tasks, LimitBytes(download_limit_kib), [](const BandwidthTask& t) -> std::int64_t { return t.received; },
      [](BandwidthTask& t) -> std::int32_t& { return t.download_share; });
  SplitDirection(
      tasks, LimitBytes(upload_limit_kib), [](const BandwidthTask& t) -> std::int64_t { return t.sent; },
      [](BandwidthTask& t) -> std::int32_t& { return t.upload_share; });
}

}  // namespace engine::task
