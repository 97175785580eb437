// SPDX-License-Identifier: MIT
// The turn that the clients of one server take, one exchange each: a named
// mutex of session 1 beside the channel's three objects. A client holds it
// from the copy of its line into the view until it has read the reply (for an
// exit word, until the copy is made), so that two clients never meet inside
// one exchange and each gets its own replies, in order. The first client (or
// the server) creates it.
//
// A client that dies holding the turn leaves the next one an exchange in an
// unknown state: its request never sent, pending, being answered, or
// answered with a signal that nobody took. Only the server can tell, so the
// next client asks it for a flush: the reference server creates a flush page
// of three counters and two events beside the turn, and answers a flush by
// dropping whatever the dead exchange left (a request not yet answered, a
// reply not taken) without answering the view. A server that does not create
// them is served as before (see SHARE_ABANDONED_REPLY_MILLISECONDS).
#ifndef CHANNEL_SHARE_TURN_H
#define CHANNEL_SHARE_TURN_H

#include "channel/share_channel.h"
#include "win32/win32.h"

// The turn (SHARE_TURN_NAME), the flush page (SHARE_FLUSH_PAGE_NAME: a file
// mapping of at least sizeof(ShareFlushPage) bytes), the event that says a
// flush's signal on the send event is out (SHARE_FLUSH_SENT_NAME) and the one
// that says a flush is done (SHARE_FLUSHED_NAME): see channel/share_names.h.

// The flush page's counters, each only ever increased by one, with
// wrap-around. A client holding the turn asks for flush n by storing n in
// dwAsked before it sets the send event and n in dwSent after; the server
// serves it once dwSent has caught up with dwAsked (so the flush's own signal
// on the send event is out and can be taken back), then stores dwAsked in
// dwDone. The server's own counter tells flushes apart where the events
// alone could not: a flush asked by a client that died midway is finished by
// the next, and a late "done" of an earlier flush is not taken for one's own.
typedef struct ShareFlushPage {
    DWORD dwAsked;
    DWORD dwSent;
    DWORD dwDone;
} ShareFlushPage;

DWORD ReadFlushCount(const DWORD* count);
void WriteFlushCount(DWORD* count, DWORD value);

// Against a server without a flush page: how long a client that finds the
// turn abandoned waits for the reply to the request of the client that died
// holding it, so as not to take that reply for its own. A slower server's
// reply to the dead request is taken for the next client's own.
#define SHARE_ABANDONED_REPLY_MILLISECONDS 3000

// The turn and the server's flush objects. A null hTurn: no turns. A null
// pFlushPage: the server offers no flush.
typedef struct ShareTurn {
    HANDLE hTurn;
    HANDLE hFlushPage;
    ShareFlushPage* pFlushPage;
    HANDLE hFlushSent;
    HANDLE hFlushed;
} ShareTurn;

// Opens the turn, creating it if it does not exist, and the server's flush
// objects if it offers them. Returns FALSE, with the last-error code set, when
// the turn cannot be had; the client then goes without.
BOOL OpenShareTurn(ShareTurn* turn);

// Waits for the turn (nothing, when there are no turns). When the client that
// held it died mid-exchange, first clears what that exchange left behind:
// with the server's flush, by a flush, however long the server takes;
// without it, a request that the server has not taken is withdrawn, and a
// reply to it is awaited for up to SHARE_ABANDONED_REPLY_MILLISECONDS and
// dropped.
void TakeShareTurn(const ShareTurn* turn, const ShareChannel* channel);

// Gives the turn back (nothing, when there are no turns).
void ReleaseShareTurn(const ShareTurn* turn);

// Releases what OpenShareTurn obtained.
void CloseShareTurn(ShareTurn* turn);

// The server's half of a flush, answering the client's in TakeShareTurn.

// Whether a client asked for a flush that is not done yet.
BOOL ShareFlushAsked(const ShareFlushPage* page);

// Whether the signal of the last flush asked is out on the send event; the
// number of that flush goes to `*asked`.
BOOL ShareFlushSent(const ShareFlushPage* page, DWORD* asked);

// Takes back the flush's signal on the send event (unless a wake took it
// already) and a reply that nobody took; returns whether there was one.
BOOL TakeBackShareFlush(HANDLE send_event, HANDLE recv_event);

// Marks flush `asked` done and wakes the client that waits for it.
void FinishShareFlush(ShareFlushPage* page, DWORD asked, HANDLE flushed);

// Wakes a flushing client, which then reads the counter: for a server that
// takes over from one that may have died just before it did.
void SignalShareFlushDone(HANDLE flushed);

#endif  // CHANNEL_SHARE_TURN_H
