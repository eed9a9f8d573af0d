// SPDX-License-Identifier: MIT
#include "engine/base/engine_log.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/clock.hpp"
#include "platform/debug_output.hpp"
#include "platform/local_time.hpp"

namespace engine::base {

// Formats diagnostic lines and sends them to the debugger output, to a file chosen by channel, or
// to both. `Write` compares the level and the channel with two atomic thresholds before doing any
// work, then formats and writes under one critical section, which also guards the file names.
// `Printf` ignores the thresholds and never touches a file. Both escape the text through
// `AppendEscaped`, so one call yields one line. The object itself is reached through an atomic
// pointer that is null outside its lifetime.
const std::array<const char*, CTolvaneLogApi::kFileCount> kLogSuffixes = {
    ".log",           ".req.log",       ".dump.log",    ".checktask.log", ".peerprefer.log", ".dataupload.log",
    ".httptrace.log", ".checkpeer.log", ".written.log", ".sha1check.log", ".peerinfo.log"};

// The result indexes both `kLogSuffixes` and `file_names_`, so these numbers and the order of the
// suffixes must change together: channel 37 gives 3, ".checktask.log". Channels without a case
// share ".log".
std::size_t LogFileIndex(int channel) {
  switch (channel) {
    case 4:
      return 1;
    case 38:
      return 2;
    case 37:
      return 3;
    case 18:
      return 4;
    case 28:
      return 5;
    case 25:
      return 6;
    case 9:
      return 7;
    case 29:
      return 8;
    case 30:
      return 9;
    case 31:
      return 10;
    default:
      return 0;
  }
}

namespace {
// Appends the text with its control characters escaped, stopping before `limit` bytes.
void AppendEscaped(std::string& line, const char* text, std::size_t limit) {
  static const char kHex[] = "0123456789abcdef";
  for (const char* p = text; *p != '\0'; ++p) {
    // Without the unsigned cast, bytes from 0x80 up could be negative and be taken for control
    // characters, which would break UTF-8 text.
    const unsigned char c = static_cast<unsigned char>(*p);
    char esc[4];
    std::size_t n = 0;
    if (c == '\r') {
      esc[0] = '\\', esc[1] = 'r', n = 2;
    } else if (c == '\n') {
      esc[0] = '\\', esc[1] = 'n', n = 2;
    } else if (c < 0x20 && c != '\t') {
      // Byte 0x1b becomes the four characters \x1b; a tab is kept as it is.
      esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[c >> 4], esc[3] = kHex[c & 15], n = 4;
    } else {
      esc[0] = static_cast<char>(c), n = 1;
    }
    // The whole escape is tested before it is appended, so a cut never leaves half of one.
    if (line.size() + n > limit) return;
    line.append(esc, n);
  }
}
}  // namespace

std::string FormatLogLine(const char* time_text, const char* text) {
  std::string line;
  line.reserve(128);
  line += '[';
  line += time_text != nullptr ? time_text : "";
  line += "] [";
  // Room is kept for the closing "]\n".
  AppendEscaped(line, text != nullptr ? text : "", kLogLineMax - 2);
  line += "]\n";
  return line;
}

CTolvaneLogApi::CTolvaneLogApi() {
  // Done first, because the other methods lock through `section_`. `SetLevels` needs no lock, as
  // it only stores atomics.
  InitializeCriticalSection(section_);
  SetLevels(38, 2);
}

CTolvaneLogApi::~CTolvaneLogApi() = default;

void CTolvaneLogApi::SetLevels(int file_threshold, int debug_threshold) {
  file_threshold_.store(file_threshold, std::memory_order_relaxed);
  debug_threshold_.store(debug_threshold, std::memory_order_relaxed);
}

void CTolvaneLogApi::SetLogPath(const char* base_path) {
  if (base_path == nullptr) return;
  const std::size_t longest = std::strlen(".dataupload.log");
  // Both sides leave out the NUL: with a 15-byte suffix, a base path of 4080 bytes passes and one
  // of 4081 is refused.
  if (std::strlen(base_path) + longest >= kLogPathMax) return;
  QAutoCritSec cs(section_.get());
  for (std::size_t i = 0; i < kFileCount; ++i) file_names_[i] = std::string(base_path) + kLogSuffixes[i];
}

std::string CTolvaneLogApi::FileForChannel(int channel) {
  QAutoCritSec cs(section_.get());
  return file_names_[LogFileIndex(channel)];
}

void CTolvaneLogApi::Write(const char* text, int channel, int level) {
  const int file_threshold = file_threshold_.load(std::memory_order_relaxed);
  const int debug_threshold = debug_threshold_.load(std::memory_order_relaxed);
  // Needed besides the comparisons below, because a level of 39 or more would otherwise still
  // reach the debugger.
  if (file_threshold == kLogOff && debug_threshold == kLogOff) return;
  // With no debugger sink installed, a line meant only for the debugger has nowhere to go.
  const bool to_debug = level >= debug_threshold && platform::DebugOutputEnabled();
  // With the starting thresholds of 38 and 2, a line with channel and level 7 goes to the debugger
  // but not to a file.
  const bool to_file = channel >= file_threshold && debug_threshold != kLogOff;
  if (!to_debug && !to_file) return;

  // The time is read under the lock too, so lines are written in the order in which their times
  // were taken.
  QAutoCritSec cs(section_.get());
  char time_text[64];
  platform::FormatLocalTime(time_text, sizeof time_text, "%X", platform::WallSeconds());
  const std::string line = FormatLogLine(time_text, text);
  if (to_debug) platform::OutputDebugString(line);
  if (to_file) {
    const std::string& name = file_names_[LogFileIndex(channel)];
    // No path has been set yet. The debugger has already had its copy, and a file that cannot be
    // opened is passed over just as quietly.
    if (name.empty()) return;
    if (std::FILE* f = std::fopen(name.c_str(), "a+")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
}

void CTolvaneLogApi::Printf(const char* format, ...) {
  if (format == nullptr || !platform::DebugOutputEnabled()) return;
  QAutoCritSec cs(section_.get());
  char body[kLogLineMax + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(body, sizeof body, format, args);
  va_end(args);
  char time_text[64];
  platform::FormatLocalTime(time_text, sizeof time_text, "%Y-%m-%d %X", platform::WallSeconds());
  std::string line = std::string("[") + time_text + "] [";
  // Three bytes are kept back here instead of two, because this line ends in "]\r\n".
  AppendEscaped(line, body, kLogLineMax - 3);
  line += "]\r\n";
  platform::OutputDebugString(line);
}

namespace {
std::atomic<CTolvaneLogApi*> log_singleton{nullptr};
}  // namespace

void CreateEngineLog() {
  if (log_singleton.load(std::memory_order_acquire) != nullptr) return;
  auto* log = new CTolvaneLogApi();
  CTolvaneLogApi* expected = nullptr;
  // When two callers race, one pointer is published and the loser deletes its own object, which
  // nobody else has seen.
  if (!log_singleton.compare_exchange_strong(expected, log, std::memory_order_acq_rel)) delete log;
}

CTolvaneLogApi* EngineLog() { return log_singleton.load(std::memory_order_acquire); }

// Pointers obtained earlier from `EngineLog` dangle after this. A second call deletes null, which
// does nothing.
void DestroyEngineLog() { delete log_singleton.exchange(nullptr, std::memory_order_acq_rel); }

}  // namespace engine::base
