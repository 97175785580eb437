// SPDX-License-Identifier: MIT
// Both ends of one exchange through the view, each written once: the client
// writes its request at byte 0, announces it and waits (ExchangeRequest) and,
// once the wait returns, reads the reply from byte 0; the server takes the request
// from byte 0, writes its reply (text and NUL) over it and sets the receive
// event. Every text read from the view is bounded by the view, since another
// process may have left it without a NUL.
#ifndef CHANNEL_SHARE_EXCHANGE_H
#define CHANNEL_SHARE_EXCHANGE_H

#include <stddef.h>
#include <stdio.h>

#include "channel/share_channel.h"
#include "win32/win32.h"

// The client's end.

// Writes `length` bytes of `request` and its NUL at byte 0 of the view.
void WriteShareRequest(const ShareChannel* channel, const char* request, size_t length);

// How long a reply may take before the output printed so far is flushed.
#define SHARE_REPLY_PROMPT_MILLISECONDS 5

// Announces the request that the caller has already written into the view and
// waits, without time-out, for the reply. Returns the wait's status unchanged:
// WAIT_OBJECT_0 when the reply is in the view. When the reply has not come
// within SHARE_REPLY_PROMPT_MILLISECONDS, `pending_output` (unless null) is
// flushed first, so that what was printed before a slow reply is out while
// the client waits.
DWORD ExchangeRequest(const ShareChannel* channel, FILE* pending_output);

// The reply at byte 0 of the view: its address, and in `*length` its bytes up
// to its NUL or, without one, `view_length` bytes.
const char* ReadShareReply(const ShareChannel* channel, size_t view_length, size_t* length);

// The server's end: the view it answers in, measured once, and the event that
// tells the client the reply is there.
typedef struct ShareServerEnd {
    HANDLE hEventRecv;
    char* pShareView;
    size_t cbShareView;  // from byte 0 to the view's end; 0 when it cannot be told
} ShareServerEnd;

// Fills `end` with the receive event and the view, and measures the view.
void InitShareServerEnd(ShareServerEnd* end, HANDLE recv_event, char* view);

// The request at byte 0 of the view: its address, and in `*length` its bytes
// up to its NUL or, without one, to the view's end.
const char* TakeShareRequest(const ShareServerEnd* end, size_t* length);

// Writes the reply and its NUL at byte 0 of the view, cut to what the view
// holds (nothing, in a view of unknown size). The reply may lie in the view
// itself (written in place, or anywhere in it).
void WriteShareReply(const ShareServerEnd* end, const char* reply, size_t length);

// Sets the receive event: the reply written is the client's to read.
BOOL SignalShareReply(const ShareServerEnd* end);

// One answer: WriteShareReply, then SignalShareReply.
BOOL AnswerShareRequest(const ShareServerEnd* end, const char* reply, size_t length);

#endif  // CHANNEL_SHARE_EXCHANGE_H
