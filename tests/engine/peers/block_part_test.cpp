// SPDX-License-Identifier: MIT
#include "engine/peers/block_part.hpp"

#include <gtest/gtest.h>

#include <string>

#include "engine/peers/piece_picker.hpp"

namespace engine::peers {
namespace {

std::string Bytes(std::size_t from, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((from + i) * 7 + 3);
  return s;
}

TEST(BlockPart, takes_what_a_block_misses_at_its_edges) {
  constexpr std::size_t kBlock = kBlockSize;
  const struct {
    const char* name;
    std::int64_t part_block;  // the block of the part held before, -1 for none
    std::size_t part_bytes;
    std::size_t available;  // bytes in the buffer, going on from the part
    bool ended;
    std::size_t used;
    bool whole;
    bool whole_from_buffer;  // stored straight from the buffer, no copy
    std::size_t part_after;  // bytes of block 4 held afterwards
  } cases[] = {
      {"1 byte, the answer goes on: it waits in the buffer", -1, 0, 1, false, 0, false, false, 0},
      {"1 byte, the answer ended: it is kept", -1, 0, 1, true, 1, false, false, 1},
      {"a whole block less 1, ended", -1, 0, kBlock - 1, true, kBlock - 1, false, false, kBlock - 1},
      {"a part of 1 byte and the block less 1", 4, 1, kBlock - 1, false, kBlock - 1, true, false, kBlock},
      {"a part of a block less 1 and the last byte", 4, kBlock - 1, 1, false, 1, true, false, kBlock},
      {"a part of a block less 1, nothing more, ended", 4, kBlock - 1, 0, true, 0, false, false, kBlock - 1},
      {"the whole block without a part", -1, 0, kBlock + 10, false, kBlock, true, true, 0},
      {"a part of another block is dropped", 3, 1000, kBlock, false, kBlock, true, true, 0},
      {"a part of another block, then a cut", 3, 1000, 500, true, 500, false, false, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPart part;
    if (c.part_block >= 0) {
      const std::string head = Bytes(0, c.part_bytes);
      ASSERT_EQ(part.Take(c.part_block, kBlockSize, head.data(), head.size(), true).used, c.part_bytes);
    }
    const std::size_t from = c.part_block == 4 ? c.part_bytes : 0;
    const std::string buffer = Bytes(from, c.available);
    const BlockPart::Taken taken = part.Take(4, kBlockSize, buffer.data(), buffer.size(), c.ended);
    EXPECT_EQ(taken.used, c.used);
    ASSERT_EQ(taken.whole != nullptr, c.whole);
    if (c.whole) {
      EXPECT_EQ(taken.whole == buffer.data(), c.whole_from_buffer);
      EXPECT_EQ(std::string(taken.whole, kBlock), Bytes(0, kBlock));
    }
    if (!c.whole_from_buffer) {
      EXPECT_EQ(part.Size(), c.part_after);
      EXPECT_EQ(part.View(), Bytes(0, c.part_after));
    }
    EXPECT_EQ(part.Block(), c.part_after > 0 ? 4 : -1);
    // The next bytes of the block come from past the part; the start of another block is its own.
    EXPECT_EQ(part.OffsetFor(4), 4 * std::int64_t{kBlockSize} + static_cast<std::int64_t>(c.part_after));
    EXPECT_EQ(part.OffsetFor(5), 5 * std::int64_t{kBlockSize});
  }
}

TEST(BlockPart, passes_between_a_connection_and_its_source) {
  const std::string head = Bytes(0, 100);
  BlockPart kept;
  BlockPart peer;
  (void)peer.Take(2, kBlockSize, head.data(), head.size(), true);
  peer.PassTo(kept);
  EXPECT_TRUE(peer.Empty());
  EXPECT_EQ(kept.Block(), 2);

  // An empty connection end leaves the source's part alone.
  BlockPart idle;
  idle.PassTo(kept);
  EXPECT_EQ(kept.Size(), 100u);

  BlockPart next;
  next.ResumeFrom(kept);
  EXPECT_TRUE(kept.Empty());
  EXPECT_EQ(next.Block(), 2);
  EXPECT_EQ(next.View(), head);

  // A connection that still holds a part of its own keeps it; the source's goes.
  const std::string other = Bytes(0, 7);
  (void)kept.Take(5, kBlockSize, other.data(), other.size(), true);
  next.ResumeFrom(kept);
  EXPECT_TRUE(kept.Empty());
  EXPECT_EQ(next.Block(), 2);
}

}  // namespace
}  // namespace engine::peers
