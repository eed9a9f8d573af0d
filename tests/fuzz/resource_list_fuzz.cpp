// SPDX-License-Identifier: MIT
// The resource list is outside input: whatever it holds, the parser ends, and every mirror it lets
// through is made of fields that passed their checks.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/resource_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  app::ResourceList list;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)app::ParseResourceList(text, list);
  for (const auto& resource : list.resources) {
    for (const auto& cdn : resource.cdns) {
      if (!app::IsMirrorDir(cdn.middle_dir) || !app::IsMirrorFileName(cdn.file_name)) std::abort();
      for (const std::string& ip : cdn.ips) {
        if (!app::IsHostPort(ip)) std::abort();
        for (const char c : ip)
          if (static_cast<unsigned char>(c) < 0x21) std::abort();
      }
    }
  }
  const std::array<std::string, 2> urls = {"http://127.0.0.1/1/0/a", "http://127.0.0.1/1/1/b"};
  const std::array<bool, 2> complete{};
  (void)app::PlanMirrors(list, urls, complete, 0, 32);
  return 0;
}
