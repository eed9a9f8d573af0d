// SPDX-License-Identifier: MIT
#pragma once
// Where the inventory reads the machine: files below a root directory ("/" on the running
// system, a fixture tree in tests), plus the few facts that have no file form (the root file
// system's id, the interfaces' IPv4 addresses, the locale), which a test can set directly.
//
// Every read is bounded and fails as a value: a missing or unreadable source reads as nullopt or
// an empty list, and the collectors then leave their members out. Paths below the root are
// relative ("proc/cpuinfo"); a path with a ".." component or a NUL is refused.
// A source is immutable after construction and safe to share between threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry::inventory {

// One IPv4 address of one interface, as the system lists them.
struct InterfaceIpv4 {
  std::string interface_name;
  std::uint32_t ip = 0;  // network order
};

class SystemSource {
 public:
  // The largest file a read accepts unless it says otherwise; longer files read as missing.
  static constexpr std::size_t kDefaultReadLimit = 16u << 20;

  // Facts without a file below the root. Unset hooks read as "not known".
  struct Facts {
    std::function<std::optional<std::uint32_t>()> root_file_system_id;
    std::function<std::vector<InterfaceIpv4>()> ipv4_addresses;
    std::string locale;  // the LC_ALL / LC_CTYPE / LANG name in force, e.g. "zh_CN.UTF-8"
  };

  SystemSource(std::string root, Facts facts);

  // The running system: root "/", the root file system's id from statfs, the addresses from the
  // interface list, the locale from the environment.
  static std::shared_ptr<const SystemSource> Running();
  // A fixture tree; the facts are whatever the test gives.
  static std::shared_ptr<const SystemSource> Below(std::string root, Facts facts = {});

  const std::string& root() const { return root_; }

  // The whole file, or nullopt when it is missing, unreadable, not a regular file (sysfs and
  // proc files count as regular), or longer than `limit` bytes.
  std::optional<std::string> ReadFile(std::string_view path, std::size_t limit = kDefaultReadLimit) const;
  // The first line of a small file without its line end and surrounding blanks (sysfs values).
  std::optional<std::string> ReadValue(std::string_view path) const;
  // The names in a directory, sorted bytewise; empty when it is missing. `present` (optional)
  // tells a missing directory from an empty one.
  std::vector<std::string> ListDirectory(std::string_view path, bool* present = nullptr) const;
  // The last component of a symbolic link's target ("../../virtio2" -> "virtio2"), or nullopt.
  std::optional<std::string> LinkTargetName(std::string_view path) const;
  bool Exists(std::string_view path) const;

  std::optional<std::uint32_t> RootFileSystemId() const;
  std::vector<InterfaceIpv4> Ipv4Addresses() const;
  const std::string& Locale() const { return facts_.locale; }

 private:
  std::optional<std::string> Resolve(std::string_view path) const;

  std::string root_;
  Facts facts_;
};

}  // namespace telemetry::inventory
