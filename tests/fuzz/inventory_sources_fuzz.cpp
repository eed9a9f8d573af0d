// SPDX-License-Identifier: MIT
// Feeds any input to the inventory's source parsers (SMBIOS table, cpuinfo, meminfo, package
// status, pci.ids, sound cards, mountinfo). A crash, a sanitizer report or an abort is a find.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telemetry/inventory/smbios.hpp"
#include "telemetry/inventory/source_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace telemetry::inventory;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const MemoryDevice& device : ParseSmbiosMemoryDevices(text)) {
    // A module's size comes from at most 31 bits of megabytes.
    if (device.capacity_bytes && *device.capacity_bytes > (std::uint64_t{0x7FFFFFFF} << 20)) std::abort();
  }
  (void)ParseCpuInfo(text);
  (void)ParseMemTotalBytes(text);
  (void)ParseDpkgStatus(text);
  (void)LookUpPciNames(text, "10de", "1c82");
  (void)ParseAsoundCards(text);
  (void)RootFileSystemType(text);
  return 0;
}
