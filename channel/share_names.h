/* SPDX-License-Identifier: MIT */
/* The nine named objects of one share, all of terminal session 1: who creates
 * each, who opens it, and with which rights. A name is the protocol: a server
 * and its clients meet only under these. This header is C, and is installed
 * for servers written against the server library.
 *
 *   object              kind            created by            opened by (rights)
 *   SHARE_EVENT_SEND    auto-reset      the server            the client (EVENT_ALL_ACCESS):
 *                       event                                 it sets it to announce a request
 *   SHARE_EVENT_RECV    auto-reset      the server            the client (EVENT_ALL_ACCESS):
 *                       event                                 it waits on it for the reply
 *   SHARE_FILE_SHARE    file mapping    the server            the client (FILE_MAP_READ |
 *                       (the view)      (PAGE_READWRITE)      FILE_MAP_WRITE), mapped whole
 *   SHARE_TURN          mutex           the first client or   each client (created or opened,
 *                                       the server, unowned   MUTEX_ALL_ACCESS): held for one
 *                                                             exchange
 *   SHARE_FLUSH_PAGE    file mapping    the server            the client (FILE_MAP_READ |
 *                       (three DWORDs)  (PAGE_READWRITE)      FILE_MAP_WRITE), when it finds
 *                                                             the turn abandoned
 *   SHARE_FLUSH_SENT    auto-reset      the server            the client (EVENT_ALL_ACCESS):
 *                       event                                 sets it once a flush's signal is out
 *   SHARE_FLUSHED       auto-reset      the server            the client (EVENT_ALL_ACCESS):
 *                       event                                 waits on it for the flush's end
 *   SHARE_SERVER_LOCK   mutex           the server, owned     the client's watcher
 *                                       for its whole life    (MUTEX_ALL_ACCESS): waits on it
 *                                                             for the server's end
 *   SHARE_SERVER_UP     manual-reset    the server, set once  the client's watcher
 *                       event           it holds the lock     (EVENT_ALL_ACCESS): resets it
 *                                                             only while it holds the lock
 *
 * An object that exists already when the server starts is one that clients of
 * an earlier server still hold: the server serves it as it is. */
#ifndef CHANNEL_SHARE_NAMES_H
#define CHANNEL_SHARE_NAMES_H

#define SHARE_EVENT_SEND_NAME "Session\\1\\$MylEventSendName$"
#define SHARE_EVENT_RECV_NAME "Session\\1\\$MylEventRecvName$"
#define SHARE_FILE_SHARE_NAME "Session\\1\\$MyFileShareName$"

#define SHARE_TURN_NAME "Session\\1\\$MyClientTurnName$"
#define SHARE_FLUSH_PAGE_NAME "Session\\1\\$MyTurnFlushName$"
#define SHARE_FLUSH_SENT_NAME "Session\\1\\$MyTurnFlushSentName$"
#define SHARE_FLUSHED_NAME "Session\\1\\$MyTurnFlushedName$"

#define SHARE_SERVER_LOCK_NAME "Session\\1\\$ShareServerLockName$"
#define SHARE_SERVER_UP_NAME "Session\\1\\$ShareServerUpName$"

#endif /* CHANNEL_SHARE_NAMES_H */
