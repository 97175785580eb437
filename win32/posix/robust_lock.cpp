// SPDX-License-Identifier: MIT
#include "win32/posix/robust_lock.h"

#include "win32/posix/errors.h"

namespace win32::posix {

// The pthread calls return their error instead of setting errno, so r carries it. Each step runs
// only if those before it succeeded, which keeps the first error for the return value.
DWORD InitializeRobustMutex(pthread_mutex_t* mutex) noexcept {
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    int r = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (r == 0) r = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (r == 0) r = ::pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (r == 0) r = ::pthread_mutex_init(mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
    return r == 0 ? ERROR_SUCCESS : ErrorFromErrno(r);
}

}  // namespace win32::posix
