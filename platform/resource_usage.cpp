// SPDX-License-Identifier: MIT
#include "platform/resource_usage.hpp"

#include <sys/resource.h>

namespace platform {

std::int64_t PeakResidentBytes() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // Linux gives KiB
}

}  // namespace platform
