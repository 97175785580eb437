// share-server: the reference peer of share-client. It creates the share
// objects of session 1 and answers each request the client announces.
#pragma once

#include "server/options.h"

namespace share_server {

// The object whose existence tells that a server is running: only servers
// create it, and it lives as long as its server.
inline constexpr char kLockName[] = "Session\\1\\$ShareServerLockName$";

// The share objects, as the client opens them.
inline constexpr char kSendEventName[] = "Session\\1\\$MylEventSendName$";
inline constexpr char kRecvEventName[] = "Session\\1\\$MylEventRecvName$";
inline constexpr char kFileShareName[] = "Session\\1\\$MyFileShareName$";

// Runs the server until it is asked to stop; returns its exit status.
int RunServer(const Options& options);

}  // namespace share_server
