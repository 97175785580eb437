// Mutexes as WaitForSingleObject reaches them.
#pragma once

#include <cstdint>

#include "win32/posix/handle_table.h"
#include "win32/win32.h"

namespace win32::posix {

// Waits for the mutex behind `handle` without looking in the handle table, when the calling
// thread used that mutex through this same handle since the handle epoch last moved, and the
// handle may be waited on. Returns false, having done nothing, otherwise.
bool WaitForRememberedMutex(HANDLE handle, DWORD milliseconds, DWORD* result) noexcept;

// Waits for the mutex of `ref`, found in the handle table as `handle` at `epoch` (the handle
// epoch read before the look-up).
DWORD WaitForMutex(const HandleRef& ref, HANDLE handle, uint64_t epoch,
                   DWORD milliseconds) noexcept;

}  // namespace win32::posix
