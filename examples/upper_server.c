/* SPDX-License-Identifier: MIT */
/* A share server of a few dozen lines on the installed library: it answers
 * each request with its length and the request in capitals, "5: HELLO". It
 * ends on SIGINT or SIGTERM, or after the number of seconds of its argument.
 * Build it against an installed prefix with CMake (CMakeLists.txt here) or
 *   cc upper_server.c $(pkg-config --cflags --libs share-server) */
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "share_server_api.h"

static volatile sig_atomic_t stop_asked = 0;

static void AskStop(int signal_number) {
    (void)signal_number;
    stop_asked = 1;
}

int main(int argc, char** argv) {
    time_t end = argc > 1 ? time(NULL) + atoi(argv[1]) : 0;
    signal(SIGINT, AskStop);
    signal(SIGTERM, AskStop);
    share_server_end* server = NULL;
    int status = share_server_open(NULL, &server);
    if (status != SHARE_SERVER_OK) {
        fprintf(stderr, "upper-server: %s\n", share_server_status_text(status));
        return 1;
    }
    printf("upper-server: ready\n");
    fflush(stdout);
    char reply[4096];
    size_t capacity = share_server_reply_capacity(server);
    if (capacity > sizeof reply) capacity = sizeof reply;
    while (!stop_asked && (end == 0 || time(NULL) < end)) {
        const char* request;
        size_t length;
        /* A short time-out, so that a signal's flag is seen. */
        status = share_server_next(server, 100, &request, &length);
        if (status == SHARE_SERVER_TIMEOUT) continue;
        if (status != SHARE_SERVER_OK) break;
        int used = snprintf(reply, capacity, "%zu: ", length);
        size_t at = used < 0 ? 0 : (size_t)used < capacity ? (size_t)used : capacity - 1;
        for (size_t i = 0; i < length && at + 1 < capacity; ++i)
            reply[at++] = (char)toupper((unsigned char)request[i]);
        status = share_server_reply(server, reply, at);
        if (status != SHARE_SERVER_OK) {
            fprintf(stderr, "upper-server: %s\n", share_server_status_text(status));
            break;
        }
    }
    share_server_close(server);
    return status < 0 ? 1 : 0;
}
