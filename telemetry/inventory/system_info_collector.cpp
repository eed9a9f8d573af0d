// SPDX-License-Identifier: MIT
#include "telemetry/inventory/system_info_collector.hpp"

#include <algorithm>
#include <cctype>

#include "telemetry/inventory/collector_query.hpp"
#include "telemetry/inventory/wmi_query.hpp"
#include "telemetry/text_utils.hpp"

namespace telemetry::inventory {

namespace {

// Collects processor, memory and video card details as JSON and builds a short operating-system
// code. Each collector first looks at its cache in the session and copies a filled one out;
// otherwise it runs a query whose callback turns an item into JSON members, and stores the array
// only when the query returned 0. A cache counts as unfilled while it is the integer 0, so an
// empty array is also kept as a result. GetWindowsCode has a text cache instead and needs the
// `services` pointer that OpenWmiSession sets.
bool IsFilled(const Json::Value& cache) { return !(cache.isInt() && cache.asInt() == 0); }

// "x86_64" and "aarch64" contain the digits; "s390x" and "alpha" are 64-bit names without them.
// "i686" gives false.
bool Is64BitArchitecture(std::string_view arch) {
  return arch.find("64") != std::string_view::npos || arch == "s390x" || arch == "alpha";
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

CSystemInfoCollector::CSystemInfoCollector() : CSystemInfoCollector(SystemSource::Running()) {}

// registry_ is built from source_, not from the parameter, which has been moved from by then. This
// relies on source_ being declared before registry_ in the class.
CSystemInfoCollector::CSystemInfoCollector(std::shared_ptr<const SystemSource> source)
    : source_(std::move(source)), registry_(source_) {}

// Returns 17 when the session is already marked open and `force` is false, 0 when it has no
// source, and 1 when it was opened.
int OpenWmiSession(CSystemInfoCollector& session, bool force) {
  if (session.open_mark && !force) return 17;
  if (session.source() == nullptr) {
    session.com_result = -1;
    return 0;
  }
  session.com_result = 0;
  // Both pointers are borrowed from the session's source and own nothing, so they are valid only
  // while that source lives.
  session.locator = session.source().get();
  session.services = session.source().get();
  session.open_mark = true;
  return 1;
}

int CloseWmiSession(CSystemInfoCollector& session) {
  session.services = nullptr;
  session.locator = nullptr;
  return 1;
}

int CollectProcessorInfo(CSystemInfoCollector& session, Json::Value& object) {
  if (IsFilled(session.processor_cache)) {
    object["CPU"] = session.processor_cache;
    return 0;
  }
  Json::Value array(Json::arrayValue);
  const int rc = RunCollectorQuery(
      session, "Select * FROM Win32_Processor", array, [&](const QueryObject& item, Json::Value& member) {
        // The registry name is preferred and always read from processor 0, whichever item is
        // handled. The item's own "Name" is used only when the key does not open, not when its
        // value is empty.
        const Win32Reg::RegistryKey key =
            session.registry().LocalMachine().Open(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0");
        if (key.opened())
          member["CPU_Name"] = WideToCodePage(kCodePageAnsi, key.QueryValue(L"ProcessorNameString"));
        else
          SetText(item, "Name", member, "CPU_Name");
        SetText(item, "Manufacturer", member, "CPU_Manufacturer");
        // A property the item lacks leaves the member out instead of writing a default; the other
        // collectors do the same.
        if (auto type = NumberOf(item, "ProcessorType")) member["CPU_Type"] = ProcessorTypeText(*type);
        if (auto arch = NumberOf(item, "Architecture")) member["CPU_Architecture"] = ArchitectureText(*arch);
        return true;
      });
  // On failure neither `object` nor the cache is changed, so the next call runs the query again.
  if (rc != 0) return rc;
  object["CPU"] = array;
  session.processor_cache = array;
  return 0;
}

int CollectMemoryInfo(CSystemInfoCollector& session, Json::Value& object) {
  // This cache is filled last, after both queries succeeded, so the cached total read below
  // belongs to the same collection.
  if (IsFilled(session.memory_cache)) {
    object["Memory"] = session.memory_cache;
    object["Memory_Total_Capacity"] = static_cast<Json::Int64>(session.total_memory_cache);
    return 0;
  }
  Json::Value systems(Json::arrayValue);
  // This query is run for its side effect: the callback stores the total in the session and in
  // `object`, and `systems` is not read afterwards.
  int rc = RunCollectorQuery(session, "Select * From Win32_ComputerSystem", systems,
                             [&](const QueryObject& item, Json::Value&) {
                               if (auto total = TextOf(item, "TotalPhysicalMemory")) {
                                 session.total_memory_cache = ParseDecimalUInt64(*total);
                                 object["Memory_Total_Capacity"] = static_cast<Json::Int64>(session.total_memory_cache);
                               }
                               return false;
                             });
  if (rc != 0) return rc;
  Json::Value array(Json::arrayValue);
  rc = RunCollectorQuery(session, "Select * FROM Win32_PhysicalMemory", array,
                         [&](const QueryObject& item, Json::Value& member) {
                           const auto type = NumberOf(item, "MemoryType");
                           // Types without a text are refused before the assignment below, which
                           // must not get a null pointer. An item with no type at all is accepted
                           // and just lacks "Memory_Type".
                           if (type && MemoryTypeText(*type) == nullptr) return false;
                           if (type) member["Memory_Type"] = MemoryTypeText(*type);
                           if (auto capacity = TextOf(item, "Capacity"))
                             member["Memory_Capacity"] = static_cast<Json::UInt64>(ParseDecimalUInt64(*capacity));
                           if (auto speed = NumberOf(item, "Speed")) member["Memory_Frequency"] = Json::UInt(*speed);
                           return true;
                         });
  // Returning here leaves "Memory_Total_Capacity" in `object` if the first query supplied it, but
  // no "Memory".
  if (rc != 0) return rc;
  object["Memory"] = array;
  session.memory_cache = array;
  return 0;
}

int CollectVideoCardInfo(CSystemInfoCollector& session, Json::Value& object) {
  if (IsFilled(session.video_card_cache)) {
    object["Video_Card"] = session.video_card_cache;
    return 0;
  }
  Json::Value array(Json::arrayValue);
  const int rc = RunCollectorQuery(session, "Select * FROM Win32_VideoController", array,
                                   [&](const QueryObject& item, Json::Value& member) {
                                     SetText(item, "Name", member, "Video_Card_Name");
                                     if (auto ram = NumberOf(item, "AdapterRAM"))
                                       member["Video_Card_Memory_Capacity"] = Json::UInt(*ram);
                                     SetText(item, "DriverVersion", member, "Video_Card_Driver_Version");
                                     return true;
                                   });
  if (rc != 0) return rc;
  object["Video_Card"] = array;
  session.video_card_cache = array;
  return 0;
}

// Returns 0 with the code, or 1 with `code` empty when there is no cached code and no open
// session. The code is computed once per session object and then served from the cache.
int GetWindowsCode(CSystemInfoCollector& session, std::string& code) {
  code.clear();
  if (!session.windows_code_cache.empty()) {
    code = session.windows_code_cache;
    return 0;
  }
  if (session.services == nullptr) return 1;
  std::string digit;
  GetCodePageDigit(*session.services, digit);
  // A missing value becomes empty text, for which LinuxOsCode falls back to the pointer size.
  const std::string arch = session.services->ReadValue("proc/sys/kernel/arch").value_or("");
  session.windows_code_cache = LinuxOsCode(arch, digit.empty() ? '2' : digit[0]);
  code = session.windows_code_cache;
  return 0;
}

// Joins the first two version parts, the service pack, the bitness and the digit: "6.1.7601", 1,
// true and '0' give "611640". Further version parts are ignored and absent ones skipped.
std::string WindowsCodeFromVersion(std::wstring_view version, std::uint32_t service_pack, bool native_64_bit,
                                   char code_page_digit) {
  const auto tokens = SplitWideText(version, L".");
  std::string code;
  for (std::size_t i = 0; i < 2; ++i)
    if (i < tokens.size()) code += WideToCodePage(kCodePageChinese, tokens[i]);
  code += std::to_string(service_pack);
  code += native_64_bit ? "64" : "32";
  code += code_page_digit;
  return code;
}

// "x86_64" with '1' gives "999641"; "i686" with '2' gives "999322".
std::string LinuxOsCode(std::string_view kernel_arch, char code_page_digit) {
  // With no architecture name, the pointer size of this process decides, which for a 32-bit build
  // gives "32" even on a 64-bit kernel.
  const bool is64 = kernel_arch.empty() ? sizeof(void*) == 8 : Is64BitArchitecture(kernel_arch);
  std::string code = "999";
  code += is64 ? "64" : "32";
  code += code_page_digit;
  return code;
}

// A run of separators counts as one, so "a..b" gives "a" and "b". A trailing separator adds no
// token, but a leading one gives an empty first token, and empty text gives one empty token.
std::vector<std::wstring> SplitWideText(std::wstring_view text, std::wstring_view separators) {
  std::vector<std::wstring> tokens;
  std::size_t pos = 0;
  while (true) {
    const std::size_t sep = text.find_first_of(separators, pos);
    if (sep == std::wstring_view::npos) {
      tokens.emplace_back(text.substr(pos));
      break;
    }
    tokens.emplace_back(text.substr(pos, sep - pos));
    pos = text.find_first_not_of(separators, sep);
    if (pos == std::wstring_view::npos) break;
  }
  return tokens;
}

// Gives '0' for the listed Chinese code pages, '1' for 1252 and '2' for the rest, so 936 gives '0'
// and 65001 gives '2'.
char CodePageDigitOf(unsigned code_page) {
  static constexpr unsigned kChinese[] = {936,   950,   10002, 10008, 20000, 20002, 20936, 50227,
                                          50229, 50935, 50936, 51936, 51950, 52936, 54936};
  if (std::find(std::begin(kChinese), std::end(kChinese), code_page) != std::end(kChinese)) return '0';
  return code_page == 1252 ? '1' : '2';
}

// Drops an "@" modifier, then lets a recognised codeset decide before the language: "zh_TW.Big5"
// gives 950, but "zh_TW.UTF-8" falls through to the language and gives 936.
unsigned CodePageOfLocale(std::string_view locale) {
  std::string_view name = locale.substr(0, locale.find('@'));
  const std::size_t dot = name.find('.');
  // npos is the largest value, so std::min picks whichever separator exists and comes first; with
  // neither, the whole name is the language.
  const std::string language = LowerAscii(name.substr(0, std::min(name.find('_'), dot)));
  std::string codeset;
  if (dot != std::string_view::npos)
    for (char c : name.substr(dot + 1))
      if (c != '-' && c != '_') codeset += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (language.empty() || language == "c" || language == "posix") {
    if (codeset == "utf8") return 65001;
    return 20127;
  }
  if (codeset == "gbk" || codeset == "gb2312" || codeset == "gb18030" || codeset == "euccn") return 936;
  if (codeset == "big5" || codeset == "big5hkscs" || codeset == "euctw") return 950;
  if (codeset == "iso88591" || codeset == "iso885915" || codeset == "cp1252") return 1252;
  // A named codeset that is not listed above settles the result whatever the language:
  // "en_US.KOI8-R" gives 65001.
  if (!codeset.empty() && codeset != "utf8") return 65001;
  // UTF-8 or the language's own default: classify by the language.
  static constexpr std::string_view kWestern[] = {"en", "de", "fr", "es", "it", "pt", "nl", "da", "sv", "nb",
                                                  "nn", "no", "fi", "is", "ca", "eu", "gl", "ga", "af", "fo"};
  if (language == "zh") return 936;
  if (std::find(std::begin(kWestern), std::end(kWestern), language) != std::end(kWestern)) return 1252;
  return 65001;
}

int GetCodePageDigit(const SystemSource& source, std::string& digit) {
  digit.assign(1, CodePageDigitOf(CodePageOfLocale(source.Locale())));
  return 1;
}

// Null for 2 to 19, so callers must test the result before using it; CollectMemoryInfo refuses
// such modules.
const char* MemoryTypeText(std::uint32_t wmi_memory_type) {
  if (wmi_memory_type >= 2 && wmi_memory_type <= 19) return nullptr;
  if (wmi_memory_type == 20) return "DDR";
  if (wmi_memory_type == 21) return "DDR-2";
  return "DDR-3";
}

const char* ProcessorTypeText(std::uint32_t processor_type) {
  switch (processor_type) {
    case 1:
      return "Other";
    case 2:
      return "Unknown";
    case 3:
      return "Central Processor";
    case 4:
      return "Math Processor";
    case 5:
      return "DSP Processor";
    case 6:
      return "Video Processor";
    default:
      return "Error";
  }
}

// The numbering has gaps: 4, 5, 7 and 8 give "Error", as does anything above 9.
const char* ArchitectureText(std::uint32_t architecture) {
  switch (architecture) {
    case 0:
      return "x86";
    case 1:
      return "MIPS";
    case 2:
      return "Alpha";
    case 3:
      return "PowerPC";
    case 6:
      return "Itanium-based systems";
    case 9:
      return "x64";
    default:
      return "Error";
  }
}

}  // namespace telemetry::inventory
