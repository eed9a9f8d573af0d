// SPDX-License-Identifier: MIT
#pragma once
// The inventory selection file "SystemInfoKeys.xml": which hardware collectors the device
// inventory runs and which installed programs it reports in eleven categories.
//
//   <any-root>
//     <pt_hardware>
//       <CPU_INFO SubmitType="Yes"/>  <DISK_INFO .../>  <Memory .../>  <Monitor .../>
//       <Video_Card .../>  <Netword_Adapter .../>  <SOUND_DEVICE .../>
//     </pt_hardware>
//     <pt_software>
//       <Media_Player> <any Regkey="player"/> ... </Media_Player>  ... eleven categories
//     </pt_software>
//   </any-root>
//
// Only the first element of each name counts; names and "Yes" compare exactly. Each reader parses
// the file anew; a file that is missing or not well-formed makes every reader return 0.
//
// Threading: the readers run on the statistics client's thread under its lock.
#include <array>
#include <cstddef>
#include <string>

#include <json/value.h>

#include "telemetry/inventory/installed_software.hpp"
#include "telemetry/inventory/system_info_collector.hpp"

namespace telemetry::inventory {

inline constexpr const char* kSelectionFileName = "SystemInfoKeys.xml";

enum class HardwareSelection { kCpu, kDisk, kMemory, kMonitor, kVideoCard, kNetworkAdapter, kSoundDevice };
// "CPU_INFO", "DISK_INFO", "Memory", "Monitor", "Video_Card", "Netword_Adapter", "SOUND_DEVICE".
const char* HardwareSelectionElement(HardwareSelection which);

enum class SoftwareCategory {
  kSecurity,
  kInputMethod,
  kMediaPlayer,
  kDownload,
  kChat,
  kMusic,
  kAssisted,
  kCompression,
  kOffice,
  kBrowser,
  kOther,
};
inline constexpr std::size_t kSoftwareCategoryCount = 11;
// "Security_Software", "Input_Method", ..., "Other_Software".
const char* SoftwareCategoryElement(SoftwareCategory which);

// What the readers touch of the statistics client.
struct InventoryTarget {
  CSystemInfoCollector& collector;
  Json::Value& hardware;  // the device inventory's hardware object
  CInstalledSoftware& software;
  std::array<SoftwareTable, kSoftwareCategoryCount>& tables;
};

// 1 when the element's SubmitType is exactly "Yes" and its collector ran (whatever it returned),
// else 0.
int ReadHardwareSelection(InventoryTarget& target, const std::string& path, HardwareSelection which);
// Empties the category's table, then fills it from the element's search terms (and, for the
// browser category, the browser version) and writes it to `out` as [{"Name","Version"}, ...]:
// 1. 0 when the element is not found (`out` untouched, the table left empty).
int ReadSoftwareCategory(InventoryTarget& target, const std::string& path, SoftwareCategory which, Json::Value& out);

// The table as [{"Name": name, "Version": version}, ...] in the table's order (UTF-8 texts).
Json::Value SoftwareTableToJson(const SoftwareTable& table);

inline int ReadCpuSelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kCpu);
}
inline int ReadDiskSelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kDisk);
}
inline int ReadMemorySelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kMemory);
}
inline int ReadMonitorSelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kMonitor);
}
inline int ReadVideoCardSelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kVideoCard);
}
inline int ReadNetworkAdapterSelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kNetworkAdapter);
}
inline int ReadSoundDeviceSelection(InventoryTarget& t, const std::string& p) {
  return ReadHardwareSelection(t, p, HardwareSelection::kSoundDevice);
}

#define TELEMETRY_SOFTWARE_READER(name, category)                               \
  inline int name(InventoryTarget& t, const std::string& p, Json::Value& out) { \
    return ReadSoftwareCategory(t, p, SoftwareCategory::category, out);         \
  }
TELEMETRY_SOFTWARE_READER(ReadSecuritySoftware, kSecurity)
TELEMETRY_SOFTWARE_READER(ReadInputMethods, kInputMethod)
TELEMETRY_SOFTWARE_READER(ReadMediaPlayers, kMediaPlayer)
TELEMETRY_SOFTWARE_READER(ReadDownloadSoftware, kDownload)
TELEMETRY_SOFTWARE_READER(ReadChatTools, kChat)
TELEMETRY_SOFTWARE_READER(ReadMusicTools, kMusic)
TELEMETRY_SOFTWARE_READER(ReadAssistedTools, kAssisted)
TELEMETRY_SOFTWARE_READER(ReadCompressionTools, kCompression)
TELEMETRY_SOFTWARE_READER(ReadOfficeSoftware, kOffice)
TELEMETRY_SOFTWARE_READER(ReadBrowserSoftware, kBrowser)
TELEMETRY_SOFTWARE_READER(ReadOtherSoftware, kOther)
#undef TELEMETRY_SOFTWARE_READER

}  // namespace telemetry::inventory
