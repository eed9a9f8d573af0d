// SPDX-License-Identifier: MIT
#pragma once
// A statistics client for the upload thread's tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "telemetry/data_upload.hpp"

namespace telemetry::test {

// Records what the upload thread hands over; SubmitEvents can be held to stand for a slow server.
class RecordingClient final : public IDataStatisticsUser {
 public:
  int SubmitEventInst(const char*, const char*, const std::int32_t*) override { return 0; }
  int SubmitEventUpdt(const char*, const char*, const std::int32_t*) override { return 0; }
  int SubmitEventDownload(const char*, const char*, const std::int32_t*) override { return 0; }
  void SetConfigPath(const char* path) override {
    std::lock_guard lock(mutex_);
    config_path_ = path;
  }
  void SetSessionId(const char*) override {}
  // The value is dereferenced without a check, so callers must pass a valid pointer.
  int AddData(const char* code, const char* body, const std::int32_t* value) override {
    std::lock_guard lock(mutex_);
    added_.push_back({code, body, *value});
    return 1;
  }
  // The call is counted and announced before it blocks, which lets WaitSubmitting return while the
  // submit is still held. The wait has no time limit, so a test that holds it must call
  // Hold(false) before joining the calling thread.
  int SubmitEvents() override {
    std::unique_lock lock(mutex_);
    ++submits_;
    // Taken before the wait, because waiting releases the mutex and AddData may add records
    // meanwhile.
    submitted_records_ = added_.size();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    return 1;
  }
  int GetMachineId(char* buffer, const std::uint32_t* size) override {
    const std::string id = "0x34113400, 0x4489CDAB";
    // The id has 22 characters, so a size of 23 is the smallest accepted; a smaller one leaves the
    // buffer untouched.
    if (*size < id.size() + 1) return 0;
    id.copy(buffer, id.size());
    // std::string::copy writes no terminator.
    buffer[id.size()] = '\0';
    return 1;
  }

  void Hold(bool hold) {
    std::lock_guard lock(mutex_);
    hold_ = hold;
    cv_.notify_all();
  }
  // True at once if a submit has ever begun, as the count is not reset; false after 30 seconds
  // without one.
  bool WaitSubmitting() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return submits_ > 0; });
  }
  std::vector<DataUploadRecord> added() {
    std::lock_guard lock(mutex_);
    return added_;
  }
  int submits() {
    std::lock_guard lock(mutex_);
    return submits_;
  }
  std::size_t submitted_records() {
    std::lock_guard lock(mutex_);
    return submitted_records_;
  }

 private:
  std::mutex mutex_;
  // Serves both the hold and the submit count, hence notify_all.
  std::condition_variable cv_;
  std::string config_path_;
  std::vector<DataUploadRecord> added_;
  int submits_ = 0;
  std::size_t submitted_records_ = 0;
  bool hold_ = false;
};

}  // namespace telemetry::test
