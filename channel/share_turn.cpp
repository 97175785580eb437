// SPDX-License-Identifier: MIT
#include "channel/share_turn.h"

#include "channel/share_view.h"

DWORD ReadFlushCount(const DWORD* count) {
    return __atomic_load_n(count, __ATOMIC_ACQUIRE);
}

void WriteFlushCount(DWORD* count, DWORD value) {
    __atomic_store_n(count, value, __ATOMIC_RELEASE);
}

// Maps the server's flush page and opens its two events, or leaves the turn
// without a flush (a server that does not offer one, or a page too small to
// hold the counters).
static void OpenShareFlush(ShareTurn* turn) {
    HANDLE page = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, SHARE_FLUSH_PAGE_NAME);
    void* view = page != NULL ? MapViewOfFile(page, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0) : NULL;
    int fits = ShareViewLength(view) >= sizeof(ShareFlushPage);
    HANDLE sent = fits ? OpenEventA(EVENT_ALL_ACCESS, FALSE, SHARE_FLUSH_SENT_NAME) : NULL;
    HANDLE flushed = sent != NULL ? OpenEventA(EVENT_ALL_ACCESS, FALSE, SHARE_FLUSHED_NAME) : NULL;
    if (flushed == NULL) {
        if (sent != NULL) CloseHandle(sent);
        if (view != NULL) UnmapViewOfFile(view);
        if (page != NULL) CloseHandle(page);
        return;
    }
    turn->hFlushPage = page;
    turn->pFlushPage = static_cast<ShareFlushPage*>(view);
    turn->hFlushSent = sent;
    turn->hFlushed = flushed;
}

BOOL OpenShareTurn(ShareTurn* turn) {
    turn->hTurn = CreateMutexA(NULL, FALSE, SHARE_TURN_NAME);
    turn->hFlushPage = NULL;
    turn->pFlushPage = NULL;
    turn->hFlushSent = NULL;
    turn->hFlushed = NULL;
    if (turn->hTurn == NULL) {
        return FALSE;
    }
    OpenShareFlush(turn);
    return TRUE;
}

// Asks the server to drop what the dead client's exchange left, and waits,
// without time-out, until it has. The flush's number goes out before its
// signal on the send event, so that the server never answers that signal as
// a request, and its "sent" after, so that the server takes the signal back
// once it is out.
static void FlushAbandonedExchange(const ShareTurn* turn, const ShareChannel* channel) {
    ShareFlushPage* page = turn->pFlushPage;
    DWORD flush = ReadFlushCount(&page->dwAsked) + 1;
    WriteFlushCount(&page->dwAsked, flush);
    SetEvent(channel->hEventSend);
    WriteFlushCount(&page->dwSent, flush);
    SetEvent(turn->hFlushSent);
    // A "done" signalled for an earlier flush (whose client died) is waited
    // past.
    while (static_cast<LONG>(ReadFlushCount(&page->dwDone) - flush) < 0) {
        if (WaitForSingleObject(turn->hFlushed, INFINITE) != WAIT_OBJECT_0) {
            return;
        }
    }
}

// Without the server's flush: the server answers only what it was sent, one
// request at a time, so the dead request is withdrawn if the server has not
// taken it yet; otherwise the reply to it, given or to come, is the next one
// signalled, and it is awaited for a while.
static void ClearAbandonedExchange(const ShareChannel* channel) {
    if (WaitForSingleObject(channel->hEventSend, 0) == WAIT_OBJECT_0) {
        return;  // never taken: nothing else follows from it
    }
    WaitForSingleObject(channel->hEventRecv, SHARE_ABANDONED_REPLY_MILLISECONDS);
}

void TakeShareTurn(const ShareTurn* turn, const ShareChannel* channel) {
    if (turn->hTurn == NULL) {
        return;
    }
    if (WaitForSingleObject(turn->hTurn, INFINITE) == WAIT_ABANDONED) {
        if (turn->pFlushPage != NULL) {
            FlushAbandonedExchange(turn, channel);
        } else {
            ClearAbandonedExchange(channel);
        }
    }
}

void ReleaseShareTurn(const ShareTurn* turn) {
    if (turn->hTurn != NULL) {
        ReleaseMutex(turn->hTurn);
    }
}

void CloseShareTurn(ShareTurn* turn) {
    if (turn->pFlushPage != NULL) {
        CloseHandle(turn->hFlushSent);
        CloseHandle(turn->hFlushed);
        UnmapViewOfFile(turn->pFlushPage);
        CloseHandle(turn->hFlushPage);
    }
    if (turn->hTurn != NULL) {
        CloseHandle(turn->hTurn);
    }
    turn->hTurn = NULL;
    turn->hFlushPage = NULL;
    turn->pFlushPage = NULL;
    turn->hFlushSent = NULL;
    turn->hFlushed = NULL;
}

BOOL ShareFlushAsked(const ShareFlushPage* page) {
    return ReadFlushCount(&page->dwAsked) != ReadFlushCount(&page->dwDone);
}

BOOL ShareFlushSent(const ShareFlushPage* page, DWORD* asked) {
    *asked = ReadFlushCount(&page->dwAsked);
    return ReadFlushCount(&page->dwSent) == *asked;
}

BOOL TakeBackShareFlush(HANDLE send_event, HANDLE recv_event) {
    WaitForSingleObject(send_event, 0);
    return WaitForSingleObject(recv_event, 0) == WAIT_OBJECT_0;
}

void FinishShareFlush(ShareFlushPage* page, DWORD asked, HANDLE flushed) {
    WriteFlushCount(&page->dwDone, asked);
    SignalShareFlushDone(flushed);
}

void SignalShareFlushDone(HANDLE flushed) {
    SetEvent(flushed);
}
