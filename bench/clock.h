// SPDX-License-Identifier: MIT
// Time sources for the benchmark: a cheap cycle counter for the samples, the
// monotonic clock to calibrate it, and CPU time used by a process.
#pragma once

#include <cstdint>

namespace bench {

// A raw timestamp. On x86-64 the time-stamp counter (invariant on every CPU
// this runs on), elsewhere nanoseconds of CLOCK_MONOTONIC.
std::uint64_t Ticks() noexcept;

// Measures how many ticks make one nanosecond, against CLOCK_MONOTONIC, over
// about `calibration_ms`. Call once in the parent before any child starts: the
// children inherit the value.
void CalibrateTicks(int calibration_ms);
double TicksPerNs() noexcept;

inline double TicksToNs(std::uint64_t ticks) noexcept {
    return static_cast<double>(ticks) / TicksPerNs();
}
std::uint64_t NsToTicks(double ns) noexcept;

// The smallest difference between two back-to-back Ticks() calls, in ns: the
// timer's own share of every sample (not subtracted from them).
double TimerOverheadNs();

std::uint64_t MonotonicNs() noexcept;

// CPU time (user + system) used so far by the calling process, in ns.
std::uint64_t ProcessCpuNs() noexcept;

// CPU time used so far by another process, in ns, read from
// /proc/PID/schedstat (nanosecond resolution); falls back to the tick-based
// counters of /proc/PID/stat. Returns -1 when the process cannot be read.
std::int64_t OtherProcessCpuNs(int pid);

}  // namespace bench
