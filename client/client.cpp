// SPDX-License-Identifier: MIT
#include "client/client.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "channel/share_exchange.h"
#include "channel/share_turn.h"
#include "channel/share_view.h"
#include "client/console.h"
#include "client/server_watch.h"
#include "client/startup_notice.h"

static const char kBanner[] =
    "Mapped and shared file, event sync, client process in Session 1\n\n\n"
    "Enter  <Exit> to terminate...\n";
// "responce" and the ")" are the client's own text, which users and tests
// match: keep them as they are.
static const char kWaitFailure[] = "\nError waiting responce!\n)";
// Refusals name the line by its number in the input, counted from 1.
static const char kLineTooLong[] = "Line %llu too long: at most 79 bytes; not sent.\n";
static const char kLineHasNul[] = "Line %llu holds a NUL byte; not sent.\n";
static const char kNoTurn[] =
    "CreateMutex: Error %ld; lines go without taking turns with other clients\n";

// The errno of the first failed write to the output, kept for the message
// that main prints on standard error (standard output cannot carry it).
static int output_error = 0;

static int OutputFailed(void) {
    if (output_error == 0) {
        output_error = errno;
    }
    return CLIENT_OUTPUT_FAILED;
}

int ClientOutputError(void) {
    return output_error;
}

static const char* const kExitWords[] = {"exit", "Exit", "EXIT"};

static int IsExitWord(const char* str) {
    for (size_t i = 0; i < sizeof kExitWords / sizeof kExitWords[0]; ++i) {
        if (strcmp(str, kExitWords[i]) == 0) {
            return 1;
        }
    }
    return 0;
}

// The number of bytes from `view` to the end of its view, which bounds a reply
// that has no NUL.
static size_t ViewLength(const char* view) {
    size_t length = ShareViewLength(view);
    return length != 0 ? length : LINE_BUFFER_SIZE;  // the bytes the client itself may touch
}

int RunRequestLoop(const ShareChannel* channel, const ShareTurn* turn, LineInput* input,
                   FILE* out) {
    size_t view_length = ViewLength(channel->pShareView);
    // Each reply is copied out of the view before the turn is given back, so
    // that a slow reader of the output does not hold up the other clients.
    // Without the room for it the reply is printed from the view, in turn.
    // The copy has room for the reply's line feed too: one write per reply.
    char* reply = static_cast<char*>(malloc(view_length + 1));
    char str[LINE_BUFFER_SIZE];
    int status = 0;
    unsigned long long line_number = 0;
    for (;;) {
        size_t length = 0;
        LineStatus line = ReadLine(input, str, &length);
        // Output flushed before a read that blocks, or by the refusals and
        // replies printed so far, may have failed: nothing more is sent whose
        // reply could not be shown.
        if (ferror(out)) {
            status = OutputFailed();
            break;
        }
        if (line == LINE_INPUT_ENDED) {
            break;
        }
        ++line_number;
        if (line == LINE_TOO_LONG) {
            fprintf(out, kLineTooLong, line_number);
            continue;
        }
        if (line == LINE_HAS_NUL) {
            fprintf(out, kLineHasNul, line_number);
            continue;
        }

        // The request goes into the view before the exit-word test, so an
        // exit word ends up there too, though the server is never told.
        TakeShareTurn(turn, channel);
        WriteShareRequest(channel, str, length);
        if (IsExitWord(str)) {
            ReleaseShareTurn(turn);
            break;
        }

        DWORD wait = ExchangeRequest(channel, out);
        if (wait == WAIT_OBJECT_0) {
            size_t reply_length = 0;
            const char* view = ReadShareReply(channel, view_length, &reply_length);
            if (reply != NULL) {
                memcpy(reply, view, reply_length);
                ReleaseShareTurn(turn);
                reply[reply_length] = '\n';
                fwrite(reply, 1, reply_length + 1, out);
            } else {
                fwrite(view, 1, reply_length, out);
                ReleaseShareTurn(turn);
                fputc('\n', out);
            }
        } else {
            ReleaseShareTurn(turn);
            if (wait == WAIT_ABANDONED || wait == WAIT_FAILED) {
                fputs(kWaitFailure, out);
            }
        }
    }
    free(reply);
    return status;
}

// The message of a failed start-up step; the code follows as a signed decimal.
static const char* StartupFailureFormat(int status) {
    switch (status) {
        case SHARE_CHANNEL_EVENTS_FAILED:
            return "OpenEvent: Error %ld\n";
        case SHARE_CHANNEL_FILE_MAPPING_FAILED:
            return "OpenFileMapping: Error %ld\n";
        default:
            return "MapViewOfFile: Error %ld\n";
    }
}

int RunClient(int input_fd, FILE* out) {
    fputs(kBanner, out);
    // Shown at once, even when a first reply never comes. Output that fails
    // already ends the client before it sends anything.
    if (fflush(out) != 0) {
        return OutputFailed();
    }

    ShareChannel channel = {NULL, NULL, NULL, NULL};
    DWORD error = 0;
    int status = OpenShareChannel(&channel, &error);
    if (status != SHARE_CHANNEL_OK) {
        // Nothing is released: the process ends soon after.
        fprintf(out, StartupFailureFormat(status), static_cast<long>(static_cast<int32_t>(error)));
        fflush(out);
        // The same failure in words, after the step's own message.
        PrintStartupNotice(stderr, status, error, KeyWaitFollows());
        WaitForKey();
        return status;
    }

    // The turn among clients comes after the channel, so a client alone opens
    // the channel's objects as it would without it.
    ShareTurn turn;
    if (!OpenShareTurn(&turn)) {
        fprintf(out, kNoTurn, static_cast<long>(static_cast<int32_t>(GetLastError())));
    }
    // Notices of the server's death and return go to standard error, so that
    // standard output holds the same bytes whatever happens to the server.
    WatchShareServer(stderr);

    static LineInput input;
    InitLineInput(&input, input_fd, out);
    status = RunRequestLoop(&channel, &turn, &input, out);
    CloseShareChannel(&channel);
    CloseShareTurn(&turn);
    if (fflush(out) != 0 || ferror(out)) {
        status = OutputFailed();
    }
    return status;
}
