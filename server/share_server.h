// SPDX-License-Identifier: MIT
// share-server: the reference peer of share-client. It creates the share
// objects of session 1 and answers each request the client announces.
#pragma once

#include "channel/share_channel.h"
#include "channel/share_turn.h"
#include "server/options.h"

namespace share_server {

// The object whose existence tells that a server is running: only servers
// create it, and it lives as long as its server.
inline constexpr char kLockName[] = "Session\\1\\$ShareServerLockName$";

// The share objects, under the names the client's channel opens.
inline constexpr char kSendEventName[] = SHARE_EVENT_SEND_NAME;
inline constexpr char kRecvEventName[] = SHARE_EVENT_RECV_NAME;
inline constexpr char kFileShareName[] = SHARE_FILE_SHARE_NAME;
// The clients' turn: the server holds it open, so that a client that died
// holding it is known to the next even when no other client was running.
inline constexpr char kTurnName[] = SHARE_TURN_NAME;

// Runs the server until it is asked to stop; returns its exit status.
int RunServer(const Options& options);

}  // namespace share_server
