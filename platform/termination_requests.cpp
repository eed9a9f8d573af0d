// SPDX-License-Identifier: MIT
#include "platform/termination_requests.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace platform {
namespace {

// Turns SIGTERM, SIGINT and SIGHUP into calls on a watcher thread. The signals are blocked, so
// they stay pending for a signalfd instead of taking their default action; Watch opens that
// descriptor and an eventfd, then starts a thread that polls both. Blocking and signalfd must use
// this same set: a signal that is only blocked would go unnoticed.
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct TerminationRequests::State {
  int signal_fd = -1;
  int stop_fd = -1;
  std::function<void(int)> on_request;
  std::thread watcher;

  // Closes the descriptors only after the join, since Run still polls them. Also cleans up when
  // Watch fails halfway and no thread exists.
  ~State() {
    if (stop_fd >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(stop_fd, &one, sizeof one);
    }
    if (watcher.joinable()) watcher.join();
    if (signal_fd >= 0) ::close(signal_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void Run() {
    pollfd fds[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping wins over a signal that is ready at the same moment.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info{};
      const ssize_t n = ::read(signal_fd, &info, sizeof info);
      // Equal signals that arrive before the read merge into one, so the count of calls can be
      // lower than the count of signals sent.
      if (n == static_cast<ssize_t>(sizeof info)) on_request(static_cast<int>(info.ssi_signo));
    }
  }
};

std::unique_ptr<TerminationRequests> TerminationRequests::Watch(std::function<void(int)> on_request,
                                                                std::string* error) {
  // The signals must be blocked in every thread for the descriptor to see them; this thread at
  // least, and the caller's earlier BlockTerminationSignals for the others.
  BlockTerminationSignals();
  auto state = std::make_unique<State>();
  const sigset_t set = TerminationSet();
  state->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->signal_fd < 0 || state->stop_fd < 0) {
    if (error) *error = std::string("cannot watch the termination signals: ") + std::strerror(errno);
    return nullptr;
  }
  // Set before the thread starts, which reads it without a lock.
  state->on_request = std::move(on_request);
  // Stays valid when the unique_ptr is moved, as the State itself does not move.
  State* raw = state.get();
  state->watcher = std::thread([raw] { raw->Run(); });
  return std::unique_ptr<TerminationRequests>(new TerminationRequests(std::move(state)));
}

TerminationRequests::TerminationRequests(std::unique_ptr<State> state) : state_(std::move(state)) {}

TerminationRequests::~TerminationRequests() = default;

}  // namespace platform
