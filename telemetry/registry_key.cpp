// SPDX-License-Identifier: MIT
#include "telemetry/registry_key.hpp"

#include <algorithm>
#include <cwctype>

#include "telemetry/inventory/source_parsers.hpp"
#include "telemetry/inventory/wmi_query.hpp"

namespace telemetry::Win32Reg {

namespace {

// Presents parts of the machine's files as a read-only registry tree. BuildLocalMachineTree makes
// a root whose HARDWARE and SOFTWARE nodes carry loaders; the first access that needs a node's
// content runs its loader through EnsureLoaded, and AddProcessors or AddPackages then fills the
// node using Make and SetText. RegistryKey is a handle to one node plus its path: Open walks down
// to another node, while QueryValue and EnumSubKeys read the current one. Any code that looks into
// a node's maps has to call EnsureLoaded first.
wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

// The node at `path` below `node` ("A\B", empty parts skipped as the registry skips them), or null.
RegistryHandle Walk(RegistryHandle node, std::wstring_view path) {
  // Takes one part per round: "HARDWARE\DESCRIPTION" looks up "HARDWARE" in the start node, then
  // "DESCRIPTION" in the node found. An empty path returns the start node, and a null start node
  // returns null.
  while (node != nullptr && !path.empty()) {
    const std::size_t end = path.find(L'\\');
    const std::wstring_view part = path.substr(0, end);
    path = end == std::wstring_view::npos ? std::wstring_view() : path.substr(end + 1);
    if (part.empty()) continue;
    // Must come before the lookup: until its loader has run, a lazy node has no sub-keys and every
    // path below it would seem missing.
    node->EnsureLoaded();
    const auto it = node->sub_keys.find(std::wstring(part));
    node = it == node->sub_keys.end() ? nullptr : it->second;
  }
  return node;
}

// The node at `path` below `root`, made on the way.
RegistryNode& Make(RegistryNode& root, std::wstring_view path) {
  RegistryNode* node = &root;
  // Does not call EnsureLoaded, because it runs inside a loader: call_once on the flag already
  // being run would deadlock. Unlike Walk it does not skip empty parts, so callers pass paths
  // without them.
  while (!path.empty()) {
    const std::size_t end = path.find(L'\\');
    const std::wstring part(path.substr(0, end));
    path = end == std::wstring_view::npos ? std::wstring_view() : path.substr(end + 1);
    auto& child = node->sub_keys[part];
    // Keeps an existing child, which lets AddPackages reach "Microsoft" by two paths without
    // losing what the first one added.
    if (child == nullptr) child = std::make_shared<RegistryNode>();
    node = child.get();
  }
  return *node;
}

void SetText(RegistryNode& node, const wchar_t* name, std::wstring text) {
  RegistryValue value;
  value.type = ValueType::kString;
  value.text = std::move(text);
  node.values[name] = std::move(value);
}

// Fills HARDWARE.
void AddProcessors(const inventory::SystemSource& source, RegistryNode& hardware) {
  auto text = source.ReadFile("proc/cpuinfo");
  // Without the file the node simply stays empty; since the loader has then finished, the file is
  // not tried again.
  if (!text) return;
  RegistryNode& cpus = Make(hardware, L"DESCRIPTION\\System\\CentralProcessor");
  for (const auto& block : inventory::ParseCpuInfo(*text)) {
    const auto number = block.find("processor");
    // Accepts one to six decimal digits only, so the key is a single path part and the byte-wise
    // widening below is exact. Blocks without such a number are skipped.
    if (number == block.end() || number->second.empty() || number->second.size() > 6 ||
        number->second.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const std::wstring key(number->second.begin(), number->second.end());
    // The first block with a given number wins; a repeated one does not overwrite its values.
    if (cpus.sub_keys.count(key) != 0) continue;
    RegistryNode& cpu = Make(cpus, key);
    if (auto it = block.find("model name"); it != block.end())
      SetText(cpu, L"ProcessorNameString", inventory::WideFromSource(it->second));
    if (auto it = block.find("vendor_id"); it != block.end())
      SetText(cpu, L"VendorIdentifier", inventory::WideFromSource(it->second));
  }
}

// Fills SOFTWARE.
void AddPackages(const inventory::SystemSource& source, RegistryNode& software) {
  auto text = source.ReadFile("var/lib/dpkg/status", 64u << 20);
  if (!text) return;
  const auto packages = inventory::ParseDpkgStatus(*text);
  RegistryNode& uninstall = Make(software, L"Microsoft\\Windows\\CurrentVersion\\Uninstall");
  for (const auto& package : packages) {
    const std::wstring name = inventory::WideFromSource(package.name);
    // Make would split a name containing a backslash into nested keys, and an empty name would
    // write the values onto the Uninstall key itself.
    if (name.empty() || name.find(L'\\') != std::wstring::npos) continue;
    // A package name listed twice reaches the same entry, so the later version replaces the
    // earlier.
    RegistryNode& entry = Make(uninstall, name);
    SetText(entry, L"DisplayName", name);
    SetText(entry, L"DisplayVersion", inventory::WideFromSource(package.version));
  }
  // The order of kBrowserPackages is the priority: the first one found among the packages supplies
  // the version, and the break keeps later ones from replacing it.
  for (const char* browser : kBrowserPackages) {
    const auto it = std::find_if(packages.begin(), packages.end(),
                                 [&](const inventory::InstalledPackage& p) { return p.name == browser; });
    if (it == packages.end()) continue;
    SetText(Make(software, L"Microsoft\\Internet Explorer"), L"Version", inventory::WideFromSource(it->version));
    break;
  }
}

}  // namespace

// Names that differ only in ASCII case are equivalent, since neither of "SOFTWARE" and "Software"
// sorts before the other. Letters outside ASCII are compared as they are, independent of the
// locale.
bool AsciiCaseLess::operator()(const std::wstring& a, const std::wstring& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) { return AsciiLower(x) < AsciiLower(y); });
}

RegistryKey::RegistryKey(std::wstring path, RegistryHandle handle)
    : handle_(std::move(handle)), path_(std::move(path)) {}

RegistryKey RegistryKey::Open(std::wstring_view sub_path) const {
  RegistryHandle found = Walk(handle_, sub_path);
  if (found == nullptr) return RegistryKey();
  // The path keeps the caller's spelling, not the stored key's. Below a root, whose path is empty,
  // it is `sub_path` alone, with no leading backslash.
  RegistryKey key(path_.empty() ? std::wstring(sub_path) : path_ + L"\\" + std::wstring(sub_path), std::move(found));
  key.opened_ = true;
  return key;
}

std::wstring RegistryKey::QueryValue(std::wstring_view name) const {
  // A key without a node, a missing value, a non-text type and an overlong text all give the same
  // empty result, so callers can't tell them from an empty value.
  if (handle_ == nullptr) return {};
  handle_->EnsureLoaded();
  const auto it = handle_->values.find(std::wstring(name));
  if (it == handle_->values.end()) return {};
  const RegistryValue& value = it->second;
  switch (value.type) {
    case ValueType::kString:
    case ValueType::kExpandString:
    case ValueType::kMultiString: {
      // The text up to its first NUL: for a multi-string that is its first string.
      std::wstring_view text = value.text;
      // Without a NUL, find gives npos and substr keeps the whole text. A multi-string holding
      // "a", NUL, "b" gives "a".
      text = text.substr(0, text.find(L'\0'));
      // The limit applies after the cut at the NUL, and a text beyond it is dropped whole, not
      // shortened.
      if (text.size() > kMaxValueChars) return {};
      return std::wstring(text);
    }
    default:
      return {};
  }
}

std::vector<std::wstring> RegistryKey::EnumSubKeys() const {
  std::vector<std::wstring> names;
  if (handle_ == nullptr) return names;
  handle_->EnsureLoaded();
  for (const auto& [name, node] : handle_->sub_keys) {
    // Counts accepted names only; overlong names skipped below do not use up the limit.
    if (names.size() == kMaxEnumeratedSubKeys) break;
    if (name.size() > kMaxSubKeyNameChars) continue;
    names.push_back(name);
  }
  return names;
}

void RegistryNode::EnsureLoaded() const {
  // Nodes made by Make, the root and the shared empty node have no loader and are complete as
  // built. The empty node is created const, so it must return here, before the const_cast.
  if (!loader) return;
  // Nodes are always made non-const (make_shared<RegistryNode>), so filling one in place is sound.
  std::call_once(loaded_, [this] { loader(const_cast<RegistryNode&>(*this)); });
}

// local_machine_ is built from source_ and empty_, so the class must declare both before it:
// members are initialised in declaration order. A null source gives an empty tree.
Registry::Registry(std::shared_ptr<const inventory::SystemSource> source)
    : source_(std::move(source)),
      empty_(std::make_shared<const RegistryNode>()),
      local_machine_(source_ != nullptr ? BuildLocalMachineTree(source_) : empty_) {}

RegistryKey Registry::LocalMachine() const { return RegistryKey(std::wstring(), local_machine_); }
// This and the other roots below share one empty node: they list no sub-keys or values, and
// opening a named key under them finds nothing.
RegistryKey Registry::ClassesRoot() const { return RegistryKey(std::wstring(), empty_); }
RegistryKey Registry::CurrentConfig() const { return RegistryKey(std::wstring(), empty_); }
RegistryKey Registry::CurrentUser() const { return RegistryKey(std::wstring(), empty_); }
RegistryKey Registry::DynData() const { return RegistryKey(std::wstring(), empty_); }
RegistryKey Registry::PerformanceData() const { return RegistryKey(std::wstring(), empty_); }
RegistryKey Registry::Users() const { return RegistryKey(std::wstring(), empty_); }

const Registry& SystemRegistry() {
  // Built on the first call and kept for the process, so files already loaded into the tree are
  // not read again when they change.
  static const Registry registry(inventory::SystemSource::Running());
  return registry;
}

RegistryHandle BuildLocalMachineTree(std::shared_ptr<const inventory::SystemSource> source) {
  auto root = std::make_shared<RegistryNode>();
  auto hardware = std::make_shared<RegistryNode>();
  // The lambda holds its own reference to the source, which therefore lives as long as the node.
  // It gets the node as an argument; capturing the node's shared_ptr would make it own itself and
  // never be freed.
  hardware->loader = [source](RegistryNode& node) { AddProcessors(*source, node); };
  auto software = std::make_shared<RegistryNode>();
  software->loader = [source](RegistryNode& node) { AddPackages(*source, node); };
  root->sub_keys[L"HARDWARE"] = std::move(hardware);
  root->sub_keys[L"SOFTWARE"] = std::move(software);
  return root;
}

}  // namespace telemetry::Win32Reg
