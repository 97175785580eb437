// SPDX-License-Identifier: MIT
#include "win32/posix/futex.h"

#include <linux/futex.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

// The C library's restartable-sequence area (glibc 2.35 and later) and a way to read the
// thread pointer it is relative to, on the processors that have one here.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35)) && \
    (defined(__x86_64__) || defined(__aarch64__)) && __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#define WIN32_HAS_RSEQ_AREA 1
#else
#define WIN32_HAS_RSEQ_AREA 0
#endif

#include "win32/posix/errors.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

#if WIN32_HAS_RSEQ_AREA
inline const char* ThreadPointer() {
#if defined(__x86_64__)
    const char* tp;
    asm("mov %%fs:0, %0" : "=r"(tp));  // the thread control block points at itself
    return tp;
#else
    return static_cast<const char*>(__builtin_thread_pointer());  // TPIDR_EL0
#endif
}
#endif

}  // namespace

WIN32_HOT_PATH FutexResult FutexWaitUntil(uint32_t* word, uint32_t expected,
                                          const Deadline& deadline, DWORD* error) noexcept {
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time.
    struct timespec until;
    const long r = CallFutex(word, FUTEX_WAIT_BITSET, expected, deadline.Monotonic(&until), nullptr,
                             FUTEX_BITSET_MATCH_ANY);
    if (r == 0) return FutexResult::kWoken;
    switch (errno) {
        case EAGAIN:
            return FutexResult::kChanged;
        case EINTR:
            return FutexResult::kInterrupted;
        case ETIMEDOUT:
            return FutexResult::kTimedOut;
        default:
            *error = ErrorFromErrno(errno);
            return FutexResult::kFailed;
    }
}

WIN32_HOT_PATH long FutexWakeOp(uint32_t* word, int count, uint32_t op) noexcept {
    // The second word is the first: nr_wake2 (passed where the time-out goes) is 0, and the
    // caller's `op` compares so that the kernel wakes nobody more on it.
    return CallFutex(word, FUTEX_WAKE_OP, static_cast<uint32_t>(count), nullptr, word, op);
}

bool MaySpin() noexcept {
    static const bool may_spin = ::sysconf(_SC_NPROCESSORS_ONLN) > 1;
    return may_spin;
}

ptrdiff_t RseqAreaOffset() noexcept {
#if WIN32_HAS_RSEQ_AREA
    if (__rseq_size != 0) return __rseq_offset;
#endif
    return kNoRseqArea;
}

WIN32_HOT_PATH uint32_t CurrentCpu(ptrdiff_t rseq_offset) noexcept {
#if WIN32_HAS_RSEQ_AREA
    if (rseq_offset != kNoRseqArea) {
        const auto* area = reinterpret_cast<const struct rseq*>(ThreadPointer() + rseq_offset);
        const auto cpu = static_cast<int32_t>(
            std::atomic_ref<const uint32_t>(area->cpu_id).load(std::memory_order_relaxed));
        if (cpu >= 0) return static_cast<uint32_t>(cpu) + 1;
    }
#else
    (void)rseq_offset;
#endif
    const int cpu = ::sched_getcpu();
    return cpu >= 0 ? static_cast<uint32_t>(cpu) + 1 : 0;
}

}  // namespace win32::posix
