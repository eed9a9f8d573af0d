// SPDX-License-Identifier: MIT
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace platform {

// Loops over getrandom until n bytes are written, since one call may deliver fewer or be
// interrupted; zero bytes succeed at once.
bool FillRandom(void* buffer, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace platform
