// SPDX-License-Identifier: MIT
#pragma once
// Facts about the running system that the telemetry inventory reads and that have no file form.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The first 32-bit word of the file system id (statfs f_fsid) of the file system holding `path`;
// nullopt when the system does not report it.
std::optional<std::uint32_t> FileSystemId(const std::string& path);

struct NamedIpv4 {
  std::string interface_name;
  std::uint32_t ip = 0;  // network order
};

// Every IPv4 address of every interface (up or not, loopback included), in the system's order.
std::vector<NamedIpv4> ListNamedIpv4Addresses();

// The locale name in force for texts: LC_ALL, else LC_CTYPE, else LANG; "" when none is set.
std::string LocaleNameFromEnvironment();

}  // namespace platform
