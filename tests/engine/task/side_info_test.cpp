// SPDX-License-Identifier: MIT
// The side-info file that lets a task continue after a restart: what is written, what is read back,
// and what a damaged or hostile file does (nothing but leave the values as they were).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/task/base_work.hpp"
#include "engine/task/engine_core.hpp"
#include "tests/support/power_cut_file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

// Run and Refresh do nothing, so a test drives the setters and the side-info calls directly, with
// no task work of its own in between.
class TestWork final : public TBaseWork {
 public:
  // Stops while the object is still a TestWork; once the base destructor runs, virtual calls no
  // longer reach these overrides.
  ~TestWork() override { (void)Stop(); }
  void Run() override {}
  void Refresh() override {}
};

std::string Value(const engine::base::QStr& s) { return std::string(s.View()); }

class SideInfoTest : public test_support::SandboxedTest {
 protected:
  const std::string path_ = sandbox_ / "part.tvinfo";
};

TEST_F(SideInfoTest, values_survive_a_write_and_a_read_byte_for_byte) {
  const std::string torrent = "d4:infod6:lengthi5e4:name1:aee";
  // The explicit length 8 keeps the bytes after the embedded zero, and the literal is split
  // because "\x01e" would be read as one longer hex escape.
  const std::string bits(
      "d1:x\0\xff\x01"
      "e",
      8);
  const std::string seeds = "0123456789";
  {
    TestWork w;
    w.SetTorrentData(torrent.data(), static_cast<std::int64_t>(torrent.size()));
    w.SetBitsData(bits.data(), static_cast<std::int64_t>(bits.size()));
    w.SetSeedsData(seeds.data(), static_cast<std::int64_t>(seeds.size()));
    EXPECT_TRUE(w.IsSideInfoDirty());
    EXPECT_EQ(w.WriteSideInfo(path_.c_str()), 1);
    EXPECT_FALSE(w.IsSideInfoDirty());
  }
  // A second object, so whatever it holds can only have come from the file.
  TestWork r;
  EXPECT_EQ(r.ReadSideInfo(path_.c_str()), 1);
  EXPECT_EQ(Value(r.TorrentData()), torrent);
  EXPECT_EQ(Value(r.BitsData()), bits);
  EXPECT_EQ(Value(r.SeedsData()), seeds);
  EXPECT_TRUE(r.PartData().IsEmpty());
  EXPECT_FALSE(r.IsSideInfoDirty()) << "what was read is on disk already";
  EXPECT_EQ(r.ReadSideInfo(""), 0);
  EXPECT_EQ(r.WriteSideInfo(nullptr), 0);
}

TEST_F(SideInfoTest, a_damaged_or_hostile_file_changes_nothing) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each entry breaks the format differently: "d4:bits20:abc", for one, promises 20 bytes and has
  // 3.
  const Case cases[] = {
      {"empty", ""},
      {"truncated inside a value", "d4:bits20:abc"},
      {"truncated after a key", "d7:torrent"},
      {"a length past the end", "d4:bits99999999999:x e"},
      {"a negative length", "d4:bits-5:abcdee"},
      {"not a dictionary", "l4:bitse"},
      {"a bare integer", "i42e"},
      {"nested too deep", std::string(5000, 'l') + std::string(5000, 'e')},
      {"binary noise", std::string("\x00\xff\x13\x37\xde\xad", 6)},
      {"values of two bytes carry nothing", "d4:bits2:de4:part2:lee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::WriteFile(path_, c.bytes);
    TestWork w;
    const std::string kept = "kept";
    // Set beforehand because a reader that clears its fields on bad input would go unnoticed if
    // all of them started empty.
    w.SetPartData(kept.data(), 4);
    // The result is 1 even for these files, so it does not tell whether any value was loaded.
    EXPECT_EQ(w.ReadSideInfo(path_.c_str()), 1);
    EXPECT_TRUE(w.TorrentData().IsEmpty());
    EXPECT_TRUE(w.BitsData().IsEmpty());
    EXPECT_EQ(Value(w.PartData()), "kept");
  }
}

TEST_F(SideInfoTest, a_power_cut_during_a_save_leaves_the_old_file_or_the_new_one) {
  const std::string old_bits = "old-resume-values";
  const std::string new_bits = "new-resume-values-that-are-longer";
  // Cut the power before each step of the second save in turn.
  for (int cut_at = 0;; ++cut_at) {
    SCOPED_TRACE(cut_at);
    test_support::PowerCutFileSystem disk;
    std::optional<std::string> after;
    bool cut = false;
    {
      test_support::ScopedFileBackend scoped(disk);
      TestWork w;
      w.SetBitsData(old_bits.data(), static_cast<std::int64_t>(old_bits.size()));
      // The first save finishes before the hook is installed, so only calls of the second save are
      // counted.
      ASSERT_EQ(w.WriteSideInfo("/part.tvinfo"), 1);
      int calls = 0;
      disk.SetCallHook([&](const char*) {
        // With cut_at 0 the power goes at the first call. If a save makes 5 calls, 0 to 4 cut
        // inside it and 5 never fires.
        if (calls++ == cut_at && !cut) {
          cut = true;
          disk.PowerCut();
        }
      });
      w.SetBitsData(new_bits.data(), static_cast<std::int64_t>(new_bits.size()));
      (void)w.WriteSideInfo("/part.tvinfo");
      // Removed before the read below, whose own file calls would otherwise advance the counter
      // and could trigger the cut.
      disk.SetCallHook(nullptr);
      // The save ran to its end, so cutting now shows whether its result was really synced.
      if (!cut) disk.PowerCut();
      TestWork r;
      r.ReadSideInfo("/part.tvinfo");
      after = Value(r.BitsData());
    }
    ASSERT_TRUE(after == old_bits || after == new_bits) << *after;
    // An uncut save means that every step has had its turn, which ends the loop.
    if (!cut) {
      EXPECT_EQ(*after, new_bits) << "a completed save is durable";
      break;
    }
  }
}

}  // namespace
}  // namespace engine::task
