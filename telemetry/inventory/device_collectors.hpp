// SPDX-License-Identifier: MIT
#pragma once
// The device-inventory collectors: sound devices ("Sound_Card"), disks ("Disk",
// "Disk_File_System"), monitors ("Monitor", "BitsPerPel") and Ethernet interfaces
// ("Netword_Adapter"). None keeps what it found: each call reads again.
//
// Results as the collectors of system_info_collector.hpp: 0 added, 1 no session (nothing added),
// else the failing query's result. `CollectNetworkInterfaces` needs no session.
#include <json/value.h>

#include "telemetry/inventory/system_info_collector.hpp"
#include "telemetry/inventory/system_source.hpp"

namespace telemetry::inventory {

int CollectSoundDevices(CSystemInfoCollector& session, Json::Value& object);
// "Disk_File_System" is the file system type of the root mount (proc/self/mountinfo).
int CollectDiskInfo(CSystemInfoCollector& session, Json::Value& object);
int CollectMonitorInfo(CSystemInfoCollector& session, Json::Value& object);
// Always 0; reads the session's source even while no session is open.
int CollectNetworkInterfaces(CSystemInfoCollector& session, Json::Value& object);

// The Ethernet interfaces of sys/class/net (type 1, not wireless, not loopback) in interface
// index order: "Name" the interface's alias or else its name, "Speed" in bit/s clamped to 32 bits
// (0 when the link reports none). A missing interface list appends one item whose "Name" and
// "Speed" are "Unknown".
void ListEthernetInterfaces(const SystemSource& source, Json::Value& array);

// The text of the width-to-height ratio: 7 significant digits ("1.777778"), "-1" when either
// side is 0.
std::string WidthHeightText(std::uint32_t width, std::uint32_t height);

}  // namespace telemetry::inventory
