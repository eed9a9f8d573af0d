// SPDX-License-Identifier: MIT
#pragma once

// The one place that asks the processor what it can do. The digests pick their fast paths from these answers
// once per process; everything else in the tree is portable C++.

// ENGINE_BASE_X86 is 1 where the x86 fast paths (SHA-NI, AVX2) are compiled at all.
#if defined(__x86_64__) || defined(__i386__)
#define ENGINE_BASE_X86 1
#else
#define ENGINE_BASE_X86 0
#endif

namespace engine::base {

// True when the processor has the SHA extensions (with SSE4.1, which the SHA-1 path also uses).
// Thread-safe; the answer is computed once and never changes.
bool CpuHasShaNi();

// True when the processor and the operating system support AVX2.
bool CpuHasAvx2();

// True when the processor has both bit-manipulation sets, BMI1 and BMI2.
bool CpuHasBmi();

}  // namespace engine::base
