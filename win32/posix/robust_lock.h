// Process-shared robust pthread mutexes in an object's shared page, the layer's way of
// learning that a thread of any process died: the kernel marks such a mutex when its holder
// ends, and the next taker (a lock, or a mere trylock) gets EOWNERDEAD. Mutexes and the
// waiter slots of events are built on them.
#pragma once

#include <pthread.h>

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

// Maps the header page of the object file open as `fd`, shared and writable. Returns NULL,
// with *error set, when it cannot. (A mapping that outlives the object's files, as a mutex's
// may, keeps `fd`'s description but no say on the name: the files' release decides that.)
void* MapHeaderPage(int fd, DWORD* error) noexcept;

}  // namespace win32::posix
