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

}  // namespace win32::posix
