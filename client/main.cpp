// SPDX-License-Identifier: MIT
// share-client: forwards each line of standard input to the share server and
// prints its reply.
#include <stdio.h>

#include "client/client.h"
#include "client/console.h"

// Standard output is fully buffered: what the client prints goes out when it
// is about to wait for more input, and at exit.
static char stdout_buffer[65536];

// The arguments and the environment are not read.
int main(int, char*[], char*[]) {
    UseBinaryStandardStreams();
    KeepWriteFailuresAsErrors();
    setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
    int status = RunClient(0, stdout);  // 0: standard input
    if (status == CLIENT_OUTPUT_FAILED) {
        // Said on standard error, since standard output is what failed (the
        // watcher's notices and a start-up failure's words go there too).
        int error = ClientOutputError();
        if (error != 0) {
            fprintf(stderr, CLIENT_WRITE_ERROR_NOTICE, OutputErrorText(error));
        } else {
            fputs(CLIENT_WRITE_ERROR_UNNAMED, stderr);
        }
    }
    return status;
}
