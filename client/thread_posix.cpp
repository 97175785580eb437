// SPDX-License-Identifier: MIT
// A detached thread on POSIX.
#include <pthread.h>

#include "client/server_watch.h"

// Runs a function on a detached thread through pthread_create; the function and its argument wait
// in a static record, which is still there when the thread reads it after the starter has
// returned.
typedef struct ThreadStart {
    void (*body)(void*);
    void* argument;
} ThreadStart;

static ThreadStart start;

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
    // Detached threads free their own resources, so nobody has to join.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, RunThread, NULL) == 0;
    pthread_attr_destroy(&attributes);
    return started;
}
