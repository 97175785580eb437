// SPDX-License-Identifier: MIT
// The turn that the clients of one server take, one exchange each: a named
// mutex of session 1 beside the channel's three objects. A client holds it
// from the copy of its line into the view until it has read the reply (for an
// exit word, until the copy is made), so that two clients never meet inside
// one exchange and each gets its own replies, in order. The first client (or
// the server) creates it.
#ifndef CHANNEL_SHARE_TURN_H
#define CHANNEL_SHARE_TURN_H

#include "channel/share_channel.h"
#include "win32/win32.h"

#define SHARE_TURN_NAME "Session\\1\\$MyClientTurnName$"

// How long a client that finds the turn abandoned waits for the reply to the
// request of the client that died holding it, so as not to take that reply
// for its own.
#define SHARE_ABANDONED_REPLY_MILLISECONDS 3000

// Opens the turn, creating it if it does not exist. Returns null, with the
// last-error code set, when it cannot be had; the client then goes without.
HANDLE OpenShareTurn(void);

// Waits for the turn (nothing, when `turn` is null). When the client that held
// it died mid-exchange, first clears what that exchange left behind: a request
// that the server has not taken is withdrawn, and a reply to it is awaited for
// up to SHARE_ABANDONED_REPLY_MILLISECONDS and dropped.
void TakeShareTurn(HANDLE turn, const ShareChannel* channel);

// Gives the turn back (nothing, when `turn` is null).
void ReleaseShareTurn(HANDLE turn);

#endif  // CHANNEL_SHARE_TURN_H
