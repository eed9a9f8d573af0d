// SPDX-License-Identifier: MIT
#pragma once
// The inventory session of the statistics client and its hardware collectors: processor ("CPU"),
// memory ("Memory", "Memory_Total_Capacity"), video card ("Video_Card") and the OS code ("OS",
// "Windows_Code").
//
// A session is "connected" while `services` points at a source; the queries run over it
// (telemetry/inventory/wmi_query.hpp). Each collector keeps what its first successful collection
// found and answers from that afterwards without querying, also without a session.
//
// Results: 0 when the members were added (from a query or from what was kept), 1 when there is no
// session and nothing kept (nothing added), else the failing query's result (negative, nothing
// added for the failed part).
//
// Threading: a collector object is used by one thread at a time (the statistics client calls it
// under its own lock). Its kept values are members, not process-wide, so every client (and every
// test) starts fresh.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

#include "telemetry/inventory/system_source.hpp"
#include "telemetry/registry_key.hpp"

namespace telemetry::inventory {

class CSystemInfoCollector {
 public:
  // Over the running system.
  CSystemInfoCollector();
  // Over a source (a fixture tree in tests); the registry keys are read from the same source.
  explicit CSystemInfoCollector(std::shared_ptr<const SystemSource> source);

  // The session record.
  const SystemSource* services = nullptr;  // set while the session is open
  const SystemSource* locator = nullptr;
  int com_result = -1;     // result of the last session start, -1 before the first
  bool open_mark = false;  // set by the first successful open; closing leaves it set

  const std::shared_ptr<const SystemSource>& source() const { return source_; }
  const Win32Reg::Registry& registry() const { return registry_; }

  // What the first successful collections found. A cache counts as filled when it is not the
  // integer 0 (an empty array is filled).
  Json::Value processor_cache{0};
  Json::Value memory_cache{0};
  Json::Value video_card_cache{0};
  std::uint64_t total_memory_cache = 0;
  std::string windows_code_cache;

 private:
  std::shared_ptr<const SystemSource> source_;
  Win32Reg::Registry registry_;
};

// 17 when the session is marked open and `force` is false; otherwise connects it (1) or fails
// (0, only when the source is gone).
int OpenWmiSession(CSystemInfoCollector& session, bool force);
// Disconnects; the open mark stays. Returns 1.
int CloseWmiSession(CSystemInfoCollector& session);

int CollectProcessorInfo(CSystemInfoCollector& session, Json::Value& object);
int CollectMemoryInfo(CSystemInfoCollector& session, Json::Value& object);
int CollectVideoCardInfo(CSystemInfoCollector& session, Json::Value& object);

// The OS code. On Linux it is "999" (the code of "Other" systems) followed by "64" or "32" (the
// kernel's architecture) and the code-page digit: e.g. "999642" for 64-bit Linux in a UTF-8
// English locale. No Windows version gives a code beginning with 999, so the server cannot
// mistake it for one. 0 with the code, 1 without a session or kept code (`code` then empty).
int GetWindowsCode(CSystemInfoCollector& session, std::string& code);

// The Windows formula over a version text ("6.1.7601"), service pack and bitness with the
// code-page digit: "611640". Kept for the server's format; GetWindowsCode does not use it here.
std::string WindowsCodeFromVersion(std::wstring_view version, std::uint32_t service_pack, bool native_64_bit,
                                   char code_page_digit);
// The Linux code as GetWindowsCode gives it.
std::string LinuxOsCode(std::string_view kernel_arch, char code_page_digit);

// Tokens of `text` split at any of `separators`: a leading separator gives an empty first token,
// runs inside give none, a trailing one gives no empty last token.
std::vector<std::wstring> SplitWideText(std::wstring_view text, std::wstring_view separators);

// "0" for a Chinese code page, "1" for 1252, "2" for any other (Windows numbering).
char CodePageDigitOf(unsigned code_page);
// The Windows code page that a locale name's text encoding stands for: GBK/GB2312/GB18030 936,
// BIG5 950, ISO-8859-1/-15 and CP1252 1252; UTF-8 by the language: zh 936, the West-European
// languages of 1252 1252, any other 65001; "C"/"POSIX" and empty 20127 (US-ASCII).
unsigned CodePageOfLocale(std::string_view locale);
// The digit for the source's locale. Returns 1.
int GetCodePageDigit(const SystemSource& source, std::string& digit);

// Memory-type text of a module by its WMI number, or nullptr when such a module is left out
// (2 to 19).
const char* MemoryTypeText(std::uint32_t wmi_memory_type);
const char* ProcessorTypeText(std::uint32_t processor_type);
const char* ArchitectureText(std::uint32_t architecture);

}  // namespace telemetry::inventory
