// SPDX-License-Identifier: MIT
#include "telemetry/inventory/installed_software.hpp"

#include <cwctype>

namespace telemetry::inventory {

// Lists the programs registered under the Uninstall registry keys and answers name searches over
// them. Refresh rebuilds the entry list by passing each root path to ReadUninstallRoot, which
// keeps the subkeys that IsListedSubKey accepts and that carry a display name. FindMatches
// searches only that stored list, so it adds nothing until the list has been read.
CInstalledSoftware::CInstalledSoftware() : CInstalledSoftware(Win32Reg::SystemRegistry()) {}

CInstalledSoftware::CInstalledSoftware(const Win32Reg::Registry& registry) : registry_(&registry) {}

void CInstalledSoftware::Refresh() {
  entries_.clear();
  roots_.assign(std::begin(kUninstallPaths), std::end(kUninstallPaths));
  for (const std::wstring& path : roots_) ReadUninstallRoot(path);
}

int CInstalledSoftware::ReadUninstallRoot(std::wstring_view path) {
  const std::size_t slash = path.find(L'\\');
  if (slash == std::wstring_view::npos) return 0;
  const std::wstring_view root_name = path.substr(0, slash);
  Win32Reg::RegistryKey root;
  if (root_name == L"HKEY_LOCAL_MACHINE")
    root = registry_->LocalMachine();
  else if (root_name == L"HKEY_CURRENT_USER")
    root = registry_->CurrentUser();
  else
    return 0;
  // The hive name is cut off first: "HKEY_CURRENT_USER\SOFTWARE\X" opens "SOFTWARE\X" below the
  // current user's root.
  const Win32Reg::RegistryKey uninstall = root.Open(path.substr(slash + 1));
  if (!uninstall.opened()) return 0;
  for (const std::wstring& name : uninstall.EnumSubKeys()) {
    if (!IsListedSubKey(name)) continue;
    const Win32Reg::RegistryKey program = uninstall.Open(name);
    Entry entry{name, program.QueryValue(L"DisplayName"), program.QueryValue(L"DisplayVersion")};
    if (!entry.display_name.empty()) entries_.push_back(std::move(entry));
  }
  return 1;
}

bool CInstalledSoftware::FindMatches(SoftwareTable& table, std::wstring_view term) const {
  if (term.empty()) return false;
  // Entries stand in root order and emplace never replaces a row, so for a name found under two
  // roots the earlier root's version wins.
  for (const Entry& entry : entries_) {
    if (LowerText(entry.display_name).find(term) != std::wstring::npos)
      table.emplace(entry.display_name, entry.display_version);
  }
  return true;
}

bool IsListedSubKey(std::wstring_view name) {
  if (!name.empty() && name.front() == L'_') return false;
  // The third character must be a digit: "KB123" is dropped, "KBase" stays.
  if (name.size() >= 3 && name[0] == L'K' && name[1] == L'B' && name[2] >= L'0' && name[2] <= L'9') return false;
  const std::size_t open = name.find(L'{');
  // The search for "}" starts after the first "{", so "App {1}" is dropped but "}{" passes.
  if (open != std::wstring_view::npos && name.find(L'}', open + 1) != std::wstring_view::npos) return false;
  return true;
}

int GetInternetExplorerVersion(const Win32Reg::Registry& registry, std::wstring& version) {
  const Win32Reg::RegistryKey key = registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Internet Explorer");
  if (!key.opened()) return 0;
  version = key.QueryValue(L"Version");
  return 1;
}

std::wstring LowerText(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return out;
}

}  // namespace telemetry::inventory
