// SPDX-License-Identifier: MIT
#include "telemetry/inventory/device_collectors.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "telemetry/inventory/collector_query.hpp"
#include "telemetry/inventory/source_parsers.hpp"
#include "telemetry/inventory/wmi_query.hpp"
#include "telemetry/machine_id.hpp"
#include "telemetry/text_utils.hpp"

namespace telemetry::inventory {

// Fills the device members of a JSON object from hardware queries and system files. Sound devices,
// disks and monitors go through RunCollectorQuery, with a callback that maps properties to
// members, while network interfaces are read straight from a SystemSource. Arrays are built
// locally and attached near the end, so a collector that returns early on a failed query does not
// attach its array.
int CollectSoundDevices(CSystemInfoCollector& session, Json::Value& object) {
  Json::Value array(Json::arrayValue);
  const int rc = RunCollectorQuery(session, "Select * FROM Win32_SoundDevice", array,
                                   [](const QueryObject& item, Json::Value& member) {
                                     SetText(item, "Name", member, "Sound_Card_Name");
                                     SetText(item, "Manufacturer", member, "Sound_Card_Manufacturer");
                                     return true;
                                   });
  if (rc != 0) return rc;
  object["Sound_Card"] = array;
  return 0;
}

int CollectDiskInfo(CSystemInfoCollector& session, Json::Value& object) {
  Json::Value array(Json::arrayValue);
  const int rc = RunCollectorQuery(session, "Select * FROM Win32_DiskDrive", array,
                                   [](const QueryObject& item, Json::Value& member) {
                                     SetText(item, "Caption", member, "Disk_Caption");
                                     if (auto size = TextOf(item, "Size"))
                                       member["Disk_Capacity"] = static_cast<Json::Int64>(ParseDecimalUInt64(*size));
                                     return true;
                                   });
  if (rc != 0) return rc;
  object["Disk"] = array;
  // The session is known to be open here, since the query returns 1 without one. An unreadable
  // file or a root mount that is not found only leaves the member out; the result is still 0.
  if (auto mounts = session.services->ReadFile("proc/self/mountinfo")) {
    if (auto type = RootFileSystemType(*mounts)) object["Disk_File_System"] = *type;
  }
  return 0;
}

int CollectMonitorInfo(CSystemInfoCollector& session, Json::Value& object) {
  // Tested here as well as in RunCollectorQuery, because the display modes are read through the
  // session first.
  if (session.services == nullptr) return 1;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  for (const DisplayMode& mode : ListDisplayModes(*session.services)) {
    // Width and height are maximised separately and over all modes: 2560x1080 and 1920x1200 give
    // 2560 and 1200, and every monitor gets this same pair.
    max_width = std::max(max_width, mode.width);
    max_height = std::max(max_height, mode.height);
  }
  // The last height and width carry over from monitor to monitor.
  std::uint32_t last_width = 0;
  // Starting from 0 makes the ratio text "-1" for a first monitor that lacks its height or width.
  std::uint32_t last_height = 0;
  Json::Value monitors(Json::arrayValue);
  const int listed = RunCollectorQuery(session, "Select * FROM Win32_DesktopMonitor", monitors,
                                       [&](const QueryObject& item, Json::Value& member) {
                                         if (auto id = TextOf(item, "PNPDeviceID")) {
                                           std::replace(id->begin(), id->end(), '\\', ' ');
                                           member["Manufacturer"] = *id;
                                         }
                                         if (auto height = NumberOf(item, "ScreenHeight")) {
                                           member["Current_Resolution_Height"] = Json::UInt(*height);
                                           last_height = *height;
                                         }
                                         if (auto width = NumberOf(item, "ScreenWidth")) {
                                           member["Current_Resolution_Width"] = Json::UInt(*width);
                                           last_width = *width;
                                         }
                                         member["Width_Height"] = WidthHeightText(last_width, last_height);
                                         member["Max_Height"] = Json::UInt(max_height);
                                         member["Max_Width"] = Json::UInt(max_width);
                                         return true;
                                       });
  // A failed monitor query does not fail the collector: the list is simply empty, and the display
  // configuration query below decides the result.
  if (listed != 0) monitors = Json::Value(Json::arrayValue);
  Json::Value configurations(Json::arrayValue);
  const int rc = RunCollectorQuery(session, "Select * FROM Win32_DisplayConfiguration", configurations,
                                   [&](const QueryObject& item, Json::Value&) {
                                     if (auto bits = NumberOf(item, "BitsPerPel"))
                                       object["BitsPerPel"] = Json::UInt(*bits);
                                     // The query is run only for the value written to object, so
                                     // nothing is appended; with several configurations the last
                                     // one that has a number wins.
                                     return false;
                                   });
  // Returns before the monitors are attached, so a failure here leaves them out even when they
  // were listed.
  if (rc != 0) return rc;
  object["Monitor"] = monitors;
  return 0;
}

int CollectNetworkInterfaces(CSystemInfoCollector& session, Json::Value& object) {
  Json::Value array(Json::arrayValue);
  if (session.source() != nullptr) {
    ListEthernetInterfaces(*session.source(), array);
  } else {
    // Without a source in the session, the live system's root is read; the temporary lasts until
    // the call returns.
    ListEthernetInterfaces(SystemSource("/", {}), array);
  }
  object["Netword_Adapter"] = array;
  return 0;
}

void ListEthernetInterfaces(const SystemSource& source, Json::Value& array) {
  bool present = false;
  source.ListDirectory("sys/class/net", &present);
  // A missing directory differs from an empty one: the latter appends no item at all.
  if (!present) {
    Json::Value unknown(Json::objectValue);
    unknown["Name"] = "Unknown";
    unknown["Speed"] = "Unknown";
    array.append(unknown);
    return;
  }
  for (const NetworkInterface& nic : ListNetworkInterfaces(source)) {
    // Wireless interfaces commonly report type 1 too, hence the second test; loopback has a
    // different type and drops out here.
    if (nic.type != 1 || nic.wireless) continue;
    const std::string dir = "sys/class/net/" + nic.name;
    Json::Value item(Json::objectValue);
    const std::string alias = source.ReadValue(dir + "/ifalias").value_or("");
    // A missing alias file and an empty one both lead to the interface name.
    item["Name"] = alias.empty() ? nic.name : alias;
    // Stays 0 when the file cannot be read, holds anything but a whole number, or gives a value
    // that is not positive, such as the -1 Linux uses for an unknown speed.
    std::uint32_t speed = 0;
    if (auto text = source.ReadValue(dir + "/speed")) {
      long long mbit = 0;
      const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mbit);
      if (ec == std::errc() && end == text->data() + text->size() && mbit > 0) {
        const long long kMax = std::numeric_limits<std::uint32_t>::max();
        // Megabits become bits, capped at 4294967295. The limit works out as 4294 + 1: 4294 gives
        // 4294000000, while 4295 and above, such as 10000, give the cap. Testing before
        // multiplying also keeps huge values from overflowing.
        speed = static_cast<std::uint32_t>(mbit >= kMax / 1000000 + 1 ? kMax : std::min(kMax, mbit * 1000000));
      }
    }
    item["Speed"] = Json::UInt(speed);
    array.append(item);
  }
}

std::string WidthHeightText(std::uint32_t width, std::uint32_t height) {
  // The -1 avoids a division by zero and comes out as the text "-1".
  const float ratio = width != 0 && height != 0 ? static_cast<float>(width) / static_cast<float>(height) : -1.0f;
  char buffer[32];
  // Independent of the locale, so the decimal separator is always a point. The general format
  // drops trailing zeros: 2560 by 1600 gives "1.6".
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, ratio, std::chars_format::general, 7);
  if (ec != std::errc()) return "-1";
  // std::to_chars writes no terminating zero, so the end pointer has to bound the text.
  return std::string(buffer, end);
}

}  // namespace telemetry::inventory
