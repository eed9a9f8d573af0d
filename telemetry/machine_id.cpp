// SPDX-License-Identifier: MIT
#include "telemetry/machine_id.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace telemetry {

namespace {

using inventory::SystemSource;

// Derives the machine id and the adapter lists from a SystemSource. ListNetworkInterfaces reads
// and sorts the links, ChooseMachIdAdapter picks one of them, and FormatMachId mixes its address
// with the root file system's id. The overloads without a source argument use the one process-wide
// source held here, created on first use. MachineIdCache is separate: the id functions neither
// read nor fill it, so a caller has to store the text itself.
const SystemSource& Running() {
  static const std::shared_ptr<const SystemSource> source = SystemSource::Running();
  return *source;
}

// "02:fc:00:00:00:01" -> six bytes; false for anything else.
bool ParseMac(std::string_view text, MacAddress& out) {
  // Six pairs and five colons make 17 characters. This check keeps the indexing below in range:
  // the last pair starts at 15 and ends at 16.
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < 6; ++i) {
    const std::size_t at = i * 3;
    if (i > 0 && text[at - 1] != ':') return false;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
    // Comparing the end pointer rejects a pair with only one valid digit: for "0g" the parse
    // succeeds but stops one character early.
    if (ec != std::errc() || end != text.data() + at + 2) return false;
    out[i] = static_cast<std::uint8_t>(value);
  }
  return true;
}

// Names of links that container, virtual-machine and tunnel software make and remove.
bool IsTransientLinkName(std::string_view name) {
  static constexpr std::string_view kPrefixes[] = {"docker", "veth",    "br-", "virbr", "vnet",  "tap",     "tun",
                                                   "vmnet",  "vboxnet", "lxc", "lxdbr", "cni",   "flannel", "cali",
                                                   "wg",     "zt",      "ifb", "dummy", "podman"};
  // substr clamps to the name's length, so a name shorter than a prefix compares unequal instead
  // of throwing.
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view p) { return name.substr(0, p.size()) == p; });
}

std::string Ipv4Text(std::uint32_t ip_network_order) {
  const auto* b = reinterpret_cast<const unsigned char*>(&ip_network_order);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

}  // namespace

std::vector<NetworkInterface> ListNetworkInterfaces(const SystemSource& source) {
  std::vector<NetworkInterface> list;
  for (const std::string& name : source.ListDirectory("sys/class/net")) {
    const std::string dir = "sys/class/net/" + name;
    NetworkInterface nic;
    nic.name = name;
    // The whole text must be a decimal number. A missing file, trailing characters or an overflow
    // give 0, which as a type never matches Ethernet (1) and as an index sorts first.
    const auto number = [&](const char* file) -> std::uint32_t {
      const std::string text = source.ReadValue(dir + "/" + file).value_or("");
      std::uint32_t n = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      return ec == std::errc() && end == text.data() + text.size() ? n : 0;
    };
    nic.index = number("ifindex");
    nic.type = number("type");
    nic.has_device = source.Exists(dir + "/device");
    nic.wireless = source.Exists(dir + "/wireless") || source.Exists(dir + "/phy80211");
    // ParseMac may have written some bytes before it fails, so the failing branch clears the
    // address again. An all-zero address parses but leaves has_address false.
    if (ParseMac(source.ReadValue(dir + "/address").value_or(""), nic.address))
      nic.has_address = std::any_of(nic.address.begin(), nic.address.end(), [](std::uint8_t b) { return b != 0; });
    else
      nic.address = {};
    list.push_back(std::move(nic));
  }
  // Stable, so links with equal indexes, such as several unreadable ones at 0, keep the order of
  // the directory listing.
  std::stable_sort(list.begin(), list.end(),
                   [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return list;
}

// The result points into `interfaces` and is valid only while that vector lives unchanged.
const NetworkInterface* ChooseMachIdAdapter(const std::vector<NetworkInterface>& interfaces) {
  // `interfaces` is in index order, so the first match has the lowest index.
  for (const NetworkInterface& nic : interfaces)
    if (nic.type == 1 && nic.has_address && nic.has_device) return &nic;
  // Reached only when no Ethernet link has a device behind it. The name filter matters here
  // because virtual links can also be of type 1 with a non-zero address.
  for (const NetworkInterface& nic : interfaces)
    if (nic.type == 1 && nic.has_address && !IsTransientLinkName(nic.name)) return &nic;
  return nullptr;
}

bool ReadNetBiosMac(const SystemSource& source, MacAddress& address) {
  // The list needs a named variable: `chosen` points into it until the address has been copied
  // out.
  const auto interfaces = ListNetworkInterfaces(source);
  const NetworkInterface* chosen = ChooseMachIdAdapter(interfaces);
  if (chosen == nullptr) return false;
  address = chosen->address;
  return true;
}

// s(i) is byte i of the serial, lowest first, and the casts drop the carry of each sum. Serial
// 0x12345678 with 02:fc:00:00:00:01 has s0=78, s1=56, s2=34, s3=12 and gives 36 FC 12 78 00 35 78
// 56, so "36FC127800357856".
std::string FormatMachId(std::uint32_t serial, const MacAddress& m) {
  const auto s = [&](int i) { return static_cast<std::uint8_t>(serial >> (8 * i)); };
  const std::uint8_t bytes[8] = {static_cast<std::uint8_t>(m[0] + s(2)),
                                 m[1],
                                 static_cast<std::uint8_t>(m[2] + s(3)),
                                 static_cast<std::uint8_t>(m[3] + s(0)),
                                 m[4],
                                 static_cast<std::uint8_t>(m[5] + s(2)),
                                 s(0),
                                 s(1)};
  char text[17];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5], bytes[6], bytes[7]);
  return text;
}

std::string MachIdDisplayForm(std::string_view digits) {
  // Guards both substr calls: the second would throw when fewer than 8 digits are there.
  // "36FC127800357856" becomes "0x36FC1278, 0x00357856"; digits after the sixteenth are ignored.
  if (digits.size() < 16) return {};
  std::string out = "0x";
  out.append(digits.substr(0, 8));
  out += ", 0x";
  out.append(digits.substr(8, 8));
  return out;
}

int GetMachIdText(const SystemSource& source, std::string& out) {
  const std::uint32_t serial = source.RootFileSystemId().value_or(0);
  // Must start as zeros, because ReadNetBiosMac leaves it untouched when no adapter qualifies and
  // its result is not checked. With no serial either, the id is sixteen "0" digits, not an empty
  // text.
  MacAddress address{};
  ReadNetBiosMac(source, address);
  out = FormatMachId(serial, address);
  return 0;
}

int GetMachIdText(std::string& out) { return GetMachIdText(Running(), out); }

int AddMachIdMember(const SystemSource& source, Json::Value& object) {
  std::string id;
  GetMachIdText(source, id);
  // Replaces a "MachId" that the object already has.
  object["MachId"] = id;
  return 0;
}

int AddMachIdMember(Json::Value& object) { return AddMachIdMember(Running(), object); }

int ListAdapterAddresses(const SystemSource& source, std::vector<std::string>& macs, std::vector<std::string>& ips) {
  bool present = false;
  source.ListDirectory("sys/class/net", &present);
  if (!present) return 1;
  const auto addresses = source.Ipv4Addresses();
  for (const NetworkInterface& nic : ListNetworkInterfaces(source)) {
    // The name test still excludes loopback when its type could not be read and came back as 0.
    if (nic.type == 772 || nic.name == "lo") continue;
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x-%02x-%02x-%02x-%02x-%02x", nic.address[0], nic.address[1], nic.address[2],
                  nic.address[3], nic.address[4], nic.address[5]);
    macs.emplace_back(mac);
    // Takes the first entry for this name; further addresses of the same interface are not
    // reported.
    const auto it = std::find_if(addresses.begin(), addresses.end(),
                                 [&](const inventory::InterfaceIpv4& a) { return a.interface_name == nic.name; });
    // Exactly one IP is pushed for each MAC above, so equal positions in the two lists describe
    // the same adapter.
    ips.push_back(Ipv4Text(it == addresses.end() ? 0 : it->ip));
  }
  return 1;
}

int ListAdapterAddresses(std::vector<std::string>& macs, std::vector<std::string>& ips) {
  return ListAdapterAddresses(Running(), macs, ips);
}

std::string MachineIdCache::Get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

std::string MachineIdCache::SetIfEmpty(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first non-empty text wins. Storing an empty one changes nothing, so a later call can still
  // fill the cache.
  if (text_.empty()) text_ = text;
  return text_;
}

MachineIdCache& ProcessMachineIdCache() {
  static MachineIdCache cache;
  return cache;
}

}  // namespace telemetry
