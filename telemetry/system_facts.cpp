// SPDX-License-Identifier: MIT
#include "telemetry/system_facts.hpp"

#include <array>

#include "telemetry/inventory/installed_software.hpp"
#include "telemetry/inventory/selection_file.hpp"
#include "telemetry/inventory/system_info_collector.hpp"
#include "telemetry/machine_id.hpp"

namespace telemetry {
namespace {

// Answers the statistics client's questions about the machine by running the inventory collectors
// and handing back texts or JSON members. One object keeps the collector session, the software
// list and both adapter lists between calls. MacList gathers both adapter lists and IpList only
// returns what that scan left, so MacList has to be called first. The collectors' status results
// are cast to void, so a failure shows only in what the output holds. Addresses are joined with
// ';' between them: a and b give "a;b".
std::string JoinItems(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ';';
    out += item;
  }
  return out;
}

// The machine's facts over the inventory collectors. The collector session is opened once; later
// entries answer from what the first collection kept, as the collectors do.
class MachineFacts final : public SystemFacts {
 public:
  std::string MachIdText() override {
    std::string text;
    (void)GetMachIdText(text);
    return text;
  }

  std::string MacList() override {
    RefreshAdapterLists();
    return mac_list_;
  }

  // Belongs to the same scan as the last MacList text; it is empty before the first one.
  std::string IpList() override { return ip_list_; }

  std::string OsCode() override {
    OpenSession();
    std::string code;
    (void)inventory::GetWindowsCode(collector_, code);
    return code;
  }

  void AddHardwareMembers(Json::Value& members, std::int32_t bits) override {
    // A value of 0 returns before the session is opened, so such a record costs no collection.
    if (bits == 0) return;
    OpenSession();
    // Each bit is tested on its own: 5 is 1 + 4 and adds the processor and video members without
    // memory.
    if (bits & kValueCpu) (void)inventory::CollectProcessorInfo(collector_, members);
    if (bits & kValueMemory) (void)inventory::CollectMemoryInfo(collector_, members);
    if (bits & kValueVideo) (void)inventory::CollectVideoCardInfo(collector_, members);
  }

  void AddSelectedHardwareMembers(Json::Value& hardware, const std::string& selection_path) override {
    (void)inventory::OpenWmiSession(collector_, /*force=*/true);
    inventory::InventoryTarget target{collector_, hardware, software_, tables_};
    for (auto which : {inventory::HardwareSelection::kCpu, inventory::HardwareSelection::kDisk,
                       inventory::HardwareSelection::kMemory, inventory::HardwareSelection::kMonitor,
                       inventory::HardwareSelection::kVideoCard, inventory::HardwareSelection::kNetworkAdapter,
                       inventory::HardwareSelection::kSoundDevice}) {
      (void)inventory::ReadHardwareSelection(target, selection_path, which);
    }
  }

  void AddInstalledSoftware(Json::Value& software, const std::string& selection_path) override {
    software_.Refresh();
    // InventoryTarget takes a hardware object too, so a scratch one fills the place and is dropped
    // on return.
    Json::Value hardware_unused(Json::objectValue);
    inventory::InventoryTarget target{collector_, hardware_unused, software_, tables_};
    for (std::size_t i = 0; i < inventory::kSoftwareCategoryCount; ++i) {
      const auto which = static_cast<inventory::SoftwareCategory>(i);
      // A new array for each category keeps items apart, and the member is set even when the
      // category's reading fails.
      Json::Value list(Json::arrayValue);
      (void)inventory::ReadSoftwareCategory(target, selection_path, which, list);
      software[inventory::SoftwareCategoryElement(which)] = list;
    }
  }

 private:
  void OpenSession() { (void)inventory::OpenWmiSession(collector_, /*force=*/false); }

  // One call fills both vectors, and both texts are replaced together.
  void RefreshAdapterLists() {
    std::vector<std::string> macs;
    std::vector<std::string> ips;
    (void)ListAdapterAddresses(macs, ips);
    mac_list_ = JoinItems(macs);
    ip_list_ = JoinItems(ips);
  }

  inventory::CSystemInfoCollector collector_;
  inventory::CInstalledSoftware software_;
  std::array<inventory::SoftwareTable, inventory::kSoftwareCategoryCount> tables_;
  std::string mac_list_;
  std::string ip_list_;
};

}  // namespace

std::unique_ptr<SystemFacts> CreateSystemFacts() { return std::make_unique<MachineFacts>(); }

}  // namespace telemetry
