// SPDX-License-Identifier: MIT
#pragma once
// The memory-device records (type 17) of an SMBIOS structure table, as the kernel exposes it in
// sys/firmware/dmi/tables/DMI. Every structure is bounds-checked: a structure whose formatted
// area or string set runs past the end stops the walk, keeping the records before it.
//
//   structure:  type (1) | length (1, >= 4) | handle (2) | rest of formatted area | strings "\0\0"
//   type 17:    0x0C size (word: MB, bit 15 set = KB, 0x7FFF = see 0x1C, 0 = empty slot,
//               0xFFFF = unknown) | 0x12 memory type (byte) | 0x15 speed (word, MT/s)
//               | 0x1C extended size (dword, MB)
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace telemetry::inventory {

struct MemoryDevice {
  std::optional<std::uint64_t> capacity_bytes;   // nullopt: unknown size
  std::optional<std::uint32_t> wmi_memory_type;  // the SMBIOS type in WMI's numbering
  std::optional<std::uint32_t> speed_mts;
};

// The installed modules (empty slots left out) in table order. At most `limit` structures are
// walked.
std::vector<MemoryDevice> ParseSmbiosMemoryDevices(std::string_view table, std::size_t limit = 4096);

// SMBIOS memory type -> WMI MemoryType: DDR 0x12 -> 20, DDR2 0x13 -> 21, DDR2 FB-DIMM 0x14 -> 22,
// DDR3 0x18 -> 24, FBD2 0x19 -> 25, DDR4 0x1A -> 26, DDR5 0x22 -> 34, the older kinds to their
// WMI numbers (DRAM 2 ... RDRAM 19), Other 1, Unknown and anything else 0.
std::uint32_t WmiMemoryTypeFromSmbios(std::uint8_t smbios_type);

}  // namespace telemetry::inventory
