// The system calls of the backend, reached through one table.
//
// Every call that can fail for a reason outside the layer's control (descriptors, memory,
// space, locks, the kernel's say) goes through `Sys()`, so that a test can put a failing
// version of any one of them in place and drive the real code down each failure path in
// turn. The table holds the plain system calls; nothing else reads or writes it, and the
// layer never caches an entry.
//
// Conventions: each entry returns what the system call returns (-1 or MAP_FAILED with errno
// set on failure), including `fallocate`, which is the Linux call, not posix_fallocate().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace win32::posix {

struct Syscalls {
    int (*openat)(int dir, const char* path, int flags, mode_t mode);
    int (*mkdirat)(int dir, const char* path, mode_t mode);
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
    int (*fchmod)(int fd, mode_t mode);
    int (*flock)(int fd, int operation);
    int (*ftruncate)(int fd, off_t length);
    int (*fallocate)(int fd, int mode, off_t offset, off_t length);
    ssize_t (*pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    int (*linkat)(int from_dir, const char* from, int to_dir, const char* to, int flags);
    int (*unlinkat)(int dir, const char* path, int flags);
    int (*memfd_create)(const char* name, unsigned flags);
    void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void* addr, size_t length);
    // The futex call: FUTEX_WAIT_BITSET, FUTEX_WAKE and the like.
    long (*futex)(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                  uint32_t* word2, uint32_t value3);
};

// The table in use. Tests may replace entries (and must put the defaults back); the layer
// only reads it.
Syscalls& Sys() noexcept;

// The table as the process starts: the real system calls.
const Syscalls& DefaultSyscalls() noexcept;

}  // namespace win32::posix
