// SPDX-License-Identifier: MIT
#include "engine/dht/kad_node_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "tests/support/power_cut_file_system.hpp"

namespace engine::dht {
namespace {

using test_support::PowerCutFileSystem;
using test_support::ScopedFileBackend;

// Gives the same 20 bytes as IdBytes(fill) below, so an id placed in an image as text can be
// compared with the parsed KadId.
KadId Id(std::uint8_t fill) {
  std::uint8_t bytes[kKadIdBytes];
  std::memset(bytes, fill, sizeof bytes);
  return KadId::FromBytes(bytes);
}

std::string IdBytes(std::uint8_t fill) { return std::string(kKadIdBytes, static_cast<char>(fill)); }

// n compact node infos with ids 0x01.., 0x02.., addresses 10.0.0.i and port 6880 + i.
std::string Nodes(int n) {
  // One entry is 20 id bytes, 4 address bytes and 2 port bytes, 26 in all. The fill and the last
  // address byte both come from i, so entries differ and a lost or shifted one shows up in a
  // comparison.
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += IdBytes(static_cast<std::uint8_t>(i));
    out += std::string{'\x0a', '\x00', '\x00', static_cast<char>(i)};
    const int port = 6880 + i;
    // The port is written high byte first: for i = 1 it is 6881 = 0x1AE1, stored as 1A E1.
    out += static_cast<char>(port >> 8);
    out += static_cast<char>(port & 0xFF);
  }
  return out;
}

// Lengths are taken from the strings as given, with no check, so tests can build images with a
// 19-byte id or a ragged table. BuildNodeCacheImage cannot produce a wrong id length because it
// takes a KadId.
std::string Image(const std::string& id, const std::string& table) {
  return "d2:id" + std::to_string(id.size()) + ":" + id + "5:table" + std::to_string(table.size()) + ":" + table + "e";
}

// Three entries give a table length of 3 * 26 = 78. Two entries plus "xyz" are 55 bytes, and the
// builder cuts them back to 52.
TEST(KadNodeCacheImage, empty_table_and_contacts_are_written_in_the_file_format) {
  const std::string id_bytes("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13", 20);
  const KadId id = KadId::FromBytes(id_bytes.data());
  EXPECT_EQ(BuildNodeCacheImage(id, ""), "d2:id20:" + id_bytes + "5:table0:e");
  EXPECT_EQ(BuildNodeCacheImage(id, Nodes(3)), "d2:id20:" + id_bytes + "5:table78:" + Nodes(3) + "e");
  // Only whole entries are ever written.
  EXPECT_EQ(BuildNodeCacheImage(id, Nodes(2) + "xyz"), "d2:id20:" + id_bytes + "5:table52:" + Nodes(2) + "e");
}

TEST(KadNodeCacheImage, reading_takes_the_id_and_whole_entries_or_refuses_the_image) {
  struct Case {
    const char* name;
    std::string image;
    NodeCacheError error;
    std::string table;  // expected when accepted
  };
  // A bad id refuses the image, but a missing or mistyped table only leaves the table empty, since
  // the id is still usable. A table is cut to whole entries: 27 bytes keep 26, 25 bytes keep none.
  // Damage to the bencode itself, such as a length running past the end, is refused before the id
  // matters.
  const Case cases[] = {
      {"two entries", Image(IdBytes(7), Nodes(2)), NodeCacheError::kNone, Nodes(2)},
      {"27-byte table: one entry", Image(IdBytes(7), Nodes(1) + "x"), NodeCacheError::kNone, Nodes(1)},
      {"25-byte table: none", Image(IdBytes(7), Nodes(1).substr(0, 25)), NodeCacheError::kNone, ""},
      {"no table", "d2:id20:" + IdBytes(7) + "e", NodeCacheError::kNone, ""},
      {"table not a string", "d2:id20:" + IdBytes(7) + "5:tablel1:xee", NodeCacheError::kNone, ""},
      {"unknown keys ignored", "d1:a1:b2:id20:" + IdBytes(7) + "1:z0:e", NodeCacheError::kNone, ""},
      {"id of 19 bytes", Image(IdBytes(7).substr(0, 19), Nodes(1)), NodeCacheError::kBadId, ""},
      {"id of 21 bytes", Image(IdBytes(7) + "x", Nodes(1)), NodeCacheError::kBadId, ""},
      {"no id", "d5:table0:e", NodeCacheError::kBadId, ""},
      {"id carrying a number", "d2:idi5ee", NodeCacheError::kBadId, ""},
      {"id is a list", "d2:idl20:" + IdBytes(7) + "ee", NodeCacheError::kBadId, ""},
      {"a list", "l2:id20:" + IdBytes(7) + "e", NodeCacheError::kNotDictionary, ""},
      {"text", "hello", NodeCacheError::kNotDictionary, ""},
      {"table longer than the file", "d2:id20:" + IdBytes(7) + "5:table99:abce", NodeCacheError::kNotDictionary, ""},
      {"no closing e", "d2:id20:" + IdBytes(7), NodeCacheError::kNotDictionary, ""},
      {"deep nesting", "d1:a" + std::string(5000, 'l'), NodeCacheError::kNotDictionary, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeCacheContent out;
    // Both fields start with marker values. On refusal they must still be there, and on success an
    // absent table has to replace "before" with an empty string.
    out.own_id = Id(0x55);
    out.table = "before";
    const std::error_code error = ParseNodeCacheImage(c.image.data(), static_cast<std::int64_t>(c.image.size()), out);
    if (c.error == NodeCacheError::kNone) {
      EXPECT_FALSE(error) << error.message();
      EXPECT_EQ(out.own_id, Id(7));
      EXPECT_EQ(out.table, c.table);
    } else {
      EXPECT_EQ(error, make_error_code(c.error)) << error.message();
      EXPECT_EQ(out.own_id, Id(0x55));  // untouched
      EXPECT_EQ(out.table, "before");
    }
  }
}

// Here a true std::error_code means refusal. The full image is 144 bytes, so the loop tries the
// prefixes of 0 to 143 bytes, and each one lacks at least the closing e.
TEST(KadNodeCacheImage, every_truncation_and_single_byte_corruption_is_refused_or_read_safely) {
  const std::string image = BuildNodeCacheImage(Id(9), Nodes(4));
  for (std::size_t cut = 0; cut < image.size(); ++cut) {
    NodeCacheContent out;
    EXPECT_TRUE(ParseNodeCacheImage(image.data(), static_cast<std::int64_t>(cut), out)) << cut;
  }
  // The fixed seed repeats the same 2000 corruptions on each run, so a failure can be reproduced.
  std::mt19937 random(42);
  for (int round = 0; round < 2000; ++round) {
    std::string bad = image;
    bad[random() % bad.size()] = static_cast<char>(random());
    NodeCacheContent out;
    // A changed byte inside the id or an entry still leaves valid bencode, so acceptance is
    // allowed. What must hold then is that the table has whole entries and is no longer than the
    // input.
    if (!ParseNodeCacheImage(bad.data(), static_cast<std::int64_t>(bad.size()), out)) {
      EXPECT_EQ(out.table.size() % kCompactNodeBytes, 0u);
      EXPECT_LE(out.table.size(), bad.size());
    }
  }
}

class KadNodeCacheFile : public ::testing::Test {
 protected:
  // The result stays in content_ between calls, and a failed read leaves it alone, so a test that
  // checks for "nothing read" has to reset it first.
  std::error_code Read(const std::string& path) { return ReadNodeCacheFile(path, content_); }

  PowerCutFileSystem disk_;
  // Must be declared after disk_, which it refers to: members are built in this order and
  // destroyed in reverse.
  ScopedFileBackend use_{disk_};
  NodeCacheContent content_;
};

// No folder is made beforehand, so the save has to create the whole path. The second NodeCachePath
// check shows that a trailing slash in the base is not doubled.
TEST_F(KadNodeCacheFile, save_creates_the_folders_and_a_restart_reads_the_same_id_and_contacts) {
  const std::string path = NodeCachePath("/home/u/.local/share");
  EXPECT_EQ(path, "/home/u/.local/share/ORLE/Tolvane/TolvaneKademlia.kad");
  EXPECT_EQ(NodeCachePath("/data/"), "/data/ORLE/Tolvane/TolvaneKademlia.kad");
  ASSERT_FALSE(WriteNodeCacheFile(path, BuildNodeCacheImage(Id(3), Nodes(5))));
  disk_.PowerCut();  // the save was durable
  ASSERT_FALSE(Read(path));
  EXPECT_EQ(content_.own_id, Id(3));
  EXPECT_EQ(content_.table, Nodes(5));
}

TEST_F(KadNodeCacheFile, size_bounds_are_one_byte_to_three_mebibytes) {
  // The largest image that is accepted: exactly 3 MiB, its table ending in a short tail.
  const std::int64_t table_length = kNodeCacheMaxBytes - 44;
  std::string image = "d2:id20:" + IdBytes(4) + "5:table" + std::to_string(table_length) + ":";
  image.append(static_cast<std::size_t>(table_length), '\x01');
  image += 'e';
  ASSERT_EQ(static_cast<std::int64_t>(image.size()), kNodeCacheMaxBytes);
  disk_.WriteDurable("/c/max", image);
  ASSERT_FALSE(Read("/c/max"));
  EXPECT_EQ(content_.table.size(), static_cast<std::size_t>(table_length) / kCompactNodeBytes * kCompactNodeBytes);

  disk_.WriteDurable("/c/over", image + "e");
  disk_.WriteDurable("/c/empty", "");
  disk_.WriteDurable("/c/one", "d");
  // Clears the large table read above; otherwise the last two checks could not show that the four
  // failed reads stored nothing.
  content_ = {};
  EXPECT_EQ(Read("/c/over"), make_error_code(NodeCacheError::kTooLarge));
  EXPECT_EQ(Read("/c/empty"), make_error_code(NodeCacheError::kEmpty));
  // One byte passes the size check and is refused only by the parser.
  EXPECT_EQ(Read("/c/one"), make_error_code(NodeCacheError::kNotDictionary));
  EXPECT_EQ(Read("/c/missing"), make_error_code(NodeCacheError::kMissing));
  EXPECT_TRUE(content_.own_id.IsZero());
  EXPECT_TRUE(content_.table.empty());
}

TEST_F(KadNodeCacheFile, a_save_cut_short_by_power_or_a_full_disk_keeps_the_previous_cache) {
  const std::string path = "/c/TolvaneKademlia.kad";
  const std::string old_image = BuildNodeCacheImage(Id(1), Nodes(2));
  disk_.WriteDurable(path, old_image);
  // The save is stopped while writing data, while flushing it and while renaming it into place. At
  // each point the old file must still be complete under its own name.
  for (const char* cut_at : {"WriteAt", "Sync", "Rename"}) {
    SCOPED_TRACE(cut_at);
    bool cut = false;
    // Freezes the disk at the first matching call; the flag keeps later calls of the same name
    // from doing it again.
    disk_.SetCallHook([&](const char* call) {
      if (!cut && std::strcmp(call, cut_at) == 0) {
        cut = true;
        disk_.SetFrozen(true);
      }
    });
    EXPECT_TRUE(WriteNodeCacheFile(path, BuildNodeCacheImage(Id(2), Nodes(40))));
    // The hook holds a reference to cut, which ends with this loop pass, so it is removed here,
    // before the disk is thawed and read.
    disk_.SetCallHook({});
    disk_.SetFrozen(false);
    disk_.PowerCut();
    ASSERT_FALSE(Read(path));
    EXPECT_EQ(content_.own_id, Id(1));
    EXPECT_EQ(content_.table, Nodes(2));
  }

  // The old image is 91 bytes, which leaves 100 free, while the new one needs 1081. The save must
  // fail without having given up the old file to make room.
  PowerCutFileSystem small(old_image.size() + 100);
  small.WriteDurable(path, old_image);
  ScopedFileBackend use_small(small);
  EXPECT_EQ(WriteNodeCacheFile(path, BuildNodeCacheImage(Id(2), Nodes(40))).value(), ENOSPC);
  ASSERT_FALSE(Read(path));
  EXPECT_EQ(content_.own_id, Id(1));
  EXPECT_EQ(content_.table, Nodes(2));
}

}  // namespace
}  // namespace engine::dht
