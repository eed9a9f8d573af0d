// SPDX-License-Identifier: MIT
#pragma once
// Thread identity and sleeping.
//
// Thread ids are the engine's own 32-bit numbers: never 0 and never reused within the process
// (Linux reuses its kernel thread ids, and a pthread_t does not fit in 32 bits). A thread gets its
// id lazily on the first CurrentThreadId call, or the id its starter reserved with NewThreadId.
#include <cstdint>

namespace platform {

using ThreadId = std::uint32_t;

// The calling thread's id; assigns a fresh one on first use.
ThreadId CurrentThreadId();

// Reserves a fresh id for a thread that is about to be started.
ThreadId NewThreadId();

// Makes `id` the calling thread's id. Called first thing in a thread whose id was reserved with
// NewThreadId; has no effect when the thread already has an id.
void AdoptThreadId(ThreadId id);

void SleepMs(std::uint32_t ms);

// Names the calling thread for debuggers (cut to the 15 bytes Linux keeps).
void SetCurrentThreadName(const char* name);

}  // namespace platform
