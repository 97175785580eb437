// The console client: the banner, the opening of the share channel, the loop
// that forwards each input line to the server and prints its reply, and the
// exit status.
#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include <stdio.h>

#include "channel/share_channel.h"
#include "client/line_input.h"

// Runs the whole client on input `input_fd` and output `out`, and returns its
// exit status: 0 after an exit word or the end of input, or the negative
// status of the start-up step that failed.
int RunClient(int input_fd, FILE* out);

// The loop over input lines on an open channel, until an exit word or the end
// of the input. Replies and messages go to `out`.
void RunRequestLoop(const ShareChannel* channel, LineInput* input, FILE* out);

#endif  // CLIENT_CLIENT_H
