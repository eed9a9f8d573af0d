// SPDX-License-Identifier: MIT
#pragma once
// Read-only registry keys over the machine's own sources. The inventory reads a few keys by their
// Windows paths; this reader answers them from their Linux counterparts below a source's root:
//
//   HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\CentralProcessor\<n>
//       "ProcessorNameString" ("model name"), "VendorIdentifier" ("vendor_id") of processor n
//       in proc/cpuinfo
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\<package>
//       "DisplayName" (the package name), "DisplayVersion" for every package that the package
//       database (var/lib/dpkg/status) lists as "install ok installed"
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Internet Explorer
//       "Version": the version of the first installed web-browser package of kBrowserPackages;
//       the key is absent when none is installed
//
// Everything else is absent, so it does not open. Key and value names compare without regard to
// ASCII case, as the registry's do. Sub-keys enumerate in case-insensitive name order.
//
// A key object refers to a shared, immutable node: copies are cheap, nothing is ever closed by
// hand, and a key stays valid as long as any copy of it lives. Each source is read once, on the
// first use of the subtree it answers (HARDWARE, SOFTWARE); all operations are safe from any
// thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/inventory/system_source.hpp"

namespace telemetry::Win32Reg {

// Registry value types, numbered as the registry numbers them.
enum class ValueType : std::uint32_t {
  kString = 1,        // REG_SZ
  kExpandString = 2,  // REG_EXPAND_SZ
  kBinary = 3,        // REG_BINARY
  kDword = 4,         // REG_DWORD
  kMultiString = 7,   // REG_MULTI_SZ
  kQword = 11,        // REG_QWORD
};

struct RegistryValue {
  ValueType type = ValueType::kString;
  std::wstring text;         // the string types
  std::uint64_t number = 0;  // kDword, kQword
};

// The longest text a query returns: a 4096-byte buffer of UTF-16 units less the terminator.
// A longer value reads as empty, as a query into that buffer fails.
inline constexpr std::size_t kMaxValueChars = 2047;
// The longest sub-key name an enumeration returns (a 256-character buffer); longer names are
// skipped, and at most kMaxEnumeratedSubKeys names are listed.
inline constexpr std::size_t kMaxSubKeyNameChars = 255;
inline constexpr std::size_t kMaxEnumeratedSubKeys = 1024;

// Browser packages whose version answers the browser key, in order of preference.
inline constexpr const char* kBrowserPackages[] = {"firefox-esr", "firefox", "chromium", "epiphany-browser",
                                                   "konqueror"};

struct AsciiCaseLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};

// One key of the tree. Built once and then only read; a node with a loader is filled by it on its
// first use (so that reading one key does not read every source).
struct RegistryNode {
  std::map<std::wstring, std::shared_ptr<RegistryNode>, AsciiCaseLess> sub_keys;
  std::map<std::wstring, RegistryValue, AsciiCaseLess> values;
  std::function<void(RegistryNode&)> loader;

  // Runs the loader once (thread-safe); every reader of the maps calls it first.
  void EnsureLoaded() const;

 private:
  mutable std::once_flag loaded_;
};

using RegistryHandle = std::shared_ptr<const RegistryNode>;

class RegistryKey {
 public:
  // A key on `handle` with its path below the root; opened false (the predefined roots).
  RegistryKey(std::wstring path, RegistryHandle handle);
  RegistryKey() = default;
  virtual ~RegistryKey() = default;
  RegistryKey(const RegistryKey&) = default;
  RegistryKey& operator=(const RegistryKey&) = default;

  // The sub-key below this key ("A\B" walks two levels). Opened: this key's path joined with
  // `sub_path` by a backslash (just `sub_path` below a root). Not found: opened false, empty path.
  RegistryKey Open(std::wstring_view sub_path) const;
  // The text of a string value (REG_SZ, REG_EXPAND_SZ unexpanded, REG_MULTI_SZ up to its first
  // string); empty for a missing value, a value of another type or one past kMaxValueChars.
  std::wstring QueryValue(std::wstring_view name) const;
  // The names of the direct sub-keys, at most kMaxEnumeratedSubKeys.
  std::vector<std::wstring> EnumSubKeys() const;

  bool opened() const { return opened_; }
  const std::wstring& path() const { return path_; }
  const RegistryHandle& handle() const { return handle_; }

 private:
  RegistryHandle handle_;
  std::wstring path_;
  bool opened_ = false;
};

// The predefined roots over one source. Only HKEY_LOCAL_MACHINE has content; the other roots are
// empty keys.
class Registry {
 public:
  explicit Registry(std::shared_ptr<const inventory::SystemSource> source);

  RegistryKey LocalMachine() const;  // HKEY_LOCAL_MACHINE
  RegistryKey ClassesRoot() const;   // HKEY_CLASSES_ROOT
  RegistryKey CurrentConfig() const;
  RegistryKey CurrentUser() const;  // HKEY_CURRENT_USER
  RegistryKey DynData() const;
  RegistryKey PerformanceData() const;
  RegistryKey Users() const;

  const std::shared_ptr<const inventory::SystemSource>& source() const { return source_; }

 private:
  std::shared_ptr<const inventory::SystemSource> source_;
  RegistryHandle empty_;
  RegistryHandle local_machine_;
};

// The process-wide roots over the running system, built on first use.
const Registry& SystemRegistry();

// The HKEY_LOCAL_MACHINE tree that a source's files describe; its subtrees read the source on
// first use.
RegistryHandle BuildLocalMachineTree(std::shared_ptr<const inventory::SystemSource> source);

}  // namespace telemetry::Win32Reg
