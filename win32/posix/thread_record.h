// SPDX-License-Identifier: MIT
// Everything the layer keeps for a thread: one record, with one order of destruction.
//
// The record is plain data, there before the thread's first call, so that a look costs no
// check that a constructor ran: the last error, the thread's ID, the handles it used lately
// (recent_handles.h) and the mutex entry it used last (mutex.cpp). What must be let go of when
// the thread ends hangs from it: what the recent handles point at, and each kind's part (the
// mutexes the thread owns, mutex.cpp's). All of it goes in one step, at the thread's end,
// after its C++ thread_local destructors (any of which may still wait, set or release): the
// recent handles first, and what they point at, then each kind's part. From then on the
// thread records no recent handle (its calls go through the handle table); a kind's part made
// again is let go of again. The main thread's record stays to the end of the process.
#pragma once

#include <cstdint>
#include <memory>

#include "win32/posix/object_kind.h"
#include "win32/win32.h"

namespace win32::posix {

class KernelObject;

// A handle the thread used lately (recent_handles.h).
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

// What the recent handles point at, kept alive for them.
struct RecentReferences {
    std::shared_ptr<void> states[kRecentHandles];
    std::weak_ptr<KernelObject> objects[kRecentHandles];
};

// A kind's part of the record, made by the kind at its first need, and how the thread's end
// lets go of it.
struct ThreadPart {
    void* data;
    void (*end)(void* data) noexcept;
};

// An entry of a kind's part that the thread used last, found without a search, with the
// state it is of: cleared by the kind whenever its entries may move or go.
struct LastUsed {
    const void* state;
    void* entry;
};

struct ThreadRecord {
    DWORD last_error;
    uint32_t tid;  // the thread's ID once asked for; 0 before (a fork() child starts over)
    bool watched;  // the thread's end will let go of what hangs from the record
    bool ended;    // it did: no recent handle is recorded any more
    unsigned next_recent_handle;
    RecentHandle recent_handles[kRecentHandles];
    RecentReferences* references;  // made at the first recent handle
    LastUsed last_mutex;
    ThreadPart owned_mutexes;
};

namespace detail {
extern constinit thread_local ThreadRecord thread_record;
uint32_t LoadCurrentTid() noexcept;
}  // namespace detail

// The calling thread's record.
inline ThreadRecord& ThisThread() noexcept {
    return detail::thread_record;
}

// The calling thread's ID, as the kernel writes it in a lock word.
inline uint32_t CurrentTid() noexcept {
    const uint32_t tid = detail::thread_record.tid;
    return tid != 0 ? tid : detail::LoadCurrentTid();
}

// Makes sure that the thread's end lets go of what hangs from its record. False when it
// cannot (no thread-specific data key): then the caller hangs nothing from it.
bool WatchThreadEnd() noexcept;

}  // namespace win32::posix
