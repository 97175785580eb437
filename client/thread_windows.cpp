// SPDX-License-Identifier: MIT
// A detached thread on Windows.
#include "client/server_watch.h"
#include "win32/win32.h"

// Runs a function on a new Windows thread, passing it and its argument through a static record.
typedef struct ThreadStart {
    void (*body)(void*);
    void* argument;
} ThreadStart;

static ThreadStart start;

static DWORD WINAPI RunThread(LPVOID) {
    start.body(start.argument);
    return 0;
}

int StartDetachedThread(void (*body)(void*), void* argument) {
    start.body = body;
    start.argument = argument;
    HANDLE thread = CreateThread(NULL, 0, RunThread, NULL, 0, NULL);
    if (thread == NULL) {
        return 0;
    }
    // Closing the handle does not end the thread; it gives up this reference.
    CloseHandle(thread);
    return 1;
}
