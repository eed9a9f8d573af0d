// SPDX-License-Identifier: MIT
#include "telemetry/inventory/selection_file.hpp"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "telemetry/inventory/installed_software.hpp"
#include "tests/telemetry/inventory_fixture.hpp"

namespace telemetry::inventory {
namespace {

using telemetry_test::Compact;
using telemetry_test::JsonText;

// Checks how an XML selection file decides which hardware collectors run and which installed
// programs are listed in each software category. The fixture writes a package status file, builds
// the registry, collector and program list on it, and passes them to the readers as one target.
// Readers return 1 when their section was used and 0 otherwise, and the tests also check what each
// outcome does to the JSON output and the tables. The remaining tests cover the program list
// itself: its name filter, its roots and its size limit. Selection fixtures are looked up beside
// this source file.
std::string SelectionFixture(const char* name) {
  return (std::filesystem::path(__FILE__).parent_path() / "fixtures" / "selection" / name).string();
}

// Packages with upper-case names and names that the sub-key filter drops, beside the fixture's.
constexpr const char* kStatus =
    "Package: KBox-Player\nStatus: install ok installed\nVersion: 2.0\n\n"
    "Package: vlc\nStatus: install ok installed\nVersion: 3.0.20\n\n"
    "Package: audacious\nStatus: install ok installed\nVersion: 4.2-1\n\n"
    "Package: p7zip-full\nStatus: install ok installed\nVersion: 16.02\n\n"
    "Package: firefox-esr\nStatus: install ok installed\nVersion: 115.6.0esr\n\n"
    "Package: Internet Explorer\nStatus: install ok installed\nVersion: 1.0-uninstall\n\n"
    "Package: KB1234567\nStatus: install ok installed\nVersion: 1\n\n"
    "Package: _Setup Player\nStatus: install ok installed\nVersion: 1\n\n"
    "Package: {12345678-90AB-CDEF-1234-567890ABCDEF} Player\nStatus: install ok installed\nVersion: 1\n\n";

class SelectionFileTest : public telemetry_test::InventoryFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because it prepares the tree that Write and Source use.
    InventoryFixture::SetUp();
    Write("var/lib/dpkg/status", kStatus);
    source_ = Source();
    registry_ = std::make_unique<Win32Reg::Registry>(source_);
    collector_ = std::make_unique<CSystemInfoCollector>(source_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with software_
    // still null.
    ASSERT_EQ(OpenWmiSession(*collector_, false), 1);
    software_ = std::make_unique<CInstalledSoftware>(*registry_);
    // The list is empty until it is refreshed, and the status file must have been written by then;
    // otherwise the categories would find no programs.
    software_->Refresh();
  }
  // The target refers to the fixture's own members, so tests can change tables_ after building it
  // and can read the results from hardware_.
  InventoryTarget Target() { return InventoryTarget{*collector_, hardware_, *software_, tables_}; }

  std::shared_ptr<const SystemSource> source_;
  std::unique_ptr<Win32Reg::Registry> registry_;
  // Declared after registry_ and source_, so the objects built on those two are destroyed before
  // them.
  std::unique_ptr<CSystemInfoCollector> collector_;
  std::unique_ptr<CInstalledSoftware> software_;
  Json::Value hardware_{Json::objectValue};
  std::array<SoftwareTable, kSoftwareCategoryCount> tables_;
};

TEST_F(SelectionFileTest, hardware_collectors_run_only_on_an_exact_yes_of_the_first_element) {
  const std::string path = SelectionFixture("SystemInfoKeys.xml");
  InventoryTarget target = Target();
  struct Case {
    HardwareSelection which;
    int result;
  };
  const Case cases[] = {
      {HardwareSelection::kCpu, 1},
      {HardwareSelection::kDisk, 0},  // "yes"
      {HardwareSelection::kMemory, 1},
      {HardwareSelection::kMonitor, 0},    // the first says "No"
      {HardwareSelection::kVideoCard, 0},  // no attribute
      {HardwareSelection::kNetworkAdapter, 1},
      {HardwareSelection::kSoundDevice, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ReadHardwareSelection(target, path, c.which), c.result) << HardwareSelectionElement(c.which);
  // Four collectors ran but there are five members, since the memory collector adds a total of its
  // own. The names come back sorted, not in the order of the calls.
  EXPECT_EQ(hardware_.getMemberNames(),
            (std::vector<std::string>{"CPU", "Memory", "Memory_Total_Capacity", "Netword_Adapter", "Sound_Card"}));
  EXPECT_EQ(ReadCpuSelection(target, path), 1);  // the named readers are the same readers
}

TEST_F(SelectionFileTest, software_categories_list_matches_once_in_their_registered_case) {
  const std::string path = SelectionFixture("SystemInfoKeys.xml");
  InventoryTarget target = Target();
  struct Case {
    SoftwareCategory which;
    const char* json;
  };
  const Case cases[] = {
      // "Player" and "PLAYER" both find KBox-Player; the filtered sub-keys are not there to find.
      {SoftwareCategory::kMediaPlayer, R"([{"Name": "KBox-Player", "Version": "2.0"}])"},
      {SoftwareCategory::kMusic, R"([{"Name": "audacious", "Version": "4.2-1"}])"},
      {SoftwareCategory::kCompression, R"([{"Name": "p7zip-full", "Version": "16.02"}])"},
      // The registered "Internet Explorer" keeps its version over the browser key's.
      {SoftwareCategory::kBrowser, R"([{"Name": "Internet Explorer", "Version": "1.0-uninstall"},
                                       {"Name": "firefox-esr", "Version": "115.6.0esr"}])"},
      {SoftwareCategory::kOther, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(SoftwareCategoryElement(c.which));
    Json::Value out;
    // A section without any match still counts as used: kOther returns 1 and writes an empty
    // array, unlike the unusable files below, which return 0 and leave the output alone.
    EXPECT_EQ(ReadSoftwareCategory(target, path, c.which, out), 1);
    EXPECT_EQ(Compact(out), JsonText(c.json));
  }
}

TEST_F(SelectionFileTest, the_browser_category_adds_the_browser_version_under_its_own_name) {
  // "nothing" matches no program, so the registered Internet Explorer 1.0-uninstall stays out of
  // the table. The one entry listed takes its version from the browser key, which reports the
  // firefox-esr package.
  Write("selection.xml",
        R"(<r><pt_software><Browser_Software><a Regkey="nothing"/></Browser_Software></pt_software></r>)");
  InventoryTarget target = Target();
  Json::Value out;
  EXPECT_EQ(ReadBrowserSoftware(target, At("selection.xml"), out), 1);
  EXPECT_EQ(Compact(out), JsonText(R"([{"Name": "Internet Explorer", "Version": "115.6.0esr"}])"));
}

TEST_F(SelectionFileTest, only_the_first_software_section_counts) {
  InventoryTarget target = Target();
  // A leftover entry shows that the reader empties its table even when it then returns 0, while
  // the JSON output keeps its old value.
  tables_[static_cast<std::size_t>(SoftwareCategory::kChat)][L"stale"] = L"1";
  Json::Value out = "untouched";
  EXPECT_EQ(ReadChatTools(target, SelectionFixture("SystemInfoKeys.xml"), out), 0);
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(tables_[static_cast<std::size_t>(SoftwareCategory::kChat)].empty());
}

TEST_F(SelectionFileTest, an_unusable_file_makes_every_reader_return_zero) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += "<a>";
  // The valid CPU section stands ahead of the trouble, so a reader that kept what it had parsed up
  // to the error would wrongly return 1.
  Write("deep.xml", "<r><pt_hardware><CPU_INFO SubmitType=\"Yes\"/></pt_hardware>" + deep);
  // This document is well formed; it is the comment of 2u << 20 = 2,097,152 characters that makes
  // it too large.
  Write("huge.xml",
        "<r><pt_hardware><CPU_INFO SubmitType=\"Yes\"/></pt_hardware><!--" + std::string(2u << 20, 'x') + "--></r>");
  Write("empty.xml", "");
  const std::string paths[] = {At("missing.xml"),
                               SelectionFixture("malformed.xml"),
                               SelectionFixture("no_sections.xml"),
                               At("deep.xml"),
                               At("huge.xml"),
                               At("empty.xml"),
                               Root()};  // a directory
  InventoryTarget target = Target();
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // The loop relies on kSoundDevice being the last enumerator; one added after it would not be
    // covered until this bound changes.
    for (int h = 0; h <= static_cast<int>(HardwareSelection::kSoundDevice); ++h)
      EXPECT_EQ(ReadHardwareSelection(target, path, static_cast<HardwareSelection>(h)), 0);
    for (std::size_t s = 0; s < kSoftwareCategoryCount; ++s) {
      // Filled again for each file, because the previous round has emptied the table.
      tables_[s][L"stale"] = L"1";
      Json::Value out = "untouched";
      EXPECT_EQ(ReadSoftwareCategory(target, path, static_cast<SoftwareCategory>(s), out), 0);
      EXPECT_EQ(out, "untouched");
      EXPECT_TRUE(tables_[s].empty());
    }
  }
  // Still the empty object after all the files, so no collector has left anything behind.
  EXPECT_EQ(hardware_, Json::Value(Json::objectValue));
}

TEST_F(SelectionFileTest, nesting_within_the_bound_is_read) {
  std::string nested;
  for (int i = 0; i < 20; ++i) nested += "<a>";
  for (int i = 0; i < 20; ++i) nested += "</a>";
  // The hardware section follows the nest, so the parser has to go down 20 levels and come back up
  // before reaching it. The attribute also uses single quotes here.
  Write("nested.xml", "<r>" + nested + "<pt_hardware><CPU_INFO SubmitType='Yes'/></pt_hardware></r>");
  InventoryTarget target = Target();
  EXPECT_EQ(ReadCpuSelection(target, At("nested.xml")), 1);
}

TEST(InstalledSoftware, the_sub_key_filter_drops_updates_setup_and_product_code_entries) {
  struct Case {
    const wchar_t* name;
    bool listed;
  };
  // "KB" counts only in upper case and with something after it, so "kb123" and "KB" stay listed.
  // Braces count only as an opening one with a closing one later, so "Foo{bar" and "}{" stay too.
  const Case cases[] = {
      {L"KB1234567", false}, {L"_Setup", false},     {L"{12345678-90AB-CDEF-1234-567890ABCDEF}", false},
      {L"a{b}c", false},     {L"KBox Player", true}, {L"kb123", true},
      {L"Foo{bar", true},    {L"}{", true},          {L"KB", true},
      {L"", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsListedSubKey(c.name), c.listed) << std::string(c.name, c.name + std::wcslen(c.name));
}

class InstalledSoftwareTest : public telemetry_test::InventoryFixture {};

TEST_F(InstalledSoftwareTest, refresh_lists_the_registered_programs_that_pass_the_filter) {
  Write("var/lib/dpkg/status", kStatus);
  const Win32Reg::Registry registry(Source());
  CInstalledSoftware software(registry);
  // Constructing the object reads nothing; Refresh does.
  EXPECT_TRUE(software.entries().empty());
  software.Refresh();
  ASSERT_EQ(software.roots().size(), 4u);
  EXPECT_EQ(software.roots()[0], kUninstallPaths[0]);
  std::vector<std::wstring> names;
  for (const auto& entry : software.entries()) names.push_back(entry.sub_key);
  // Three of the nine packages in kStatus are filtered out. The order ignores case: a
  // case-sensitive sort would put the two capitalised names first.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"audacious", L"firefox-esr", L"Internet Explorer", L"KBox-Player",
                                              L"p7zip-full", L"vlc"}));
  EXPECT_EQ(software.ReadUninstallRoot(L"HKEY_LOCAL_MACHINE"), 0);  // no sub-path
  EXPECT_EQ(software.ReadUninstallRoot(L"HKEY_USERS\\SOFTWARE"), 0);
  EXPECT_EQ(software.ReadUninstallRoot(kUninstallPaths[1]), 0);

  SoftwareTable table;
  // An empty search text is refused with false. True means only that the search ran, as "zzz"
  // finds nothing and leaves the table empty.
  EXPECT_FALSE(software.FindMatches(table, L""));
  EXPECT_TRUE(software.FindMatches(table, L"zzz"));
  EXPECT_TRUE(table.empty());
}

TEST_F(InstalledSoftwareTest, an_uninstall_key_of_1100_programs_lists_1024) {
  std::string status;
  for (int i = 0; i < 1100; ++i)
    status += "Package: pkg" + std::to_string(10000 + i) + "\nStatus: install ok installed\nVersion: 1\n\n";
  Write("var/lib/dpkg/status", status);
  const Win32Reg::Registry registry(Source());
  CInstalledSoftware software(registry);
  software.Refresh();
  // The 76 programs beyond the enumeration limit are left out without an error.
  EXPECT_EQ(software.entries().size(), 1024u);
}

}  // namespace
}  // namespace telemetry::inventory
