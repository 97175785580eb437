// SPDX-License-Identifier: MIT
// The PID namespace a named mutex belongs to.
//
// A mutex's lock word names its owner by thread ID (pi_mutex.h), and the kernel reads that ID
// in the PID namespace of whoever calls it: in another namespace it names another thread or
// none, so a waiter there takes a held mutex for abandoned, and a release from there never
// reaches the waiters here. No word can name a thread for every namespace, so a mutex is kept
// to the namespace it was created in. Its creator records that namespace's identity (the
// device and inode of /proc/self/ns/pid) in the header page, and every other open compares it
// with its own: at each open or create, never on a take or a release.
//
// Every process of the user can rewrite the record. Nothing else reads it, and it is only
// compared: a rewritten one refuses the mutex to its own namespace, or admits another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/posix/object_store.h"
#include "win32/win32.h"

namespace win32::posix {

// A PID namespace's identity, as stat() of its /proc/<pid>/ns/pid gives it.
struct PidNamespace {
    uint64_t device;
    uint64_t inode;
};

// Where a mutex's header page records its namespace: after the mutex's two words.
inline constexpr size_t kMutexNamespaceOffset = kMutexStateOffset + 8;
static_assert(kMutexNamespaceOffset % alignof(uint64_t) == 0);
static_assert(kMutexNamespaceOffset + sizeof(PidNamespace) <= kNameOffset);

// Records the calling process's PID namespace in the page of the new mutex `name`, open as
// `fd`. ERROR_NOT_SUPPORTED, told on stderr, when the namespace cannot be known (no /proc).
DWORD RecordPidNamespace(int fd, const char* name) noexcept;

// Whether the calling process may use the existing mutex `name`, open as `fd`: ERROR_SUCCESS
// when the mutex belongs to the caller's PID namespace; else ERROR_NOT_SUPPORTED, with one
// line on stderr (once per name and process) that says why and what to do.
DWORD CheckPidNamespace(int fd, const char* name) noexcept;

}  // namespace win32::posix
