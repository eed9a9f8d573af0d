// SPDX-License-Identifier: MIT
#include "telemetry/registry_key.hpp"

#include <gtest/gtest.h>

#include <cwchar>

#include "tests/telemetry/inventory_fixture.hpp"

namespace telemetry::Win32Reg {
namespace {

using telemetry_test::InventoryFixture;

// Exercises a read-only, registry-like tree of keys and values. The first tests build the tree by
// hand from nodes and check path building, name lookup, value types and enumeration limits. The
// fixture tests then let a Registry answer the same kind of queries from cpuinfo and the package
// status file, including what happens when those sources are absent and when they are read. The
// last test queries the running system.
std::shared_ptr<RegistryNode> Node() { return std::make_shared<RegistryNode>(); }

// HKLM with SOFTWARE\Microsoft\Internet Explorer holding one value of each type.
RegistryKey TypedValuesRoot() {
  auto root = Node();
  auto software = Node();
  auto microsoft = Node();
  auto ie = Node();
  // Nodes are shared, so the chain can be linked first and the values added to the innermost node
  // afterwards.
  root->sub_keys[L"SOFTWARE"] = software;
  software->sub_keys[L"Microsoft"] = microsoft;
  microsoft->sub_keys[L"Internet Explorer"] = ie;
  ie->values[L"Version"] = {ValueType::kString, L"11.0.9600", 0};
  ie->values[L"Path"] = {ValueType::kExpandString, L"%ProgramFiles%\\ie", 0};
  // The explicit length of 12 covers "first", the embedded null and "second"; without it the
  // string would end at the null and the multi-string case would test nothing.
  ie->values[L"List"] = {ValueType::kMultiString, std::wstring(L"first\0second", 12), 0};
  ie->values[L"Count"] = {ValueType::kDword, L"", 10};
  // These characters would read as "AB", so an empty answer for this value can only come from its
  // type.
  ie->values[L"Blob"] = {ValueType::kBinary, L"\x41\x42", 0};
  // This value and the next lie on either side of the length limit: exactly at it and one
  // character beyond.
  ie->values[L"Longest"] = {ValueType::kString, std::wstring(kMaxValueChars, L'x'), 0};
  ie->values[L"TooLong"] = {ValueType::kString, std::wstring(kMaxValueChars + 1, L'x'), 0};
  return RegistryKey(L"", root);
}

TEST(RegistryKey, open_composes_the_path_below_a_root_and_below_a_key) {
  const RegistryKey root = TypedValuesRoot();
  // A root has an empty path and reports itself as not opened, yet Open works from it. opened()
  // therefore can't be used to tell whether a root is usable.
  EXPECT_FALSE(root.opened());
  const RegistryKey ie = root.Open(L"SOFTWARE\\Microsoft\\Internet Explorer");
  EXPECT_TRUE(ie.opened());
  EXPECT_EQ(ie.path(), L"SOFTWARE\\Microsoft\\Internet Explorer");

  // Opening in two steps must give the same path as one combined open: a backslash joins the
  // parts, and none is put in front of the first part.
  const RegistryKey microsoft = root.Open(L"SOFTWARE").Open(L"Microsoft");
  EXPECT_TRUE(microsoft.opened());
  EXPECT_EQ(microsoft.path(), L"SOFTWARE\\Microsoft");
  EXPECT_EQ(microsoft.Open(L"Internet Explorer").QueryValue(L"Version"), L"11.0.9600");
}

TEST(RegistryKey, names_compare_without_regard_to_ascii_case) {
  // The root key is a temporary that is gone after this statement, so the opened key has to keep
  // its part of the tree alive by itself.
  const RegistryKey ie = TypedValuesRoot().Open(L"software\\MICROSOFT\\internet explorer");
  ASSERT_TRUE(ie.opened());
  EXPECT_EQ(ie.path(), L"software\\MICROSOFT\\internet explorer");  // as asked, like the registry
  EXPECT_EQ(ie.QueryValue(L"VERSION"), L"11.0.9600");
}

TEST(RegistryKey, a_missing_key_is_not_opened_and_answers_empty) {
  const RegistryKey root = TypedValuesRoot();
  // The third path exists up to its last part. A failed open keeps nothing of the part that was
  // found: its path is empty, and queries, enumeration and further opens on it give empty answers,
  // so calls can be chained without checking each step.
  for (const wchar_t* path : {L"SOFTWARE\\Missing", L"Missing", L"SOFTWARE\\Microsoft\\Internet Explorer\\Deeper"}) {
    // Copying wide characters one by one into a narrow string works here because the paths are
    // plain ASCII.
    SCOPED_TRACE(std::string(path, path + std::wcslen(path)));
    const RegistryKey key = root.Open(path);
    EXPECT_FALSE(key.opened());
    EXPECT_TRUE(key.path().empty());
    EXPECT_EQ(key.QueryValue(L"Version"), L"");
    EXPECT_TRUE(key.EnumSubKeys().empty());
    EXPECT_FALSE(key.Open(L"Anything").opened());
  }
}

TEST(RegistryKey, values_are_read_as_text_only_by_type_and_within_the_buffer) {
  const RegistryKey ie = TypedValuesRoot().Open(L"SOFTWARE\\Microsoft\\Internet Explorer");
  struct Case {
    const wchar_t* name;
    std::wstring expected;
  };
  // A missing value, a value of another type and one that is too long all give the same empty
  // string, so a caller can't tell these cases apart.
  const Case cases[] = {
      {L"Version", L"11.0.9600"},
      {L"Path", L"%ProgramFiles%\\ie"},  // not expanded
      {L"List", L"first"},               // the first string of a multi-string
      {L"Count", L""},                   // a number is not text
      {L"Blob", L""},
      {L"Missing", L""},
      {L"Longest", std::wstring(kMaxValueChars, L'x')},
      {L"TooLong", L""},  // does not fit the 4096-byte buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::wcslen(c.name)));
    EXPECT_EQ(ie.QueryValue(c.name), c.expected);
  }
}

TEST(RegistryKey, enumeration_lists_at_most_1024_names_in_case_insensitive_order) {
  auto root = Node();
  auto many = Node();
  root->sub_keys[L"Many"] = many;
  // Starting at 10000 gives each number five digits, so text order equals numeric order.
  for (int i = 0; i < 1500; ++i) many->sub_keys[L"key" + std::to_wstring(10000 + i)] = Node();
  many->sub_keys[L"Alpha"] = Node();
  many->sub_keys[L"beta"] = Node();
  // This name would sort before "Alpha", so finding "Alpha" first shows that it was skipped.
  many->sub_keys[std::wstring(kMaxSubKeyNameChars + 1, L'a')] = Node();  // too long for the name buffer

  const auto names = RegistryKey(L"", root).Open(L"Many").EnumSubKeys();
  ASSERT_EQ(names.size(), kMaxEnumeratedSubKeys);
  EXPECT_EQ(names[0], L"Alpha");
  EXPECT_EQ(names[1], L"beta");
  EXPECT_EQ(names[2], L"key10000");
  // "Alpha" and "beta" take two of the 1024 places, leaving 1022 for key10000 to key11021. The
  // skipped long name uses up no place.
  EXPECT_EQ(names.back(), L"key" + std::to_wstring(10000 + 1021));
}

class SystemRegistryTest : public InventoryFixture {};

TEST_F(SystemRegistryTest, processor_keys_come_from_cpuinfo) {
  const Registry registry(Source());
  // The sub-keys are the processor numbers as text, one for each processor in the fixture's
  // cpuinfo.
  const RegistryKey cpus = registry.LocalMachine().Open(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor");
  ASSERT_TRUE(cpus.opened());
  EXPECT_EQ(cpus.EnumSubKeys(), (std::vector<std::wstring>{L"0", L"1", L"2", L"3"}));
  const RegistryKey first = cpus.Open(L"0");
  EXPECT_EQ(first.path(), L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
  EXPECT_EQ(first.QueryValue(L"ProcessorNameString"), L"Fixture CPU 9000 @ 3.20GHz");
  EXPECT_EQ(first.QueryValue(L"VendorIdentifier"), L"GenuineIntel");
}

TEST_F(SystemRegistryTest, installed_packages_answer_the_uninstall_key_and_the_browser_version) {
  const Registry registry(Source());
  const RegistryKey uninstall =
      registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  ASSERT_TRUE(uninstall.opened());
  // mpv is removed with its configuration files kept: not installed.
  EXPECT_EQ(uninstall.EnumSubKeys(), (std::vector<std::wstring>{L"audacious", L"firefox-esr", L"p7zip-full", L"vlc"}));
  EXPECT_EQ(uninstall.Open(L"vlc").QueryValue(L"DisplayName"), L"vlc");
  EXPECT_EQ(uninstall.Open(L"vlc").QueryValue(L"DisplayVersion"), L"3.0.20-0+deb12u1");
  // The version is that of the installed firefox-esr package, answered under the key name that
  // callers ask for.
  EXPECT_EQ(registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Internet Explorer").QueryValue(L"Version"),
            L"115.6.0esr-1~deb12u1");
  // Nothing answers the per-user roots.
  EXPECT_FALSE(registry.CurrentUser().Open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall").opened());
}

TEST_F(SystemRegistryTest, missing_sources_leave_their_keys_unopened) {
  // Both files are removed before the first query, so the keys are absent altogether instead of
  // open with empty values.
  Remove("proc/cpuinfo");
  Remove("var/lib/dpkg/status");
  const Registry registry(Source());
  EXPECT_FALSE(registry.LocalMachine().Open(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0").opened());
  EXPECT_FALSE(registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall").opened());
  EXPECT_FALSE(registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Internet Explorer").opened());
}

TEST_F(SystemRegistryTest, without_a_browser_package_the_browser_key_does_not_open) {
  // The database is present and lists a program, so it is the lack of a browser package alone that
  // leaves the key unopened.
  Write("var/lib/dpkg/status", "Package: vlc\nStatus: install ok installed\nVersion: 3.0\n");
  const Registry registry(Source());
  EXPECT_FALSE(registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Internet Explorer").opened());
}

TEST_F(SystemRegistryTest, reading_the_processor_key_leaves_the_package_database_unread) {
  // The order of steps is the test. If creating the registry or asking for the processor read the
  // database too, the missing file would be noted then and the package written later would not
  // show up.
  Remove("var/lib/dpkg/status");
  const Registry registry(Source());
  EXPECT_TRUE(registry.LocalMachine().Open(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0").opened());
  // Only now is the database read: a file that appears after the processor query is seen.
  Write("var/lib/dpkg/status", "Package: late\nStatus: install ok installed\nVersion: 1\n");
  EXPECT_EQ(registry.LocalMachine().Open(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall").EnumSubKeys(),
            std::vector<std::wstring>{L"late"});
}

TEST(SystemRegistry, the_running_systems_processor_key_opens_where_cpuinfo_names_a_model) {
  const RegistryKey cpu = SystemRegistry().LocalMachine().Open(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
  const auto cpuinfo = inventory::SystemSource::Running()->ReadFile("proc/cpuinfo");
  // An assertion, because the optional is dereferenced below.
  ASSERT_TRUE(cpuinfo.has_value());
  EXPECT_TRUE(cpu.opened());
  // Some processor architectures have no "model name" line in cpuinfo; there the key must open,
  // but its name may be empty.
  if (cpuinfo->find("model name") != std::string::npos) {
    EXPECT_FALSE(cpu.QueryValue(L"ProcessorNameString").empty());
  }
}

}  // namespace
}  // namespace telemetry::Win32Reg
