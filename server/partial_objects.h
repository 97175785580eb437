// SPDX-License-Identifier: MIT
// The server that answers nothing, for tests of the client's failures: it
// creates only some of the share objects (--objects=send|events), or the
// file share read-only (--read-only-share), holds the lock like any server,
// and waits for its stop.
#pragma once

#include "server/options.h"

namespace share_server {

// Whether the options ask for that server.
bool AnswersNothing(const Options& options);

// Runs it until it is asked to stop; returns its exit status.
int RunPartialObjects(const Options& options);

}  // namespace share_server
