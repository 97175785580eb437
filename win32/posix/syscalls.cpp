// SPDX-License-Identifier: MIT
#include "win32/posix/syscalls.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "win32/posix/hot_path.h"

namespace win32::posix {
namespace {

// The C library's openat is variadic, so its address does not fit the table's four-argument
// pointer; the mode matters only when flags can create a file.
int OpenAt(int dir, const char* path, int flags, mode_t mode) {
    return ::openat(dir, path, flags, mode);
}

int MemfdCreate(const char* name, unsigned flags) {
    return ::memfd_create(name, flags);
}

// In C++, glibc may declare the resource as an enum, hence the cast from the table's int.
int GetRlimit(int resource, struct rlimit* limit) {
    return ::getrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

int SetRlimit(int resource, const struct rlimit* limit) {
    return ::setrlimit(static_cast<__rlimit_resource_t>(resource), limit);
}

ssize_t GetRandom(void* buffer, size_t count, unsigned flags) {
    return ::getrandom(buffer, count, flags);
}

// A field left out here would be null, and a call through it would crash; designators must keep
// the struct's order.
constexpr Syscalls kDefaults = {
    .openat = OpenAt,
    .mkdirat = ::mkdirat,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .fchmod = ::fchmod,
    .flock = ::flock,
    .ftruncate = ::ftruncate,
    .fallocate = ::fallocate,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .memfd_create = MemfdCreate,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .read = ::read,
    .write = ::write,
    .readdir = ::readdir,
    .sysinfo = ::sysinfo,
    .getrlimit = GetRlimit,
    .setrlimit = SetRlimit,
    .getrandom = GetRandom,
    .futex = DefaultFutex,
};

}  // namespace

// Constant-initialised, so that it is ready before any static constructor runs.
constinit Syscalls detail::table = kDefaults;

// Its address is also a marker: while the table holds it, CallFutex issues RawFutex in line and
// skips this function.
long DefaultFutex(uint32_t* word, int op, uint32_t value, const struct timespec* timeout,
                  uint32_t* word2, uint32_t value3) noexcept {
    return detail::RawFutex(word, op, value, timeout, word2, value3);
}

WIN32_HOT_PATH Syscalls& Sys() noexcept {
    return detail::table;
}

// Replacing entries in Sys() leaves this copy unchanged, so assigning it to Sys() restores them
// all.
const Syscalls& DefaultSyscalls() noexcept {
    return kDefaults;
}

}  // namespace win32::posix
