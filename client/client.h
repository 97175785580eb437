// SPDX-License-Identifier: MIT
// The console client: the banner, the opening of the share channel, the loop
// that forwards each input line to the server and prints its reply, and the
// exit status.
#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <stdio.h>

#include "channel/share_channel.h"
#include "channel/share_turn.h"
#include "client/line_input.h"

// The exit status of a client whose output failed (a full disk, a closed
// pipe): it stopped sending, as the replies could no longer be shown. Distinct
// from 0 and from the start-up steps' statuses (ShareChannelStatus).
#define CLIENT_OUTPUT_FAILED (-4)

// The line main writes on standard error when the output failed, with the
// error's words, or without them when the system named none.
#define CLIENT_WRITE_ERROR_NOTICE "share-client: write error: %s\n"
#define CLIENT_WRITE_ERROR_UNNAMED "share-client: write error\n"

// Runs the whole client on input `input_fd` and output `out`, and returns its
// exit status: 0 after an exit word or the end of input, the negative status
// of the start-up step that failed, or CLIENT_OUTPUT_FAILED.
int RunClient(int input_fd, FILE* out);

// After CLIENT_OUTPUT_FAILED: the errno of the first write that failed, or 0
// when the system gave none.
int ClientOutputError(void);

// The loop over input lines on an open channel, until an exit word or the end
// of the input, taking `turn` (see channel/share_turn.h) for each exchange. Replies and messages go
// to `out`. Returns 0, or CLIENT_OUTPUT_FAILED when writing to `out` failed (the loop then stops at
// once).
int RunRequestLoop(const ShareChannel* channel, const ShareTurn* turn, LineInput* input, FILE* out);

#endif  // CLIENT_CLIENT_H
