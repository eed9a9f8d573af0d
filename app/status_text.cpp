// SPDX-License-Identifier: MIT
#include "app/status_text.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

namespace app {
namespace {

// Job states that change a status text.
constexpr int kStateDownloading = 4;
// SizeText is the only user of this state. PartStatusText has no case for it, so a complete part
// of a finished job takes the default text.
constexpr int kStateFinished = 8;
constexpr int kStateVerifying = 10;
constexpr int kStateRepairing = 11;
constexpr int kStateVerified = 12;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;
constexpr std::uint64_t kTiB = kGiB * 1024;

constexpr std::uint32_t kMinute = 60;
constexpr std::uint32_t kHour = 3600;
constexpr std::uint32_t kDay = 86400;
constexpr std::uint32_t kMonth = 30 * kDay;
// Twelve months of 30 days, so a month count stays below 12: 359 days give 11 months and 360 days
// give one year.
constexpr std::uint32_t kYear = 360 * kDay;

// std::to_chars ignores the locale and rounds the exact binary value to nearest, ties to even, as the C
// library's "%0.1f" does.
void AppendOneDecimal(std::string& out, double value) {
  char buf[64];
  // to_chars writes no terminating NUL, hence the append up to `end`. The largest size, just under
  // 2^64 bytes, is 16777216.0 in TB and fits the buffer easily.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  if (ec == std::errc()) out.append(buf, end);
}

void AppendUnsigned(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so 24 bytes always suffice.
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec == std::errc()) out.append(buf, end);
}

// The caller picks the unit before the rounding happens here, so 1048575 bytes stay in KB and read
// "1024.0 KB".
std::string Scaled(std::uint64_t n, std::uint64_t unit, const char* suffix) {
  std::string out;
  AppendOneDecimal(out, static_cast<double>(n) / static_cast<double>(unit));
  out += suffix;
  return out;
}

std::string Whole(std::uint64_t n, const char* suffix) {
  std::string out;
  AppendUnsigned(out, n);
  out += suffix;
  return out;
}

// "%u.%02u%%" of hundredths of a percent, followed by `blanks`.
std::string TwoDecimalPercent(std::uint32_t hundredths, const char* blanks) {
  std::string out;
  AppendUnsigned(out, hundredths / 100);
  out += '.';
  const std::uint32_t fraction = hundredths % 100;
  // The fraction needs its leading zero: 1205 is 12 and 5, and must read "12.05%", not "12.5%".
  if (fraction < 10) out += '0';
  AppendUnsigned(out, fraction);
  out += '%';
  out += blanks;
  return out;
}

std::uint32_t ClampToWhole(std::uint32_t hundredths) { return hundredths > 10000 ? 10000 : hundredths; }

}  // namespace

std::string FormatSize(std::uint64_t bytes) {
  // SizeText relies on this empty text: it writes its own "0 B" on the left, while a total of 0
  // leaves nothing after the slash.
  if (bytes == 0) return {};
  if (bytes >= kTiB) return Scaled(bytes, kTiB, " TB");
  if (bytes >= kGiB) return Scaled(bytes, kGiB, " GB");
  if (bytes >= kMiB) return Scaled(bytes, kMiB, " MB");
  if (bytes >= kKiB) return Scaled(bytes, kKiB, " KB");
  return Whole(bytes, " B");
}

std::string FormatSpeed(std::uint32_t bytesPerSecond) {
  // Must come before the unit tests, since the mark itself exceeds kGiB and would read "3.2 GB/s".
  if (bytesPerSecond >= kUnknownMark) return kUnknownText;
  if (bytesPerSecond >= kGiB) return Scaled(bytesPerSecond, kGiB, " GB/s");
  if (bytesPerSecond >= kMiB) return Scaled(bytesPerSecond, kMiB, " MB/s");
  if (bytesPerSecond < kKiB) return Whole(bytesPerSecond, " B/s");
  return Scaled(bytesPerSecond, kKiB, " KB/s");
}

std::string FormatDuration(std::uint32_t seconds) {
  // Largest unit first, each division rounding down: 90061 seconds are one day and the rest is
  // dropped.
  if (seconds >= kYear) return "约 " + Whole(seconds / kYear, " 年");
  if (seconds >= kMonth) return "约 " + Whole(seconds / kMonth, " 月");
  if (seconds >= kDay) return "约 " + Whole(seconds / kDay, " 天");
  // The remainder is taken before the division: 3725 % 3600 is 125, and 125 / 60 gives 2 minutes.
  // The last 5 seconds are not shown.
  if (seconds >= kHour) return Whole(seconds / kHour, " 小时 ") + Whole(seconds % kHour / kMinute, " 分钟");
  if (seconds < kMinute) return Whole(seconds, " 秒");
  return Whole(seconds / kMinute, " 分钟 ") + Whole(seconds % kMinute, " 秒");
}

std::string FormatPercent(std::uint32_t hundredths) {
  // Only a whole percent loses its decimals: 5000 gives "50%", but 1250 gives "12.50%".
  if (hundredths % 100 != 0) return TwoDecimalPercent(hundredths, "");
  return Whole(hundredths / 100, "%");
}

std::string SizeText(int jobState, std::uint64_t downloadedBytes, std::uint64_t partSizes) {
  std::string out;
  if (jobState == kStateFinished)
    out = FormatSize(partSizes);
  else if (downloadedBytes == 0)
    out = "0 B";
  else
    out = FormatSize(downloadedBytes);
  out += '/';
  out += FormatSize(partSizes);
  return out;
}

std::uint32_t RemainingSeconds(std::uint64_t requiredBytes, std::uint32_t progress, std::uint32_t displayedSpeed) {
  if (displayedSpeed == 0) return kUnknownMark;
  // A progress above 10000 would make the done share larger than the whole and the difference wrap.
  const double done = std::floor(static_cast<double>(requiredBytes) * ClampToWhole(progress) / 10000.0);
  // A double holds integers exactly only up to 2^53, so a larger byte count may round upwards.
  // Capping at requiredBytes keeps the unsigned subtraction below from wrapping. For 1000 bytes at
  // progress 2500 and speed 100, 250 are done and 750 / 100 gives 7 seconds.
  const std::uint64_t doneBytes =
      done >= static_cast<double>(requiredBytes) ? requiredBytes : static_cast<std::uint64_t>(done);
  const std::uint64_t seconds = (requiredBytes - doneBytes) / displayedSpeed;
  // Keeping only the low 32 bits would turn a very slow download's estimate into a short one.
  if (seconds >= kUnknownMark) return kUnknownMark;
  // Less than a second left, or nothing at all, still reports 1.
  return seconds == 0 ? 1 : static_cast<std::uint32_t>(seconds);
}

std::string PartStatusText(const PartStatusInput& in) {
  static constexpr const char* kWaiting = "待验证    ";
  static constexpr const char* kVerified = "√ 验证通过  ";
  static constexpr const char* kDownloaded = "√ 下载完成  ";
  static constexpr const char* kPreparing = "准备下载    ";
  static constexpr const char* kNotStarted = "未开始    ";

  // The complete flag outranks the progress value, which is read only for incomplete parts.
  if (in.complete) {
    switch (in.jobState) {
      case kStateVerifying:
        // Parts are taken to be checked in index order: with verifyPart 2, part 3 still waits,
        // part 1 has passed and part 2 shows the running percentage.
        if (in.part > in.verifyPart) return kWaiting;
        if (in.part < in.verifyPart) return kVerified;
        return "验证中：" + TwoDecimalPercent(ClampToWhole(in.verifyProgress), "  ");
      case kStateRepairing:
        if (in.part > in.verifyPart) return kWaiting;
        if (in.part < in.verifyPart) return kVerified;
        // A repair without progress yet gets its own text instead of "0.00%".
        if (in.repairProgress == 0) return "准备修复.. ";
        return "修复中：" + TwoDecimalPercent(ClampToWhole(in.repairProgress), "  ");
      case kStateVerified:
        return kVerified;
      default:
        return kDownloaded;
    }
  }
  // While the status is unknown, `progress` is ignored whatever it holds, and the job state alone
  // picks the text.
  if (!in.statusKnown || in.progress == 0) return in.jobState == kStateDownloading ? kPreparing : kNotStarted;
  // Full progress reads as downloaded even before the complete flag is set. It also leaves at most
  // 9999 for the line below, which therefore needs no clamp.
  if (in.progress >= 10000) return kDownloaded;
  return TwoDecimalPercent(in.progress, "    ");
}

}  // namespace app
