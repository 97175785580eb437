// SPDX-License-Identifier: MIT
#include "library/turn_flush.h"

#include <utility>

#include "channel/share_turn.h"

namespace share_library {

// Sets up the flush objects and serves the flushes clients ask for through counters in a shared
// page. Create builds everything in locals and moves it into the members only when all of it
// exists, so a set view means that the events are there too. Serve needs that view, which Asked
// checks first.
void TurnFlush::Create(const Notices& notices) {
    Handle page(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                   sizeof(ShareFlushPage), SHARE_FLUSH_PAGE_NAME));
    if (!page) {
        notices.Failure("CreateFileMappingA", SHARE_FLUSH_PAGE_NAME, GetLastError());
        return;
    }
    MappedView view(MapViewOfFile(page.get(), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
    // An existing mapping keeps its own size whatever size was requested, so the view is measured
    // before the page is used.
    if (!view || view.length() < sizeof(ShareFlushPage)) {
        notices.Failure("MapViewOfFile", SHARE_FLUSH_PAGE_NAME, GetLastError());
        return;
    }
    Handle sent(CreateEventA(nullptr, FALSE, FALSE, SHARE_FLUSH_SENT_NAME));
    if (!sent) {
        notices.Failure("CreateEventA", SHARE_FLUSH_SENT_NAME, GetLastError());
        return;
    }
    Handle flushed(CreateEventA(nullptr, FALSE, FALSE, SHARE_FLUSHED_NAME));
    if (!flushed) {
        notices.Failure("CreateEventA", SHARE_FLUSHED_NAME, GetLastError());
        return;
    }
    page_ = std::move(page);
    view_ = std::move(view);
    sent_ = std::move(sent);
    flushed_ = std::move(flushed);
}

ShareFlushPage* TurnFlush::Page() const {
    return reinterpret_cast<ShareFlushPage*>(view_.data());
}

bool TurnFlush::Asked() const {
    return view_ && ShareFlushAsked(Page());
}

bool TurnFlush::Serve(HANDLE send_event, HANDLE recv_event, StopSignal& stop,
                      const Notices& notices) {
    DWORD asked = 0;
    // A client that died between its "asked" and its "sent" leaves the rest
    // to the next client, which takes the turn abandoned in its turn.
    stop.WakeOn(sent_.get());
    // The counters decide, not the event: a leftover or early wake just leads to another check.
    while (!ShareFlushSent(Page(), &asked)) {
        DWORD status = WaitForSingleObject(sent_.get(), INFINITE);
        if (status != WAIT_OBJECT_0) {
            notices.Failure("WaitForSingleObject on", SHARE_FLUSH_SENT_NAME, GetLastError());
        }
        // A stop sets this same event, so a successful wait alone doesn't mean that the client has
        // sent.
        if (status != WAIT_OBJECT_0 || stop.Made()) {
            stop.WakeOn(send_event);
            return false;
        }
    }
    // Stops are pointed back at the send event; one already made sets it at once, so the server's
    // next wait on it ends.
    stop.WakeOn(send_event);
    if (TakeBackShareFlush(send_event, recv_event)) {
        notices.ReplyNotTaken();
    }
    // Finishing comes after the take-back, so the client isn't told of completion while an old
    // reply is still signalled.
    FinishShareFlush(Page(), asked, flushed_.get());
    return true;
}

void TurnFlush::SignalDone() const {
    SignalShareFlushDone(flushed_.get());
}

}  // namespace share_library
