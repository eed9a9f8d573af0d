// SPDX-License-Identifier: MIT
#pragma once
// The arithmetic of a task's scheduling round: which peers a round serves, the speed tier that
// sets the round period, and when an idle pool is trimmed. Pure functions.
#include <cstdint>

namespace engine::task {

// A peer at or above this rate (bytes/s) is served in every round; slower ones every n-th.
inline constexpr std::int32_t kFastPeerRate = 0x7000;

struct SpeedTier {
  std::int32_t tier;
  std::int32_t receive_rounds;
  std::int32_t send_rounds;
};

// The tier of a second that moved `bytes` (received while downloading, sent once complete).
SpeedTier SpeedTierOf(std::int64_t bytes);

// The round period in ms: tier + 1, or 6 while no tier is set.
std::int32_t RoundPeriodMs(std::int32_t tier);

// Whether the receive pass serves a peer this round: a starting connection (no rate known yet)
// is served like a fast one.
bool ServeForReceive(bool full_round, std::int32_t rate, bool starting);
// Whether the send pass serves a peer this round.
bool ServeForSend(std::int32_t rate, std::int32_t round, std::int32_t send_rounds, std::int32_t extra);

// The free bytes an idle pool keeps: one fifth of its bytes in use when it holds more than 1 MiB
// and less than `percent` % of it is in use; -1 when the pool is left as it is.
std::int64_t IdlePoolKeepBytes(std::int64_t held, std::int64_t in_use, std::int32_t percent);

// Whole hours since `since` (engine seconds) have reached `hours`.
bool HoursReached(std::int64_t now, std::int64_t since, std::int32_t hours);

}  // namespace engine::task
