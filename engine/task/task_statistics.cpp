// SPDX-License-Identifier: MIT
#include "engine/task/task_statistics.hpp"

#include <algorithm>
#include <limits>

namespace engine::task {

std::int32_t CapOf(std::int32_t limit_kib, std::int32_t share) {
  const std::int64_t bytes = static_cast<std::int64_t>(limit_kib) * 1024;
  const std::int64_t limit = bytes > 0 && bytes <= std::numeric_limits<std::int32_t>::max() ? bytes : kNoCap;
  const std::int64_t split = share > 0 ? share : kNoCap;
  return static_cast<std::int32_t>(std::max<std::int64_t>(kMinCap, std::min(limit, split)));
}

std::int32_t ConnectionCapOf(std::int64_t download_rates, std::int64_t upload_rates) {
  const std::int64_t cap =
      (std::max<std::int64_t>(download_rates, 0) + std::max<std::int64_t>(upload_rates, 0)) / 4096 + 8;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(cap, 52, 20480));
}

std::int32_t PeerTargetOf(std::int64_t upload_rates) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(upload_rates / 8192 - 8, 8, 20));
}

std::int32_t UnchokeSlotsOf(std::int32_t average_download_speed, std::int32_t peer_target) {
  return average_download_speed / 8192 + peer_target * 8 + 32;
}

std::int32_t RemainingSecondsOf(std::int32_t piece_length, std::int64_t pieces_left, std::int64_t download_rates) {
  if (download_rates < 1024 || pieces_left <= 0 || piece_length <= 0) return 0;
  const std::int64_t seconds = static_cast<std::int64_t>(piece_length) * pieces_left / download_rates;
  return static_cast<std::int32_t>(std::min<std::int64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace engine::task
