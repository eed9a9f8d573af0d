// SPDX-License-Identifier: MIT
#pragma once
// The debugger-output channel (OutputDebugString on Windows).
//
// Off by default: with no sink installed, DebugOutputEnabled is one relaxed atomic load, so callers
// can skip formatting and locking altogether. A sink must outlive every writer that may still see
// it; install it before the threads start and remove it after they stop.
#include <string_view>

namespace platform {

class DebugSink {
 public:
  virtual ~DebugSink() = default;
  // One line as the writer formed it (it carries its own line end). Called from any thread;
  // callers serialise their calls.
  virtual void Write(std::string_view line) = 0;
};

// Installs the sink; null switches the output off.
void SetDebugSink(DebugSink* sink);
[[nodiscard]] bool DebugOutputEnabled();
// Passes a line to the sink; nothing when the output is off.
void OutputDebugString(std::string_view line);

// A sink that writes to standard error.
DebugSink& StderrDebugSink();

}  // namespace platform
