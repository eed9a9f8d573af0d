// SPDX-License-Identifier: MIT
#include "telemetry/message_box.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "telemetry/data_upload.hpp"
#include "telemetry/machine_id.hpp"

namespace telemetry {
namespace {

// Runs each message box on a detached thread of its own. ShowMessageBoxAsync copies the texts and
// the current presenter into BoxArguments, starts MessageBoxThreadProc and waits a limited time
// for its signal through BoxStart. The thread signals first, then looks up the machine id and
// shows the box, so neither step delays the caller. presenter_mutex guards only the installed
// presenter.
std::mutex presenter_mutex;
std::shared_ptr<MessageBoxPresenter> current_presenter;

// Shared by the caller and the box thread: whichever finishes last frees it, so a caller that
// gave up waiting never leaves the thread signalling into freed memory.
struct BoxStart {
  std::mutex mutex;
  std::condition_variable cv;
  bool taken = false;
};

struct BoxArguments {
  OwnerWindow owner = 0;
  std::string text;
  std::string caption;
  unsigned type = 0;
  std::shared_ptr<MessageBoxPresenter> presenter;
  std::shared_ptr<BoxStart> start;
};

int MessageBoxThreadProc(BoxArguments args) {
  // Runs before the signal, so time spent in this hook counts against the caller's start_wait.
  if (args.presenter) args.presenter->OnBoxThreadStart();
  {
    std::lock_guard lock(args.start->mutex);
    args.start->taken = true;
  }
  args.start->cv.notify_all();
  std::string machine_id = ProcessMachineIdCache().Get();
  if (machine_id.empty()) {
    // Uses what SetIfEmpty returns, not its own id: if another box filled the cache first, both
    // show the same text.
    if (const auto id = UploadThreadMachineId()) machine_id = ProcessMachineIdCache().SetIfEmpty(*id);
  }
  if (args.presenter)
    (void)args.presenter->Show(args.owner, WithMachineId(args.text, machine_id), args.caption, args.type);
  return 0;
}

}  // namespace

void SetMessageBoxPresenter(std::shared_ptr<MessageBoxPresenter> presenter) {
  std::lock_guard lock(presenter_mutex);
  current_presenter = std::move(presenter);
}

std::string WithMachineId(const std::string& text, const std::string& machine_id) {
  if (machine_id.empty()) return text;
  return text + "\n（" + machine_id + "）";
}

int ShowMessageBoxAsync(OwnerWindow owner, const std::string& text, const std::string& caption, unsigned type,
                        std::chrono::milliseconds start_wait) {
  BoxArguments args;
  args.owner = owner;
  args.text = text;
  args.caption = caption;
  args.type = type;
  {
    std::lock_guard lock(presenter_mutex);
    // This shared copy keeps the presenter alive for the box even if another is installed
    // meanwhile.
    args.presenter = current_presenter;
  }
  auto start = std::make_shared<BoxStart>();
  // `args` is moved into the thread, so the caller keeps its own reference to wait on.
  args.start = start;
  try {
    std::thread(MessageBoxThreadProc, std::move(args)).detach();
  } catch (const std::system_error&) {
    return 0;
  }
  std::unique_lock lock(start->mutex);
  // The predicate covers a thread that signalled before the wait began, as well as spurious
  // wake-ups.
  return start->cv.wait_for(lock, start_wait, [&] { return start->taken; }) ? 1 : 0;
}

}  // namespace telemetry
