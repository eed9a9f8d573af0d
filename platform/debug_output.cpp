// SPDX-License-Identifier: MIT
#include "platform/debug_output.hpp"

#include <unistd.h>

#include <atomic>

namespace platform {
namespace {
// Passes debug lines to one process-wide sink, where null means off. The release store in
// SetDebugSink pairs with the acquire load in OutputDebugString, so a writer that sees a sink sees
// it fully set up.
std::atomic<DebugSink*> sink{nullptr};

class StderrSink final : public DebugSink {
 public:
  void Write(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      // An error drops the rest of the line.
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};
}  // namespace

void SetDebugSink(DebugSink* s) { sink.store(s, std::memory_order_release); }

bool DebugOutputEnabled() { return sink.load(std::memory_order_relaxed) != nullptr; }

void OutputDebugString(std::string_view line) {
  if (DebugSink* s = sink.load(std::memory_order_acquire)) s->Write(line);
}

DebugSink& StderrDebugSink() {
  static StderrSink s;
  return s;
}

}  // namespace platform
