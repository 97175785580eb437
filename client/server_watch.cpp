// SPDX-License-Identifier: MIT
#include "client/server_watch.h"

#include "channel/share_server_life.h"
#include "win32/win32.h"

// The exchanges keep to one thread and block in the kernel without time-out;
// the server's death can only be seen by a wait on its lock, which would block
// the exchanges' thread for the server's whole life. Hence a thread of its
// own, which blocks in that wait and shares nothing with the exchanges but
// the process's standard error.
typedef struct ServerWatch {
    HANDLE lock;
    HANDLE up;
    FILE* notices;
} ServerWatch;

static ServerWatch watch;

static void WatchServerLife(void* argument) {
    ServerWatch* w = static_cast<ServerWatch*>(argument);
    int first = 1;
    for (;;) {
        // Blocks while a server holds the lock; returns once none does: it
        // died (abandoned), it stopped, or none was running.
        DWORD status = WaitForSingleObject(w->lock, INFINITE);
        if (status != WAIT_OBJECT_0 && status != WAIT_ABANDONED) {
            return;
        }
        // Still set: a server was up since the last watcher's reset.
        int was_up = WaitForSingleObject(w->up, 0) == WAIT_OBJECT_0;
        ResetEvent(w->up);
        ReleaseMutex(w->lock);
        // Written after the release: a slow reader of standard error does not
        // hold up a server that starts.
        fputs(first && !was_up ? SERVER_WATCH_NONE_RUNNING : SERVER_WATCH_GONE, w->notices);
        fflush(w->notices);
        first = 0;
        if (WaitForSingleObject(w->up, INFINITE) != WAIT_OBJECT_0) {
            return;
        }
        fputs(SERVER_WATCH_BACK, w->notices);
        fflush(w->notices);
    }
}

int WatchShareServer(FILE* notices) {
    watch.lock = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, SHARE_SERVER_LOCK_NAME);
    watch.up =
        watch.lock != NULL ? OpenEventA(EVENT_ALL_ACCESS, FALSE, SHARE_SERVER_UP_NAME) : NULL;
    watch.notices = notices;
    if (watch.up != NULL && StartDetachedThread(WatchServerLife, &watch)) {
        return 1;
    }
    if (watch.up != NULL) CloseHandle(watch.up);
    if (watch.lock != NULL) CloseHandle(watch.lock);
    watch.lock = NULL;
    watch.up = NULL;
    return 0;
}
