// SPDX-License-Identifier: MIT
#include "telemetry/inventory/wmi_query.hpp"

#include <charconv>
#include <limits>

#include "telemetry/inventory/smbios.hpp"
#include "telemetry/inventory/source_parsers.hpp"
#include "telemetry/text_utils.hpp"

namespace telemetry::inventory {

namespace {

// WMI hands out 64-bit amounts as decimal text, and the queries below do the same. Digits are
// ASCII, so widening char by char is exact.
std::wstring Decimal(std::uint64_t n) {
  const std::string s = std::to_string(n);
  return std::wstring(s.begin(), s.end());
}

// The whole text must be one number: "12 MB", a sign or a value beyond 64 bits gives nullopt.
// Blanks are trimmed first because from_chars skips none.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  text = TrimBlanks(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// Saturates instead of wrapping: 8 GiB (8589934592) becomes 4294967295, where a plain cast would
// give 0.
std::uint32_t ClampU32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// "card0" but not "card0-HDMI-A-1".
bool IsCardName(std::string_view name) {
  // The length test also rejects a bare "card", which the digit loop would let through.
  if (name.size() <= 4 || name.substr(0, 4) != "card") return false;
  for (char c : name.substr(4))
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> ReadPciIds(const SystemSource& source) {
  // The first readable file wins; one above the default read limit counts as missing, and the next
  // path is tried.
  for (const char* path : {"usr/share/misc/pci.ids", "usr/share/hwdata/pci.ids"}) {
    if (auto ids = source.ReadFile(path)) return ids;
  }
  return std::nullopt;
}

// Vendor and device names of the PCI device in `device_dir`; empty names where not known.
PciNames DeviceNames(const SystemSource& source, const std::optional<std::string>& pci_ids,
                     const std::string& device_dir, std::string* ids_text) {
  const std::string vendor = NormalizePciId(source.ReadValue(device_dir + "/vendor").value_or(""));
  const std::string device = NormalizePciId(source.ReadValue(device_dir + "/device").value_or(""));
  // Filled from the ids alone, without the name table, so a caller still has something to show
  // when the names are unknown.
  if (ids_text != nullptr && !vendor.empty() && !device.empty()) *ids_text = "PCI " + vendor + ":" + device;
  if (vendor.empty() || !pci_ids) return {};
  // Without a device id the vendor is still looked up; "----" is not a hex number and so equals no
  // device id.
  return LookUpPciNames(*pci_ids, vendor, device.empty() ? "----" : device);
}

std::optional<std::uint32_t> ArchitectureCode(const SystemSource& source) {
  auto arch = source.ReadValue("proc/sys/kernel/arch");
  // An unreadable architecture gives nullopt and the property is left out, unlike an unlisted one,
  // which gets 0xFFFF below.
  if (!arch || arch->empty()) return std::nullopt;
  const std::string_view a = *arch;
  if (a == "x86_64") return 9;
  // Matches "i386" to "i686": an 'i', one character that is not checked, then "86".
  if (a.size() == 4 && a[0] == 'i' && a.substr(2) == "86") return 0;
  if (a.substr(0, 4) == "mips") return 1;
  if (a.substr(0, 5) == "alpha") return 2;
  if (a.substr(0, 3) == "ppc" || a.substr(0, 7) == "powerpc") return 3;
  if (a == "ia64") return 6;
  // Must come before the "arm" prefix test, or "arm64" would get 5 instead of 12.
  if (a == "aarch64" || a == "arm64") return 12;
  if (a.substr(0, 3) == "arm") return 5;
  return 0xFFFF;  // no code of its own: "Error"
}

QueryResult Processors(const SystemSource& source) {
  QueryResult result;
  auto text = source.ReadFile("proc/cpuinfo");
  if (!text) return result;
  // Success means the source was read, not that anything was found; the list may still be empty.
  // The other queries follow the same rule.
  result.succeeded = true;
  const auto blocks = ParseCpuInfo(*text);
  const auto arch = ArchitectureCode(source);
  std::vector<std::string> packages;  // "physical id" values in order of appearance
  for (const auto& block : blocks) {
    // Some ARM kernels end the text with a block about the board, which has no "processor" line
    // and must not count as a processor.
    if (block.count("processor") == 0) continue;
    const auto id = block.find("physical id");
    // The text has a block per logical processor, but an object stands for a physical package.
    // Eight blocks with "physical id" 0 give one object, filled from the first of them. Blocks
    // without the field share the empty id, so together they also give one object.
    const std::string package = id == block.end() ? std::string() : id->second;
    bool seen = false;
    for (const auto& p : packages) seen = seen || p == package;
    if (seen) continue;
    packages.push_back(package);
    QueryObject object;
    // The name's key differs between architectures; the first one with a non-empty value wins, and
    // with none the Name stays unset.
    for (const char* key : {"model name", "Processor", "cpu model", "cpu"}) {
      if (auto it = block.find(key); it != block.end() && !it->second.empty()) {
        object.properties["Name"] = WideFromSource(it->second);
        break;
      }
    }
    for (const char* key : {"vendor_id", "vendor", "CPU implementer"}) {
      if (auto it = block.find(key); it != block.end() && !it->second.empty()) {
        object.properties["Manufacturer"] = WideFromSource(it->second);
        break;
      }
    }
    object.properties["ProcessorType"] = std::uint32_t{3};  // central processor
    if (arch) object.properties["Architecture"] = *arch;
    result.objects.push_back(std::move(object));
  }
  return result;
}

QueryResult ComputerSystem(const SystemSource& source) {
  QueryResult result;
  auto text = source.ReadFile("proc/meminfo");
  if (!text) return result;
  result.succeeded = true;
  QueryObject object;
  // The object is added even when the total cannot be parsed, so a successful query may return an
  // object without this property.
  if (auto total = ParseMemTotalBytes(*text)) object.properties["TotalPhysicalMemory"] = Decimal(*total);
  result.objects.push_back(std::move(object));
  return result;
}

QueryResult PhysicalMemory(const SystemSource& source) {
  QueryResult result;
  // The kernel normally lets only root read this table, so for other users the query fails instead
  // of returning an empty list.
  auto table = source.ReadFile("sys/firmware/dmi/tables/DMI", 1u << 20);
  if (!table) return result;
  result.succeeded = true;
  for (const auto& device : ParseSmbiosMemoryDevices(*table)) {
    QueryObject object;
    // Capacity is stored as text while the type and speed are stored as numbers, so readers must
    // expect different kinds of value. What the table does not tell stays unset.
    if (device.capacity_bytes) object.properties["Capacity"] = Decimal(*device.capacity_bytes);
    if (device.wmi_memory_type) object.properties["MemoryType"] = *device.wmi_memory_type;
    if (device.speed_mts) object.properties["Speed"] = *device.speed_mts;
    result.objects.push_back(std::move(object));
  }
  return result;
}

QueryResult VideoControllers(const SystemSource& source) {
  QueryResult result;
  bool present = false;
  const auto names = source.ListDirectory("sys/class/drm", &present);
  // A missing directory is a failed query; an existing one without cards is a success with no
  // objects.
  if (!present) return result;
  result.succeeded = true;
  const auto pci_ids = ReadPciIds(source);
  for (const auto& name : names) {
    if (!IsCardName(name)) continue;
    const std::string device = "sys/class/drm/" + name + "/device";
    QueryObject object;
    std::string ids;
    const PciNames pci = DeviceNames(source, pci_ids, device, &ids);
    std::string title = pci.vendor;
    // The title is "vendor device" when both names are known, or just the one that is. With
    // neither it falls back to the "PCI ..." id text, and without ids the Name stays unset.
    if (!pci.device.empty()) title += (title.empty() ? "" : " ") + pci.device;
    if (title.empty()) title = ids;
    if (!title.empty()) object.properties["Name"] = WideFromSource(title);
    // Not every driver publishes this file; without it AdapterRAM is left out rather than set to
    // 0.
    if (auto vram = source.ReadValue(device + "/mem_info_vram_total")) {
      if (auto bytes = ParseUnsigned(*vram)) object.properties["AdapterRAM"] = ClampU32(*bytes);
    }
    if (auto driver = source.LinkTargetName(device + "/driver")) {
      auto version = source.ReadValue("sys/module/" + *driver + "/version");
      // Many in-tree modules have no version of their own, so the kernel release stands in. A card
      // without a driver link gets no DriverVersion at all.
      if (!version || version->empty()) version = source.ReadValue("proc/sys/kernel/osrelease");
      if (version && !version->empty()) object.properties["DriverVersion"] = WideFromSource(*version);
    }
    result.objects.push_back(std::move(object));
  }
  return result;
}

QueryResult SoundDevices(const SystemSource& source) {
  QueryResult result;
  auto text = source.ReadFile("proc/asound/cards");
  if (!text) return result;
  result.succeeded = true;
  const auto pci_ids = ReadPciIds(source);
  for (const auto& [index, name] : ParseAsoundCards(*text)) {
    QueryObject object;
    if (!name.empty()) object.properties["Name"] = WideFromSource(name);
    // Only the vendor is used here, so no id text is requested. A card whose device directory has
    // no PCI vendor id, such as a USB one, gets no Manufacturer.
    const PciNames pci =
        DeviceNames(source, pci_ids, "sys/class/sound/card" + std::to_string(index) + "/device", nullptr);
    if (!pci.vendor.empty()) object.properties["Manufacturer"] = WideFromSource(pci.vendor);
    result.objects.push_back(std::move(object));
  }
  return result;
}

QueryResult DiskDrives(const SystemSource& source) {
  QueryResult result;
  bool present = false;
  const auto names = source.ListDirectory("sys/block", &present);
  if (!present) return result;
  result.succeeded = true;
  for (const auto& name : names) {
    bool virtual_device = false;
    // Leaves out loop, RAM, mapped, RAID, optical, floppy and network devices by name prefix, so
    // "dm-0" and "sr0" are skipped while "sda" and "nvme0n1" stay. substr shortens itself for
    // names shorter than the prefix.
    for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd", "zd"})
      virtual_device = virtual_device || std::string_view(name).substr(0, std::string_view(prefix).size()) == prefix;
    if (virtual_device) continue;
    const std::string dir = "sys/block/" + name;
    QueryObject object;
    auto model = source.ReadValue(dir + "/device/model");
    // Devices without a model text are shown under their kernel name, such as "vda".
    object.properties["Caption"] = WideFromSource(model && !model->empty() ? *model : name);
    if (auto sectors = source.ReadValue(dir + "/size")) {
      // sysfs counts in units of 512 bytes whatever the device's own block size: 1953525168 gives
      // 1000204886016 bytes. The bound keeps the product from overflowing; a larger count leaves
      // Size out.
      if (auto n = ParseUnsigned(*sectors); n && *n <= UINT64_MAX / 512) object.properties["Size"] = Decimal(*n * 512);
    }
    result.objects.push_back(std::move(object));
  }
  return result;
}

std::vector<DisplayMode> ParseModes(std::string_view text) {
  std::vector<DisplayMode> modes;
  // The cap bounds the list however long the text is. Lines that do not parse are skipped and do
  // not count towards it.
  while (!text.empty() && modes.size() < 4096) {
    const std::size_t end = text.find('\n');
    std::string_view line = TrimBlanks(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t x = line.find('x');
    if (x == std::string_view::npos) continue;
    std::string_view h = line.substr(x + 1);
    // Cuts what follows the height, so "1920x1080i" reads as 1920 by 1080. With no digits after
    // the 'x' the height is empty and the line is dropped.
    h = h.substr(0, h.find_first_not_of("0123456789"));
    auto width = ParseUnsigned(line.substr(0, x));
    auto height = ParseUnsigned(h);
    if (width && height) modes.push_back({ClampU32(*width), ClampU32(*height)});
  }
  return modes;
}

// The connected connectors of sys/class/drm ("card0-HDMI-A-1"), in name order.
std::vector<std::string> ConnectedConnectors(const SystemSource& source, bool* present) {
  std::vector<std::string> connected;
  for (const auto& name : source.ListDirectory("sys/class/drm", present)) {
    const std::size_t dash = name.find('-');
    // Splits at the first dash only, as connector names contain more of them: "card0-HDMI-A-1" is
    // tested as "card0". Plain cards have no dash and are passed over.
    if (dash == std::string::npos || !IsCardName(std::string_view(name).substr(0, dash))) continue;
    // The comparison is exact, so "disconnected", "unknown" and a missing status are all left out.
    if (source.ReadValue("sys/class/drm/" + name + "/status").value_or("") == "connected") connected.push_back(name);
  }
  return connected;
}

std::string MonitorId(std::string_view edid) {
  // The maker's three-letter PNP id in bytes 8-9 and the product code in bytes 10-11.
  static constexpr unsigned char kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // An EDID base block has 128 bytes and starts with this fixed header. The length 8 is given
  // explicitly because the header begins with a NUL.
  if (edid.size() < 128 || std::string_view(reinterpret_cast<const char*>(kHeader), 8) != edid.substr(0, 8))
    return "Default_Monitor";
  // The maker is stored high byte first, as three 5-bit letters with 1 for 'A': bytes 04 43 give
  // 0x0443, which splits into 1, 2, 3 and so "ABC".
  const unsigned maker = static_cast<unsigned char>(edid[8]) << 8 | static_cast<unsigned char>(edid[9]);
  std::string id;
  for (int shift : {10, 5, 0}) {
    const unsigned letter = (maker >> shift) & 0x1F;
    if (letter < 1 || letter > 26) return "Default_Monitor";
    id += static_cast<char>('A' + letter - 1);
  }
  // Unlike the maker, the product code is stored low byte first: bytes 34 12 give 0x1234, and the
  // id ends in "1234".
  const unsigned product = static_cast<unsigned char>(edid[10]) | static_cast<unsigned char>(edid[11]) << 8;
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift : {12, 8, 4, 0}) id += kHex[(product >> shift) & 0xF];
  return id;
}

QueryResult DesktopMonitors(const SystemSource& source) {
  QueryResult result;
  bool present = false;
  const auto connectors = ConnectedConnectors(source, &present);
  if (!present) return result;
  result.succeeded = true;
  for (const auto& name : connectors) {
    const std::string dir = "sys/class/drm/" + name;
    QueryObject object;
    const std::string edid = source.ReadFile(dir + "/edid", 64 * 1024).value_or("");
    // The connector name at the end keeps two monitors of the same model apart, as in
    // "DISPLAY\ABC1234\card0-HDMI-A-1". A missing EDID reads as empty and gives "Default_Monitor".
    object.properties["PNPDeviceID"] = WideFromSource("DISPLAY\\" + MonitorId(edid) + "\\" + name);
    const auto modes = ParseModes(source.ReadFile(dir + "/modes", 1u << 20).value_or(""));
    // The size is that of the first listed mode, whether or not it is the one in use. Without
    // modes both members stay unset.
    if (!modes.empty()) {
      object.properties["ScreenWidth"] = modes.front().width;
      object.properties["ScreenHeight"] = modes.front().height;
    }
    result.objects.push_back(std::move(object));
  }
  return result;
}

QueryResult DisplayConfigurations(const SystemSource& source) {
  QueryResult result;
  bool present = false;
  const auto names = source.ListDirectory("sys/class/graphics", &present);
  if (!present) return result;
  result.succeeded = true;
  for (const auto& name : names) {
    if (name.substr(0, 2) != "fb") continue;
    QueryObject object;
    if (auto bits = source.ReadValue("sys/class/graphics/" + name + "/bits_per_pixel")) {
      // An unreadable depth leaves BitsPerPel out, but the object is still added.
      if (auto n = ParseUnsigned(*bits)) object.properties["BitsPerPel"] = ClampU32(*n);
    }
    result.objects.push_back(std::move(object));
  }
  return result;
}

}  // namespace

// Returns nullptr for a property the query did not set. The pointer refers into this object, so it
// must not outlive it.
const PropertyValue* QueryObject::Get(std::string_view name) const {
  const auto it = properties.find(std::string(name));
  return it == properties.end() ? nullptr : &it->second;
}

std::wstring WideFromSource(std::string_view bytes) {
  if (bytes.empty()) return {};
  // An empty result for non-empty input is taken to mean the bytes are not UTF-8. Each byte then
  // becomes the character of the same number, so E9 gives U+00E9; the cast through unsigned char
  // keeps it from being sign-extended.
  std::wstring wide = CodePageToWide(kCodePageUtf8, bytes);
  if (!wide.empty()) return wide;
  wide.reserve(bytes.size());
  for (char c : bytes) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

std::vector<DisplayMode> ListDisplayModes(const SystemSource& source) {
  // Only the first connected connector in name order is used; other monitors do not contribute
  // modes.
  const auto connectors = ConnectedConnectors(source, nullptr);
  if (connectors.empty()) return {};
  return ParseModes(source.ReadFile("sys/class/drm/" + connectors.front() + "/modes", 1u << 20).value_or(""));
}

QueryResult ExecQuery(const SystemSource& source, std::string_view wql) {
  struct Query {
    std::string_view text;
    QueryResult (*run)(const SystemSource&);
  };
  // Texts are matched exactly, letter case included: the computer system query is written "From",
  // the others "FROM", and callers must use the same spelling.
  static constexpr Query kQueries[] = {
      {"Select * FROM Win32_Processor", Processors},
      {"Select * From Win32_ComputerSystem", ComputerSystem},
      {"Select * FROM Win32_PhysicalMemory", PhysicalMemory},
      {"Select * FROM Win32_VideoController", VideoControllers},
      {"Select * FROM Win32_SoundDevice", SoundDevices},
      {"Select * FROM Win32_DiskDrive", DiskDrives},
      {"Select * FROM Win32_DesktopMonitor", DesktopMonitors},
      {"Select * FROM Win32_DisplayConfiguration", DisplayConfigurations},
  };
  for (const auto& q : kQueries)
    if (q.text == wql) return q.run(source);
  // An unknown text gets the same default result that a query returns when its source is missing,
  // so callers cannot tell the two apart.
  return {};
}

}  // namespace telemetry::inventory
