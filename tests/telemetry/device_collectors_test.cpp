// SPDX-License-Identifier: MIT
#include "telemetry/inventory/device_collectors.hpp"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "telemetry/inventory/wmi_query.hpp"
#include "tests/support/programs.hpp"
#include "tests/telemetry/inventory_fixture.hpp"

namespace telemetry::inventory {
namespace {

using telemetry_test::Compact;
using telemetry_test::JsonText;

// Tests the inventory collectors by running them on a copied fixture machine whose files a test
// can remove or add. CollectAll opens a new session, lets the sound, disk, monitor and network
// collectors write into one JSON object and can hand back their result codes, so a test must
// change its sources before it calls it. Lists are compared as compact text. Further tests run the
// collectors on the real system and check the aspect ratio text by itself.
class DeviceCollectorsTest : public telemetry_test::InventoryFixture {
 protected:
  // Runs the four collectors on a fresh session over the fixture as it is now.
  Json::Value CollectAll(std::vector<int>* results = nullptr) {
    CSystemInfoCollector session(Source());
    EXPECT_EQ(OpenWmiSession(session, false), 1);
    Json::Value object(Json::objectValue);
    // A braced list is evaluated from left to right, so the codes stand in the order sound, disk,
    // monitor, network, which the expected results rely on.
    const int rc[] = {CollectSoundDevices(session, object), CollectDiskInfo(session, object),
                      CollectMonitorInfo(session, object), CollectNetworkInterfaces(session, object)};
    if (results != nullptr) results->assign(std::begin(rc), std::end(rc));
    return object;
  }
};

TEST_F(DeviceCollectorsTest, a_machine_with_every_source_fills_every_member) {
  std::vector<int> results;
  const Json::Value object = CollectAll(&results);
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 0}));
  // The headset has no PCI device: it keeps the maker of the card before it.
  EXPECT_EQ(Compact(object["Sound_Card"]), JsonText(R"([
    {"Sound_Card_Manufacturer": "Intel Corporation", "Sound_Card_Name": "HDA Intel PCH"},
    {"Sound_Card_Manufacturer": "Intel Corporation", "Sound_Card_Name": "USB Headset"}])"));
  // Loop and optical devices are not disks.
  EXPECT_EQ(Compact(object["Disk"]), JsonText(R"([
    {"Disk_Capacity": 512110190592, "Disk_Caption": "Fixture NVMe SSD 512GB"},
    {"Disk_Capacity": 2000398934016, "Disk_Caption": "FIXTURE HDD 2TB"}])"));
  EXPECT_TRUE(object["Disk"][0]["Disk_Capacity"].isInt64());
  EXPECT_EQ(object["Disk_File_System"], "ext4");
  // Only the connected connector; the largest mode is 2560x1440, the current one 1920x1080.
  EXPECT_EQ(Compact(object["Monitor"]), JsonText(R"([
    {"Current_Resolution_Height": 1080, "Current_Resolution_Width": 1920, "Manufacturer": "DISPLAY DEL4093 card0-HDMI-A-1",
     "Max_Height": 1440, "Max_Width": 2560, "Width_Height": "1.777778"}])"));
  // The u is needed: jsoncpp's equality compares the stored number type as well, and a signed 32
  // would not equal an unsigned one.
  EXPECT_EQ(object["BitsPerPel"], 32u);
  // Ethernet links in index order; the wireless one is left out; speeds past 32 bits clamp and a
  // link without a speed reports 0.
  EXPECT_EQ(Compact(object["Netword_Adapter"]), JsonText(R"([
    {"Name": "docker0", "Speed": 0},
    {"Name": "Fixture Gigabit Ethernet", "Speed": 1000000000},
    {"Name": "enp5s0", "Speed": 4294967295},
    {"Name": "veth1a2b", "Speed": 4294967295}])"));
  // Sound_Card, Disk, Disk_File_System, Monitor, BitsPerPel and Netword_Adapter: the count catches
  // a member that none of the checks above names.
  EXPECT_EQ(object.size(), 6u);
}

TEST_F(DeviceCollectorsTest, a_missing_source_leaves_its_members_out) {
  struct Case {
    std::vector<std::string> removed;
    std::vector<std::string> members;
    std::vector<int> results;
  };
  const int F = kQueryFailed;
  // Each case gives the removed sources, the members that remain and the four result codes. The
  // names are in sorted order, as getMemberNames returns them. A lost source need not be a
  // failure: without mountinfo only Disk_File_System is missing and the disk result is still 0.
  const Case cases[] = {
      {{"proc/asound"}, {"BitsPerPel", "Disk", "Disk_File_System", "Monitor", "Netword_Adapter"}, {F, 0, 0, 0}},
      {{"sys/block"}, {"BitsPerPel", "Monitor", "Netword_Adapter", "Sound_Card"}, {0, F, 0, 0}},
      {{"proc/self/mountinfo"}, {"BitsPerPel", "Disk", "Monitor", "Netword_Adapter", "Sound_Card"}, {0, 0, 0, 0}},
      // No monitor list: an empty one, still with the display depth.
      {{"sys/class/drm"},
       {"BitsPerPel", "Disk", "Disk_File_System", "Monitor", "Netword_Adapter", "Sound_Card"},
       {0, 0, 0, 0}},
      // No display configuration: neither the monitors nor the depth.
      {{"sys/class/graphics"}, {"Disk", "Disk_File_System", "Netword_Adapter", "Sound_Card"}, {0, 0, F, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed.front());
    // Copies the fixture afresh, so that the sources removed for one case are back for the next.
    SetUp();
    for (const auto& path : c.removed) Remove(path);
    std::vector<int> results;
    const Json::Value object = CollectAll(&results);
    EXPECT_EQ(object.getMemberNames(), c.members);
    EXPECT_EQ(results, c.results);
    if (c.removed.front() == "sys/class/drm") {
      // The member names cannot tell an empty list from a null or a filled one, so the value is
      // checked here.
      EXPECT_EQ(object["Monitor"], Json::Value(Json::arrayValue));
    }
  }
}

TEST_F(DeviceCollectorsTest, without_an_interface_list_one_unknown_adapter_is_reported) {
  Remove("sys/class/net");
  const Json::Value object = CollectAll();
  // Speed is a text in this fallback entry, while it is a number for adapters that were found.
  EXPECT_EQ(Compact(object["Netword_Adapter"]), JsonText(R"([{"Name": "Unknown", "Speed": "Unknown"}])"));
}

TEST_F(DeviceCollectorsTest, without_a_session_only_the_network_interfaces_are_read) {
  // The session is deliberately not opened: the first three collectors then return 1 and add no
  // member.
  CSystemInfoCollector session(Source());
  Json::Value object(Json::objectValue);
  EXPECT_EQ(CollectSoundDevices(session, object), 1);
  EXPECT_EQ(CollectDiskInfo(session, object), 1);
  EXPECT_EQ(CollectMonitorInfo(session, object), 1);
  EXPECT_EQ(CollectNetworkInterfaces(session, object), 0);
  EXPECT_EQ(object.getMemberNames(), std::vector<std::string>{"Netword_Adapter"});
}

TEST_F(DeviceCollectorsTest, a_second_monitor_without_a_height_uses_the_first_ones) {
  Write("sys/class/drm/card1-DP-2/status", "connected\n");
  // No line here has the form of a mode, so the second connector brings no width or height of its
  // own.
  Write("sys/class/drm/card1-DP-2/modes", "garbage\n");
  // Kept as a copy, because the object that CollectAll returns is destroyed at the end of this
  // statement.
  const Json::Value monitors = CollectAll()["Monitor"];
  ASSERT_EQ(monitors.size(), 2u);
  const Json::Value& second = monitors[1];
  EXPECT_EQ(second["Manufacturer"], "DISPLAY Default_Monitor card1-DP-2");
  // Its own heights and widths are missing: the member object keeps the first monitor's.
  EXPECT_EQ(second["Current_Resolution_Height"], 1080u);
  // The first monitor's 1920 divided by 1080.
  EXPECT_EQ(second["Width_Height"], "1.777778");
}

// The running system, checked against what its own tools say.
TEST(InventoryOnThisMachine, every_collector_reads_the_running_system) {
  // Without a source argument the session reads the running system instead of the fixture.
  CSystemInfoCollector session;
  ASSERT_EQ(OpenWmiSession(session, false), 1);
  Json::Value object(Json::objectValue);
  EXPECT_EQ(CollectProcessorInfo(session, object), 0);
  const int optional_sources[] = {CollectMemoryInfo(session, object), CollectVideoCardInfo(session, object),
                                  CollectSoundDevices(session, object), CollectDiskInfo(session, object),
                                  CollectMonitorInfo(session, object)};
  // A machine may lack a sound card, a display or other sources, so a failed query is accepted
  // here, but no other code.
  for (int rc : optional_sources) EXPECT_TRUE(rc == 0 || rc == kQueryFailed) << rc;
  EXPECT_EQ(CollectNetworkInterfaces(session, object), 0);
  std::string os;
  EXPECT_EQ(GetWindowsCode(session, os), 0);
  EXPECT_EQ(os.substr(0, 3), "999");
  EXPECT_EQ(os.size(), 6u);

  ASSERT_TRUE(object["CPU"].isArray());
  ASSERT_GE(object["CPU"].size(), 1u);
  test_support::RequireProgram("lscpu", "util-linux");
  const std::string lscpu = test_support::RunChecked({"lscpu"}).output;
  const std::size_t model = lscpu.find("Model name:");
  // lscpu does not print a model name on every machine; the comparison is then skipped.
  if (model != std::string::npos) {
    // "Model name:" is 11 characters long, so the slice starts right after the colon and ends
    // before the line feed. The padding spaces are removed next.
    std::string name = lscpu.substr(model + 11, lscpu.find('\n', model) - model - 11);
    name.erase(0, name.find_first_not_of(' '));
    EXPECT_EQ(object["CPU"][0]["CPU_Name"].asString(), name);
  }

  // free prints MemTotal in bytes.
  test_support::RequireProgram("free", "procps");
  const std::string free = test_support::RunChecked({"free", "-b"}).output;
  const std::size_t mem = free.find("Mem:");
  ASSERT_NE(mem, std::string::npos) << free;
  // The total is the first column after the four characters of "Mem:". stoll skips the leading
  // spaces and stops at the space behind the number.
  EXPECT_EQ(object["Memory_Total_Capacity"].asInt64(), std::stoll(free.substr(mem + 4)));
  EXPECT_TRUE(object["Netword_Adapter"].isArray());
}

TEST(WidthHeightText, ratio_in_seven_digits_or_minus_one) {
  struct Case {
    std::uint32_t width, height;
    const char* text;
  };
  // Seven significant digits without trailing zeros: 1280 by 1024 gives "1.25", and 4294967295 by
  // 1 needs an exponent. A zero on either side gives "-1", which also avoids a division by zero.
  const Case cases[] = {
      {1920, 1080, "1.777778"}, {1280, 1024, "1.25"}, {1024, 768, "1.333333"},
      {1920, 0, "-1"},          {0, 1080, "-1"},      {4294967295u, 1, "4.294967e+09"},
  };
  for (const Case& c : cases) EXPECT_EQ(WidthHeightText(c.width, c.height), c.text) << c.width << "x" << c.height;
}

}  // namespace
}  // namespace telemetry::inventory
