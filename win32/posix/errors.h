// SPDX-License-Identifier: MIT
// The per-thread last-error code and the translation of errno values into it.
#pragma once

#include "win32/win32.h"

namespace win32::posix {

// The Win32 error code that best describes the errno value `err`: the one table.
DWORD ErrorFromErrno(int err) noexcept;

// The contexts in which an errno value means something else than the table says, each named
// and kept beside it rather than overridden where the call is made.

// Making or opening a directory by its path: a missing one (ENOENT) is a directory missing
// on the way, ERROR_PATH_NOT_FOUND, not a missing file.
DWORD PathErrorFromErrno(int err) noexcept;

// Opening the store's directory: a link, a file or a directory we may not enter where the
// store should be is refused like a store we do not trust (ERROR_ACCESS_DENIED); anything
// else as for a path.
DWORD StoreDirErrorFromErrno(int err) noexcept;

// Backing an object's pages (fallocate, ftruncate): whatever ran out, memory or room in the
// store, the section cannot be backed (ERROR_COMMITMENT_LIMIT).
DWORD BackingErrorFromErrno(int err) noexcept;

// Sets the calling thread's last-error code to `error` and returns `result`, so that a
// failure path reads `return Fail(ERROR_INVALID_HANDLE, FALSE);`.
template <typename T>
T Fail(DWORD error, T result) noexcept {
    SetLastError(error);
    return result;
}

}  // namespace win32::posix
