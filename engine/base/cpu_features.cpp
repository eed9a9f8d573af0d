// SPDX-License-Identifier: MIT
#include "engine/base/cpu_features.hpp"

#if ENGINE_BASE_X86 && defined(__clang__)
#include <cpuid.h>
#endif

namespace engine::base {
namespace {

struct Features {
  bool sha_ni = false;
  bool avx2 = false;
  bool bmi = false;
};

#if ENGINE_BASE_X86
// clang 14 does not know the "sha" name of __builtin_cpu_supports: ask CPUID leaf 7 (EBX bit 29) there.
bool HasShaExtensions() {
#if defined(__clang__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & (1u << 29)) != 0;
#else
  return __builtin_cpu_supports("sha") != 0;
#endif
}
#endif

Features Detect() {
  Features f;
#if ENGINE_BASE_X86
  __builtin_cpu_init();
  f.sha_ni = HasShaExtensions() && __builtin_cpu_supports("sse4.1") != 0;
  // The runtime's AVX2 answer already includes the check that the OS saves the YMM registers.
  f.avx2 = __builtin_cpu_supports("avx2") != 0;
  f.bmi = __builtin_cpu_supports("bmi") != 0 && __builtin_cpu_supports("bmi2") != 0;
#endif
  return f;
}

const Features& Get() {
  static const Features features = Detect();
  return features;
}

}  // namespace

bool CpuHasShaNi() { return Get().sha_ni; }
bool CpuHasAvx2() { return Get().avx2; }
bool CpuHasBmi() { return Get().bmi; }

}  // namespace engine::base
