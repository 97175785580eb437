// SPDX-License-Identifier: MIT
// Time for the layer's waits: the monotonic clock, the end of a wait, the one pause, and the
// one retry of a call that a signal cut short.
//
// A wait's time-out is turned into a Deadline once, when the wait starts, and every later step
// asks it what it needs: whether it passed, how long is left, or the absolute time a futex call
// takes (CLOCK_MONOTONIC for FUTEX_WAIT_BITSET and FUTEX_LOCK_PI2, CLOCK_REALTIME for the older
// FUTEX_LOCK_PI). A wait that loops keeps its time-out, however often it sleeps.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

#include "win32/posix/hot_path.h"
#include "win32/win32.h"

namespace win32::posix {

inline constexpr int64_t kNanosPerSecond = 1000000000;
inline constexpr int64_t kNanosPerMilli = 1000000;

// CLOCK_MONOTONIC, in ns.
WIN32_HOT_PATH inline int64_t MonotonicNanoseconds() noexcept {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * kNanosPerSecond + now.tv_nsec;
}

// `nanos` as a timespec.
inline struct timespec ToTimespec(int64_t nanos) noexcept {
    struct timespec t;
    t.tv_sec = static_cast<time_t>(nanos / kNanosPerSecond);
    t.tv_nsec = static_cast<long>(nanos % kNanosPerSecond);
    return t;
}

// The end of a wait on CLOCK_MONOTONIC, or none (INFINITE).
class Deadline {
  public:
    // No end.
    static constexpr Deadline Never() noexcept { return Deadline(-1); }

    // `milliseconds` from now (INFINITE: none).
    static Deadline After(DWORD milliseconds) noexcept {
        return milliseconds == INFINITE ? Never() : From(MonotonicNanoseconds(), milliseconds);
    }

    // `milliseconds` from `start`, a MonotonicNanoseconds() the caller read already.
    static constexpr Deadline From(int64_t start, DWORD milliseconds) noexcept {
        return milliseconds == INFINITE ? Never()
                                        : Deadline(start + int64_t{milliseconds} * kNanosPerMilli);
    }

    constexpr bool Infinite() const noexcept { return end_ < 0; }

    bool Passed() const noexcept { return !Infinite() && MonotonicNanoseconds() >= end_; }

    // What is left of the wait, in ns: 0 once it passed; INT64_MAX for none.
    int64_t Left() const noexcept {
        if (Infinite()) return INT64_MAX;
        const int64_t left = end_ - MonotonicNanoseconds();
        return left > 0 ? left : 0;
    }

    // The end as the futex calls take it, in *out: on CLOCK_MONOTONIC, or on CLOCK_REALTIME
    // as it reads now. NULL when there is none.
    const struct timespec* Monotonic(struct timespec* out) const noexcept {
        if (Infinite()) return nullptr;
        *out = ToTimespec(end_);
        return out;
    }
    const struct timespec* Realtime(struct timespec* out) const noexcept;

  private:
    explicit constexpr Deadline(int64_t end) noexcept : end_(end) {}

    int64_t end_;  // CLOCK_MONOTONIC ns; negative: none
};

// Calls `call`, a system call's wrapper that returns -1 with errno set on failure, again for
// as long as a signal handler cuts it short (EINTR): the one retry of a call that has no end
// of its own. A futex call inside a wait's loop is not retried here: its EINTR is one more
// pass of the loop, which keeps the wait's deadline and its bound on passes, whatever a
// failing futex call (or a storm of signals) does.
template <typename Call>
auto RetryOnEintr(Call call) noexcept {
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR)) return result;
    }
}

// The layer's one pause: sleeps `nanoseconds`, or until `deadline` when that comes first,
// whatever signals arrive meanwhile; with neither, forever. It stays outside the table of
// system calls (syscalls.h): a pause that failed would only make its caller look again sooner.
void Pause(int64_t nanoseconds, const Deadline& deadline = Deadline::Never()) noexcept;

}  // namespace win32::posix
