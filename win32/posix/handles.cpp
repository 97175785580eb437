// SPDX-License-Identifier: MIT
// Closing handles, whatever their kind.
#include "win32/posix/errors.h"
#include "win32/posix/handle_table.h"

using namespace win32::posix;

extern "C" BOOL WINAPI CloseHandle(HANDLE hObject) {
    // The pseudo-handles of the current process and thread need no closing.
    if (IsPseudoHandle(hObject)) return TRUE;
    if (!RemoveHandle(hObject)) return Fail(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}
