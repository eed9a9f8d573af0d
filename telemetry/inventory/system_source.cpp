// SPDX-License-Identifier: MIT
#include "telemetry/inventory/system_source.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/host_facts.hpp"

namespace telemetry::inventory {

namespace fs = std::filesystem;

namespace {

// The root without trailing slashes; "/" stays "/", and an empty root means "/".
std::string NormalizeRoot(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return std::string(root.empty() ? std::string_view("/") : root);
}

}  // namespace

SystemSource::SystemSource(std::string root, Facts facts) : root_(NormalizeRoot(root)), facts_(std::move(facts)) {}

std::shared_ptr<const SystemSource> SystemSource::Running() {
  Facts facts;
  // Both hooks ask the platform anew on each call, while the locale is read once here and stays
  // fixed for the life of the source.
  facts.root_file_system_id = [] { return platform::FileSystemId("/"); };
  facts.ipv4_addresses = [] {
    std::vector<InterfaceIpv4> out;
    for (auto& a : platform::ListNamedIpv4Addresses()) out.push_back({std::move(a.interface_name), a.ip});
    return out;
  };
  facts.locale = platform::LocaleNameFromEnvironment();
  return std::make_shared<const SystemSource>("/", std::move(facts));
}

std::shared_ptr<const SystemSource> SystemSource::Below(std::string root, Facts facts) {
  return std::make_shared<const SystemSource>(std::move(root), std::move(facts));
}

std::optional<std::string> SystemSource::Resolve(std::string_view path) const {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // Components are compared whole, so "a..b" passes and "a/.." is refused. After the last
  // component `end` equals the size, which puts `start` beyond it and ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  std::string full = root_;
  // After NormalizeRoot only the root "/" still ends in a slash: "/" gives "/proc/cpuinfo",
  // "/tmp/x" gives "/tmp/x/proc/cpuinfo".
  if (full.back() != '/') full += '/';
  full.append(path);
  return full;
}

std::optional<std::string> SystemSource::ReadFile(std::string_view path, std::size_t limit) const {
  auto full = Resolve(path);
  if (!full) return std::nullopt;
  std::error_code ec;
  // Tested before opening, because opening a FIFO could block.
  if (!fs::is_regular_file(*full, ec)) return std::nullopt;
  std::ifstream in(*full, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  while (in) {
    in.read(buffer, sizeof buffer);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    // The limit is held against the bytes actually read, since proc files usually report a size of
    // 0. A file of exactly `limit` bytes is still accepted.
    if (bytes.size() + got > limit) return std::nullopt;
    bytes.append(buffer, got);
  }
  // Reaching the end of the file also sets the stream's fail bit, so only bad() tells a broken
  // read; the partial bytes are then dropped.
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::optional<std::string> SystemSource::ReadValue(std::string_view path) const {
  auto bytes = ReadFile(path, 64 * 1024);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  // Without a line end find() gives npos and the whole text is kept. An empty file or blank first
  // line yields an empty string, not nullopt, so callers have to test for both.
  text = text.substr(0, text.find('\n'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\0'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> SystemSource::ListDirectory(std::string_view path, bool* present) const {
  std::vector<std::string> names;
  if (present != nullptr) *present = false;
  auto full = Resolve(path);
  if (!full) return names;
  std::error_code ec;
  fs::directory_iterator it(*full, ec);
  if (ec) return names;
  if (present != nullptr) *present = true;
  // An error midway ends the listing but keeps the names found so far, with `present` already
  // true.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  // The system lists entries in no fixed order; sorting keeps results stable for callers that take
  // the first match. Bytewise, "card10" comes before "card2".
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> SystemSource::LinkTargetName(std::string_view path) const {
  auto full = Resolve(path);
  if (!full) return std::nullopt;
  std::error_code ec;
  const fs::path target = fs::read_symlink(*full, ec);
  if (ec) return std::nullopt;
  std::string name = target.filename().string();
  // A target with a trailing slash has an empty last component, so "../../virtio2/" takes its name
  // from the parent path.
  if (name.empty()) name = target.parent_path().filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

bool SystemSource::Exists(std::string_view path) const {
  auto full = Resolve(path);
  if (!full) return false;
  std::error_code ec;
  // symlink_status does not follow the link, so a dangling link counts as existing.
  return fs::exists(fs::symlink_status(*full, ec)) && !ec;
}

std::optional<std::uint32_t> SystemSource::RootFileSystemId() const {
  // Calling an empty std::function would throw, hence the test.
  if (!facts_.root_file_system_id) return std::nullopt;
  return facts_.root_file_system_id();
}

std::vector<InterfaceIpv4> SystemSource::Ipv4Addresses() const {
  if (!facts_.ipv4_addresses) return {};
  return facts_.ipv4_addresses();
}

}  // namespace telemetry::inventory
