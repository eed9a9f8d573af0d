// SPDX-License-Identifier: MIT
#pragma once
// Crash reports (the telemetry client installs this): a handler for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT) that writes a text report with a backtrace into the current directory and then lets the process die by the
// same signal, as it would have without the handler (exit status and core file unchanged).
//
// The report file is named "YYYY-MM-DD-hh-mm-ss-mmm-NN.dmp" from the local time and a two-digit
// pseudo-random number, created anew (never following a link). It holds the signal, its code and
// address, the engine thread id, the backtrace and the process's memory map, so that the
// addresses can be resolved offline; no memory contents or environment are written.
//
// The handler runs on an alternate signal stack of the installing thread, so a stack overflow
// there is still reported; other threads report on their own stacks.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Installs the handler once per process; later calls do nothing. Thread-safe.
void InstallCrashHandler();

// The fields of a crash file name.
struct CrashTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Writes the file name into `out` (capacity `cap`, NUL included) without allocating, as the
// handler must; returns its length, 0 when it does not fit. `random` is reduced modulo 100.
std::size_t FormatCrashFileName(const CrashTime& time, unsigned random, char* out, std::size_t cap);

// The local calendar time of `unix_ms` (milliseconds since 1970, UTC) shifted by `utc_offset_s`;
// pure arithmetic, safe in a signal handler.
CrashTime CrashTimeFromUnixMs(std::int64_t unix_ms, std::int64_t utc_offset_s);

}  // namespace platform
