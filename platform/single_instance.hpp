// SPDX-License-Identifier: MIT
#pragma once
// One running instance per job. The first start holds an flock on "<folder>/tolvane-<name>.lock"
// and listens on the Unix socket "<folder>/tolvane-<name>.sock" (folder: the user's private
// run-time folder; name: from the job id, InstanceName). A later start asks the first to come
// forward over the socket and waits a bounded time for its answer:
//
//   later start                          first instance
//   flock busy -> connect --"ACTIVATE\n"--> listener thread -> handler (posts to the UI loop)
//              <-------------"OK\n"-------- UI thread calls answer() once the window is in front
//   answer: quit.  No answer in time: end the first instance only when its socket peer (SO_PEERCRED)
//   runs this program as this user (RunsThisProgram), then take the guard over; otherwise quit.
//
// The lock dies with its process, so a file left by a crash is no owner; the socket file of a
// crashed instance is replaced by the next holder of the lock.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process_terminator.hpp"

namespace platform {

// The file-name stem for `job_id`: the id itself when it is 1 to 64 characters of [0-9A-Za-z_-]
// (a job id is 32 hexadecimal digits), else "h" and 16 hexadecimal digits of a 64-bit FNV-1a hash
// of it, so that '/', "..", NUL or a long id can never leave the folder or overflow a socket path.
// nullopt for an empty id.
std::optional<std::string> InstanceName(std::string_view job_id);

enum class InstanceOutcome {
  kFirst,          // this process holds the guard: run
  kTookOver,       // an unresponsive earlier instance of this program was ended; this one holds the guard: run
  kOtherAnswered,  // the earlier instance answered and comes forward: quit without a window
  kOtherRunning,   // the guard is held by a process that did not answer and was not ended: quit
  kFailed,         // no private run-time folder, no name, or a system call failed: see `error`
};

class InstanceGuard;

struct InstanceResult {
  InstanceOutcome outcome = InstanceOutcome::kFailed;
  std::unique_ptr<InstanceGuard> guard;  // set for kFirst and kTookOver
  pid_t ended_pid = 0;                   // kTookOver: the process that was ended
  std::string error;                     // kFailed and kOtherRunning: what went wrong, with the path
};

struct InstanceOptions {
  // Folder of the lock and the socket; "" for PrivateTempFolder() ($XDG_RUNTIME_DIR, else a 0700
  // folder of this user under /tmp). A given folder must be this user's and closed to others.
  std::string folder;
  // How long a later start waits for the first instance's answer.
  std::chrono::milliseconds answer_timeout{1000};
  // How long the first instance waits for a connected peer's request line before dropping it.
  std::chrono::milliseconds request_timeout{1000};
};

class InstanceGuard {
 public:
  // Called on the guard's own listener thread for every request of a later start. It should post
  // the request to the UI loop; the UI thread calls `answer` once the window has come forward. The
  // answer may be called from any thread, at most once matters, and also after the guard is gone;
  // a request never answered makes the later start give up after its time-out. The handler must
  // not block: the guard's destructor waits for the listener thread.
  using ActivateHandler = std::function<void(std::function<void()> answer)>;

  // The guard for `job_id`; `terminator` ends an unresponsive earlier instance and is used only
  // during this call.
  [[nodiscard]] static InstanceResult Acquire(std::string_view job_id, ActivateHandler on_activate,
                                              ProcessTerminator& terminator, const InstanceOptions& options = {});

  // Stops the listener, removes the socket file and releases the lock, in that order.
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  const std::string& lock_path() const;
  const std::string& socket_path() const;

 private:
  struct State;
  explicit InstanceGuard(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace platform
