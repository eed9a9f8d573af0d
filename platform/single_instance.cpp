// SPDX-License-Identifier: MIT
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/user_folders.hpp"

namespace platform {
namespace {

// Lets one process per job hold a file lock and answer later starts over a Unix socket. Acquire
// tries the lock first: the winner binds the socket and starts a listener thread, a loser
// connects, sends the request and waits for the answer. Without an answer it ends the holder only
// after checking the peer's user and program, then takes the lock itself. State owns the
// descriptors and the thread, and its teardown order matters: the thread stops first and the lock
// goes last.
constexpr std::string_view kRequest = "ACTIVATE\n";
constexpr std::string_view kAnswer = "OK\n";

// Owns one descriptor, -1 meaning none. Copying is deleted because two owners would close the same
// number twice.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

std::string Errno(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Never negative, because poll takes a negative time-out as "wait forever".
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads from `fd` until a '\n', `limit` bytes, the end, `deadline` or a signal on `stop_fd` (-1:
// none). The bytes read so far, newline included.
std::string ReadLine(int fd, int stop_fd, std::size_t limit, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.size() < limit && (line.empty() || line.back() != '\n')) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = ::poll(p, stop_fd >= 0 ? 2 : 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    // After a time-out, an error or a stop the line is still incomplete, so the callers'
    // comparison with the whole message fails.
    if (r <= 0 || (stop_fd >= 0 && p[1].revents != 0)) break;
    char c[16];
    // Asks for no more than the limit leaves: with a limit of 9 and 4 bytes read, at most 5.
    ssize_t n = ::recv(fd, c, std::min(sizeof c, limit - line.size()), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    line.append(c, static_cast<std::size_t>(n));
  }
  return line;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// For a Unix stream socket the kernel records these at connect and listen, so the connecting side
// sees the process that called listen.
std::optional<ucred> PeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred;
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // The terminating NUL needs room too: of the 108 bytes Linux gives sun_path, a path may use 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// A folder given by the caller gets the checks PrivateTempFolder makes of its own.
bool IsPrivateFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the answer is about the folder that was opened. Mode 0700
  // passes; 0750 leaves 050 under the mask and fails.
  bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::optional<std::string> InstanceName(std::string_view job_id) {
  if (job_id.empty()) return std::nullopt;
  bool plain = job_id.size() <= 64;
  for (char c : job_id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    plain = plain && ok;
  }
  if (plain) return std::string(job_id);
  std::uint64_t h = 14695981039346656037ull;
  // Unsigned bytes keep the hash the same whether or not plain char is signed; the multiplication
  // wraps modulo 2^64 by design.
  for (unsigned char c : job_id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char text[24];
  std::snprintf(text, sizeof text, "h%016llx", static_cast<unsigned long long>(h));
  return std::string(text);
}

// Must stay at one address once Listen has succeeded, since the thread holds a pointer to it;
// Acquire moves only the unique_ptr. Members are destroyed in reverse order, so the lock, declared
// before the other descriptors, is released after them.
struct InstanceGuard::State {
  std::string lock_path;
  std::string socket_path;
  Fd lock;
  Fd listener;
  Fd stop;  // an eventfd that ends the listener thread
  // Identity of the socket file as bound, so that the destructor does not unlink a different file
  // found at the same path.
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;
  ActivateHandler on_activate;
  std::chrono::milliseconds request_timeout{};
  std::thread thread;

  // Binds the socket under the lock that this process now holds: a socket file left there by a
  // crashed holder is replaced.
  std::string Listen() {
    sockaddr_un addr{};
    if (!FillAddress(socket_path, addr)) return "socket path too long: " + socket_path;
    // bind refuses a path that exists, so a leftover must go first; a missing file is the usual
    // case.
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) return Errno("unlink", socket_path);
    listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener.valid()) return Errno("socket", socket_path);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return Errno("bind", socket_path);
    struct stat st {};
    if (::stat(socket_path.c_str(), &st) == 0) {
      socket_dev = st.st_dev;
      socket_ino = st.st_ino;
    }
    if (::listen(listener.get(), 8) != 0) return Errno("listen", socket_path);
    stop.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop.valid()) return Errno("eventfd", socket_path);
    // Started last, when both descriptors exist, so a failure further up leaves no thread to join.
    thread = std::thread([this] { Serve(); });
    return {};
  }

  // Serves one connection at a time. A peer that fails a step is dropped by leaving the iteration,
  // which releases its descriptor.
  void Serve() {
    for (;;) {
      pollfd p[2] = {{listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop event is looked at before the listener, so waiting connections cannot delay the
      // end.
      if (r < 0 || p[1].revents != 0) return;
      // Shared, because the answer may be called long after this iteration. The non-blocking
      // listener keeps accept4 from hanging when a connection has vanished since poll.
      auto conn = std::make_shared<Fd>(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn->valid()) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors or memory: the listener stays readable, so pause instead of spinning.
        pollfd pause{stop.get(), POLLIN, 0};
        if (::poll(&pause, 1, 100) > 0) return;
        continue;
      }
      // The folder is closed to other users already; the check keeps it so if that ever changes.
      auto cred = PeerCredentials(conn->get());
      if (!cred || cred->uid != ::getuid()) continue;
      auto deadline = std::chrono::steady_clock::now() + request_timeout;
      if (ReadLine(conn->get(), stop.get(), kRequest.size(), deadline) != kRequest) continue;
      auto answered = std::make_shared<std::atomic<bool>>(false);
      // Holds the connection but not the State, so it works after the guard is gone. The exchange
      // lets only the first call send. If the last copy is destroyed unanswered, the socket closes
      // and the later start stops waiting before its time-out.
      std::function<void()> answer = [conn, answered] {
        if (!answered->exchange(true)) (void)SendAll(conn->get(), kAnswer);
      };
      if (on_activate) {
        on_activate(std::move(answer));
      } else {
        answer();
      }
    }
  }

  // The eventfd wakes the thread from its polls, including the one inside ReadLine. The join comes
  // before any descriptor is closed, or the thread could use a number already given to another
  // file.
  ~State() {
    if (thread.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop.get(), &one, sizeof one);
      thread.join();
    }
    if (listener.valid()) {
      listener.Reset();
      // Only our own socket file: it is ours as long as we hold the lock, which goes last.
      struct stat st {};
      if (::stat(socket_path.c_str(), &st) == 0 && st.st_dev == socket_dev && st.st_ino == socket_ino)
        ::unlink(socket_path.c_str());
    }
  }
};

InstanceGuard::InstanceGuard(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State, which the header only
// declares.
InstanceGuard::~InstanceGuard() = default;
const std::string& InstanceGuard::lock_path() const { return state_->lock_path; }
const std::string& InstanceGuard::socket_path() const { return state_->socket_path; }

InstanceResult InstanceGuard::Acquire(std::string_view job_id, ActivateHandler on_activate,
                                      ProcessTerminator& terminator, const InstanceOptions& options) {
  // Starts as kFailed, so the early returns below need to set only the error.
  InstanceResult result;
  auto name = InstanceName(job_id);
  if (!name) {
    result.error = "empty job id";
    return result;
  }
  std::string folder = options.folder;
  if (folder.empty()) {
    folder = PrivateTempFolder();
    if (folder.empty()) {
      result.error = "no private run-time folder";
      return result;
    }
  } else if (!IsPrivateFolder(folder)) {
    result.error = "not a private folder of this user: " + folder;
    return result;
  }

  auto state = std::make_unique<State>();
  state->lock_path = folder + "/tolvane-" + *name + ".lock";
  state->socket_path = folder + "/tolvane-" + *name + ".sock";
  state->on_activate = std::move(on_activate);
  state->request_timeout = options.request_timeout;
  // O_CLOEXEC matters for the lock: a started program that inherited the descriptor would keep it
  // held. The file stays in place on release, since unlinking it could let two processes lock two
  // different files of that name.
  state->lock.Reset(::open(state->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!state->lock.valid()) {
    result.error = Errno("open", state->lock_path);
    return result;
  }

  // Call only with the lock held. On success the state moves into the guard; on failure it stays
  // with Acquire, whose return releases the lock.
  auto take = [&](InstanceOutcome outcome) {
    std::string error = state->Listen();
    if (!error.empty()) {
      result.outcome = InstanceOutcome::kFailed;
      result.error = error;
      return;
    }
    result.outcome = outcome;
    result.guard.reset(new InstanceGuard(std::move(state)));
  };

  if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) == 0) {
    take(InstanceOutcome::kFirst);
    return result;
  }
  if (errno != EWOULDBLOCK) {
    result.error = Errno("flock", state->lock_path);
    return result;
  }

  // Held by another process: ask it to come forward.
  sockaddr_un addr{};
  if (!FillAddress(state->socket_path, addr)) {
    result.error = "socket path too long: " + state->socket_path;
    return result;
  }
  // Non-blocking, so a holder with a full backlog makes connect fail at once instead of waiting
  // outside the time limit.
  Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!conn.valid()) {
    result.error = Errno("socket", state->socket_path);
    return result;
  }
  result.outcome = InstanceOutcome::kOtherRunning;
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // No pid to check without a connection (the holder may still be starting): never end anyone.
    result.error = Errno("no answer from the holder of the lock; connect", state->socket_path);
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + options.answer_timeout;
  if (SendAll(conn.get(), kRequest) && ReadLine(conn.get(), -1, kAnswer.size(), deadline) == kAnswer) {
    result.outcome = InstanceOutcome::kOtherAnswered;
    return result;
  }

  // Read before the connection is closed, as the descriptor is the only source of the pid.
  auto cred = PeerCredentials(conn.get());
  conn.Reset();
  if (!cred || cred->uid != ::getuid() || !RunsThisProgram(cred->pid)) {
    result.error = "the holder of " + state->socket_path + " (pid " + (cred ? std::to_string(cred->pid) : "?") +
                   ") did not answer and is not this program: left running";
    return result;
  }
  if (!terminator.Terminate(cred->pid)) {
    result.error = "pid " + std::to_string(cred->pid) + " did not answer and could not be ended";
    return result;
  }
  // Tried again rather than assumed: another later start may have taken the lock as soon as the
  // old holder ended.
  if (::flock(state->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    result.error = "pid " + std::to_string(cred->pid) + " was ended but " + state->lock_path + " is held still";
    return result;
  }
  // Stays set even if Listen fails next and the outcome becomes kFailed.
  result.ended_pid = cred->pid;
  take(InstanceOutcome::kTookOver);
  return result;
}

}  // namespace platform
