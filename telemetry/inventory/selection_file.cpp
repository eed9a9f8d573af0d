// SPDX-License-Identifier: MIT
#include "telemetry/inventory/selection_file.hpp"

#include <tinyxml.h>

#include <fstream>
#include <memory>

#include "telemetry/bounded_xml.hpp"
#include "telemetry/inventory/device_collectors.hpp"
#include "telemetry/inventory/wmi_query.hpp"
#include "telemetry/text_utils.hpp"

namespace telemetry::inventory {

namespace {

// The selection is a small local file; anything larger or nested deeper is not one.
constexpr std::size_t kMaxSelectionBytes = 1u << 20;
constexpr int kMaxSelectionDepth = 32;

// Returns the file's raw bytes, or nullopt when it cannot be opened, fails while being read or
// exceeds the size limit. A file with no content gives an empty string, not nullopt.
std::optional<std::string> ReadSelectionText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[8192];
  while (in) {
    in.read(buffer, sizeof buffer);
    // The last read usually comes up short and ends the loop, but gcount still reports its bytes,
    // so they are appended before `in` is tested again.
    const auto got = static_cast<std::size_t>(in.gcount());
    // Checked before appending, so `text` never grows past the limit; a file of exactly 1,048,576
    // bytes is still accepted.
    if (text.size() + got > kMaxSelectionBytes) return std::nullopt;
    text.append(buffer, got);
  }
  // Reaching the end sets the eof and fail bits but not the bad bit, so only a real read error is
  // rejected here.
  if (in.bad()) return std::nullopt;
  return text;
}

// The parsed selection and the element `name` inside `section` ("pt_hardware"/"pt_software") of
// its first element; null when any step is missing.
struct OpenedSelection {
  // Owns the tree that `element` points into, so it must live as long as `element` is used.
  // Returning the struct moves the pointer, not the tree, and `element` stays valid.
  std::unique_ptr<TiXmlDocument> document;
  const TiXmlElement* element = nullptr;
};

OpenedSelection OpenSelection(const std::string& path, const char* section, const char* name) {
  OpenedSelection opened;
  const auto text = ReadSelectionText(path);
  if (!text) return opened;
  opened.document = std::make_unique<TiXmlDocument>();
  // A failed parse may leave `document` set, so callers must test `element`, which is assigned
  // only at the last step.
  if (!ParseBoundedXml(*text, kMaxSelectionDepth, TIXML_ENCODING_UTF8, *opened.document) || opened.document->Error()) {
    return opened;
  }
  const TiXmlElement* root = opened.document->RootElement();
  if (root == nullptr) return opened;
  const TiXmlElement* part = root->FirstChildElement(section);
  if (part == nullptr) return opened;
  opened.element = part->FirstChildElement(name);
  return opened;
}

}  // namespace

const char* HardwareSelectionElement(HardwareSelection which) {
  switch (which) {
    case HardwareSelection::kCpu:
      return "CPU_INFO";
    case HardwareSelection::kDisk:
      return "DISK_INFO";
    case HardwareSelection::kMemory:
      return "Memory";
    case HardwareSelection::kMonitor:
      return "Monitor";
    case HardwareSelection::kVideoCard:
      return "Video_Card";
    case HardwareSelection::kNetworkAdapter:
      // This spelling is part of the file format: the lookup compares names exactly, so changing
      // it here would stop existing files from matching.
      return "Netword_Adapter";
    case HardwareSelection::kSoundDevice:
      return "SOUND_DEVICE";
  }
  return "";
}

const char* SoftwareCategoryElement(SoftwareCategory which) {
  switch (which) {
    case SoftwareCategory::kSecurity:
      return "Security_Software";
    case SoftwareCategory::kInputMethod:
      return "Input_Method";
    case SoftwareCategory::kMediaPlayer:
      return "Media_Player";
    case SoftwareCategory::kDownload:
      return "Download_Software";
    case SoftwareCategory::kChat:
      return "Chat_Tools";
    case SoftwareCategory::kMusic:
      return "Music_Tools";
    case SoftwareCategory::kAssisted:
      return "Assisted_Tools";
    case SoftwareCategory::kCompression:
      return "Compression_Tools";
    case SoftwareCategory::kOffice:
      return "Office_Software";
    case SoftwareCategory::kBrowser:
      return "Browser_Software";
    case SoftwareCategory::kOther:
      return "Other_Software";
  }
  return "";
}

int ReadHardwareSelection(InventoryTarget& target, const std::string& path, HardwareSelection which) {
  const OpenedSelection opened = OpenSelection(path, "pt_hardware", HardwareSelectionElement(which));
  if (opened.element == nullptr) return 0;
  const char* submit = opened.element->Attribute("SubmitType");
  // The null test comes first because a string_view must not be built from a null pointer. "yes"
  // or "YES" does not count.
  if (submit == nullptr || std::string_view(submit) != "Yes") return 0;
  switch (which) {
    case HardwareSelection::kCpu:
      CollectProcessorInfo(target.collector, target.hardware);
      break;
    case HardwareSelection::kDisk:
      CollectDiskInfo(target.collector, target.hardware);
      break;
    case HardwareSelection::kMemory:
      CollectMemoryInfo(target.collector, target.hardware);
      break;
    case HardwareSelection::kMonitor:
      CollectMonitorInfo(target.collector, target.hardware);
      break;
    case HardwareSelection::kVideoCard:
      CollectVideoCardInfo(target.collector, target.hardware);
      break;
    case HardwareSelection::kNetworkAdapter:
      CollectNetworkInterfaces(target.collector, target.hardware);
      break;
    case HardwareSelection::kSoundDevice:
      CollectSoundDevices(target.collector, target.hardware);
      break;
  }
  return 1;
}

int ReadSoftwareCategory(InventoryTarget& target, const std::string& path, SoftwareCategory which, Json::Value& out) {
  // The enumerator's value is the array index, from kSecurity at 0 to kOther at 10, so a new
  // category also needs a larger kSoftwareCategoryCount.
  SoftwareTable& table = target.tables[static_cast<std::size_t>(which)];
  // Cleared before the file is opened, so a failed read cannot leave matches from an earlier call
  // behind.
  table.clear();
  const OpenedSelection opened = OpenSelection(path, "pt_software", SoftwareCategoryElement(which));
  if (opened.element == nullptr) return 0;
  for (const TiXmlElement* child = opened.element->FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    const char* term = child->Attribute("Regkey");
    // Lower-cased because FindMatches compares the term with lower-cased names. Several children
    // may match the same program; the table still holds it once.
    target.software.FindMatches(table, LowerText(WideFromSource(term == nullptr ? "" : term)));
  }
  if (which == SoftwareCategory::kBrowser) {
    std::wstring version;
    // The result can be ignored: `version` stays empty when the key does not open, and the test
    // below covers that. A row already named "Internet Explorer" keeps its version.
    GetInternetExplorerVersion(target.software.registry(), version);
    if (!version.empty()) table.emplace(L"Internet Explorer", version);
  }
  out = SoftwareTableToJson(table);
  return 1;
}

Json::Value SoftwareTableToJson(const SoftwareTable& table) {
  // Created as an array so that an empty table gives [] rather than null.
  Json::Value array(Json::arrayValue);
  for (const auto& [name, version] : table) {
    Json::Value item(Json::objectValue);
    item["Name"] = WideToCodePage(kCodePageAnsi, name);
    item["Version"] = WideToCodePage(kCodePageAnsi, version);
    array.append(item);
  }
  return array;
}

}  // namespace telemetry::inventory
