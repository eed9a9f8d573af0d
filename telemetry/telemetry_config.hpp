// SPDX-License-Identifier: MIT
#pragma once
// The telemetry INI: where batches and single events are posted and which keywords every record
// body and every info text must hold.
//
//   [SubmitEventDownload]          SubmitUrl, SubmitUrl1, ..., InputDataKeyWord, SubmitDataKeyWord
//   [SubmitEventDownloadSeveral]   SubmitUrl, SubmitUrl1, ...   (the batch URLs)
//   [SubmitEventInst] [SubmitDeviceInfo] [SubmitEventUpdt]   the same keys as the first
//
// The file is outside input: it is read whole up to a size cap, lines of any length are accepted
// and values are cut to their field sizes. Reading follows the profile functions: section and key
// names ignore ASCII case, the first match wins, blanks around names and values are dropped, a
// value in matching double quotes loses them, and a line starting with ';' is a comment.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace telemetry {

inline constexpr char kDefaultConfigName[] = "Serverlist.ini";
inline constexpr char kSectionDownload[] = "SubmitEventDownload";
inline constexpr char kSectionBatch[] = "SubmitEventDownloadSeveral";
inline constexpr char kSectionInst[] = "SubmitEventInst";
inline constexpr char kSectionDeviceInfo[] = "SubmitDeviceInfo";
inline constexpr char kSectionUpdt[] = "SubmitEventUpdt";

inline constexpr std::size_t kUrlFieldChars = 260;      // a URL keeps 259 characters
inline constexpr std::size_t kKeywordFieldChars = 256;  // a keyword line keeps 255
inline constexpr std::size_t kConfigFileCap = 1024 * 1024;

// A parsed INI text. Missing or unreadable files parse as empty.
class IniText {
 public:
  static IniText Parse(const std::string& text);
  // nullopt when the file is missing, unreadable or larger than kConfigFileCap.
  static std::optional<IniText> Load(const std::string& path);

  // The value, cut to `field_chars` - 1 characters (whole UTF-8 sequences); nullopt when the
  // section or key is missing.
  std::optional<std::string> Value(const std::string& section, const std::string& key, std::size_t field_chars) const;

 private:
  struct Entry {
    std::string section, key, value;
  };
  std::vector<Entry> entries_;
};

// "SubmitUrl", then "SubmitUrl1", "SubmitUrl2", ... until the first missing or empty value.
std::vector<std::string> ReadSubmitUrls(const IniText& ini, const std::string& section);

struct KeywordLists {
  std::vector<std::string> input;   // InputDataKeyWord: every record body holds each
  std::vector<std::string> submit;  // SubmitDataKeyWord: every info text holds each
};
KeywordLists ReadKeywordLists(const IniText& ini, const std::string& section);

// The statistics server the shipped configuration names when the job table gives none: loopback,
// so that no default run posts off the machine.
inline constexpr char kDefaultStatisticsServer[] = "http://127.0.0.1:18090";

// The text of the shipped telemetry INI for the server at `server_base` ("http://host:port" or
// "https://host:port", no trailing '/'): the single-event and batch URLs, the keyword lines and
// the OS code table.
std::string ShippedTelemetryConfig(const std::string& server_base = kDefaultStatisticsServer);

// Whether every keyword occurs in `text`; the first missing one otherwise.
std::optional<std::string> FirstMissingKeyword(const std::vector<std::string>& keywords, const std::string& text);

}  // namespace telemetry
