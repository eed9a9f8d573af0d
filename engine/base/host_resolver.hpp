// SPDX-License-Identifier: MIT
#pragma once
// Name lookup with a time limit: the lookup runs on a worker thread of its own, so a resolver that
// hangs ties up only that worker, never the caller.
//
// Contract of `ResolveHostWithTimeout` (host, buffer, out length, out count, out error, ms):
// - A null host, a null buffer or a time-out of 0 writes 87 to the error cell and returns false at
//   once, without a worker.
// - Otherwise the caller waits at most `milliseconds` (0xFFFFFFFF: without limit) and returns true
//   as soon as the lookup has found addresses: the buffer (1024 bytes) then holds up to 256 whole
//   addresses in the resolver's order (further ones are dropped), the length cell 4, the count
//   cell the number stored and the error cell 0.
// - A lookup that fails returns false only when the time is up, with its error number (11001 for a
//   name that does not exist, ...) in the error cell when the worker ended in time; the buffer and
//   the other cells are left alone. Callers pace their retries on that.
// - A worker that ends after its caller gave up writes nothing the caller can see: each lookup has
//   a result slot of its own, and only the caller copies out of it.
// Null out cells are skipped. Callable from any thread.
#include <cstddef>
#include <cstdint>

namespace engine::base {

inline constexpr std::size_t kResolveBufferSize = 1024;
inline constexpr std::uint32_t kResolveWaitForever = 0xFFFFFFFFu;

bool ResolveHostWithTimeout(const char* host, void* buffer, std::int32_t* out_length, std::int32_t* out_count,
                            std::int32_t* out_error, std::uint32_t milliseconds);

// Lookup workers that have not ended yet (their callers may have returned long ago).
std::uint32_t ResolverWorkersRunning();

}  // namespace engine::base
