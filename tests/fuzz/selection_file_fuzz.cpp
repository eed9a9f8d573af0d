// SPDX-License-Identifier: MIT
// Reads any input as the inventory selection file through every hardware and software reader,
// over the telemetry tests' fixture machine. A document that nests elements deeper than the
// readers' bound must be refused by all of them (the XML reader recurses per level), and a
// software reader that finds nothing leaves its output alone. A crash, a sanitizer report or an
// abort is a find.
#include <tinyxml.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.hpp"
#include "telemetry/inventory/installed_software.hpp"
#include "telemetry/inventory/selection_file.hpp"
#include "telemetry/inventory/system_info_collector.hpp"
#include "telemetry/inventory/system_source.hpp"

namespace {

using namespace telemetry::inventory;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The deepest element the readers accept: 32 open elements and a self-closed one inside them.
constexpr int kDeepestAccepted = 33;

struct Machine {
  Machine()
      : source(SystemSource::Below(FIXTURE_MACHINE_DIR)),
        registry(source),
        collector(source),
        software(registry),
        folder(platform::MakeTempDirectory("selection-fuzz-")),
        path(folder + "/" + kSelectionFileName) {
    Check(!folder.empty() && OpenWmiSession(collector, false) == 1);
    software.Refresh();
  }
  ~Machine() { (void)platform::RemoveTree(folder); }

  std::shared_ptr<const SystemSource> source;
  telemetry::Win32Reg::Registry registry;
  CSystemInfoCollector collector;
  CInstalledSoftware software;
  std::string folder;
  std::string path;
};

Machine& TheMachine() {
  static Machine machine;
  return machine;
}

// How deep the XML reader's own parse nests elements (1: the root); 0 when it does not parse.
int ElementDepth(const std::string& text) {
  TiXmlDocument document;
  document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  if (document.Error()) return 0;
  int deepest = 0;
  std::vector<std::pair<const TiXmlNode*, int>> stack;
  for (const TiXmlNode* n = document.FirstChild(); n != nullptr; n = n->NextSibling()) stack.emplace_back(n, 1);
  while (!stack.empty()) {
    const auto [node, depth] = stack.back();
    stack.pop_back();
    if (node->ToElement() == nullptr) continue;
    deepest = std::max(deepest, depth);
    for (const TiXmlNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling()) stack.emplace_back(c, depth + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Machine& machine = TheMachine();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(machine.path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    Check(static_cast<bool>(out));
  }

  Json::Value hardware(Json::objectValue);
  std::array<SoftwareTable, kSoftwareCategoryCount> tables;
  InventoryTarget target{machine.collector, hardware, machine.software, tables};
  int accepted = 0;
  for (int h = 0; h <= static_cast<int>(HardwareSelection::kSoundDevice); ++h) {
    const int result = ReadHardwareSelection(target, machine.path, static_cast<HardwareSelection>(h));
    Check(result == 0 || result == 1);
    accepted += result;
  }
  for (std::size_t s = 0; s < kSoftwareCategoryCount; ++s) {
    Json::Value out = "untouched";
    const int result = ReadSoftwareCategory(target, machine.path, static_cast<SoftwareCategory>(s), out);
    if (result == 0) {
      Check(out == Json::Value("untouched") && tables[s].empty());
    } else {
      Check(result == 1 && out.isArray() && out.size() == tables[s].size());
    }
    accepted += result;
  }
  // Small inputs only: the check's own parse recurses as deep as the document nests.
  if (accepted > 0 && text.size() <= 65536) Check(ElementDepth(text) <= kDeepestAccepted);
  return 0;
}
