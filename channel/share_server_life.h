// SPDX-License-Identifier: MIT
// The reference server's life, as its clients can watch it: a named mutex that
// the server holds from its start to its end (so that its death, however it
// comes, hands the mutex to whoever waits for it), and a manual-reset event
// that the server sets once it holds the mutex. A watcher resets the event
// only while it holds the mutex itself, so a server that takes over later
// sets it again after that reset, and no watcher misses a new server.
#ifndef CHANNEL_SHARE_SERVER_LIFE_H
#define CHANNEL_SHARE_SERVER_LIFE_H

#include "channel/share_names.h"  // SHARE_SERVER_LOCK_NAME, SHARE_SERVER_UP_NAME

// How long a starting server waits for the lock that exists already: a
// watcher holds it for a moment only; a running server holds it for good.
#define SHARE_SERVER_LOCK_MILLISECONDS 2000

#endif  // CHANNEL_SHARE_SERVER_LIFE_H
