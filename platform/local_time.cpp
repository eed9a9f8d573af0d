// SPDX-License-Identifier: MIT
#include "platform/local_time.hpp"

#include <time.h>

namespace platform {

// Turns a timestamp into local-time text; ending `out` early leaves it an empty string when
// localtime_r cannot convert the value.
std::size_t FormatLocalTime(char* out, std::size_t cap, const char* format, std::int64_t seconds) {
  if (out == nullptr || cap == 0) return 0;
  out[0] = '\0';
  time_t t = static_cast<time_t>(seconds);
  tm parts{};
  if (localtime_r(&t, &parts) == nullptr) return 0;
  return strftime(out, cap, format, &parts);
}

}  // namespace platform
