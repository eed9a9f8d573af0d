// SPDX-License-Identifier: MIT
#pragma once
// The inventory's queries, answered from the machine's files in place of WMI. A query is named by
// its WQL text ("Select * FROM Win32_Processor"); its answer is a list of objects whose
// properties are present only where the source had them, so the collectors apply the same value
// rules (a missing property keeps the previous object's value) as over WMI.
//
// Sources, all below the source's root (a missing source fails the query):
//   Win32_Processor         proc/cpuinfo (one object per physical package) and
//                           proc/sys/kernel/arch
//   Win32_ComputerSystem    proc/meminfo "MemTotal"
//   Win32_PhysicalMemory    sys/firmware/dmi/tables/DMI (SMBIOS type 17 records)
//   Win32_VideoController   sys/class/drm/card<N>/device (PCI ids, driver, memory size)
//   Win32_OperatingSystem   answered by the collector itself (the Linux code, see GetWindowsCode)
//   Win32_SoundDevice       proc/asound/cards and sys/class/sound/card<N>/device
//   Win32_DiskDrive         sys/block/<disk> (model, size)
//   Win32_DesktopMonitor    sys/class/drm/card<N>-<connector> that are "connected" (modes, EDID)
//   Win32_DisplayConfiguration  sys/class/graphics/fb<N>/bits_per_pixel
// PCI vendor and device names come from usr/share/misc/pci.ids when it is there.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "telemetry/inventory/system_source.hpp"

namespace telemetry::inventory {

// A property's value: text (the 64-bit quantities come as decimal text, as WMI gives them) or a
// 32-bit number.
using PropertyValue = std::variant<std::wstring, std::uint32_t>;

struct QueryObject {
  std::map<std::string, PropertyValue> properties;

  const PropertyValue* Get(std::string_view name) const;
};

struct QueryResult {
  bool succeeded = false;  // false: the source is missing (the collector's HRESULT case)
  std::vector<QueryObject> objects;
};

// The failing result that a query whose source is missing gives (an HRESULT, negative).
inline constexpr int kQueryFailed = static_cast<int>(0x80041001u);  // WBEM_E_FAILED

// Runs one of the queries above; an unknown query text fails.
QueryResult ExecQuery(const SystemSource& source, std::string_view wql);

// The display modes (width, height) of the primary display: the first connected connector of
// sys/class/drm, its "modes" file in order (the first is the mode in use). Empty when none.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::vector<DisplayMode> ListDisplayModes(const SystemSource& source);

// Turns UTF-8 bytes into a property text; bytes that are not UTF-8 are taken one per character.
std::wstring WideFromSource(std::string_view bytes);

}  // namespace telemetry::inventory
