// SPDX-License-Identifier: MIT
#pragma once
// What the statistics client learns about the machine: the identity members of every entry and
// the hardware members that a record's value asks for. The inventory classes fill it in the
// program; tests give fixed values.
//
// Called only on the upload thread, inside the client's lock.
#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

namespace telemetry {

// Bits of a record's value: which hardware members its entry carries.
inline constexpr std::int32_t kValueCpu = 1;
inline constexpr std::int32_t kValueMemory = 2;
inline constexpr std::int32_t kValueVideo = 4;

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  // The 16 upper-case hexadecimal digits of the machine id; "" when it cannot be made.
  virtual std::string MachIdText() = 0;
  // The MAC list and IP list texts, read afresh on each call.
  virtual std::string MacList() = 0;
  virtual std::string IpList() = 0;
  // The operating-system code text ("OS").
  virtual std::string OsCode() = 0;
  // Adds "CPU", "Memory" and "Video_Card" to `members` as the value bits ask.
  virtual void AddHardwareMembers(Json::Value& members, std::int32_t value_bits) = 0;
  // The device inventory: the hardware members the selection file at `selection_path` asks for,
  // and one member per software category ("Security_Software", ...) of the installed programs it
  // names, each [{"Name": .., "Version": ..}, ...].
  virtual void AddSelectedHardwareMembers(Json::Value& hardware, const std::string& selection_path) = 0;
  virtual void AddInstalledSoftware(Json::Value& software, const std::string& selection_path) = 0;
};

// The machine's own facts, over the inventory collectors.
std::unique_ptr<SystemFacts> CreateSystemFacts();

}  // namespace telemetry
