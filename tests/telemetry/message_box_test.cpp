// SPDX-License-Identifier: MIT
#include "telemetry/message_box.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "telemetry/data_upload.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/telemetry/recording_client.hpp"

namespace telemetry {
namespace {

struct ShownBox {
  OwnerWindow owner;
  std::string text, caption;
  unsigned type;
};

// Records the boxes; a closed gate holds each box thread at its start.
class RecordingPresenter final : public MessageBoxPresenter {
 public:
  void OnBoxThreadStart() override {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return gate_open_; });
  }
  int Show(OwnerWindow owner, const std::string& text, const std::string& caption, unsigned type) override {
    std::lock_guard lock(mutex_);
    shown_.push_back({owner, text, caption, type});
    return 1;
  }
  void SetGate(bool open) {
    std::lock_guard lock(mutex_);
    gate_open_ = open;
    cv_.notify_all();
  }
  std::vector<ShownBox> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool gate_open_ = true;
  std::vector<ShownBox> shown_;
};

class MessageBoxTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMessageBoxPresenter(presenter_); }
  void TearDown() override {
    presenter_->SetGate(true);
    SetMessageBoxPresenter(nullptr);
    ShutdownDataUpload();
  }
  // Shows one box and waits until it is drawn; its text.
  std::string ShowOne(const std::string& text) {
    const std::size_t before = presenter_->shown().size();
    EXPECT_EQ(ShowMessageBoxAsync(7, text, "caption", kMbOk | kMbIconError), 1);
    EXPECT_TRUE(test_support::WaitFor([&] { return presenter_->shown().size() == before + 1; }));
    return presenter_->shown().back().text;
  }

  std::shared_ptr<RecordingPresenter> presenter_ = std::make_shared<RecordingPresenter>();
  test_support::ManualClockSource clock_;
  test_support::ScopedClockSource scoped_clock_{&clock_};
  test::RecordingClient client_;
};

// The machine id is process-wide and only ever filled once, so its stages run in one test.
TEST_F(MessageBoxTest, box_text_gains_the_machine_id_once_it_is_known) {
  EXPECT_EQ(ShowOne("before start-up"), "before start-up");
  const ShownBox first = presenter_->shown().back();
  EXPECT_EQ(first.owner, 7u);
  EXPECT_EQ(first.caption, "caption");
  EXPECT_EQ(first.type, kMbOk | kMbIconError);

  // An upload thread without a complete identity gives no id: still the bare text.
  ASSERT_TRUE(CollectDataUpload("/nonexistent.ini", "100002600", "", "g", "1", &client_));
  EXPECT_EQ(ShowOne("not ready"), "not ready");
  ShutdownDataUpload();

  ASSERT_TRUE(CollectDataUpload("/nonexistent.ini", "100002600", "1.0.0.1", "g", "1", &client_));
  EXPECT_EQ(ShowOne("磁盘空间不足"), "磁盘空间不足\n（0x34113400, 0x4489CDAB）");
  ShutdownDataUpload();
  // The cached id outlives the upload thread.
  EXPECT_EQ(ShowOne("after exit"), "after exit\n（0x34113400, 0x4489CDAB）");
}

TEST_F(MessageBoxTest, a_late_box_thread_still_shows_the_callers_text) {
  presenter_->SetGate(false);
  {
    const std::string text = "late " + std::string(100, 'x');  // freed before the box starts
    EXPECT_EQ(ShowMessageBoxAsync(0, text, "c", kMbOk, std::chrono::milliseconds(0)), 0);
  }
  presenter_->SetGate(true);
  ASSERT_TRUE(test_support::WaitFor([&] { return presenter_->shown().size() == 1; }));
  // (Followed by the machine id when an earlier test of this process has cached one.)
  EXPECT_EQ(presenter_->shown()[0].text.rfind("late " + std::string(100, 'x'), 0), 0u);
}

TEST_F(MessageBoxTest, many_boxes_open_at_once_from_many_threads) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([t] {
      for (int i = 0; i < 5; ++i) EXPECT_EQ(ShowMessageBoxAsync(0, std::to_string(t * 10 + i), "c", kMbOk), 1);
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(test_support::WaitFor([&] { return presenter_->shown().size() == 20; }));
  std::vector<std::string> texts;
  for (const auto& box : presenter_->shown()) texts.push_back(box.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

TEST(MessageBoxWithoutPresenter, drops_the_box_and_still_answers) {
  SetMessageBoxPresenter(nullptr);
  EXPECT_EQ(ShowMessageBoxAsync(0, "nobody draws this", "c", kMbOk), 1);
}

}  // namespace
}  // namespace telemetry
