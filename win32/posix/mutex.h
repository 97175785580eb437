// Mutexes as WaitForSingleObject reaches them.
#pragma once

#include <cstdint>

#include "win32/posix/handle_table.h"
#include "win32/win32.h"

namespace win32::posix {

// Waits for the object behind `handle`, no pseudo-handle, as WaitForSingleObject does. A mutex
// the calling thread used through this same handle since the handle epoch last moved is taken
// without looking in the handle table, when the handle may be waited on; everything else goes
// on to WaitThroughTable.
DWORD WaitThroughHandle(HANDLE handle, DWORD milliseconds) noexcept;

}  // namespace win32::posix
