// SPDX-License-Identifier: MIT
#include "app/status_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "platform/process.hpp"
#include "tests/support/programs.hpp"
#include "tests/support/temp_dir.hpp"

namespace app {
namespace {

// Each step is 1024 times the last; kTiB is 2^40, so the type has to be 64 bits wide.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB << 10;
constexpr std::uint64_t kGiB = kMiB << 10;
constexpr std::uint64_t kTiB = kGiB << 10;
constexpr std::uint64_t kPartSizes = 10321174528;  // the seven parts of the job

struct SizeCase {
  std::uint64_t bytes;
  const char* text;
};
// Rows sit on both sides of each step because the unit is picked before rounding: 1048575 is below
// kMiB, so it stays in KB and 1023.999 becomes "1024.0 KB". Zero gives the empty text, which
// SizeText has to replace.
constexpr SizeCase kSizeCases[] = {
    {0, ""},
    {1, "1 B"},
    {1023, "1023 B"},
    {1024, "1.0 KB"},
    {1280, "1.2 KB"},  // exactly 1.25: ties go to the even digit
    {1331, "1.3 KB"},
    {1536, "1.5 KB"},
    {kMiB - 1, "1024.0 KB"},  // rounds up without moving to the next unit
    {kMiB, "1.0 MB"},
    {kGiB - 1, "1024.0 MB"},
    {kGiB, "1.0 GB"},
    {kGiB + kGiB / 2, "1.5 GB"},
    {kPartSizes, "9.6 GB"},
    {kTiB - 1, "1024.0 GB"},
    {kTiB, "1.0 TB"},
    {std::numeric_limits<std::uint64_t>::max(), "16777216.0 TB"},  // the quotient uses all 64 bits
};

struct SpeedCase {
  std::uint32_t bytesPerSecond;
  const char* text;
};
// Unlike a size, a speed of zero has a text. The field holds 32 bits, so GB is the largest unit
// reachable; 0xCCCCCCCB / 2^30 is just under 3.2, and from the next value on the speed counts as
// unknown.
constexpr SpeedCase kSpeedCases[] = {
    {0, "0 B/s"},
    {1023, "1023 B/s"},
    {1024, "1.0 KB/s"},
    {1536, "1.5 KB/s"},
    {kMiB - 1, "1024.0 KB/s"},
    {kMiB, "1.0 MB/s"},
    {kGiB - 1, "1024.0 MB/s"},
    {kGiB, "1.0 GB/s"},
    {0xCCCCCCCB, "3.2 GB/s"},
    {0xCCCCCCCC, "未知"},
    {0xFFFFFFFF, "未知"},
};

struct DurationCase {
  std::uint32_t seconds;
  const char* text;
};
// From a minute up to a day two units are shown; after that one, cut off rather than rounded:
// 2591999 / 86400 = 29.99 gives 29 days. The top value is still a duration here, not unknown:
// 4294967295 / 31104000 = 138.08.
constexpr DurationCase kDurationCases[] = {
    {0, "0 秒"},
    {59, "59 秒"},
    {60, "1 分钟 0 秒"},
    {61, "1 分钟 1 秒"},
    {3599, "59 分钟 59 秒"},
    {3600, "1 小时 0 分钟"},
    {3661, "1 小时 1 分钟"},
    {86399, "23 小时 59 分钟"},
    {86400, "约 1 天"},
    {2591999, "约 29 天"},
    {2592000, "约 1 月"},  // a month is 30 days
    {31103999, "约 11 月"},
    {31104000, "约 1 年"},  // a year is 360 days
    {0xCCCCCCCB, "约 110 年"},
    {0xFFFFFFFF, "约 138 年"},
};

struct PercentCase {
  std::uint32_t hundredths;
  const char* text;
};
// Input is in hundredths of a percent. A fraction keeps both digits, so 10 gives "0.10%", and
// values above 10000 are not capped.
constexpr PercentCase kPercentCases[] = {
    {0, "0%"},     {1, "0.01%"},     {10, "0.10%"},   {100, "1%"},     {1234, "12.34%"},
    {5000, "50%"}, {9999, "99.99%"}, {10000, "100%"}, {13300, "133%"},
};

// The loops are separate functions so that the plain tests and the locale test check the same
// rows. EXPECT_EQ carries on after a mismatch, and the streamed input names the failing row.
void CheckSizes() {
  for (const SizeCase& c : kSizeCases) EXPECT_EQ(FormatSize(c.bytes), c.text) << c.bytes;
}
void CheckSpeeds() {
  for (const SpeedCase& c : kSpeedCases) EXPECT_EQ(FormatSpeed(c.bytesPerSecond), c.text) << c.bytesPerSecond;
}
void CheckDurations() {
  for (const DurationCase& c : kDurationCases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}
void CheckPercents() {
  for (const PercentCase& c : kPercentCases) EXPECT_EQ(FormatPercent(c.hundredths), c.text) << c.hundredths;
}

TEST(FormatSize, picks_the_unit_at_each_binary_step_and_rounds_to_one_decimal) { CheckSizes(); }
TEST(FormatSpeed, picks_the_unit_at_each_step_and_shows_unknown_from_the_mark) { CheckSpeeds(); }
TEST(FormatDuration, counts_30_day_months_and_360_day_years) { CheckDurations(); }
TEST(FormatPercent, drops_the_fraction_only_when_it_is_zero) { CheckPercents(); }

// A toolkit may switch the whole process to the user's locale; the numbers must still use '.'.
class StatusTextUnderLocale : public test_support::SandboxedTest {
 protected:
  // gtest runs this even when an ASSERT ends the body early. The locale belongs to the whole
  // process, so without the reset later tests would inherit the decimal comma.
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
  }
};

TEST_F(StatusTextUnderLocale, numbers_keep_the_decimal_point_in_a_decimal_comma_locale) {
  const std::string localedef = test_support::RequireProgram("localedef", "libc-bin");
  ASSERT_FALSE(localedef.empty());
  // Built into the sandbox, so the test needs no locale installed on the machine.
  const platform::ProcessResult built =
      platform::RunProcess({localedef, "-i", "de_DE", "-f", "UTF-8", sandbox_ / "de_DE.UTF-8"}, 60000);
  // Only the start is asserted; whether a usable locale came out shows at setlocale below, which
  // prints the tool's output on failure.
  ASSERT_TRUE(built.started);
  // Must precede setlocale, since glibc consults LOCPATH when it loads the locale.
  ASSERT_EQ(setenv("LOCPATH", sandbox_.path().c_str(), 1), 0);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << built.output;
  // Proves the premise: under a '.' locale the checks below would pass even for formatters that
  // follow the locale.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  CheckSizes();
  CheckSpeeds();
  CheckDurations();
  CheckPercents();
}

TEST(SizeText, shows_downloaded_over_total_and_total_twice_once_finished) {
  struct Case {
    int jobState;
    std::uint64_t downloaded;
    std::uint64_t partSizes;
    const char* text;
  };
  // In state 8 the left side ignores the downloaded count, so even 0 or a partial count shows the
  // total twice.
  const Case cases[] = {
      {4, 0, kPartSizes, "0 B/9.6 GB"},  // nothing downloaded yet: "0 B", not the empty text
      {4, kGiB + kGiB / 2, kPartSizes, "1.5 GB/9.6 GB"},
      {5, 1023, 1024, "1023 B/1.0 KB"},
      {8, 0, kPartSizes, "9.6 GB/9.6 GB"},
      {8, kGiB, kPartSizes, "9.6 GB/9.6 GB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SizeText(c.jobState, c.downloaded, c.partSizes), c.text) << c.jobState << " " << c.downloaded;
}

TEST(RemainingSeconds, divides_what_is_left_by_the_speed_and_reports_unknown_beyond_the_mark) {
  constexpr std::uint64_t kRequired = kPartSizes + 100 * kMiB;
  struct Case {
    std::uint64_t required;
    std::uint32_t progress;
    std::uint32_t speed;
    std::uint32_t seconds;
  };
  // Progress is in hundredths of a percent: 2500 of 1000000 bytes leaves 750000, and at 1000 B/s
  // that is 750 s. For 3 bytes at 5000, the done share 1.5 becomes 1, leaving 2. A speed of 0 must
  // not reach the division, and kRequired / 2 = 5213016064 no longer fits the 32-bit result.
  const Case cases[] = {
      {kRequired, 0, 0, kUnknownMark},   // stalled
      {1000000, 2500, 1000, 750},        //
      {3, 5000, 1, 2},                   // the done share is rounded down
      {1000000, 9999, 1000000, 1},       // under a second left still shows one
      {1000000, 10000, 1000, 1},         // nothing left
      {1000000, 13300, 1000, 1},         // progress past the end counts as done, no wrap
      {0xCCCCCCCB, 0, 1, 0xCCCCCCCB},    // the longest known estimate
      {0xCCCCCCCC, 0, 1, kUnknownMark},  //
      {kRequired, 0, 2, kUnknownMark},   // above 32 bits: unknown, not the low bits
      {kRequired, 0, 1024, 10181672},    //
      {std::numeric_limits<std::uint64_t>::max(), 5000, 1, kUnknownMark},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RemainingSeconds(c.required, c.progress, c.speed), c.seconds)
        << c.required << " " << c.progress << " " << c.speed;
}

TEST(PartStatusText, gives_the_column_text_with_its_trailing_blanks) {
  struct Case {
    PartStatusInput in;
    const char* text;
  };
  // Fields: jobState, complete, statusKnown, progress, part, verifyPart, verifyProgress, repairProgress.
  const Case cases[] = {
      // Verifying part 3.
      {{10, true, true, 10000, 2, 3, 1234, 0}, "√ 验证通过  "},
      {{10, true, true, 10000, 4, 3, 1234, 0}, "待验证    "},
      {{10, true, true, 10000, 3, 3, 1234, 0}, "验证中：12.34%  "},
      {{10, true, true, 10000, 3, 3, 5, 0}, "验证中：0.05%  "},
      {{10, true, true, 10000, 3, 3, 0, 0}, "验证中：0.00%  "},
      {{10, true, true, 10000, 3, 3, 13300, 0}, "验证中：100.00%  "},  // a read past the end
      // Repairing part 3.
      {{11, true, true, 10000, 0, 3, 0, 0}, "√ 验证通过  "},
      {{11, true, true, 10000, 6, 3, 0, 0}, "待验证    "},
      {{11, true, true, 10000, 3, 3, 10000, 0}, "准备修复.. "},
      {{11, true, true, 10000, 3, 3, 0, 9999}, "修复中：99.99%  "},
      {{11, true, true, 10000, 3, 3, 0, 20000}, "修复中：100.00%  "},
      // Verified, and complete in any other state.
      {{12, true, true, 10000, 5, 0, 0, 0}, "√ 验证通过  "},
      {{8, true, true, 10000, 0, 0, 0, 0}, "√ 下载完成  "},
      {{4, true, false, 0, 1, 0, 0, 0}, "√ 下载完成  "},
      // Not complete.
      {{4, false, false, 5000, 1, 0, 0, 0}, "准备下载    "},
      {{3, false, false, 5000, 1, 0, 0, 0}, "未开始    "},
      {{4, false, true, 0, 1, 0, 0, 0}, "准备下载    "},
      {{6, false, true, 0, 1, 0, 0, 0}, "未开始    "},
      {{4, false, true, 1, 1, 0, 0, 0}, "0.01%    "},
      {{4, false, true, 4250, 1, 0, 0, 0}, "42.50%    "},
      {{10, false, true, 9999, 1, 0, 0, 0}, "99.99%    "},
      {{4, false, true, 10000, 1, 0, 0, 0}, "√ 下载完成  "},
      {{4, false, true, 10001, 1, 0, 0, 0}, "√ 下载完成  "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PartStatusText(c.in), c.text) << "state " << c.in.jobState << " complete " << c.in.complete << " part "
                                            << c.in.part << "/" << c.in.verifyPart;
}

}  // namespace
}  // namespace app
