// SPDX-License-Identifier: MIT
#pragma once
// The installed-software reader: the programs registered under the four Uninstall keys (on Linux
// the package database answers the first; see telemetry/registry_key.hpp) and the browser version.
//
// Threading: one object is used by one thread at a time (under the statistics client's lock).
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/registry_key.hpp"

namespace telemetry::inventory {

// Display name -> display version, ordered by the name; a name occurs once.
using SoftwareTable = std::map<std::wstring, std::wstring>;

inline constexpr const wchar_t* kUninstallPaths[] = {
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    L"HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    L"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    L"HKEY_CURRENT_USER\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};

class CInstalledSoftware {
 public:
  struct Entry {
    std::wstring sub_key;
    std::wstring display_name;
    std::wstring display_version;
  };

  // Over the running system's registry.
  CInstalledSoftware();
  // Over another registry (a fixture's); it must outlive this object.
  explicit CInstalledSoftware(const Win32Reg::Registry& registry);

  // Rebuilds the entry list from the four Uninstall paths in order.
  void Refresh();
  // Appends the listed entries of one Uninstall path; 1 when its key opened, else 0.
  int ReadUninstallRoot(std::wstring_view path);
  // false for an empty term; else inserts every entry whose lower-cased display name contains
  // `term` (already lower case) and returns true. A name already in the table keeps its version.
  bool FindMatches(SoftwareTable& table, std::wstring_view term) const;

  const Win32Reg::Registry& registry() const { return *registry_; }
  const std::vector<std::wstring>& roots() const { return roots_; }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  const Win32Reg::Registry* registry_;
  std::vector<std::wstring> roots_;
  std::vector<Entry> entries_;
};

// false for "_..." names, "KB" followed by a digit, and names with a "{" and a later "}".
bool IsListedSubKey(std::wstring_view name);

// The browser key's "Version" (empty when absent): 1, or 0 with `version` untouched when the key
// does not open.
int GetInternetExplorerVersion(const Win32Reg::Registry& registry, std::wstring& version);

// Lower case as towlower gives it per character.
std::wstring LowerText(std::wstring_view text);

}  // namespace telemetry::inventory
