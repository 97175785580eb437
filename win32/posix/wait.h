// SPDX-License-Identifier: MIT
// How WaitForSingleObject reaches each kind of object (wait.cpp dispatches, as a kernel
// switches on the object's type).
//
// A thread remembers the handles it used lately, of every kind, each with the handle epoch of
// that moment (recent_handles.h). A wait through such a handle goes straight to the kind's
// wait for the entry while the epoch stays the same; any other goes through the handle table,
// and from there to the kind's wait.
#pragma once

#include <cstdint>

#include "win32/posix/handle_table.h"
#include "win32/posix/recent_handles.h"
#include "win32/win32.h"

namespace win32::posix {

// ---- Events (event.cpp) ----

// Waits for the event of `entry`, a recent handle of kind kEvent with SYNCHRONIZE.
DWORD WaitForRecentEvent(const RecentHandle& entry, DWORD milliseconds) noexcept;

// Waits for the event `object`, found in the table through `via`; the caller holds `object`.
DWORD WaitForEvent(KernelObject& object, DWORD milliseconds, const HandleUse& via) noexcept;

// ---- Mutexes (mutex.cpp) ----

// Waits for the mutex of `entry`, a recent handle of kind kMutex with SYNCHRONIZE, counting
// in the calling thread's record of the mutexes it owns; through the table when the record
// has no entry for it. Its table wait is the mutex object's KernelObject::Wait.
DWORD WaitForRecentMutex(const RecentHandle& entry, DWORD milliseconds) noexcept;

// ---- Any kind (wait.cpp) ----

// WaitForSingleObject on `handle`, no pseudo-handle, through the handle table.
DWORD WaitThroughTable(HANDLE handle, DWORD milliseconds) noexcept;

}  // namespace win32::posix
