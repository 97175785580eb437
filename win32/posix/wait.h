// SPDX-License-Identifier: MIT
// How WaitForSingleObject reaches each kind of object.
//
// A thread remembers the mutexes and events it used lately, each with the handle it came
// through and the handle epoch of that moment (handle_table.h). A wait through such a handle
// goes straight to the object while the epoch stays the same; any other goes through the
// handle table.
#pragma once

#include <cstdint>

#include "win32/posix/handle_table.h"
#include "win32/win32.h"

namespace win32::posix {

// Waits for the object behind `handle`, no pseudo-handle, as WaitForSingleObject does:
// a remembered mutex or event at once, when the handle may be waited on; anything else
// through WaitThroughTable. (mutex.cpp)
DWORD WaitThroughHandle(HANDLE handle, DWORD milliseconds) noexcept;

// What a wait through a remembered handle returns when the thread remembers no such handle
// with SYNCHRONIZE: no wait's result.
inline constexpr DWORD kNotRemembered = 0xFFFFFFFE;

// Waits for the event behind `handle` when the calling thread remembers it; else returns
// kNotRemembered, having done nothing. (event.cpp)
DWORD WaitForRememberedEvent(HANDLE handle, DWORD milliseconds) noexcept;

// WaitForSingleObject on `handle`, no pseudo-handle, through the handle table. (wait.cpp)
DWORD WaitThroughTable(HANDLE handle, DWORD milliseconds) noexcept;

}  // namespace win32::posix
