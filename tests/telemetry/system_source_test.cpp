// SPDX-License-Identifier: MIT
#include "telemetry/inventory/system_source.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace telemetry::inventory {
namespace {

// Builds a small tree of directories and files in a temporary sandbox and checks what SystemSource
// reads from it. The source gets sandbox_/root/ as its root, and a file named outside lies beside
// that root as the target of paths that climb out. Tests add links, directories or a pipe, then
// query the source with paths relative to the root. The last test leaves the sandbox and compares
// a source without facts with one for the running system.
class SystemSourceTest : public test_support::SandboxedTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sandbox_ / "root/sys/class/net/eth0");
    // The text is 11 bytes long, 8 for the first line and 3 for the second; the size-limit test
    // depends on this.
    test_support::WriteFile(sandbox_ / "root/sys/class/net/eth0/speed", "  1000 \n-1\n");
    test_support::WriteFile(sandbox_ / "outside", "secret");
  }
  SystemSource Source() const { return SystemSource(sandbox_ / "root/", {}); }
};

TEST_F(SystemSourceTest, paths_that_leave_the_root_are_refused) {
  const SystemSource source = Source();
  EXPECT_EQ(source.ReadValue("sys/class/net/eth0/speed"), "1000");
  // The first two lead to the existing file outside, so a refusal cannot be mistaken for a missing
  // file. "sys/class/.." would stay inside the root and is refused all the same. The length 6
  // keeps the zero byte in the string; without it the path would end at "sys", which exists.
  const std::string paths[] = {"../outside",    "sys/../../outside",       "sys/class/..",
                               "/etc/hostname", std::string("sys\0/x", 6), ""};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_EQ(source.ReadFile(path), std::nullopt);
    EXPECT_FALSE(source.Exists(path));
    // Starts as true so that the check below proves that the call clears it.
    bool present = true;
    EXPECT_TRUE(source.ListDirectory(path, &present).empty());
    EXPECT_FALSE(present);
  }
}

TEST_F(SystemSourceTest, reads_are_bounded_and_only_of_regular_files) {
  const SystemSource source = Source();
  // The limit is inclusive: 11 bytes pass a limit of 11. With 10 the result is no value, not the
  // first 10 bytes.
  EXPECT_EQ(source.ReadFile("sys/class/net/eth0/speed", 11), "  1000 \n-1\n");
  EXPECT_EQ(source.ReadFile("sys/class/net/eth0/speed", 10), std::nullopt);
  EXPECT_EQ(source.ReadFile("sys/class/net/eth0"), std::nullopt);  // a directory
  EXPECT_EQ(source.ReadFile("sys/class/net/eth0/missing"), std::nullopt);

  // A pipe with no writer would block a reader for ever: it is not read.
  test_support::RequireProgram("mkfifo", "coreutils");
  test_support::RunChecked({"mkfifo", sandbox_ / "root/sys/class/net/eth0/fifo"});
  // The pipe exists for the source, so the refusal below is due to its type.
  EXPECT_TRUE(source.Exists("sys/class/net/eth0/fifo"));
  EXPECT_EQ(source.ReadFile("sys/class/net/eth0/fifo"), std::nullopt);
}

TEST_F(SystemSourceTest, directories_list_sorted_and_tell_missing_from_empty) {
  std::filesystem::create_directories(sandbox_ / "root/sys/class/net/b0");
  std::filesystem::create_directories(sandbox_ / "root/sys/class/net/a0");
  std::filesystem::create_directories(sandbox_ / "root/sys/block");
  const SystemSource source = Source();
  bool present = false;
  EXPECT_EQ(source.ListDirectory("sys/class/net", &present), (std::vector<std::string>{"a0", "b0", "eth0"}));
  EXPECT_TRUE(present);
  EXPECT_TRUE(source.ListDirectory("sys/block", &present).empty());
  EXPECT_TRUE(present);
  EXPECT_TRUE(source.ListDirectory("sys/missing", &present).empty());
  EXPECT_FALSE(present);
}

TEST_F(SystemSourceTest, link_targets_give_their_last_component) {
  // Nothing exists at this target, so the name has to come from the text of the link.
  std::filesystem::create_symlink("../../bus/pci/drivers/e1000e", sandbox_ / "root/sys/class/net/eth0/driver");
  std::filesystem::create_symlink("..", sandbox_ / "root/sys/class/net/eth0/up");
  const SystemSource source = Source();
  EXPECT_EQ(source.LinkTargetName("sys/class/net/eth0/driver"), "e1000e");
  EXPECT_EQ(source.LinkTargetName("sys/class/net/eth0/speed"), std::nullopt);  // not a link
  // ".." as a name is still refused where it is used in a path.
  const auto up = source.LinkTargetName("sys/class/net/eth0/up");
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(source.ReadFile("sys/module/" + *up + "/version"), std::nullopt);
}

TEST(SystemSourceFacts, unset_facts_read_as_unknown_and_the_running_system_knows_its_own) {
  const SystemSource fixture("/nonexistent", {});
  EXPECT_EQ(fixture.RootFileSystemId(), std::nullopt);
  EXPECT_TRUE(fixture.Ipv4Addresses().empty());
  EXPECT_EQ(fixture.root(), "/nonexistent");

  const auto running = SystemSource::Running();
  EXPECT_EQ(running->root(), "/");
  EXPECT_TRUE(running->RootFileSystemId().has_value());
  bool loopback = false;
  for (const InterfaceIpv4& a : running->Ipv4Addresses()) loopback = loopback || a.ip == 0x0100007Fu;
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace telemetry::inventory
