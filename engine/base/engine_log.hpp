// SPDX-License-Identifier: MIT
#pragma once
// The engine log: one object through which the whole program writes its diagnostics.
//
// Each line has a channel and a level. A line whose level reaches the debug threshold goes to the
// debugger output (platform/debug_output.hpp; off unless a sink is installed); a line whose channel
// reaches the file threshold is appended to the file of its channel, opened and closed per line, so
// it is on disk when `CTolvaneLogApi::Write` returns. 39 in both thresholds switches the log off;
// 39 in the debug threshold alone switches file output off.
//
// A line is "[time] [text]\n", at most 4095 bytes: a longer text is cut so that the closing
// bracket and the line end stay. Control characters in the text (CR and LF above all) are written
// as escapes, so no text can forge a line of its own.
//
// Threads: any thread may write; one critical section (a leaf lock) serialises the lines. When no
// line would be written, `Write` returns before taking it.
#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "engine/base/locks.hpp"

namespace engine::base {

inline constexpr int kLogOff = 39;
inline constexpr std::size_t kLogLineMax = 4095;
inline constexpr std::size_t kLogPathMax = 4096;

class CTolvaneLog {
 public:
  virtual ~CTolvaneLog() = default;
  virtual void SetLevels(int file_threshold, int debug_threshold) = 0;
  virtual void SetLogPath(const char* base_path) = 0;
  virtual void Write(const char* text, int channel, int level) = 0;
  virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

class CTolvaneLogApi final : public CTolvaneLog {
 public:
  static constexpr std::size_t kFileCount = 11;

  CTolvaneLogApi();
  ~CTolvaneLogApi() override;

  void SetLevels(int file_threshold, int debug_threshold) override;
  // Each file name becomes the base path followed by its suffix. A base path that would not fit
  // the 4096-byte name fields with the longest suffix is refused; the old names stay.
  void SetLogPath(const char* base_path) override;
  void Write(const char* text, int channel, int level) override;
  // A formatted line to the debugger output only.
  void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));

  // The file a channel's lines go to ("" before `SetLogPath`).
  std::string FileForChannel(int channel);

 private:
  std::atomic<int> file_threshold_{38};
  std::atomic<int> debug_threshold_{2};
  std::unique_ptr<CriticalSection> section_;
  std::array<std::string, kFileCount> file_names_;
};

// Builds one log line from a time text and a text (pure; see the header comment for the form).
std::string FormatLogLine(const char* time_text, const char* text);
// The index into the eleven files of a channel's file.
std::size_t LogFileIndex(int channel);
extern const std::array<const char*, CTolvaneLogApi::kFileCount> kLogSuffixes;

// The singleton: made once by `CreateEngineLog`; null before it and after `DestroyEngineLog`.
void CreateEngineLog();
CTolvaneLogApi* EngineLog();
// The last step of the program's exit, after every writer has stopped.
void DestroyEngineLog();

}  // namespace engine::base
