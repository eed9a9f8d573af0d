// SPDX-License-Identifier: MIT
#include "telemetry/inventory/smbios.hpp"

#include <cstring>

namespace telemetry::inventory {

namespace {

// Decodes the memory-module records of a raw SMBIOS table. ParseSmbiosMemoryDevices steps from
// structure to structure, checks the bounds of each and reads its fields through Word and Dword.
// Those two assemble little-endian values byte by byte and check no bounds, so the structure's
// length must be tested before each call. WmiMemoryTypeFromSmbios then renumbers the memory type.
std::uint16_t Word(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t Dword(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(Word(s, at)) | static_cast<std::uint32_t>(Word(s, at + 2)) << 16;
}

}  // namespace

// The two numberings do not differ by a fixed offset (0x14 gives 22, but 0x18 gives 24), so each
// pair is listed.
std::uint32_t WmiMemoryTypeFromSmbios(std::uint8_t smbios_type) {
  switch (smbios_type) {
    case 0x01:
      return 1;  // Other
    case 0x03:
      return 2;  // DRAM
    case 0x04:
      return 6;  // EDRAM
    case 0x05:
      return 7;  // VRAM
    case 0x06:
      return 8;  // SRAM
    case 0x07:
      return 9;  // RAM
    case 0x08:
      return 10;  // ROM
    case 0x09:
      return 11;  // Flash
    case 0x0A:
      return 12;  // EEPROM
    case 0x0B:
      return 13;  // FEPROM
    case 0x0C:
      return 14;  // EPROM
    case 0x0D:
      return 15;  // CDRAM
    case 0x0E:
      return 16;  // 3DRAM
    case 0x0F:
      return 17;  // SDRAM
    case 0x10:
      return 18;  // SGRAM
    case 0x11:
      return 19;  // RDRAM
    case 0x12:
      return 20;  // DDR
    case 0x13:
      return 21;  // DDR2
    case 0x14:
      return 22;  // DDR2 FB-DIMM
    case 0x18:
      return 24;  // DDR3
    case 0x19:
      return 25;  // FBD2
    case 0x1A:
      return 26;  // DDR4
    case 0x22:
      return 34;  // DDR5
    default:
      return 0;  // Unknown
  }
}

std::vector<MemoryDevice> ParseSmbiosMemoryDevices(std::string_view table, std::size_t limit) {
  std::vector<MemoryDevice> devices;
  std::size_t at = 0;
  for (std::size_t walked = 0; walked < limit && at + 4 <= table.size(); ++walked) {
    const auto type = static_cast<unsigned char>(table[at]);
    const std::size_t length = static_cast<unsigned char>(table[at + 1]);
    // The length counts the 4-byte header itself, so a smaller value cannot be valid.
    if (length < 4 || at + length > table.size()) break;
    const std::string_view area = table.substr(at, length);
    // The string set ends with two NULs (just two when the structure has no strings).
    std::size_t strings_end = at + length;
    bool terminated = false;
    while (strings_end + 1 < table.size()) {
      if (table[strings_end] == '\0' && table[strings_end + 1] == '\0') {
        terminated = true;
        break;
      }
      ++strings_end;
    }
    // Without the terminator the start of the next structure is unknown, and this record is
    // dropped too.
    if (!terminated) break;
    // 0x0E is the end of the size word at 0x0C. Later fields have length tests of their own, so a
    // shorter record still yields its size.
    if (type == 17 && length >= 0x0E) {
      const std::uint16_t size = Word(area, 0x0C);
      if (size != 0) {
        MemoryDevice device;
        if (size == 0x7FFF) {
          // The dword at 0x1C ends at 0x20. An extended size of 0x8000 MB becomes 32 GiB.
          if (length >= 0x20) device.capacity_bytes = static_cast<std::uint64_t>(Dword(area, 0x1C) & 0x7FFFFFFF) << 20;
        } else if (size != 0xFFFF) {
          // 0x2000 is 8192 MB, or 8 GiB; 0x8200 has bit 15 set and is 512 KB.
          device.capacity_bytes = (size & 0x8000) != 0 ? static_cast<std::uint64_t>(size & 0x7FFF) << 10
                                                       : static_cast<std::uint64_t>(size) << 20;
        }
        if (length > 0x12) device.wmi_memory_type = WmiMemoryTypeFromSmbios(static_cast<std::uint8_t>(area[0x12]));
        if (length >= 0x17) {
          const std::uint16_t speed = Word(area, 0x15);
          if (speed != 0 && speed != 0xFFFF) device.speed_mts = speed;
        }
        devices.push_back(device);
      }
    }
    if (type == 127) break;  // end of table
    // Skips the two NULs: a 4-byte structure at 0 without strings puts the next one at 6.
    at = strings_end + 2;
  }
  return devices;
}

}  // namespace telemetry::inventory
