// SPDX-License-Identifier: MIT
#include "platform/host_facts.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace platform {

// Reads three separate facts straight from the system and the environment, with no shared state; a
// failed query comes back as an empty result, not as an error code.
std::optional<std::uint32_t> FileSystemId(const std::string& path) {
  struct statfs st {};
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  int words[2];
  static_assert(sizeof(words) == sizeof(st.f_fsid));
  // The words of f_fsid have no portable member name, so the bytes are copied out.
  std::memcpy(words, &st.f_fsid, sizeof(words));
  return static_cast<std::uint32_t>(words[0]);
}

std::vector<NamedIpv4> ListNamedIpv4Addresses() {
  std::vector<NamedIpv4> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || it->ifa_name == nullptr) continue;
    sockaddr_in in{};
    std::memcpy(&in, it->ifa_addr, sizeof(in));
    out.push_back({it->ifa_name, in.sin_addr.s_addr});
  }
  ::freeifaddrs(list);
  return out;
}

std::string LocaleNameFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    // An empty variable counts as unset: with LC_ALL empty, LC_CTYPE unset and LANG=C the result
    // is C.
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace platform
