// SPDX-License-Identifier: MIT
#pragma once
// Ending another process, behind an interface: the program links the real one, tests a recording
// one. The caller decides whom to end; `RunsThisProgram` is the check it makes first.
#include <sys/types.h>

#include <chrono>

namespace platform {

class ProcessTerminator {
 public:
  virtual ~ProcessTerminator() = default;
  // Ends process `pid`. True when it is gone afterwards (also when it was gone already).
  virtual bool Terminate(pid_t pid) = 0;
};

// SIGTERM first, so that the process can save its state and end in order; SIGKILL when it is still
// there after `grace`; then at most `kill_wait` for it to go. The process is held through a pidfd
// from the start and checked again with `RunsThisProgram`, so that a pid that was reused meanwhile
// is never signalled. Blocks the calling thread for up to grace + kill_wait.
class SignalTerminator final : public ProcessTerminator {
 public:
  explicit SignalTerminator(std::chrono::milliseconds grace = std::chrono::seconds(5),
                            std::chrono::milliseconds kill_wait = std::chrono::seconds(5))
      : grace_(grace), kill_wait_(kill_wait) {}
  bool Terminate(pid_t pid) override;

 private:
  std::chrono::milliseconds grace_;
  std::chrono::milliseconds kill_wait_;
};

// True when `pid` is another process (not this one) of this user (real uid) whose executable is the
// very file this process runs (/proc/PID/exe and /proc/self/exe name the same device and inode).
// False for any doubt: no such process, another user's, unreadable, or a different program.
bool RunsThisProgram(pid_t pid);

}  // namespace platform
