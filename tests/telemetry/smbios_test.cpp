// SPDX-License-Identifier: MIT
#include "telemetry/inventory/smbios.hpp"

#include <gtest/gtest.h>

#include <string>

namespace telemetry::inventory {
namespace {

// One structure: header, `body` as the rest of the formatted area, then the strings.
std::string Structure(std::uint8_t type, const std::string& body, const std::string& strings = "") {
  std::string s;
  s += static_cast<char>(type);
  // The length byte covers the four header bytes and the body but not the strings, so a 30-byte
  // body gives 34, which is 0x22.
  s += static_cast<char>(4 + body.size());
  // The handle contains a zero byte, so the explicit length of 2 is needed to keep the literal
  // from being cut short.
  s += std::string("\x01\x00", 2);
  s += body;
  // Two zero bytes close a structure without strings. Otherwise each string in `strings` brings
  // its own terminator, and the one added here ends the set.
  s += strings.empty() ? std::string(2, '\0') : strings + std::string(1, '\0');
  return s;
}

// A type 17 record of the full 0x22-byte length.
std::string MemoryDevice17(std::uint16_t size, std::uint8_t type, std::uint16_t speed, std::uint32_t extended = 0) {
  // Offsets below are counted from the start of the record, so each write subtracts the four
  // header bytes that `Structure` adds later. `put16(0x0C, size)` therefore fills body[8] and
  // body[9], low byte first.
  std::string body(0x22 - 4, '\0');
  const auto put16 = [&](std::size_t at, std::uint16_t v) {
    body[at - 4] = static_cast<char>(v & 0xFF);
    body[at - 3] = static_cast<char>(v >> 8);
  };
  put16(0x0C, size);
  body[0x12 - 4] = static_cast<char>(type);
  put16(0x15, speed);
  // The extended size goes in as two halves: 65536 is 0x00010000, so 0 is stored at 0x1C and 1 at
  // 0x1E.
  put16(0x1C, static_cast<std::uint16_t>(extended & 0xFFFF));
  put16(0x1E, static_cast<std::uint16_t>(extended >> 16));
  return Structure(17, body, std::string("DIMM 0\0", 7));
}

// The leading type 0 record has two strings, so the walk must step over a foreign structure and
// its whole string set before it reaches the first memory device.
TEST(Smbios, memory_devices_with_their_size_type_and_speed) {
  const std::string table = Structure(0, std::string(14, '\x01'),
                                      std::string("Vendor\0"
                                                  "1.0\0",
                                                  11)) +
                            MemoryDevice17(16384, 0x1A, 3200) +           // DDR4 16 GiB
                            MemoryDevice17(0, 0x02, 0) +                  // empty slot: left out
                            MemoryDevice17(0x8000 | 512, 0x12, 0xFFFF) +  // 512 KiB, speed unknown
                            MemoryDevice17(0xFFFF, 0x18, 1600) +          // size unknown
                            MemoryDevice17(0x7FFF, 0x22, 4800, 65536) +   // 64 GiB in the extended field
                            Structure(127, "");
  const auto devices = ParseSmbiosMemoryDevices(table);
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].capacity_bytes, 16384ull << 20);
  EXPECT_EQ(devices[0].wmi_memory_type, 26u);
  EXPECT_EQ(devices[0].speed_mts, 3200u);
  // Bit 15 of the size switches the unit from MiB to KiB, hence the shift by 10 here and by 20
  // above.
  EXPECT_EQ(devices[1].capacity_bytes, 512ull << 10);
  // The record holds 0x12, which is 18, but 20 is expected: the type is translated, though the
  // other codes in this table keep their number.
  EXPECT_EQ(devices[1].wmi_memory_type, 20u);
  EXPECT_EQ(devices[1].speed_mts, std::nullopt);
  EXPECT_EQ(devices[2].capacity_bytes, std::nullopt);
  EXPECT_EQ(devices[2].wmi_memory_type, 24u);
  EXPECT_EQ(devices[3].capacity_bytes, 65536ull << 20);
  EXPECT_EQ(devices[3].wmi_memory_type, 34u);
}

TEST(Smbios, a_short_record_gives_only_the_fields_it_holds) {
  // The record is 0x0F bytes long, so the size at 0x0C fits while the type at 0x12 and the speed
  // at 0x15 lie outside it. The missing fields must come back empty, not be read from the string
  // bytes that follow.
  std::string body(0x0F - 4, '\0');  // ends before the memory type
  body[0x0C - 4] = 0x00;
  body[0x0D - 4] = 0x04;  // 1024 MB
  const auto devices = ParseSmbiosMemoryDevices(Structure(17, body));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].capacity_bytes, 1024ull << 20);
  EXPECT_EQ(devices[0].wmi_memory_type, std::nullopt);
  EXPECT_EQ(devices[0].speed_mts, std::nullopt);
}

TEST(Smbios, a_damaged_table_stops_the_walk_and_keeps_what_came_before) {
  const std::string good = MemoryDevice17(2048, 0x1A, 2400);
  struct Case {
    const char* what;
    std::string table;
    std::size_t devices;
  };
  // Where a second `good` follows the damage or the end record, a count of 1 proves that the walk
  // stopped there and did not pick up again further on.
  const Case cases[] = {
      {"formatted area past the end", good + MemoryDevice17(4096, 0x1A, 2400).substr(0, 20), 1},
      {"strings without their end", good + MemoryDevice17(4096, 0x1A, 2400).substr(0, 0x22 + 3), 1},
      {"length below the header", good + std::string("\x11\x02\x00\x00", 4) + good, 1},
      {"nothing after the end record", good + Structure(127, "") + good, 1},
      {"a lone byte", std::string("\x11", 1), 0},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ParseSmbiosMemoryDevices(c.table).size(), c.devices);
  }
}

}  // namespace
}  // namespace telemetry::inventory
