// SPDX-License-Identifier: MIT
#pragma once
// The UI thread's message queue: PostMessage from any thread, dispatched on the UI thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "ui/timer_service.hpp"

namespace ui {

// A window message: the application's WM_USER+n messages and the like.
struct Message {
  std::uint32_t id = 0;
  std::uintptr_t wparam = 0;
  std::intptr_t lparam = 0;
  friend bool operator==(const Message&, const Message&) = default;
};

// The first id free for the application (WM_USER).
inline constexpr std::uint32_t kUserMessage = 0x0400;

// Post() may be called from any thread; everything else on the UI thread. Posted messages and
// closures run in the order posted, on the UI thread, when the backend calls RunPosted(): the GTK
// backend from its main loop (woken by the wake-up hook), the offscreen backend when a test pumps.
class UiLoop {
 public:
  // `timers` runs the timers started here; it must outlive the loop.
  explicit UiLoop(TimerService& timers);
  ~UiLoop();
  UiLoop(const UiLoop&) = delete;
  UiLoop& operator=(const UiLoop&) = delete;

  void Post(Message message);
  void Post(std::function<void()> closure);

  // Where posted messages go. Messages that arrive without a handler are dropped.
  void SetMessageHandler(std::function<void(const Message&)> handler);

  // Runs what was queued when it was called (work posted meanwhile waits for the next call, so a
  // handler that posts to itself cannot starve the loop). Returns how many items ran.
  std::size_t RunPosted();
  // Runs the oldest queued item, if any; false when the queue was empty.
  bool RunOne();
  std::size_t PendingCount() const;

  // Called on the posting thread after each post so a backend can schedule RunPosted on the UI
  // thread. It runs under the queue's lock: it must only schedule, never call into the loop. Once
  // SetWakeUp returns, no call of the previous wake-up is running.
  void SetWakeUp(std::function<void()> wake_up);

  // A periodic timer whose callback runs on the UI thread (posted by the timer's thread). A tick
  // still queued when the timer is stopped does not run.
  TimerId StartUiTimer(std::uint32_t period_ms, std::function<void()> on_tick);
  // A periodic timer whose callback runs on the timer thread; it should only poll and Post.
  TimerId StartThreadTimer(std::uint32_t period_ms, std::function<void()> on_tick);
  void StopTimer(TimerId id);

 private:
  using Item = std::variant<Message, std::function<void()>>;
  void Enqueue(Item item);
  void Dispatch(Item& item);

  TimerService& timers_;
  mutable std::mutex mutex_;
  std::deque<Item> queue_;
  std::function<void()> wake_up_;
  std::function<void(const Message&)> handler_;
  // UI-thread timers' liveness flags, so a queued tick of a stopped timer is dropped.
  std::map<TimerId, std::shared_ptr<bool>> ui_timers_;
};

}  // namespace ui
