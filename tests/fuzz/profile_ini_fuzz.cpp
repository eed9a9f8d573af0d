// SPDX-License-Identifier: MIT
// Reads any input as the task INI, the link-limit INI and the telemetry INI. The first byte picks
// one write the program makes (a key and a value); the rest is the file, on an in-memory disk.
// After the write the written key reads back as written and every other key the program reads is
// unchanged; a second write of the same value leaves the file's bytes alone. The telemetry reader
// must give the values the profile functions give. A crash, a sanitizer report or an abort is a
// find.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/profile_file.hpp"
#include "telemetry/telemetry_config.hpp"
#include "tests/support/power_cut_file_system.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr char kPath[] = "/data/job.tvconf";
constexpr char kTask[] = "TolvaneTask";
constexpr char kFinish[] = "TolvaneFinishInfo";

struct Key {
  const char* section;
  const char* name;
};

// What the controller writes into the task INI.
constexpr std::array<Key, 16> kWritten = {{
    {kTask, "TolvaneTaskDownloadTime"},
    {kTask, "TolvaneTaskIsComplete"},
    {kTask, "TolvaneTaskLastSizeHigh"},
    {kTask, "TolvaneTaskLastSizeLow"},
    {kTask, "TolvaneTaskSavePath"},
    {kTask, "TolvaneTask0"},
    {kTask, "TolvaneTaskHash"},
    {kTask, "TolvaneTaskCreateTimeStamp"},
    {kTask, "TolvaneTaskCreateTime"},
    {kTask, "TolvaneHttpTaskUrl0"},
    {kTask, "TolvaneHttpTaskFile6"},
    {kTask, "TolvaneTaskEntrence"},
    {kTask, "TolvaneTaskFloder"},
    {kTask, "TolvaneCloseSelection"},
    {kFinish, "TolvaneTask0WriteTimeHigh"},
    {kFinish, "TolvaneTask6FileSizeLow"},
}};

// What it reads besides those (the link limit comes from an INI of the same form).
constexpr std::array<Key, 4> kReadOnly = {{
    {kTask, "TolvaneTaskLink"},
    {kTask, "TolvaneDownloadInfo0"},
    {kFinish, "TolvaneTask0WriteTimeLow"},
    {kFinish, "TolvaneTask6WriteTimeHigh"},
}};

const std::array<std::string, 16> kValues = {
    "",
    "0",
    "1",
    "2147483648",
    "COMPLETE",
    "/home/user/Games/",
    " padded ",
    "\"quoted\"",
    "\"",
    "a=b",
    "[TolvaneTask]",
    ";not a comment",
    "\xE5\x90\x8D\xE7\xA7\xB0.exe",
    "x\ty",
    "-5",
    std::string(300, 'v'),
};

// Never a value the file can hold: tells a missing key from an empty one.
const std::string kMissing("\n");

std::vector<std::string> ReadAll() {
  std::vector<std::string> values;
  for (const Key& key : kWritten) values.push_back(platform::GetProfileString(kPath, key.section, key.name, kMissing));
  for (const Key& key : kReadOnly) values.push_back(platform::GetProfileString(kPath, key.section, key.name, kMissing));
  return values;
}

// The telemetry reader trims CR as a blank and skips a byte-order mark only at the very start;
// the profile functions take CR only as part of a line end and skip the mark on the first line.
// Texts where that differs are left out of the comparison.
bool ReadersMayDiffer(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
  }
  return text.find("\xEF\xBB\xBF", 1) != std::string_view::npos;
}

void CheckTelemetryReader(const std::string& text) {
  const telemetry::IniText ini = telemetry::IniText::Parse(text);
  const bool compare = !ReadersMayDiffer(text);
  for (const char* section : {telemetry::kSectionDownload, telemetry::kSectionBatch, telemetry::kSectionInst,
                              telemetry::kSectionDeviceInfo, telemetry::kSectionUpdt}) {
    for (const std::string& url : telemetry::ReadSubmitUrls(ini, section)) Check(!url.empty());
    (void)telemetry::ReadKeywordLists(ini, section);
  }
  if (!compare) return;
  for (const char* section : {telemetry::kSectionDownload, telemetry::kSectionBatch}) {
    for (const char* key : {"SubmitUrl", "SubmitUrl1", "InputDataKeyWord", "SubmitDataKeyWord"}) {
      const std::optional<std::string> value = ini.Value(section, key, text.size() + 1);
      const std::string profile = platform::GetProfileString(kPath, section, key, kMissing);
      Check(value ? *value == profile : profile == kMissing);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Key& key = kWritten[data[0] % kWritten.size()];
  const std::string& value = kValues[(data[0] / kWritten.size()) % kValues.size()];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  test_support::PowerCutFileSystem disk;
  test_support::ScopedFileBackend scoped(disk);
  disk.WriteDurable(kPath, text);

  const std::vector<std::string> before = ReadAll();
  for (const char* number : {"TolvaneTaskLink", "TolvaneTaskLastSizeHigh", "TolvaneTaskLastSizeLow",
                             "TolvaneCloseSelection", "TolvaneTaskDownloadTime"}) {
    (void)platform::GetProfileInt(kPath, kTask, number, 0);
  }
  CheckTelemetryReader(text);

  Check(platform::WriteProfileString(kPath, key.section, key.name, value));
  Check(platform::GetProfileString(kPath, key.section, key.name, kMissing) == value);
  const std::vector<std::string> after = ReadAll();
  const std::size_t written = static_cast<std::size_t>(&key - kWritten.data());
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i != written) Check(after[i] == before[i]);
  }

  const std::optional<std::string> bytes = disk.ReadCurrent(kPath);
  Check(platform::WriteProfileString(kPath, key.section, key.name, value));
  Check(disk.ReadCurrent(kPath) == bytes);
  return 0;
}
