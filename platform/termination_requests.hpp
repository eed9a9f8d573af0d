// SPDX-License-Identifier: MIT
#pragma once
// A request to end the program from outside (SIGTERM, SIGINT, SIGHUP: a later instance ending an
// unresponsive one, the session ending, Ctrl+C) as a call on a thread of its own, so that the
// program can end in order instead of dying where it stands.
#include <functional>
#include <memory>

namespace platform {

// Blocks the three signals in the calling thread; threads made afterwards inherit that. Call it
// first in main, before any thread exists, so that no thread takes them in the default way.
void BlockTerminationSignals();

class TerminationRequests {
 public:
  // `on_request` runs on the watcher's thread for each signal that arrives; it should only post.
  // Null when the signals cannot be watched (the reason in *error).
  static std::unique_ptr<TerminationRequests> Watch(std::function<void(int signal)> on_request,
                                                    std::string* error = nullptr);
  // Stops and joins the watcher; signals that arrive afterwards stay pending (blocked).
  ~TerminationRequests();
  TerminationRequests(const TerminationRequests&) = delete;
  TerminationRequests& operator=(const TerminationRequests&) = delete;

 private:
  struct State;
  explicit TerminationRequests(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
