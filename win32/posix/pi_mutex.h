// SPDX-License-Identifier: MIT
// A mutex's state in a shared page: a Linux priority-inheritance futex word, which the kernel
// itself keeps, and one word of our own beside it.
//
// `lock` is in the kernel's format (futex(2)): the owner's thread ID, with FUTEX_WAITERS while
// threads sleep in the kernel for it. An uncontended take and release is one compare-and-swap
// each; a contended one asks the kernel, which queues the waiters, hands the mutex to the first
// of them at release, and does the same when the owner's thread dies. `held` is the owner's
// thread ID from right after its take to right before its release: a taker that finds it set
// knows that the last owner never released (abandoned).
//
// Nothing else is in the page, and nothing read from it is used as a pointer, an index or a
// loop bound: whatever another process writes there, a call gets a wrong answer at worst.
#pragma once

#include <linux/futex.h>

#include <atomic>
#include <cstdint>

#include "win32/posix/thread_record.h"
#include "win32/win32.h"

namespace win32::posix {

struct PiMutexWords {
    uint32_t lock;
    uint32_t held;
};

// What a take came to. kFailed has the last error set.
enum class Take { kTaken, kAbandoned, kTimeout, kFailed };

inline std::atomic_ref<uint32_t> LockWord(PiMutexWords* words) noexcept {
    return std::atomic_ref<uint32_t>(words->lock);
}

inline std::atomic_ref<uint32_t> HeldWord(PiMutexWords* words) noexcept {
    return std::atomic_ref<uint32_t>(words->held);
}

// The owner `tid` records its take: abandoned when the last owner did not clear `held`. The
// acquire pairs with the release that cleared it, for what the kernel hands over unseen by a
// race detector.
inline Take RecordTake(PiMutexWords* words, uint32_t tid) noexcept {
    const uint32_t before = HeldWord(words).load(std::memory_order_acquire);
    HeldWord(words).store(tid, std::memory_order_relaxed);
    return before == 0 ? Take::kTaken : Take::kAbandoned;
}

// Takes the mutex for thread `tid` when it is free, with no system call. False: not free.
inline bool TakeIfFree(PiMutexWords* words, uint32_t tid, Take* result) noexcept {
    uint32_t expected = 0;
    if (!LockWord(words).compare_exchange_strong(expected, tid, std::memory_order_acquire,
                                                 std::memory_order_relaxed)) {
        return false;
    }
    *result = RecordTake(words, tid);
    return true;
}

// Takes the mutex for thread `tid`, which does not own it, waiting at most `milliseconds`
// (0: a poll; INFINITE).
Take TakePiMutex(PiMutexWords* words, uint32_t tid, DWORD milliseconds) noexcept;

// Frees the lock word that `tid` holds and `seen` showed not to be plain `tid`: through the
// kernel, which hands it to the first waiter.
void UnlockPiMutexSlowly(PiMutexWords* words, uint32_t tid, uint32_t seen) noexcept;

// Frees the lock word that `tid` holds, leaving `held` as it is.
inline void UnlockPiMutex(PiMutexWords* words, uint32_t tid) noexcept {
    uint32_t expected = tid;
    if (LockWord(words).compare_exchange_strong(expected, 0, std::memory_order_release,
                                                std::memory_order_relaxed)) [[likely]] {
        return;
    }
    UnlockPiMutexSlowly(words, tid, expected);
}

// Releases the mutex that `tid` owns.
inline void ReleasePiMutex(PiMutexWords* words, uint32_t tid) noexcept {
    HeldWord(words).store(0, std::memory_order_release);
    UnlockPiMutex(words, tid);
}

// Gives up the mutex that `tid` owns without releasing it: the next taker finds it abandoned.
inline void AbandonPiMutex(PiMutexWords* words, uint32_t tid) noexcept {
    HeldWord(words).store(tid, std::memory_order_release);
    UnlockPiMutex(words, tid);
}

}  // namespace win32::posix
