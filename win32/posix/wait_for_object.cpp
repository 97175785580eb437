// SPDX-License-Identifier: MIT
// Waiting for an object, whatever its kind: the one place that switches on the kind.
#include <cstdint>

#include "win32/posix/deadline.h"
#include "win32/posix/errors.h"
#include "win32/posix/handle_table.h"
#include "win32/posix/hot_path.h"
#include "win32/posix/recent_handles.h"
#include "win32/posix/wait.h"

using namespace win32::posix;

namespace {

// A wait on an object that is never signalled while the caller runs (the current process or
// thread, seen from inside it): sleeps the whole time-out, then times out; with INFINITE,
// never returns.
[[gnu::noinline]] DWORD WaitForNeverSignalled(DWORD milliseconds) {
    Pause(INT64_MAX, Deadline::After(milliseconds));
    return WAIT_TIMEOUT;
}

// WaitForSingleObject on `handle`, no pseudo-handle, through the handle table: out of line,
// so that the remembered path stays short.
[[gnu::noinline]] WIN32_HOT_PATH DWORD WaitThroughTable(HANDLE handle,
                                                        DWORD milliseconds) noexcept {
    const uint64_t epoch = HandleEpoch();
    const HandleRef ref = LookupHandle(handle);
    if (!ref.object) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
    if ((ref.access & SYNCHRONIZE) == 0) return Fail(ERROR_ACCESS_DENIED, WAIT_FAILED);
    const HandleUse via{handle, ref.access, epoch};
    switch (ref.object->Kind()) {
        case ObjectKind::kEvent:
            return WaitForEvent(*ref.object, milliseconds, via);
        case ObjectKind::kMutex:
            return WaitForMutex(*ref.object, milliseconds, via);
        case ObjectKind::kMapping:
            break;  // not a waitable object
    }
    return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
}

}  // namespace

extern "C" WIN32_HOT_PATH DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    if (IsPseudoHandle(hHandle)) return WaitForNeverSignalled(dwMilliseconds);
    if (const RecentHandle* entry = FindRecentHandle(hHandle);
        entry != nullptr && (entry->access & SYNCHRONIZE) != 0) [[likely]] {
        switch (entry->kind) {
            case ObjectKind::kEvent:
                return WaitForRecentEvent(*entry, dwMilliseconds);
            case ObjectKind::kMutex:
                if (const DWORD result = WaitForRecentMutex(*entry, dwMilliseconds);
                    result != kWaitThroughTable) [[likely]] {
                    return result;
                }
                break;
            case ObjectKind::kMapping:
                break;
        }
    }
    return WaitThroughTable(hHandle, dwMilliseconds);
}
