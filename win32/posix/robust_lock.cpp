// SPDX-License-Identifier: MIT
#include "win32/posix/robust_lock.h"

#include <sys/mman.h>

#include <cerrno>

#include "win32/posix/errors.h"
#include "win32/posix/object_store.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {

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

void* MapHeaderPage(int fd, DWORD* error) noexcept {
    void* addr = Sys().mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        *error = ErrorFromErrno(errno);
        return nullptr;
    }
    return addr;
}

}  // namespace win32::posix
