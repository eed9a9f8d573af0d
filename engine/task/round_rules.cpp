// SPDX-License-Identifier: MIT
#include "engine/task/round_rules.hpp"

namespace engine::task {

// Stateless threshold rules that turn byte counts, peer rates, round numbers and seconds into
// scheduling decisions, leaving all state with the caller.
SpeedTier SpeedTierOf(std::int64_t bytes) {
  struct Row {
    std::int64_t from;
    std::int32_t tier;
    std::int32_t receive_rounds;
  };
  // Rows run from the highest threshold down, so the first match wins: 2000000 bytes misses
  // 3145729, meets 1536001 and gives tier 2 with 9 receive and 27 send rounds.
  static constexpr Row kRows[] = {{3145729, 1, 14}, {1536001, 2, 9}, {819201, 3, 7}, {307201, 4, 6}};
  for (const Row& row : kRows) {
    if (bytes >= row.from) return {row.tier, row.receive_rounds, 3 * row.receive_rounds};
  }
  return {5, 5, 15};
}

std::int32_t RoundPeriodMs(std::int32_t tier) { return tier <= 0 ? 6 : tier + 1; }

bool ServeForReceive(bool full_round, std::int32_t rate, bool starting) {
  return full_round || starting || rate >= kFastPeerRate;
}

bool ServeForSend(std::int32_t rate, std::int32_t round, std::int32_t send_rounds, std::int32_t extra) {
  if (rate >= kFastPeerRate) return true;
  if (send_rounds < 1) send_rounds = 18;
  // Round 0 passes the modulo, so without `extra` a slow peer waits for round 18 or later: with 15
  // send rounds it is first served in round 30.
  return round % send_rounds == 0 && (extra != 0 || round >= 18);
}

std::int64_t IdlePoolKeepBytes(std::int64_t held, std::int64_t in_use, std::int32_t percent) {
  constexpr std::int64_t kMiB = 1048576;
  if (held <= kMiB || in_use * 100 >= held * percent) return -1;
  return in_use / 5;
}

bool HoursReached(std::int64_t now, std::int64_t since, std::int32_t hours) {
  if (hours <= 0 || now < since) return false;
  return (now - since) / 3600 >= hours;
}

}  // namespace engine::task
