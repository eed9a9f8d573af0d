// SPDX-License-Identifier: MIT
#include "platform/crash_handler.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/random.hpp"
#include "platform/thread.hpp"

namespace platform {
namespace {

// Writes a text crash report from inside a signal handler. Install does ahead of time what the
// handler should not do: it finds the local time offset, seeds the random state and warms up
// backtrace, and only then registers the alternate stack and the signals. On a fatal signal
// OnFatalSignal calls WriteReport, which forms a file name, writes the head, the frames and the
// memory map, and then the signal is raised again. The offset and the random state are atomics
// because Install and the handlers may run on different threads.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr int kMaxFrames = 128;

// Static storage, because the kernel keeps using this memory after Install has returned.
alignas(16) char alt_stack[kAltStackSize];
std::atomic<std::int64_t> utc_offset_s{0};
std::atomic<std::uint32_t> random_state{1};
std::once_flag install_once;

// A small fixed buffer for the report lines: only write(2) reaches the file.
class Line {
 public:
  // Text beyond the 512 bytes of the buffer is dropped without notice; the same holds for Dec and
  // Hex.
  Line& Text(const char* s) {
    while (*s != '\0' && len_ < sizeof buf_) buf_[len_++] = *s++;
    return *this;
  }
  Line& Dec(std::uint64_t v, int width = 1) {
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are copied backwards below. The do loop makes 0 print as
    // one digit.
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  Line& Hex(std::uint64_t v) {
    Text("0x");
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  const char* data() const { return buf_; }
  std::size_t size() const { return len_; }

 private:
  char buf_[512];
  std::size_t len_ = 0;
};

// Goes on after a short write or EINTR and gives up on other errors, as a handler has nobody to
// report them to.
void WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

void WriteLine(int fd, const Line& line) { WriteAll(fd, line.data(), line.size()); }

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "signal";
  }
}

// xorshift32 over an atomic state: rand() takes a lock and is not safe here.
unsigned NextRandom() {
  std::uint32_t x = random_state.load(std::memory_order_relaxed);
  std::uint32_t next = 0;
  // If another thread changes the state first, the exchange reloads x and the step is computed
  // again, so no two calls take the same step. The state must never be 0: the shifts would keep it
  // 0 for good.
  do {
    next = x;
    next ^= next << 13;
    next ^= next >> 17;
    next ^= next << 5;
  } while (!random_state.compare_exchange_weak(x, next, std::memory_order_relaxed));
  return next;
}

void CopyMemoryMap(int fd) {
  const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (maps < 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(maps, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    WriteAll(fd, buf, static_cast<std::size_t>(n));
  }
  close(maps);
}

void WriteReport(int sig, const siginfo_t* info) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  // Uses the stored offset instead of localtime_r, which is not safe in a signal handler.
  const CrashTime t = CrashTimeFromUnixMs(ms, utc_offset_s.load(std::memory_order_relaxed));
  char name[64];
  if (FormatCrashFileName(t, NextRandom(), name, sizeof name) == 0) return;
  const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;

  Line head;
  head.Text("Crash report\nsignal: ").Dec(static_cast<std::uint64_t>(sig)).Text(" (").Text(SignalName(sig)).Text(")\n");
  if (info != nullptr) {
    // si_code is signed; through the 32-bit cast a code of -6 is printed as 4294967290.
    head.Text("code: ").Dec(static_cast<std::uint64_t>(static_cast<std::uint32_t>(info->si_code))).Text("\n");
    head.Text("address: ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).Text("\n");
  }
  // The engine's id of a thread that never asked for one is assigned here; that is only a
  // counter increment, and the id helps to match the report with the log.
  head.Text("thread: ").Dec(platform::CurrentThreadId()).Text("\n");
  head.Text("pid: ").Dec(static_cast<std::uint64_t>(getpid())).Text("\nbacktrace:\n");
  // The head is written before the backtrace is taken, so it is already in the file if unwinding
  // faults.
  WriteLine(fd, head);

  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  // Writes straight to the descriptor; backtrace_symbols would allocate its result with malloc.
  backtrace_symbols_fd(frames, n, fd);

  Line maps_head;
  maps_head.Text("memory map:\n");
  WriteLine(fd, maps_head);
  CopyMemoryMap(fd);
  fsync(fd);
  close(fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int saved_errno = errno;
  WriteReport(sig, info);
  errno = saved_errno;
  // SA_RESETHAND has put the default action back, and the signal stays blocked until the
  // handler returns: the raised copy then ends the process as the original would have. A fault
  // raised by the hardware is not re-executed, since the pending signal comes first.
  raise(sig);
}

void Install() {
  tm parts{};
  const time_t now = time(nullptr);
  if (localtime_r(&now, &parts) != nullptr) utc_offset_s.store(parts.tm_gmtoff, std::memory_order_relaxed);
  std::uint32_t seed = 0;
  // Without random bytes the time serves as seed, and the set low bit keeps it from being 0, which
  // NextRandom cannot leave.
  if (!platform::FillRandom(&seed, sizeof seed) || seed == 0) seed = static_cast<std::uint32_t>(now) | 1u;
  random_state.store(seed, std::memory_order_relaxed);
  // backtrace() loads libgcc on its first call, which allocates: do it now, not in the handler.
  void* warm[1];
  (void)backtrace(warm, 1);

  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ss.ss_flags = 0;
  // Must come before the sigaction calls, as SA_ONSTACK has an effect only on a thread that has
  // registered such a stack.
  sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = OnFatalSignal;
  // No further signals are blocked during the handler; the one being handled is blocked by
  // default.
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  for (int sig : kFatalSignals) sigaction(sig, &sa, nullptr);
}

// Appends value padded with zeros to width, the minus sign counted in: -5 with width 4 gives -005.
// When it does not fit, nothing is appended and fits becomes false.
void AppendField(char* out, std::size_t& len, std::size_t cap, long value, int width, bool& fits) {
  char digits[24];
  int n = 0;
  bool negative = value < 0;
  // Negating in unsigned arithmetic also works for the lowest long, whose positive value a long
  // cannot hold.
  unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width - (negative ? 1 : 0)) digits[n++] = '0';
  if (negative) digits[n++] = '-';
  // The >= leaves at least one byte free for the terminating NUL.
  if (len + static_cast<std::size_t>(n) >= cap) {
    fits = false;
    return;
  }
  while (n > 0) out[len++] = digits[--n];
}

}  // namespace

void InstallCrashHandler() { std::call_once(install_once, Install); }

std::size_t FormatCrashFileName(const CrashTime& t, unsigned random, char* out, std::size_t cap) {
  if (out == nullptr || cap == 0) return 0;
  const long fields[] = {t.year,   t.month,  t.day,         t.hour,
                         t.minute, t.second, t.millisecond, static_cast<long>(random % 100)};
  const int widths[] = {4, 2, 2, 2, 2, 2, 2, 2};
  std::size_t len = 0;
  bool fits = true;
  for (std::size_t i = 0; i < 8 && fits; ++i) {
    if (i > 0) {
      if (len + 1 >= cap)
        fits = false;
      else
        out[len++] = '-';
    }
    if (fits) AppendField(out, len, cap, fields[i], widths[i], fits);
  }
  static constexpr char kSuffix[] = ".dmp";
  // sizeof kSuffix is 5, its NUL included. A len of 22 therefore needs a cap of 27, and the
  // returned length is 26.
  if (!fits || len + sizeof kSuffix > cap) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out + len, kSuffix, sizeof kSuffix);
  return len + sizeof kSuffix - 1;
}

CrashTime CrashTimeFromUnixMs(std::int64_t unix_ms, std::int64_t utc_offset_s) {
  std::int64_t ms = unix_ms + utc_offset_s * 1000;
  // Rounds down, not towards zero, so that the milliseconds stay within 0 to 999. For -1 ms this
  // gives second -1 and 999 ms, and the same rounding of days below gives 23:59:59 on the day
  // before.
  std::int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  CrashTime t;
  t.millisecond = static_cast<int>(ms - secs * 1000);
  std::int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  std::int64_t rest = secs - days * 86400;
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  // Civil date from a day count (days since 1970-01-01), proleptic Gregorian.
  days += 719468;
  // The shifted count starts at 1 March of year 0, which puts the leap day at the end of each
  // counted year. An era is 400 years, or 146097 days.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. For 1970-01-01 the shifted count is 719468:
  // era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives 1 January.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the counted year that began the March before, hence the added
  // 1: 369 + 1600 + 1 = 1970.
  t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2 ? 1 : 0));
  return t;
}

}  // namespace platform
