// SPDX-License-Identifier: MIT
#pragma once
// A `PortForwardEvents` that records what the worker threads notify, for the tests to wait on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "app/port_forward.hpp"

namespace app {

// Records the notifications; can hold the search thread at its first one.
class RecordingPortForwardEvents : public PortForwardEvents {
 public:
  void HoldSearch() { hold_ = true; }
  void ReleaseSearch() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void SearchProgress(int step) override {
    std::unique_lock lock(mutex_);
    Add(lock, 17, step);
    changed_.wait(lock, [&] { return !hold_; });
  }
  void SearchFinished(std::int32_t result) override {
    std::unique_lock lock(mutex_);
    Add(lock, 18, result);
  }
  void MappingProgress(int step) override {
    std::unique_lock lock(mutex_);
    Add(lock, 33, step);
  }
  void MappingFinished(std::int32_t result) override {
    std::unique_lock lock(mutex_);
    Add(lock, 34, result);
  }
  // The notifications once one with `code` came in (waiting at most 30 s).
  std::vector<std::pair<int, std::int32_t>> WaitFor(int code) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const auto& [c, v] : got_) {
        if (c == code) return true;
      }
      return false;
    });
    return got_;
  }
  std::vector<std::pair<int, std::int32_t>> Got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  void Add(std::unique_lock<std::mutex>&, int code, std::int32_t value) {
    got_.emplace_back(code, value);
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  std::vector<std::pair<int, std::int32_t>> got_;
};

}  // namespace app
