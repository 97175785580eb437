// SPDX-License-Identifier: MIT
// The watcher of the server's life (see channel/share_server_life.h): tells
// the user on standard error when no server is running, when the server has
// gone and when a new one has taken over, while the client's one thread of
// exchanges waits for its reply as before.
#ifndef CLIENT_SERVER_WATCH_H
#define CLIENT_SERVER_WATCH_H

#include <stdio.h>

#define SERVER_WATCH_NONE_RUNNING \
    "share-client: no share-server is running; a server started now will answer (Ctrl+C ends)\n"
#define SERVER_WATCH_GONE \
    "share-client: the share-server has gone; a restarted server will answer (Ctrl+C ends)\n"
#define SERVER_WATCH_BACK "share-client: a new share-server has taken over\n"

// Starts watching, on a thread of its own, when the server offers its lock
// and its "up" event; otherwise (a server that does not) does nothing. The
// notices go to `notices`. Returns whether the watcher runs.
int WatchShareServer(FILE* notices);

// Starts `body(argument)` on a new thread that is never joined: it ends with
// the process. Returns 0 when no thread could be started.
int StartDetachedThread(void (*body)(void*), void* argument);

#endif  // CLIENT_SERVER_WATCH_H
