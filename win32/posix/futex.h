// SPDX-License-Identifier: MIT
// The primitives under the waits of the layer: the futex calls, the processor a thread runs
// on, and what a spinning waiter does between two looks (the clock is deadline.h's).
//
// Every futex call goes through CallFutex (syscalls.h), so that a test can put a failing or
// dying version in its place. The futexes are shared (no FUTEX_PRIVATE_FLAG): their words are
// in pages mapped by several processes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/posix/deadline.h"
#include "win32/posix/hot_path.h"
#include "win32/win32.h"

// ThreadSanitizer does not see what the kernel hands from one thread to another through a
// futex: code that must show it a happens-before edge tests this.
#if !defined(WIN32_UNDER_TSAN)
#if defined(__SANITIZE_THREAD__)
#define WIN32_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WIN32_UNDER_TSAN 1
#endif
#endif
#endif

namespace win32::posix {

enum class FutexResult {
    kWoken,        // a wake-up came (or a spurious one: the caller looks again)
    kChanged,      // the word did not hold the value expected (EAGAIN)
    kInterrupted,  // a signal handler ran (EINTR)
    kTimedOut,     // the deadline passed
    kFailed,       // any other error; *error says which
};

// Sleeps while *word == expected, until woken or until `deadline`.
FutexResult FutexWaitUntil(uint32_t* word, uint32_t expected, const Deadline& deadline,
                           DWORD* error) noexcept;

// Wakes up to `count` sleepers on `word` and applies `op` (FUTEX_OP(...)) to the word in the
// same call: a caller killed around the call either did both or neither. Returns how many woke,
// or -1 with errno set.
long FutexWakeOp(uint32_t* word, int count, uint32_t op) noexcept;

// Whether spinning can pay at all: not on a machine with one processor (asked once).
bool MaySpin() noexcept;

// Where the C library registered the thread's restartable-sequence area (the same offset
// from the thread pointer in every thread), or kNoRseqArea.
inline constexpr ptrdiff_t kNoRseqArea = PTRDIFF_MIN;
ptrdiff_t RseqAreaOffset() noexcept;

// The processor the calling thread runs on, plus one; 0 when unknown. Read from the thread's
// restartable-sequence area where there is one (`rseq_offset`): sched_getcpu() would be one
// more page of code to find after each switch between processes.
uint32_t CurrentCpu(ptrdiff_t rseq_offset) noexcept;

// What a spinning waiter does between two looks at a word.
WIN32_HOT_PATH inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace win32::posix
