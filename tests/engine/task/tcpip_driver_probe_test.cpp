// SPDX-License-Identifier: MIT
#include "engine/task/tcpip_driver_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/file_system.hpp"
#include "tests/support/temp_dir.hpp"

namespace engine::task {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the lowest byte first by shifting, so the result does not depend on the byte order of the
// machine: 0xFEEF04BD becomes BD 04 EF FE. The caller must leave four bytes of room.
void Put32(Bytes& image, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The 40 bytes the probe searches for.
Bytes SearchPattern() {
  // The 14 characters take two bytes each, low byte first, which makes 28. With two zero bytes,
  // six of 0xCC and four of 0x90 that comes to 40.
  Bytes pattern;
  for (const char c : std::string("\\Device\\RasAcd")) {
    pattern.push_back(static_cast<std::uint8_t>(c));
    pattern.push_back(0);
  }
  pattern.insert(pattern.end(), {0, 0});
  pattern.insert(pattern.end(), 6, 0xCC);
  pattern.insert(pattern.end(), 4, 0x90);
  return pattern;
}

// A driver image of `size` bytes holding the pattern at `at`, followed 128 bytes later by the
// value between its guard bytes.
Bytes ImageWithLimit(std::size_t size, std::size_t at, std::uint32_t value) {
  // The filler 0x11 occurs nowhere in the pattern, so the image holds exactly one match. Nothing
  // is checked here: the caller must leave at least 133 bytes from the pattern's start.
  Bytes image(size, 0x11);
  const Bytes pattern = SearchPattern();
  std::copy(pattern.begin(), pattern.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  // The guards sit at 127 and 132, right around the four value bytes at 128 to 131. The pattern
  // ends at 39, so the two do not touch.
  image[at + 127] = 0;
  Put32(image, at + 128, value);
  image[at + 132] = 0xB8;
  return image;
}

// A fixed file-information record (52 bytes) with this version at `at`.
void PutVersion(Bytes& image, std::size_t at, const DriverVersion& v) {
  // Clears the whole record first, so that the fields not set below read as 0 and not as the
  // image's filler.
  std::fill(image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + 52), 0);
  Put32(image, at, 0xFEEF04BD);
  Put32(image, at + 4, 0x00010000);
  // Two version words share each 32-bit field, the first in the upper half: 5.1 is stored as
  // 0x00050001 and 2600.2180 as 0x0A280884.
  Put32(image, at + 8, v.major << 16 | v.minor);
  Put32(image, at + 12, v.build << 16 | v.revision);
  Put32(image, at + 16, v.major << 16 | v.minor);  // product version
  Put32(image, at + 20, v.build << 16 | v.revision);
}

TEST(IsLimitedDriverVersion, follows_the_version_table) {
  struct Case {
    DriverVersion version;
    bool limited;
  };
  // The limit begins at 5.1.2600.2180 in one branch and at 5.2.3790.1 in the next, so 5.2.3790.0
  // is free of it although 5.1.2600.2180 is not. A high revision does not make up for a lower
  // build, as 5.1.2599.5000 shows.
  const Case cases[] = {
      {{4, 9, 9999, 9999}, false}, {{5, 0, 2195, 6717}, false}, {{5, 1, 2600, 2180}, true}, {{5, 1, 2600, 2179}, false},
      {{5, 1, 2599, 5000}, false}, {{5, 1, 2700, 2180}, true},  {{5, 2, 3790, 0}, false},   {{5, 2, 3790, 1}, true},
      {{5, 2, 3789, 9}, false},    {{5, 3, 0, 0}, true},        {{6, 0, 0, 0}, true},       {{10, 0, 19041, 1}, true},
      {{0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLimitedDriverVersion(c.version), c.limited)
        << c.version.major << "." << c.version.minor << "." << c.version.build << "." << c.version.revision;
  }
}

TEST(ParseFileVersion, reads_the_words_of_the_first_aligned_record) {
  Bytes image(4096, 0);
  // A signature at an odd offset is not a record.
  Put32(image, 101, 0xFEEF04BD);
  PutVersion(image, 1000, {5, 1, 2600, 2180});
  PutVersion(image, 2000, {6, 0, 1, 1});
  // Both records are complete, so getting 5.1 and not 6.0 shows that the first one decides.
  const std::optional<DriverVersion> version = ParseFileVersion(image);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 5u);
  EXPECT_EQ(version->minor, 1u);
  EXPECT_EQ(version->build, 2600u);
  EXPECT_EQ(version->revision, 2180u);
}

TEST(ParseFileVersion, ignores_a_record_cut_off_by_the_end) {
  Bytes image(1000, 0);
  // The record begins at 948 and ends exactly at 1000. After four bytes are taken off, its
  // signature and version words are still there but its end is not, and it no longer counts.
  PutVersion(image, 1000 - 52, {6, 1, 0, 0});
  EXPECT_TRUE(ParseFileVersion(image));
  image.pop_back();
  image.pop_back();
  image.pop_back();
  image.pop_back();
  EXPECT_FALSE(ParseFileVersion(image));
  EXPECT_FALSE(ParseFileVersion(Bytes{}));
}

TEST(FindLimitInImage, finds_the_value_128_bytes_after_the_pattern) {
  const Bytes image = ImageWithLimit(0x9000, 0x4000, 10);
  std::uint32_t offset = 0;
  EXPECT_EQ(FindLimitInImage(image, &offset), 10);
  // The offset is that of the value, not of the pattern: 0x4000 plus 128 (0x80) gives 0x4080.
  EXPECT_EQ(offset, 0x4080u);
}

TEST(FindLimitInImage, gives_the_codes_of_a_failed_search) {
  struct Case {
    const char* name;
    Bytes image;
    std::int32_t expected;
  };
  Bytes bad_before = ImageWithLimit(0x9000, 0x4000, 10);
  bad_before[0x4000 + 127] = 1;
  Bytes bad_after = ImageWithLimit(0x9000, 0x4000, 10);
  bad_after[0x4000 + 132] = 0xB9;
  Bytes broken = ImageWithLimit(0x9000, 0x4000, 10);
  broken[0x4000 + 39] = 0x91;  // last byte of the pattern
  // A good pattern stays at 0x4000 while a second one is put at offset 0. The search stops at the
  // first match, and offset 0 counts as not found, so the later one is not tried.
  Bytes at_zero_and_later = ImageWithLimit(0x9000, 0x4000, 10);
  const Bytes pattern = SearchPattern();
  std::copy(pattern.begin(), pattern.end(), at_zero_and_later.begin());
  // The last offset searched is the size less 1025, here 35839, and 35840 is already out of reach.
  // An image of 1025 bytes therefore has only offset 0, which does not count.
  const std::size_t size = 0x9000;
  const Case cases[] = {
      {"no pattern", Bytes(0x9000, 0x11), TcpipDriverProbe::kNoPattern},
      {"pattern at offset 0", ImageWithLimit(0x9000, 0, 10), TcpipDriverProbe::kNoPattern},
      {"first pattern at offset 0", at_zero_and_later, TcpipDriverProbe::kNoPattern},
      {"pattern at the last offset searched", ImageWithLimit(size, size - 1025, 10), 10},
      {"pattern one past the last offset searched", ImageWithLimit(size, size - 1024, 10),
       TcpipDriverProbe::kNoPattern},
      {"pattern broken", broken, TcpipDriverProbe::kNoPattern},
      {"guard byte before the value", bad_before, TcpipDriverProbe::kBadGuardBytes},
      {"guard byte after the value", bad_after, TcpipDriverProbe::kBadGuardBytes},
      {"an image too short to search", Bytes(1025, 0), TcpipDriverProbe::kNoPattern},
      {"an empty image", Bytes{}, TcpipDriverProbe::kNoPattern},
  };
  for (const Case& c : cases) {
    std::uint32_t offset = 0;
    EXPECT_EQ(FindLimitInImage(c.image, &offset), c.expected) << c.name;
  }
}

TEST(HalfOpenLimitFromProbe, takes_two_off_and_caps_at_32) {
  // Two is taken off and the result kept between 1 and 32: 10 gives 8, 3 gives 1, 100 gives 32. A
  // value of 2 would leave 0, so it gives 32, as do the negative codes of a failed probe. The
  // smallest int is listed because subtracting from it would overflow.
  const std::pair<std::int32_t, std::int32_t> cases[] = {
      {10, 8},
      {100, 32},
      {34, 32},
      {33, 31},
      {3, 1},
      {2, 32},
      {0, 32},
      {-1, 32},
      {-3, 32},
      {-6, 32},
      {std::numeric_limits<std::int32_t>::min(), 32},
      {std::numeric_limits<std::int32_t>::max(), 32},
  };
  for (const auto& [found, limit] : cases) EXPECT_EQ(HalfOpenLimitFromProbe(found), limit) << found;
}

// ---- the whole probe on driver files made here

class TcpipDriverProbeFile : public test_support::SandboxedTest {
 protected:
  // The pattern goes to the middle of the file and the version record to 0x200, far enough apart
  // at the sizes used here. The path is the same on each call, so a test has one driver file at a
  // time.
  std::string MakeDriver(std::size_t size, std::uint32_t value, const DriverVersion& version = {5, 1, 2600, 2180}) {
    Bytes image = ImageWithLimit(size, size / 2, value);
    PutVersion(image, 0x200, version);
    const std::string path = sandbox_ / "tcpip.sys";
    test_support::WriteFile(path, std::string(image.begin(), image.end()));
    return path;
  }

  // ReadVersion() has to come first: FindLimit() takes no path and works from what that call
  // stored.
  std::int32_t Probe(const std::string& path) {
    TcpipDriverProbe probe;
    probe.ReadVersion(path.c_str());
    return probe.FindLimit();
  }
};

TEST_F(TcpipDriverProbeFile, finds_the_limit_in_a_driver_file_and_remembers_where) {
  const std::string path = MakeDriver(0x10000, 10);
  TcpipDriverProbe probe;
  probe.ReadVersion(path.c_str());
  EXPECT_EQ(probe.DriverPath(), path);
  EXPECT_EQ(probe.Version().build, 2600u);
  EXPECT_TRUE(probe.IsLimitedVersion());
  EXPECT_EQ(probe.Result(), 0u);
  const std::int32_t found = probe.FindLimit();
  EXPECT_EQ(found, 10);
  // The file is 0x10000 bytes long, so the pattern is at 0x8000 and the value 128 bytes on.
  // Result() was 0 until the search had found it.
  EXPECT_EQ(probe.Result(), 0x8000u + 128);
  EXPECT_EQ(HalfOpenLimitFromProbe(found), 8);
}

TEST_F(TcpipDriverProbeFile, gives_the_codes_of_the_file_checks) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint32_t value;
    DriverVersion version;
    std::int32_t expected;
  };
  // Sizes from 0x8000 to 0x200000 are accepted, both ends included. The value 100 comes back as it
  // is; cutting it to 32 is left to HalfOpenLimitFromProbe().
  const Case cases[] = {
      {"a large value", 0x10000, 100, {5, 1, 2600, 2180}, 100},
      {"a version without the limit", 0x10000, 10, {5, 1, 2600, 2179}, TcpipDriverProbe::kNotLimitedVersion},
      {"0x7fff bytes", 0x7fff, 10, {5, 1, 2600, 2180}, TcpipDriverProbe::kBadSize},
      {"0x8000 bytes", 0x8000, 10, {6, 0, 0, 0}, 10},
      {"0x200000 bytes", 0x200000, 10, {6, 0, 0, 0}, 10},
      {"0x200001 bytes", 0x200001, 10, {6, 0, 0, 0}, TcpipDriverProbe::kBadSize},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Probe(MakeDriver(c.size, c.value, c.version)), c.expected) << c.name;
  }
}

TEST_F(TcpipDriverProbeFile, a_driver_gone_between_version_and_search_gives_minus_2) {
  const std::string path = MakeDriver(0x10000, 10);
  TcpipDriverProbe probe;
  probe.ReadVersion(path.c_str());
  // The version read earlier is kept, so the version check still passes and the loss shows only
  // when FindLimit() opens the file.
  ASSERT_TRUE(platform::RemoveFile(path));
  EXPECT_EQ(probe.FindLimit(), TcpipDriverProbe::kCannotOpen);
}

TEST_F(TcpipDriverProbeFile, no_driver_file_behaves_as_a_failed_probe) {
  TcpipDriverProbe probe;
  probe.ReadVersion(nullptr);
  EXPECT_EQ(probe.DriverPath(), "");
  EXPECT_FALSE(probe.IsLimitedVersion());
  const std::int32_t found = probe.FindLimit();
  EXPECT_EQ(found, TcpipDriverProbe::kNotLimitedVersion);
  EXPECT_EQ(HalfOpenLimitFromProbe(found), 32);

  // A missing file leaves no limited version, and the version is checked before the file is
  // opened, so this gives kNotLimitedVersion and not kCannotOpen.
  EXPECT_EQ(Probe(sandbox_ / "missing.sys"), TcpipDriverProbe::kNotLimitedVersion);
  // A file without a version resource has version 0.
  test_support::WriteFile(sandbox_ / "plain.sys", std::string(0x10000, 'x'));
  EXPECT_EQ(Probe(sandbox_ / "plain.sys"), TcpipDriverProbe::kNotLimitedVersion);
}

}  // namespace
}  // namespace engine::task
