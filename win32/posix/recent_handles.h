// SPDX-License-Identifier: MIT
// The handles a thread used lately, whatever their kind (events and mutexes), each with what
// the thread found behind it: a set, a wait or a release through one of them skips the handle
// table while the handle epoch stays the same (handle_table.h), which saves a lock and a
// reference a call. The entries are the thread's one list of handles, in its record
// (thread_record.h): what a kind keeps per thread besides (a mutex's ownership counts, in
// mutex.cpp) is keyed by the object's state.
//
// The entries are plain data, so that a look costs no check that a constructor ran. What an
// entry points at is kept alive by the record's references, touched only when an entry
// changes.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/object_kind.h"
#include "win32/posix/thread_record.h"
#include "win32/win32.h"

namespace win32::posix {

// The calling thread's entry of `handle` in the current epoch, or NULL.
WIN32_HOT_PATH inline RecentHandle* FindRecentHandle(HANDLE handle) noexcept {
    const uint64_t epoch = HandleEpoch();
    for (RecentHandle& entry : ThisThread().recent_handles) {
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
