// SPDX-License-Identifier: MIT
// share-server: the reference peer of share-client. It creates the share
// objects of session 1 and answers each request the client announces.
#pragma once

#include "channel/share_channel.h"
#include "channel/share_server_life.h"
#include "channel/share_turn.h"
#include "server/options.h"

namespace share_server {

// The mutex that a running server holds for its whole life, and the event it
// sets once it holds it (see channel/share_server_life.h): its clients learn
// from them that it has died and that another has taken over.
inline constexpr char kLockName[] = SHARE_SERVER_LOCK_NAME;
inline constexpr char kUpName[] = SHARE_SERVER_UP_NAME;

// The share objects, under the names the client's channel opens.
inline constexpr char kSendEventName[] = SHARE_EVENT_SEND_NAME;
inline constexpr char kRecvEventName[] = SHARE_EVENT_RECV_NAME;
inline constexpr char kFileShareName[] = SHARE_FILE_SHARE_NAME;
// The clients' turn: the server holds it open, so that a client that died
// holding it is known to the next even when no other client was running.
inline constexpr char kTurnName[] = SHARE_TURN_NAME;
// The flush that a client asks for when it finds the turn abandoned.
inline constexpr char kFlushPageName[] = SHARE_FLUSH_PAGE_NAME;
inline constexpr char kFlushSentName[] = SHARE_FLUSH_SENT_NAME;
inline constexpr char kFlushedName[] = SHARE_FLUSHED_NAME;

// Runs the server until it is asked to stop; returns its exit status.
int RunServer(const Options& options);

}  // namespace share_server
