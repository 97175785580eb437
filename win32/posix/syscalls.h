// SPDX-License-Identifier: MIT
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
//
// Outside the table, on purpose:
//   - the C library's thread bookkeeping, which is no system call: pthread_key_create and
//     pthread_setspecific (the thread's end, which lets go of its record) and pthread_atfork
//     (a fork() child's cached thread ID), both in thread_record.cpp;
//   - the one pause (Pause, deadline.h), for the waits and the store's lock: a pause that
//     failed would only make its caller look again sooner;
//   - calls that cannot fail or whose failure changes nothing: getpid, geteuid, getppid,
//     clock_gettime, sysconf(_SC_PAGESIZE), close;
//   - faccessat in store_directory.cpp, a question about permissions whose "no" is one of
//     the answers the tests already give with real modes and owners;
//   - fdopendir and closedir around `readdir`: the stream over a descriptor the table
//     opened (fdopendir's one failure, no memory, is answered as such).
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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
    ssize_t (*read)(int fd, void* buffer, size_t count);
    ssize_t (*write)(int fd, const void* buffer, size_t count);
    // The C library's directory stream over getdents64: NULL at the end or on failure.
    struct dirent* (*readdir)(DIR* stream);
    int (*sysinfo)(struct sysinfo* info);
    int (*getrlimit)(int resource, struct rlimit* limit);
    int (*setrlimit)(int resource, const struct rlimit* limit);
    ssize_t (*getrandom)(void* buffer, size_t count, unsigned flags);
    // The futex call: FUTEX_WAIT_BITSET, FUTEX_WAKE and the like.
    long (*futex)(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                  uint32_t* word2, uint32_t value3);
};

// The table in use. Tests may replace entries (and must put the defaults back); the layer
// only reads it.
Syscalls& Sys() noexcept;

// The table as the process starts: the real system calls.
const Syscalls& DefaultSyscalls() noexcept;

// The table's default futex entry.
long DefaultFutex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                  uint32_t* word2, uint32_t value3) noexcept;

namespace detail {

extern Syscalls table;  // Sys()'s

// The futex system call, made by the instruction itself on x86-64, with the C library's
// convention for the result (-1 and errno).
inline long RawFutex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                     uint32_t* word2, uint32_t value3) noexcept {
#if defined(__x86_64__)
    long r;
    register const struct timespec* r10 asm("r10") = timeout;
    register uint32_t* r8 asm("r8") = word2;
    register long r9 asm("r9") = value3;
    asm volatile("syscall"
                 : "=a"(r)
                 : "0"(long{SYS_futex}), "D"(word), "S"(long{op}), "d"(long{value}), "r"(r10),
                   "r"(r8), "r"(r9)
                 : "rcx", "r11", "memory");
    if (r < 0 && r > -4096) {
        errno = static_cast<int>(-r);
        return -1;
    }
    return r;
#else
    return ::syscall(SYS_futex, word, op, value, timeout, word2, value3);
#endif
}

}  // namespace detail

// The table's futex entry, called in line while it is the default. The futex calls are those
// of a set and a wait, which run right after a switch between processes: the C library's
// syscall() would be one more page of code to find then, and the calls to reach it more
// returns to predict on the way back from a sleep.
inline long CallFutex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                      uint32_t* word2, uint32_t value3) noexcept {
    const auto futex = detail::table.futex;
    if (futex == &DefaultFutex) [[likely]] {
        return detail::RawFutex(word, op, value, timeout, word2, value3);
    }
    return futex(word, op, value, timeout, word2, value3);
}

}  // namespace win32::posix
