// SPDX-License-Identifier: MIT
#include "ui/ui_loop.hpp"

#include <optional>

namespace ui {

UiLoop::UiLoop(TimerService& timers) : timers_(timers) {}

UiLoop::~UiLoop() {
  std::vector<TimerId> ids;
  for (const auto& [id, alive] : ui_timers_) ids.push_back(id);
  for (TimerId id : ids) StopTimer(id);
}

void UiLoop::Post(Message message) { Enqueue(message); }

void UiLoop::Post(std::function<void()> closure) { Enqueue(std::move(closure)); }

void UiLoop::Enqueue(Item item) {
  // The wake-up runs under the lock so that once SetWakeUp(nullptr) returns no call is in flight
  // (the backend may then go away). It must not call back into the loop.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(item));
  if (wake_up_) wake_up_();
}

void UiLoop::SetMessageHandler(std::function<void(const Message&)> handler) { handler_ = std::move(handler); }

void UiLoop::SetWakeUp(std::function<void()> wake_up) {
  std::lock_guard lock(mutex_);
  wake_up_ = std::move(wake_up);
}

std::size_t UiLoop::RunPosted() {
  std::deque<Item> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  for (auto& item : batch) Dispatch(item);
  return batch.size();
}

bool UiLoop::RunOne() {
  std::optional<Item> item;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    item = std::move(queue_.front());
    queue_.pop_front();
  }
  Dispatch(*item);
  return true;
}

void UiLoop::Dispatch(Item& item) {
  if (auto* message = std::get_if<Message>(&item)) {
    if (handler_) handler_(*message);
  } else {
    auto& closure = std::get<std::function<void()>>(item);
    if (closure) closure();
  }
}

std::size_t UiLoop::PendingCount() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

TimerId UiLoop::StartUiTimer(std::uint32_t period_ms, std::function<void()> on_tick) {
  auto alive = std::make_shared<bool>(true);
  auto tick = std::make_shared<std::function<void()>>(std::move(on_tick));
  // The timer thread only posts; the flag is read and cleared on the UI thread alone.
  const TimerId id = timers_.Start(period_ms, [this, alive, tick] {
    Post([alive, tick] {
      if (*alive) (*tick)();
    });
  });
  ui_timers_[id] = alive;
  return id;
}

TimerId UiLoop::StartThreadTimer(std::uint32_t period_ms, std::function<void()> on_tick) {
  return timers_.Start(period_ms, std::move(on_tick));
}

void UiLoop::StopTimer(TimerId id) {
  timers_.Stop(id);
  auto it = ui_timers_.find(id);
  if (it != ui_timers_.end()) {
    *it->second = false;
    ui_timers_.erase(it);
  }
}

}  // namespace ui
