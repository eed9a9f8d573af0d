// SPDX-License-Identifier: MIT
#pragma once
// The machine id and the adapter lists that identify the machine in every telemetry entry.
//
// Machine id: 16 upper-case hexadecimal digits from the system volume's 32-bit serial and a LAN
// adapter's 6-byte address. On Linux the serial is the first word of the root file system's id
// (statfs f_fsid), and the adapter is the first physical Ethernet interface: type 1 with a device
// behind it and a non-zero address, lowest interface index first; only when there is none, the
// first other such Ethernet interface that is not a container or tunnel link (docker*, veth*,
// br-*, virbr*, ...). So the id does not change when containers come and go. Without either
// source its bytes are zero. Nothing is kept: every call reads again.
//
// Adapter lists: one item per interface of sys/class/net that is not loopback, in interface index
// order: the MAC as "aa-bb-cc-dd-ee-ff" (zeros when the interface has none) and its first IPv4
// address ("0.0.0.0" when it has none), so both lists always have the same number of items.
//
// All functions only read the system and are safe from any thread.
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "telemetry/inventory/system_source.hpp"

namespace telemetry {

using MacAddress = std::array<std::uint8_t, 6>;

// One network interface as sys/class/net describes it.
struct NetworkInterface {
  std::string name;
  std::uint32_t index = 0;   // ifindex
  std::uint32_t type = 0;    // ARPHRD_*: 1 Ethernet, 772 loopback
  bool has_device = false;   // a "device" link: a physical adapter
  bool wireless = false;     // "wireless" or "phy80211" present
  bool has_address = false;  // a non-zero hardware address of 6 bytes
  MacAddress address{};
};

// The interfaces below the source's root, in index order; empty when the list is missing.
std::vector<NetworkInterface> ListNetworkInterfaces(const inventory::SystemSource& source);

// The adapter whose address the machine id uses (rule above); nullptr when there is none.
const NetworkInterface* ChooseMachIdAdapter(const std::vector<NetworkInterface>& interfaces);

// The address of the adapter ChooseMachIdAdapter picks; false (output untouched) without one.
bool ReadNetBiosMac(const inventory::SystemSource& source, MacAddress& address);

// The 16 digits of (serial, address): bytes m0+s2, m1, m2+s3, m3+s0, m4, m5+s2, s0, s1 (mod 256).
std::string FormatMachId(std::uint32_t serial, const MacAddress& address);
// "0x" digits 1-8 ", 0x" digits 9-16 (22 characters); empty when `digits` has fewer than 16.
std::string MachIdDisplayForm(std::string_view digits);

// The machine id of the running system, or of a source. Return 0.
int GetMachIdText(std::string& out);
int GetMachIdText(const inventory::SystemSource& source, std::string& out);
// Sets "MachId" of `object`. Return 0.
int AddMachIdMember(Json::Value& object);
int AddMachIdMember(const inventory::SystemSource& source, Json::Value& object);

// Appends one MAC text and one IP text per adapter (rule above). Returns 1; both lists stay
// untouched when the interface list is missing.
int ListAdapterAddresses(std::vector<std::string>& macs, std::vector<std::string>& ips);
int ListAdapterAddresses(const inventory::SystemSource& source, std::vector<std::string>& macs,
                         std::vector<std::string>& ips);

// The process-wide machine-id text that the upload start-up fills and the message boxes read
// (display form). Written at most once while empty; reads and writes are locked, so two threads
// filling it at once leave one whole text.
class MachineIdCache {
 public:
  std::string Get() const;
  // Stores `text` when the cache is still empty; returns the text in force afterwards.
  std::string SetIfEmpty(const std::string& text);

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

MachineIdCache& ProcessMachineIdCache();

}  // namespace telemetry
