// SPDX-License-Identifier: MIT
#pragma once
// The engine-wide IP filter: one `CIPFilter` for the whole process, read from the file that the
// engine's filter path names. The shared listener closes accepted connections from the addresses
// it blocks, and every task takes a copy of it when it starts, for its candidates.
//
// Locks: the filter and its path are read and written under `EngineGlobalLock` (each call takes
// it; it is recursive, so callers that hold it already may call these too).
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/peers/ip_filter.hpp"

namespace engine::task {

// The engine's filter file; empty (the default) leaves the filter empty, which blocks nobody.
void SetIpFilterPath(std::string_view path);
std::string GetIpFilterPath();

// When `force` is set or the filter holds no range: the filter is cleared and, with a path, read
// from it again. The answer of `CIPFilter::LoadFile` (-1 for a file that cannot be read), 0 when
// nothing was read.
int LoadIpFilter(bool force);

// A task's copy: the filter loaded when still empty (`LoadIpFilter` not forced), then assigned to
// `task_filter`.
void CopyEngineIpFilter(engine::peers::CIPFilter& task_filter);

// Whether the engine's filter blocks this IPv4 address (network order).
bool IsBlockedByEngineIpFilter(std::uint32_t ipv4);

}  // namespace engine::task
