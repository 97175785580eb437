// SPDX-License-Identifier: MIT
#include "library/server_lock.h"

#include "channel/share_server_life.h"
#include "win32/layer_store.h"

namespace share_library {

// Taking the lock and announcing it are separate steps, the lock first, because the "up" event
// tells watching clients that this server has taken over. The destructor releases the mutex only
// if Take got ownership, since a refused Take still leaves a handle to another holder's lock.
ServerLock::~ServerLock() {
    if (held_) {
        ReleaseMutex(lock_.get());
    }
}

ServerLock::Taken ServerLock::Take(const Notices& notices) {
    lock_ = Handle(CreateMutexA(nullptr, TRUE, SHARE_SERVER_LOCK_NAME));
    if (!lock_) {
        const DWORD error = GetLastError();
        char store[4096];
        BOOL other_user = FALSE;
        if (error == ERROR_ACCESS_DENIED &&
            LayerObjectStore(SHARE_SERVER_LOCK_NAME, store, sizeof store, &other_user) &&
            other_user) {
            notices.Say(
                "another user's share-server is running in the object store %s (\"%s\" "
                "is that user's); not started",
                store, SHARE_SERVER_LOCK_NAME);
        } else {
            notices.Failure("CreateMutexA", SHARE_SERVER_LOCK_NAME, error);
        }
        // The notice calls may change the thread's last error, so the creation error is put back
        // for the caller.
        SetLastError(error);
        return Taken::kFailed;
    }
    // Initial ownership applies only to a mutex created here; an existing one must be waited for.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        DWORD status = WaitForSingleObject(lock_.get(), SHARE_SERVER_LOCK_MILLISECONDS);
        // An abandoned wait also grants ownership: the previous holder died without releasing.
        if (status != WAIT_OBJECT_0 && status != WAIT_ABANDONED) {
            notices.Say("another share-server is running (it holds \"%s\"); not started",
                        SHARE_SERVER_LOCK_NAME);
            return Taken::kHeldByAnother;
        }
    }
    held_ = true;
    return Taken::kYes;
}

bool ServerLock::Announce(const Notices& notices) {
    up_ = Handle(CreateEventA(nullptr, TRUE, FALSE, SHARE_SERVER_UP_NAME));
    if (!up_) {
        notices.Failure("CreateEventA", SHARE_SERVER_UP_NAME, GetLastError());
        return false;
    }
    SetEvent(up_.get());
    return true;
}

}  // namespace share_library
