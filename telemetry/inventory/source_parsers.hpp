// SPDX-License-Identifier: MIT
#pragma once
// Parsers of the text sources the inventory reads: proc/cpuinfo, proc/meminfo, the package
// database's status file, pci.ids, proc/asound/cards and proc/self/mountinfo. Pure functions over
// the file's bytes; malformed lines are skipped, nothing is trusted beyond the bytes given.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::inventory {

// One "processor" block of proc/cpuinfo: its "key : value" lines, keys and values trimmed.
using CpuInfoBlock = std::map<std::string, std::string>;
std::vector<CpuInfoBlock> ParseCpuInfo(std::string_view text);

// "MemTotal" in bytes; nullopt when the line is missing or not a number.
std::optional<std::uint64_t> ParseMemTotalBytes(std::string_view meminfo);

struct InstalledPackage {
  std::string name;
  std::string version;
};
// The packages of a dpkg status file whose "Status" is "install ok installed", in file order.
std::vector<InstalledPackage> ParseDpkgStatus(std::string_view text);

// Vendor and device names of pci.ids; empty when not listed. Ids are lower-case 4-digit hex.
struct PciNames {
  std::string vendor;
  std::string device;
};
PciNames LookUpPciNames(std::string_view pci_ids, std::string_view vendor_id, std::string_view device_id);
// "0x10de\n" -> "10de"; empty when not a 16-bit hex id.
std::string NormalizePciId(std::string_view text);

// The cards of proc/asound/cards: index -> long name (the text after " - ").
std::map<unsigned, std::string> ParseAsoundCards(std::string_view text);

// The file system type of the mount at "/" in a mountinfo text (the last such mount); nullopt
// when there is none.
std::optional<std::string> RootFileSystemType(std::string_view mountinfo);

// Leading and trailing blanks (space, tab, CR, LF, NUL) removed.
std::string_view TrimBlanks(std::string_view text);

}  // namespace telemetry::inventory
