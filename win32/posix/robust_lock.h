// SPDX-License-Identifier: MIT
// Process-shared robust pthread mutexes in an object's shared page, the layer's way of
// learning that a thread of any process died: the kernel marks such a mutex when its holder
// ends, and the next taker (a lock, or a mere trylock) gets EOWNERDEAD. Mutexes are built
// on them.
#pragma once

#include <linux/futex.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "win32/win32.h"

#if defined(__SANITIZE_THREAD__)
#define WIN32_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WIN32_UNDER_TSAN 1
#endif
#endif

namespace win32::posix {

// Initializes `mutex`, in memory shared between processes, as a process-shared, robust,
// error-checking mutex. Returns ERROR_SUCCESS or the error.
DWORD InitializeRobustMutex(pthread_mutex_t* mutex) noexcept;

// Whether a thread holds `mutex` and the kernel has not found it dead, read from the lock's
// word without taking the lock. The C library keeps the kernel's robust-futex word first in
// the mutex: the holder's thread ID, with FUTEX_OWNER_DIED once its holder died. False means
// only "look closer" (a trylock tells): free, dead, or a C library whose mutex we cannot read.
inline bool HolderLooksAlive(pthread_mutex_t* mutex) noexcept {
#if defined(__GLIBC__)
    const auto word = static_cast<uint32_t>(
        std::atomic_ref<int>(mutex->__data.__lock).load(std::memory_order_seq_cst));
    return (word & FUTEX_TID_MASK) != 0 && (word & FUTEX_OWNER_DIED) == 0;
#else
    (void)mutex;
    return false;
#endif
}

}  // namespace win32::posix
