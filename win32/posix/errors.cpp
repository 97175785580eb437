// SPDX-License-Identifier: MIT
#include "win32/posix/errors.h"

#include <cerrno>

#include "win32/posix/thread_record.h"

// Reading does not clear the code: it stays until the same thread stores another, directly or
// through Fail.
extern "C" DWORD WINAPI GetLastError(void) {
    return win32::posix::ThisThread().last_error;
}

// Successful calls store here too: CreateEventA leaves ERROR_ALREADY_EXISTS beside a valid handle.
extern "C" void WINAPI SetLastError(DWORD dwErrCode) {
    win32::posix::ThisThread().last_error = dwErrCode;
}

namespace win32::posix {

// Works on the value passed in and never reads errno itself, so a caller can save errno before
// later calls overwrite it.
DWORD ErrorFromErrno(int err) noexcept {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
        case ENOLCK:  // the kernel is out of memory for lock records
            return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
        case EDQUOT:
            // Objects are backed by memory: a full store is a section that cannot be backed,
            // whether space or inodes ran out.
            return ERROR_COMMITMENT_LIMIT;
        case EFBIG:
            return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case ELOOP:
            return ERROR_ACCESS_DENIED;
        case EFAULT:
            return ERROR_NOACCESS;
        // Unlisted values such as EIO land here, so a nonzero `err` never comes back as
        // ERROR_SUCCESS.
        default:
            return ERROR_GEN_FAILURE;
    }
}

DWORD PathErrorFromErrno(int err) noexcept {
    return err == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(err);
}

// Only ENOTDIR really departs from PathErrorFromErrno, which would give ERROR_PATH_NOT_FOUND;
// ENOENT still falls through to that code.
DWORD StoreDirErrorFromErrno(int err) noexcept {
    switch (err) {
        case ELOOP:
        case ENOTDIR:
        case EACCES:
            return ERROR_ACCESS_DENIED;
        default:
            return PathErrorFromErrno(err);
    }
}

// ENOSPC and EDQUOT already get this code from the table, so only ENOMEM needs changing; EFBIG
// stays ERROR_NOT_ENOUGH_MEMORY.
DWORD BackingErrorFromErrno(int err) noexcept {
    return err == ENOMEM ? ERROR_COMMITMENT_LIMIT : ErrorFromErrno(err);
}

}  // namespace win32::posix
