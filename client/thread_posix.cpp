// SPDX-License-Identifier: MIT
// A detached thread on POSIX.
#include <pthread.h>
#include <stddef.h>

#include "client/server_watch.h"

// Runs a function on a detached thread through pthread_create; the function and its argument wait
// in a static record, which is still there when the thread reads it after the starter has
// returned.
typedef struct ThreadStart {
    void (*body)(void*);
    void* argument;
} ThreadStart;

static ThreadStart start;

// The thread only waits and writes a line now and then. The default stack is
// 8 MiB of address space, which a kernel that backs anonymous memory with huge
// pages whenever it can may fill with a 2 MiB page at the first touch: a stack
// smaller than one huge page never gets one. (An error leaves the default.)
static const size_t kThreadStackBytes = 256 * 1024;

static void* RunThread(void*) {
    start.body(start.argument);
    return NULL;
}

int StartDetachedThread(void (*body)(void*), void* argument) {
    start.body = body;
    start.argument = argument;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        return 0;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, RunThread, NULL) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
