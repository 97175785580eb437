// SPDX-License-Identifier: MIT
// The waits each kind of object gives WaitForSingleObject: wait_for_object.cpp switches on
// the kind, as a kernel does on the object's type, and calls one of the two entry points each
// waitable kind gives below. Every call runs downwards, from wait_for_object.cpp to the kind,
// which includes this header only to define its pair.
//
// A thread remembers the handles it used lately, of every kind, each with the handle epoch of
// that moment (recent_handles.h). A wait through such a handle goes straight to the kind's
// wait for the entry while the epoch stays the same; any other goes through the handle table,
// and from there to the kind's wait for the object it found.
#pragma once

#include <cstdint>

#include "win32/posix/handle_table.h"
#include "win32/posix/recent_handles.h"
#include "win32/win32.h"

namespace win32::posix {

// What a wait for a recent handle returns when the kind cannot answer through the entry: the
// caller goes through the handle table instead. No WAIT_* value.
inline constexpr DWORD kWaitThroughTable = 0xFFFFFFFEu;

// ---- Events (event.cpp) ----

// Waits for the event of `entry`, a recent handle of kind kEvent with SYNCHRONIZE.
DWORD WaitForRecentEvent(const RecentHandle& entry, DWORD milliseconds) noexcept;

// Waits for the event `object`, found in the table through `via`; the caller holds `object`.
DWORD WaitForEvent(KernelObject& object, DWORD milliseconds, const HandleUse& via) noexcept;

// ---- Mutexes (mutex.cpp) ----

// Waits for the mutex of `entry`, a recent handle of kind kMutex with SYNCHRONIZE, counting
// in the calling thread's record of the mutexes it owns; kWaitThroughTable when the record
// has no entry for it.
DWORD WaitForRecentMutex(const RecentHandle& entry, DWORD milliseconds) noexcept;

// Waits for the mutex `object`, found in the table through `via`; the caller holds `object`.
DWORD WaitForMutex(KernelObject& object, DWORD milliseconds, const HandleUse& via) noexcept;

}  // namespace win32::posix
