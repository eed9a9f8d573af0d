// SPDX-License-Identifier: MIT
#include "telemetry/inventory/system_info_collector.hpp"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include "telemetry/inventory/wmi_query.hpp"
#include "tests/telemetry/inventory_fixture.hpp"

namespace telemetry::inventory {
namespace {

using telemetry_test::Compact;
using telemetry_test::JsonText;

// Runs the system information collectors on a copied tree of fixture files and compares the JSON
// they add with the texts below. The fixture gives each test its own files and collector; a test
// changes files first, then opens the session and calls the collectors, because a value once found
// is kept and later edits to the files no longer show. Failed queries are not kept and may be
// repeated. The last tests check the helpers that build system codes, choose code pages and split
// version text, and these need no files.
const char* const kFixtureCpu = R"([
  {"CPU_Architecture": "x64", "CPU_Manufacturer": "GenuineIntel", "CPU_Name": "Fixture CPU 9000 @ 3.20GHz",
   "CPU_Type": "Central Processor"},
  {"CPU_Architecture": "x64", "CPU_Manufacturer": "GenuineIntel", "CPU_Name": "Fixture CPU 9000 @ 3.20GHz",
   "CPU_Type": "Central Processor"}])";
// DDR4 and DDR5 modules carry the label "DDR-3"; the empty slot and the SDRAM module are left out.
const char* const kFixtureMemory = R"([
  {"Memory_Capacity": 17179869184, "Memory_Frequency": 3200, "Memory_Type": "DDR-3"},
  {"Memory_Capacity": 4294967296, "Memory_Frequency": 400, "Memory_Type": "DDR"},
  {"Memory_Capacity": 68719476736, "Memory_Frequency": 4800, "Memory_Type": "DDR-3"}])";
// 4 GiB of video memory saturates the 32-bit member.
const char* const kFixtureVideo = R"([
  {"Video_Card_Driver_Version": "535.104.05", "Video_Card_Memory_Capacity": 4294967295,
   "Video_Card_Name": "NVIDIA Corporation GP107 [GeForce GTX 1050 Ti]"}])";
// The file gives the total in kB. In bytes it is 16710053888, more than 32 bits can hold, hence
// the 64-bit type.
constexpr std::int64_t kFixtureTotalMemory = 16318412ll * 1024;

class SystemInfoCollectorTest : public telemetry_test::InventoryFixture {
 protected:
  // The table tests also call this directly to start each case afresh. It restores the files
  // through the base class and replaces the collector, and with it all kept values and the open
  // mark.
  void SetUp() override {
    InventoryFixture::SetUp();
    collector_ = std::make_unique<CSystemInfoCollector>(Source());
  }
  // Call it once per collector: 1 means newly opened, and a second call would get 17 and fail the
  // check. EXPECT is used because ASSERT cannot stand in a function that returns a value.
  CSystemInfoCollector& Opened() {
    EXPECT_EQ(OpenWmiSession(*collector_, false), 1);
    return *collector_;
  }
  std::unique_ptr<CSystemInfoCollector> collector_;
};

TEST_F(SystemInfoCollectorTest, a_machine_with_every_source_fills_every_member) {
  CSystemInfoCollector& session = Opened();
  Json::Value object(Json::objectValue);
  EXPECT_EQ(CollectProcessorInfo(session, object), 0);
  EXPECT_EQ(CollectMemoryInfo(session, object), 0);
  EXPECT_EQ(CollectVideoCardInfo(session, object), 0);
  std::string os;
  EXPECT_EQ(GetWindowsCode(session, os), 0);

  EXPECT_EQ(Compact(object["CPU"]), JsonText(kFixtureCpu));
  EXPECT_EQ(Compact(object["Memory"]), JsonText(kFixtureMemory));
  EXPECT_EQ(object["Memory_Total_Capacity"], Json::Value(static_cast<Json::Int64>(kFixtureTotalMemory)));
  // The equality above does not pin the width, so the 64-bit range is asked for separately.
  EXPECT_TRUE(object["Memory_Total_Capacity"].isInt64());
  EXPECT_EQ(Compact(object["Video_Card"]), JsonText(kFixtureVideo));
  EXPECT_EQ(os, "999641");  // Linux, 64-bit, a UTF-8 English locale
  // Processor, memory and video card data make four members in all. The system code goes into its
  // own string and must not appear in the object.
  EXPECT_EQ(object.size(), 4u);
}

TEST_F(SystemInfoCollectorTest, a_missing_source_leaves_its_members_out) {
  struct Case {
    const char* removed;
    std::vector<std::string> members;  // what the three collectors still add
  };
  const Case cases[] = {
      {"proc/cpuinfo", {"Memory", "Memory_Total_Capacity", "Video_Card"}},
      {"sys/firmware/dmi/tables/DMI", {"CPU", "Memory_Total_Capacity", "Video_Card"}},
      {"proc/meminfo", {"CPU", "Video_Card"}},
      {"sys/class/drm", {"CPU", "Memory", "Memory_Total_Capacity"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed);
    // Without this, the files removed for earlier cases would still be missing.
    SetUp();  // a fresh copy of the fixture and a fresh collector
    Remove(c.removed);
    CSystemInfoCollector& session = Opened();
    Json::Value object(Json::objectValue);
    // `|` runs all three collectors even after one has failed, which `||` would not. Their order
    // is left open by the language, but each adds its own members and the names come back sorted,
    // so the comparison does not depend on it.
    const int rc = CollectProcessorInfo(session, object) | CollectMemoryInfo(session, object) |
                   CollectVideoCardInfo(session, object);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(object.getMemberNames(), c.members);
  }
}

TEST_F(SystemInfoCollectorTest, a_failed_module_query_is_tried_again_on_the_next_call) {
  // The table is saved before its removal so that the same bytes can be put back later.
  const std::string dmi = test_support::ReadFile(At("sys/firmware/dmi/tables/DMI"));
  Remove("sys/firmware/dmi/tables/DMI");
  CSystemInfoCollector& session = Opened();
  Json::Value first(Json::objectValue);
  // The two memory sources are independent: without the module table the call reports a failure,
  // yet the total from proc/meminfo is still added.
  EXPECT_EQ(CollectMemoryInfo(session, first), kQueryFailed);
  EXPECT_FALSE(first.isMember("Memory"));
  EXPECT_EQ(first["Memory_Total_Capacity"].asInt64(), kFixtureTotalMemory);

  Write("sys/firmware/dmi/tables/DMI", dmi);
  Json::Value second(Json::objectValue);
  // Same session, second try: only results are kept, not failures, so the restored table is read
  // now.
  EXPECT_EQ(CollectMemoryInfo(session, second), 0);
  EXPECT_EQ(Compact(second["Memory"]), JsonText(kFixtureMemory));
}

TEST_F(SystemInfoCollectorTest, later_calls_answer_from_what_the_first_collection_found) {
  CSystemInfoCollector& session = Opened();
  Json::Value first(Json::objectValue);
  CollectProcessorInfo(session, first);
  CollectMemoryInfo(session, first);
  CollectVideoCardInfo(session, first);
  std::string os;
  GetWindowsCode(session, os);
  // With the session closed and the files deleted below, the collector's own kept values are the
  // only source left for the second round.
  CloseWmiSession(session);

  std::filesystem::remove_all(Root());  // nothing is read again
  Json::Value later(Json::objectValue);
  EXPECT_EQ(CollectProcessorInfo(session, later), 0);
  EXPECT_EQ(CollectMemoryInfo(session, later), 0);
  EXPECT_EQ(CollectVideoCardInfo(session, later), 0);
  std::string later_os;
  EXPECT_EQ(GetWindowsCode(session, later_os), 0);
  EXPECT_EQ(later, first);
  EXPECT_EQ(later_os, os);
}

TEST_F(SystemInfoCollectorTest, without_a_session_or_a_kept_value_nothing_is_added) {
  Json::Value object(Json::objectValue);
  // The session was never opened and nothing is kept, so each call returns 1. Compare the test
  // above, where a closed session still answers from kept values.
  EXPECT_EQ(CollectProcessorInfo(*collector_, object), 1);
  EXPECT_EQ(CollectMemoryInfo(*collector_, object), 1);
  EXPECT_EQ(CollectVideoCardInfo(*collector_, object), 1);
  // Starts with a text so that the check below can tell an emptied string from an untouched one.
  std::string os = "stale";
  EXPECT_EQ(GetWindowsCode(*collector_, os), 1);
  EXPECT_EQ(os, "");
  EXPECT_EQ(object, Json::Value(Json::objectValue));
}

TEST_F(SystemInfoCollectorTest, the_session_opens_once_unless_forced_and_closing_keeps_the_mark) {
  EXPECT_EQ(OpenWmiSession(*collector_, false), 1);
  EXPECT_NE(collector_->services, nullptr);
  EXPECT_EQ(collector_->com_result, 0);
  // 17 means that the open mark was already set, so nothing new was opened.
  EXPECT_EQ(OpenWmiSession(*collector_, false), 17);
  EXPECT_EQ(CloseWmiSession(*collector_), 1);
  EXPECT_EQ(collector_->services, nullptr);
  EXPECT_EQ(collector_->locator, nullptr);
  // Closing has cleared the pointers but not the mark, so the answer is 17 again although no
  // services are there. Only the forced call below brings them back.
  EXPECT_EQ(OpenWmiSession(*collector_, false), 17);
  EXPECT_EQ(OpenWmiSession(*collector_, true), 1);
  EXPECT_NE(collector_->services, nullptr);
}

TEST_F(SystemInfoCollectorTest, an_empty_processor_list_is_kept_as_an_empty_array) {
  Write("proc/cpuinfo", "");
  CSystemInfoCollector& session = Opened();
  Json::Value object(Json::objectValue);
  // An empty file is a successful query with no processors, unlike a missing file, which fails.
  EXPECT_EQ(CollectProcessorInfo(session, object), 0);
  EXPECT_EQ(object["CPU"], Json::Value(Json::arrayValue));
  Write("proc/cpuinfo", "processor : 0\nmodel name : Later\n");
  Json::Value later(Json::objectValue);
  EXPECT_EQ(CollectProcessorInfo(session, later), 0);
  // The empty list counts as a kept value, so the processor written in between is not seen.
  EXPECT_EQ(later["CPU"], Json::Value(Json::arrayValue));
}

TEST_F(SystemInfoCollectorTest, processor_members_follow_the_name_key_and_carry_over_missing_properties) {
  // Two packages; the second names no vendor and so keeps the first one's. The name key of
  // processor 0 opens without a model name, so every name is empty.
  Write("proc/cpuinfo",
        "processor : 0\nvendor_id : FixtureVendor\nphysical id : 0\n\n"
        "processor : 1\nphysical id : 1\nmodel name : Only In Package 1\n\n");
  CSystemInfoCollector& session = Opened();
  Json::Value object(Json::objectValue);
  ASSERT_EQ(CollectProcessorInfo(session, object), 0);
  // The two different physical ids make two packages and so two entries.
  ASSERT_EQ(object["CPU"].size(), 2u);
  for (const Json::Value& cpu : object["CPU"]) {
    EXPECT_EQ(cpu["CPU_Name"], "");
    EXPECT_EQ(cpu["CPU_Manufacturer"], "FixtureVendor");
  }
}

TEST_F(SystemInfoCollectorTest, the_architecture_member_follows_the_kernel_architecture) {
  struct Case {
    const char* arch;  // nullptr: the file is missing
    const char* member;
  };
  // An architecture that is not known gives the text "Error", while a missing file only leaves the
  // member out. In both cases the collection itself succeeds.
  const Case cases[] = {
      {"x86_64", "x64"},
      {"i686", "x86"},
      {"ppc64le", "PowerPC"},
      {"mips64", "MIPS"},
      {"ia64", "Itanium-based systems"},
      {"aarch64", "Error"},
      {"riscv64", "Error"},
      {nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arch == nullptr ? "missing" : c.arch);
    // Every case needs a new collector, because the old one would answer with the processors it
    // kept from the case before.
    SetUp();
    if (c.arch == nullptr)
      Remove("proc/sys/kernel/arch");
    else
      Write("proc/sys/kernel/arch", std::string(c.arch) + "\n");
    Json::Value object(Json::objectValue);
    ASSERT_EQ(CollectProcessorInfo(Opened(), object), 0);
    const Json::Value& cpu = object["CPU"][0];
    if (c.member == nullptr)
      EXPECT_FALSE(cpu.isMember("CPU_Architecture"));
    else
      EXPECT_EQ(cpu["CPU_Architecture"], c.member);
  }
}

TEST(OsCode, linux_codes_begin_with_999_and_windows_codes_follow_the_version) {
  // The code is 999, then 64 or 32 for the word size, then the code page digit: x86_64 with '1'
  // gives 999 64 1.
  EXPECT_EQ(LinuxOsCode("x86_64", '1'), "999641");
  EXPECT_EQ(LinuxOsCode("aarch64", '0'), "999640");
  EXPECT_EQ(LinuxOsCode("s390x", '2'), "999642");
  EXPECT_EQ(LinuxOsCode("i686", '2'), "999322");
  EXPECT_EQ(LinuxOsCode("armv7l", '1'), "999321");
  // The parts are joined without separators: major, minor, the second argument, 64 or 32, and the
  // digit. So 6, 1, 1, 64 and 0 give 611640, while 10, 0, 0, 64 and 1 give 1000641.
  EXPECT_EQ(WindowsCodeFromVersion(L"6.1.7601", 1, true, '0'), "611640");
  EXPECT_EQ(WindowsCodeFromVersion(L"10.0.19045", 0, true, '1'), "1000641");
  EXPECT_EQ(WindowsCodeFromVersion(L"5", 3, false, '2'), "53322");  // a missing token is empty
}

TEST(OsCode, the_code_page_digit_follows_the_locale) {
  struct Case {
    const char* locale;
    unsigned code_page;
    char digit;
  };
  // For the Chinese, English, German and French entries the code page follows the language and
  // region, whatever encoding is named: zh_CN gives 936 with UTF-8, GBK or nothing. The Russian
  // and Japanese ones fall to 65001, and plain C, POSIX and an empty locale to 20127.
  const Case cases[] = {
      {"zh_CN.UTF-8", 936, '0'}, {"zh_CN.GBK", 936, '0'},     {"zh_TW.BIG5", 950, '0'},
      {"zh_CN", 936, '0'},       {"en_US.UTF-8", 1252, '1'},  {"de_DE.ISO-8859-15@euro", 1252, '1'},
      {"fr_FR", 1252, '1'},      {"ru_RU.UTF-8", 65001, '2'}, {"ja_JP.eucJP", 65001, '2'},
      {"C.UTF-8", 65001, '2'},   {"C", 20127, '2'},           {"POSIX", 20127, '2'},
      {"", 20127, '2'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(CodePageOfLocale(c.locale), c.code_page);
    EXPECT_EQ(CodePageDigitOf(c.code_page), c.digit);
  }
  // No locale above yields these two pages, so the digit is checked directly: 54936 counts with
  // the Chinese pages, while 1251 falls into the remaining group.
  EXPECT_EQ(CodePageDigitOf(54936), '0');
  EXPECT_EQ(CodePageDigitOf(1251), '2');
}

TEST(SplitWideText, separators_give_no_empty_tokens_except_a_leading_one) {
  struct Case {
    const wchar_t* text;
    std::vector<std::wstring> tokens;
  };
  // A leading separator gives one empty token, but repeated and trailing ones give none, so
  // `6..1.` has two tokens. An empty text and one made only of separators both give a single empty
  // token, not an empty list.
  const Case cases[] = {
      {L"6.1.7601", {L"6", L"1", L"7601"}},
      {L".6.1", {L"", L"6", L"1"}},
      {L"6..1.", {L"6", L"1"}},
      {L"6", {L"6"}},
      {L"", {L""}},
      {L"...", {L""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWideText(c.text, L"."), c.tokens);
  // Each character of the second argument separates by itself; `.-` is not looked for as a pair.
  EXPECT_EQ(SplitWideText(L"a-b.c", L".-"), (std::vector<std::wstring>{L"a", L"b", L"c"}));
}

}  // namespace
}  // namespace telemetry::inventory
