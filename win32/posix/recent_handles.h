// SPDX-License-Identifier: MIT
// The handles a thread used lately, whatever their kind (events and mutexes), each with what
// the thread found behind it: a set, a wait or a release through one of them skips the handle
// table while the handle epoch stays the same (handle_table.h), which saves a lock and a
// reference a call. This is the thread's one record of handles: what a kind keeps per thread
// besides (a mutex's ownership counts, in mutex.cpp) is keyed by the object's state.
//
// The entries are plain data, so that a look costs no check that a constructor ran. What an
// entry points at is kept alive by the thread's holder of references (recent_handles.cpp),
// touched only when an entry changes.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/object_kind.h"
#include "win32/win32.h"

namespace win32::posix {

struct RecentHandle {
    HANDLE handle;
    uint64_t epoch;  // the HandleEpoch() in which the handle was found
    DWORD access;
    ObjectKind kind;
    // The kind's state of the object in this process (an event's EventCore, a mutex's
    // MutexState), alive as long as the entry is.
    void* state;
    // The object itself, which a wait that sleeps holds, as a wait through the table does.
    const std::weak_ptr<KernelObject>* object;
};

// A client or a server uses two events, one per direction, and the clients' turn mutex.
inline constexpr int kRecentHandles = 4;

namespace detail {
extern constinit thread_local RecentHandle recent_handles[kRecentHandles];
}  // namespace detail

// The calling thread's entry of `handle` in the current epoch, or NULL.
WIN32_HOT_PATH inline RecentHandle* FindRecentHandle(HANDLE handle) noexcept {
    const uint64_t epoch = HandleEpoch();
    for (RecentHandle& entry : detail::recent_handles) {
        if (entry.handle == handle && entry.epoch == epoch && entry.state != nullptr) {
            return &entry;
        }
    }
    return nullptr;
}

// Records that the calling thread used `object` of `kind`, whose state in this process is
// `state`, through the handle of `via`, and returns the entry; NULL when the thread records
// nothing (no handle, or the thread is ending). An entry of the same handle or of an earlier
// epoch is replaced first, then the oldest.
RecentHandle* RememberHandle(const HandleUse& via, ObjectKind kind, std::shared_ptr<void> state,
                             std::weak_ptr<KernelObject> object) noexcept;

// Drops the calling thread's entries whose state is `state`, and its references to it: the
// state's object is going, and an entry would keep its mapping past its last handle.
void ForgetRecentState(const void* state) noexcept;

}  // namespace win32::posix
