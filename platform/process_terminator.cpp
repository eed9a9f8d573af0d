// SPDX-License-Identifier: MIT
#include "platform/process_terminator.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

// Ends another process through a pidfd, a descriptor that stays tied to one process even if its
// number is reused. Terminate opens it before checking the executable, then signals and waits
// through that same descriptor, which a small guard closes on each return.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// True when the process behind `pidfd` ended within `wait`.
bool WaitGone(int pidfd, std::chrono::milliseconds wait) {
  // A pidfd turns readable when its process ends. A wait of 0 only looks, and a poll interrupted
  // by a signal starts the full wait again.
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Owns one descriptor, with a negative value meaning none. Copying is off because two owners would
// close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool RunsThisProgram(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat dir {};
  if (::stat(proc.c_str(), &dir) != 0 || dir.st_uid != ::getuid()) return false;
  struct stat theirs {};
  struct stat ours {};
  if (::stat((proc + "/exe").c_str(), &theirs) != 0) return false;
  if (::stat("/proc/self/exe", &ours) != 0) return false;
  // Inode numbers are unique only within one device, so both have to match.
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

bool SignalTerminator::Terminate(pid_t pid) {
  if (pid <= 0 || pid == ::getpid()) return false;
  Fd pidfd(PidfdOpen(pid));
  if (pidfd.get() < 0) return errno == ESRCH;
  // Held now: whatever the pid names from here on, the signals reach this process or nothing.
  if (!RunsThisProgram(pid)) return WaitGone(pidfd.get(), std::chrono::milliseconds(0));
  // The process may end between the check and the signal; ESRCH then means the goal is already
  // reached.
  if (PidfdSignal(pidfd.get(), SIGTERM) != 0) return errno == ESRCH;
  if (WaitGone(pidfd.get(), grace_)) return true;
  if (PidfdSignal(pidfd.get(), SIGKILL) != 0) return errno == ESRCH;
  return WaitGone(pidfd.get(), kill_wait_);
}

}  // namespace platform
