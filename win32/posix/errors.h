// The per-thread last-error code and the translation of errno values into it.
#pragma once

#include "win32/win32.h"

namespace win32::posix {

// The Win32 error code that best describes the errno value `err`.
DWORD ErrorFromErrno(int err) noexcept;

// Sets the calling thread's last-error code to `error` and returns `result`, so that a
// failure path reads `return Fail(ERROR_INVALID_HANDLE, FALSE);`.
template <typename T>
T Fail(DWORD error, T result) noexcept {
    SetLastError(error);
    return result;
}

}  // namespace win32::posix
