// SPDX-License-Identifier: MIT
#include "win32/posix/deadline.h"

#include <unistd.h>

namespace win32::posix {

const struct timespec* Deadline::Realtime(struct timespec* out) const noexcept {
    if (Infinite()) return nullptr;
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    *out = ToTimespec(int64_t{now.tv_sec} * kNanosPerSecond + now.tv_nsec + Left());
    return out;
}

void Pause(int64_t nanoseconds, const Deadline& deadline) noexcept {
    const int64_t left = deadline.Left();
    const int64_t pause = nanoseconds < left ? nanoseconds : left;
    if (pause == INT64_MAX) {
        for (;;) ::pause();
    }
    // An absolute end, so that a sleep a signal cut short sleeps only the rest.
    const struct timespec end = ToTimespec(MonotonicNanoseconds() + pause);
    RetryOnEintr([&] {
        const int error = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr);
        errno = error;
        return error == 0 ? 0 : -1;
    });
}

}  // namespace win32::posix
