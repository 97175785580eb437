// SPDX-License-Identifier: MIT
// The line on standard error that says in words what a start-up failure
// means: the step's own message on standard output names only the call and
// its code. Each text takes where the objects were looked for, then the key
// wait's part (STARTUP_NOTICE_KEY, or nothing when no key wait follows).
#ifndef CLIENT_STARTUP_NOTICE_H
#define CLIENT_STARTUP_NOTICE_H

#include <stdio.h>

#include "win32/win32.h"

#define STARTUP_NOTICE_NO_SERVER \
    "share-client: no share-server is running for this user (searched %s)%s\n"
#define STARTUP_NOTICE_OTHER_USER                                                 \
    "share-client: the share-server's objects in %s belong to another user; run " \
    "share-client as the user who runs share-server%s\n"
#define STARTUP_NOTICE_DENIED \
    "share-client: access to the share-server's objects in %s is denied%s\n"
#define STARTUP_NOTICE_NO_FILE_SHARE \
    "share-client: the server in %s made its events but no file share%s\n"
#define STARTUP_NOTICE_NO_VIEW \
    "share-client: the server's file share in %s cannot be mapped for reading and writing%s\n"
#define STARTUP_NOTICE_OTHER "share-client: the share-server's objects in %s cannot be opened%s\n"

// Where the objects were looked for: the layer's store, or (on Windows) the
// system's namespace.
#define STARTUP_NOTICE_IN_STORE "the object store %s"
#define STARTUP_NOTICE_IN_SESSION "session 1's namespace"

// Added when the client waits for a key next.
#define STARTUP_NOTICE_KEY "; press a key to end"

// Writes the line for the start-up step that failed with `status` (a
// ShareChannelStatus) and system error `error` to `notices`, saying that a
// key ends the client when `key_wait`.
void PrintStartupNotice(FILE* notices, int status, DWORD error, int key_wait);

#endif  // CLIENT_STARTUP_NOTICE_H
