// SPDX-License-Identifier: MIT
#include "telemetry/inventory/source_parsers.hpp"

#include <gtest/gtest.h>

namespace telemetry::inventory {
namespace {

// Feeds short literal texts to the parsers of Linux system files and ID lists and checks the
// values that come out. Each test is self-contained: it calls one parser on text held in memory,
// so no file is read and no order between tests matters. The inputs mix well-formed entries with
// broken, incomplete or oddly ordered ones, because the parsers are expected to skip or refuse
// those and still return the good entries around them.
TEST(CpuInfo, blocks_begin_at_each_processor_line) {
  const auto blocks = ParseCpuInfo(
      "processor\t: 0\nmodel name\t: A  B \nphysical id\t: 0\n\n"
      "processor\t: 1\nmodel name\t: A  B\n"
      "processor\t: 2\n"  // no blank line before it
      "garbage line without colon\n: value without key\n\n\n");
  ASSERT_EQ(blocks.size(), 3u);
  // Blanks at the end of the value are trimmed, but the two spaces inside it stay.
  EXPECT_EQ(blocks[0].at("model name"), "A  B");
  EXPECT_EQ(blocks[0].at("physical id"), "0");
  EXPECT_EQ(blocks[1].at("processor"), "1");
  EXPECT_EQ(blocks[2].at("processor"), "2");
  // Only `processor` is left in the last block: a line without a colon and a line with an empty
  // key both add nothing.
  EXPECT_EQ(blocks[2].size(), 1u);
}

TEST(MemInfo, total_is_read_in_bytes_or_not_at_all) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> total;
  };
  // Position and a missing final newline do not matter, but the unit does: only kB is accepted,
  // and 2048 kB becomes 2097152 bytes. A number that cannot be held gives no value instead of a
  // wrapped one.
  const Case cases[] = {
      {"MemTotal:       16318412 kB\nMemFree: 1 kB\n", 16318412ull * 1024},
      {"MemFree: 1 kB\nMemTotal: 2048 kB", 2048ull * 1024},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt},  // past 64 bits
      {"MemTotal: 18014398509481984 kB\n", std::nullopt},     // 2^54 KiB: bytes past 64 bits
      {"MemTotal: 12 MB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseMemTotalBytes(c.text), c.total);
  }
}

TEST(DpkgStatus, lists_only_installed_packages_with_their_versions) {
  const auto packages = ParseDpkgStatus(
      "Package: a\r\nStatus: install ok installed\r\nVersion: 1.0\r\nDescription: x\r\n more: text\r\n\r\n"
      "Package: b\nStatus: deinstall ok config-files\nVersion: 2\n\n"
      "Package: c\nStatus: install ok half-configured\nVersion: 3\n\n"
      "Status: install ok installed\nVersion: 4\n\n"  // no name
      "Package: d\nVersion: 5\nStatus: install ok installed");
  // Only a and d qualify. Package a has CRLF line ends and a continuation line with a colon that
  // must not become a field; d names its version before its status and ends without a newline. The
  // state must be exactly `installed`, so `half-configured` is left out.
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].name, "a");
  EXPECT_EQ(packages[0].version, "1.0");
  EXPECT_EQ(packages[1].name, "d");
  EXPECT_EQ(packages[1].version, "5");
}

TEST(PciIds, names_are_found_for_the_vendor_and_its_own_devices_only) {
  // 1111 occurs twice on purpose: as a subsystem line with two tabs under the first vendor, and as
  // a real device of the second. The class section at the end has a similar layout but holds no
  // vendors.
  const char* ids =
      "# comment\n"
      "1234  First Vendor\n"
      "\tabcd  Device of First\n"
      "\t\t1111 2222  Subsystem abcd\n"
      "5678  Second Vendor\n"
      "\t1111  Device of Second\n"
      "C 03  Display controller\n"
      "\t00  VGA compatible controller\n";
  struct Case {
    const char* vendor;
    const char* device;
    const char* vendor_name;
    const char* device_name;
  };
  // The lookup ignores the case of hex digits. An unknown vendor leaves both names empty, even
  // when another vendor has a device with that number.
  const Case cases[] = {
      {"1234", "abcd", "First Vendor", "Device of First"},
      {"1234", "ABCD", "First Vendor", "Device of First"},
      {"1234", "1111", "First Vendor", ""},  // 1111 is only the second vendor's
      {"5678", "1111", "Second Vendor", "Device of Second"},
      {"9999", "abcd", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.vendor) + ":" + c.device);
    const PciNames names = LookUpPciNames(ids, c.vendor, c.device);
    EXPECT_EQ(names.vendor, c.vendor_name);
    EXPECT_EQ(names.device, c.device_name);
  }
}

TEST(PciIds, sysfs_ids_are_normalized) {
  // The `0x` prefix and the newline are dropped and letters become lower case. What remains must
  // be four hex digits, otherwise the result is empty.
  EXPECT_EQ(NormalizePciId("0x10DE\n"), "10de");
  EXPECT_EQ(NormalizePciId("8086"), "8086");
  EXPECT_EQ(NormalizePciId("0x123"), "");
  EXPECT_EQ(NormalizePciId("0xzzzz"), "");
}

TEST(AsoundCards, long_names_by_card_index) {
  const auto cards = ParseAsoundCards(
      " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
      "                      HDA Intel PCH at 0xf7f10000 irq 32\n"
      "29 [ThinkPadEC     ]: ThinkPad EC - ThinkPad Console Audio Control\n"
      "--- no soundcards ---\n");
  // Keys are the printed card numbers, so 0 and 29 may leave a gap. The name starts after the
  // spaced hyphen, which is why the one inside `HDA-Intel` does not split it. The indented second
  // line and the notice add no card.
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards.at(0), "HDA Intel PCH");
  EXPECT_EQ(cards.at(29), "ThinkPad Console Audio Control");
}

TEST(MountInfo, root_file_system_type_is_that_of_the_last_mount_on_root) {
  // Optional fields such as `shared:1` may be present or not, so the type has to be found behind
  // the lone `-` and not at a fixed column.
  EXPECT_EQ(RootFileSystemType("21 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
                               "22 21 0:20 / /proc rw - proc proc rw\n"),
            "ext4");
  // A later mount on `/` covers the earlier one, so overlay wins over rootfs.
  EXPECT_EQ(RootFileSystemType("1 0 0:1 / / rw - rootfs rootfs rw\n2 1 0:2 / / rw master:1 - overlay overlay rw\n"),
            "overlay");
  EXPECT_EQ(RootFileSystemType("22 21 0:20 / /proc rw - proc proc rw\n"), std::nullopt);
  EXPECT_EQ(RootFileSystemType("1 0 0:1 / / rw\n"), std::nullopt);  // no separator
}

}  // namespace
}  // namespace telemetry::inventory
