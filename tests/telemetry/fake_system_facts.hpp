// SPDX-License-Identifier: MIT
#pragma once
// Fixed machine facts for the statistics client's tests.
#include <atomic>
#include <string>

#include "telemetry/system_facts.hpp"

namespace telemetry::test {

// Answers the SystemFacts calls with constant values, so that text built from them can be compared
// byte for byte; the four text facts are public members that a test may overwrite.
class FakeSystemFacts final : public SystemFacts {
 public:
  std::string mach_id = "341134004489CDAB";
  std::string mac_list = "00-11-22-33-44-55;66-77-88-99-aa-bb";
  std::string ip_list = "10.0.0.2;10.0.0.3";
  std::string os_code = "999642";

  std::string MachIdText() override { return mach_id; }
  std::string MacList() override { return mac_list; }
  std::string IpList() override { return ip_list; }
  std::string OsCode() override { return os_code; }
  // Each bit adds its own member, so a value with none of the three leaves the object unchanged.
  void AddHardwareMembers(Json::Value& members, std::int32_t bits) override {
    if (bits & kValueCpu) members["CPU"] = "Test CPU 3.0GHz";
    if (bits & kValueMemory) members["Memory"] = Json::UInt64(8589934592ull);
    if (bits & kValueVideo) members["Video_Card"] = "Test GPU";
  }
  // The string argument is ignored: the same member is added whatever was selected.
  void AddSelectedHardwareMembers(Json::Value& hardware, const std::string&) override {
    hardware["CPU_Name"] = "Test CPU 3.0GHz";
  }
  void AddInstalledSoftware(Json::Value& software, const std::string&) override {
    Json::Value list(Json::arrayValue);
    Json::Value item(Json::objectValue);
    item["Name"] = "Editor";
    item["Version"] = "1.0";
    list.append(item);
    software["Office_Software"] = list;
  }
};

}  // namespace telemetry::test
