// SPDX-License-Identifier: MIT
#include "win32/posix/pid_namespace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "win32/posix/errors.h"
#include "win32/posix/fork_safe_global.h"
#include "win32/posix/pi_mutex.h"
#include "win32/posix/syscalls.h"

namespace win32::posix {
namespace {

static_assert(kMutexStateOffset + sizeof(PiMutexWords) <= kMutexNamespaceOffset,
              "the record follows the mutex's words");

constexpr size_t kMaxTold = 64;

// What this process knows: its namespace, once looked up (the look-up costs more than the
// rest of an open), and the refusals it told, by a digest of the mutex's name, so that a
// program that asks again is not told again (past kMaxTold names, each is told every time).
// A fork() child is another process, maybe of another namespace: it starts with neither.
struct Known {
    std::mutex mutex;
    bool own_known = false;
    PidNamespace own{};
    std::array<uint64_t, kMaxTold> names{};
    size_t count = 0;

    static void AfterForkInChild();
};

void Known::AfterForkInChild() {
    Known& known = ForkSafeGlobal<Known>();
    known.own_known = false;
    known.count = 0;
}

uint64_t NameDigest(const char* name) {
    uint64_t digest = 14695981039346656037u;  // FNV-1a
    for (const char* p = name; *p != '\0'; ++p) {
        digest = (digest ^ static_cast<unsigned char>(*p)) * 1099511628211u;
    }
    return digest;
}

// Whether the refusal of `name` is to be told: the first time in this process.
bool FirstRefusal(const char* name) {
    const uint64_t digest = NameDigest(name);
    Known& known = ForkSafeGlobal<Known>();
    std::lock_guard lock(known.mutex);
    for (size_t i = 0; i < known.count; ++i) {
        if (known.names[i] == digest) return false;
    }
    if (known.count < kMaxTold) known.names[known.count++] = digest;
    return true;
}

// Writes one line on stderr: the mutex `name` (its unprintable bytes as \xNN, so that the
// line stays one), refused, and `why`.
void TellRefusal(const char* name, const char* why) {
    if (!FirstRefusal(name)) return;
    char line[2048];
    size_t used = static_cast<size_t>(std::snprintf(line, sizeof line, "win32: mutex \""));
    for (const char* p = name; *p != '\0' && used + 8 < sizeof line; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c < 0x7f) {
            line[used++] = static_cast<char>(c);
        } else {
            used += static_cast<size_t>(std::snprintf(line + used, 5, "\\x%02x", c));
        }
    }
    const int tail =
        std::snprintf(line + used, sizeof line - used, "\" refused (error 50): %s\n", why);
    if (tail > 0) used += static_cast<size_t>(tail);
    if (used >= sizeof line) {
        used = sizeof line;
        line[used - 1] = '\n';
    }
    (void)Sys().write(STDERR_FILENO, line, used);
}

// The calling process's PID namespace. A kernel without PID namespaces has no link for it
// (and one namespace for all): {0, 0}. ERROR_NOT_SUPPORTED, told, when it cannot be known.
DWORD LookUpPidNamespace(const char* name, PidNamespace* out) {
    struct stat st;
    if (Sys().fstatat(AT_FDCWD, "/proc/self/ns/pid", &st, 0) == 0) {
        *out = PidNamespace{st.st_dev, st.st_ino};
        return ERROR_SUCCESS;
    }
    const int error = errno;
    if (error == ENOENT && Sys().fstatat(AT_FDCWD, "/proc/self", &st, 0) == 0) {
        *out = PidNamespace{0, 0};
        return ERROR_SUCCESS;
    }
    if (error == ENOMEM) return ERROR_NOT_ENOUGH_MEMORY;
    char text[128];
    char why[256];
    std::snprintf(why, sizeof why,
                  "this process's PID namespace is unknown (/proc/self/ns/pid: %s), and a mutex "
                  "is only shared within one; mount /proc",
                  ::strerror_r(error, text, sizeof text));
    TellRefusal(name, why);
    return ERROR_NOT_SUPPORTED;
}

// The calling process's PID namespace: looked up once (a process keeps its namespace for
// life), and again in a fork() child.
DWORD OwnPidNamespace(const char* name, PidNamespace* out) {
    Known& known = ForkSafeGlobal<Known>();
    {
        std::lock_guard lock(known.mutex);
        if (known.own_known) {
            *out = known.own;
            return ERROR_SUCCESS;
        }
    }
    const DWORD error = LookUpPidNamespace(name, out);
    if (error != ERROR_SUCCESS) return error;
    std::lock_guard lock(known.mutex);
    known.own = *out;
    known.own_known = true;
    return ERROR_SUCCESS;
}

}  // namespace

DWORD RecordPidNamespace(int fd, const char* name) noexcept {
    PidNamespace own;
    const DWORD error = OwnPidNamespace(name, &own);
    if (error != ERROR_SUCCESS) return error;
    const ssize_t written = Sys().pwrite(fd, &own, sizeof own, kMutexNamespaceOffset);
    if (written < 0) return ErrorFromErrno(errno);
    return written == static_cast<ssize_t>(sizeof own) ? ERROR_SUCCESS : ERROR_COMMITMENT_LIMIT;
}

DWORD CheckPidNamespace(int fd, const char* name) noexcept {
    PidNamespace own;
    const DWORD error = OwnPidNamespace(name, &own);
    if (error != ERROR_SUCCESS) return error;
    PidNamespace recorded;
    const ssize_t got = Sys().pread(fd, &recorded, sizeof recorded, kMutexNamespaceOffset);
    if (got < 0) return ErrorFromErrno(errno);
    if (got != static_cast<ssize_t>(sizeof recorded)) return ERROR_FILE_CORRUPT;
    if (recorded.device == own.device && recorded.inode == own.inode) return ERROR_SUCCESS;
    char why[512];
    if (recorded.device == 0 && recorded.inode == 0) {
        std::snprintf(why, sizeof why,
                      "it records no PID namespace (its page was rewritten); run every process "
                      "that uses it in one PID namespace");
    } else {
        std::snprintf(why, sizeof why,
                      "it belongs to PID namespace pid:[%llu] and this process to pid:[%llu], "
                      "where the thread ID of its owner means another thread; run every "
                      "process that uses it in one PID namespace",
                      static_cast<unsigned long long>(recorded.inode),
                      static_cast<unsigned long long>(own.inode));
    }
    TellRefusal(name, why);
    return ERROR_NOT_SUPPORTED;
}

}  // namespace win32::posix
