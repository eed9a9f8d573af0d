// SPDX-License-Identifier: MIT
// leg_launcher: runs one client of a loopback bench leg and reports the client's own resource use.
//
//   leg_launcher REPORT_FD PROGRAM [ARG]...
//
// Starts PROGRAM (looked up in PATH) as a forked child and writes two lines to the file descriptor
// REPORT_FD, which the child does not inherit:
//   "<pid>"   the child's process id, at once: the bench signals the client there, not the launcher
//   "<wait status> <peak RSS in KiB> <user CPU in µs> <system CPU in µs>"   once the child has exited
// The figures are wait4's for the child, so they take in the children it waited for (their peak
// RSS as the largest of them, their CPU added). Exit status: the child's (128 + the signal that
// ended it), 2 for bad arguments.
//
// Why a launcher: Linux carries the high-water mark of a process's memory across exec, and a child
// that Python starts by vfork shares the runner's memory until then, so a client started straight
// from the bench would be charged at least the runner's size. Forked from this small program, the
// client's mark starts from the launcher's size, about 1 MiB. The launcher is built without sanitizers in
// every tree for that reason.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long Microseconds(const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  const long fd = argc >= 3 ? std::strtol(argv[1], &end, 10) : -1;
  if (argc < 3 || end == argv[1] || *end != '\0' || fd < 0 || fd > 1 << 20 ||
      fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0) {
    std::fprintf(stderr, "usage: leg_launcher REPORT_FD PROGRAM [ARG]... (REPORT_FD an open descriptor)\n");
    return 2;
  }
  const int report = static_cast<int>(fd);
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "leg_launcher: fork: %s\n", std::strerror(errno));
    return 2;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "leg_launcher: cannot run %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  dprintf(report, "%d\n", static_cast<int>(pid));
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "leg_launcher: wait4: %s\n", std::strerror(errno));
      return 2;
    }
  }
  dprintf(report, "%d %ld %ld %ld\n", status, usage.ru_maxrss, Microseconds(usage.ru_utime),
          Microseconds(usage.ru_stime));
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
