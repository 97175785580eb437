// SPDX-License-Identifier: MIT
#include "bench/clock.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "bench/numbers.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace bench {

namespace {

// Reads time from the CPU's counter and the kernel's clocks, and CPU time from the kernel or
// /proc. Ticks() gives raw values; CalibrateTicks() times them against MonotonicNs() and stores
// the rate here, where TicksPerNs() and NsToTicks() read it. Until then a tick counts as one
// nanosecond. OtherProcessCpuNs() stands apart: it parses text and uses no ticks.
double g_ticks_per_ns = 1.0;

// The start of a file of /proc (empty when it cannot be read).
std::string ReadSmallFile(const std::string& path) {
    char buf[1024];
    std::size_t n = 0;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        n = std::fread(buf, 1, sizeof buf, f);
        std::fclose(f);
    }
    // A failed open leaves n at 0, so the result is empty; a longer file is cut at 1024 bytes.
    return std::string(buf, n);
}

}  // namespace

std::uint64_t MonotonicNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t Ticks() noexcept {
#if defined(__x86_64__)
    unsigned aux = 0;
    return __rdtscp(&aux);
#else
    return MonotonicNs();
#endif
}

void CalibrateTicks(int calibration_ms) {
#if defined(__x86_64__)
    const std::uint64_t ns0 = MonotonicNs();
    const std::uint64_t t0 = Ticks();
    const std::uint64_t want = static_cast<std::uint64_t>(calibration_ms) * 1000000u;
    std::uint64_t ns1 = ns0;
    while (ns1 - ns0 < want) {
        ns1 = MonotonicNs();
    }
    // Read right after the last clock reading, as t0 follows ns0, so both differences span nearly
    // the same interval. Dividing by the real ns1 - ns0 keeps the loop's overshoot out of the
    // rate: 300000000 ticks in 100000000 ns give 3.0.
    const std::uint64_t t1 = Ticks();
    g_ticks_per_ns = static_cast<double>(t1 - t0) / static_cast<double>(ns1 - ns0);
#else
    (void)calibration_ms;
    g_ticks_per_ns = 1.0;
#endif
}

double TicksPerNs() noexcept {
    return g_ticks_per_ns;
}

std::uint64_t NsToTicks(double ns) noexcept {
    return static_cast<std::uint64_t>(ns * g_ticks_per_ns);
}

double TimerOverheadNs() {
    std::uint64_t best = ~std::uint64_t{0};
    for (int i = 0; i < 10000; ++i) {
        const std::uint64_t a = Ticks();
        const std::uint64_t b = Ticks();
        // The minimum drops pairs that an interrupt or a preemption stretched.
        best = std::min(best, b - a);
    }
    return TicksToNs(best);
}

std::uint64_t ProcessCpuNs() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

std::int64_t OtherProcessCpuNs(int pid) {
    // The first field of /proc/PID/schedstat: time on a CPU, in ns.
    std::string text = ReadSmallFile("/proc/" + std::to_string(pid) + "/schedstat");
    std::string_view rest(text);
    unsigned long long run_ns = 0;
    if (TakeNumber(&rest, &run_ns)) {
        return static_cast<std::int64_t>(run_ns);
    }
    // Fields 14 and 15 of /proc/PID/stat: user and system time in clock ticks.
    text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name (field 2) may hold blanks: count fields after its ')'.
    const std::size_t name_end = text.rfind(')');
    // The search runs from the end because the name may itself hold a ')'. Empty text, as from an
    // unreadable file, also ends here.
    if (name_end == std::string::npos) {
        return -1;
    }
    // text was assigned anew, so rest must be pointed at it again before use.
    rest = std::string_view(text).substr(name_end + 1);
    // Fields 3 to 13: the state, then ten numbers.
    for (int field = 3; field <= 13; ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        const std::size_t stop = rest.find(' ', start);
        if (start == std::string_view::npos || stop == std::string_view::npos) {
            return -1;
        }
        // Leaves rest at the blank after the field: " S 1 7" becomes " 1 7".
        rest.remove_prefix(stop);
    }
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    if (!TakeNumber(&rest, &utime) || !TakeNumber(&rest, &stime)) {
        return -1;
    }
    const long hz = sysconf(_SC_CLK_TCK);
    // At 100 ticks a second one tick is 10000000 ns, so utime 3 and stime 2 give 50000000.
    return static_cast<std::int64_t>((utime + stime) *
                                     (1000000000ull / static_cast<unsigned long long>(hz)));
}

}  // namespace bench
