// SPDX-License-Identifier: MIT
// What the death tests open with: a share-server that takes its time (and
// logs every request), a client, a line, and a wait until the server has
// logged it, so that the client waits for that line's reply.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/server_fixture.h"

namespace share_test {

// The lines the server has logged so far.
std::size_t LoggedLines(const ServerFixture& fixture);

// Starts share-server with `server_args`, a log, and a delay of `delay_ms`
// before each reply (0: none); then starts `*client`, writes `lines` to it,
// and waits until the server has logged `logged` requests. False with a
// message in `*error` on the way.
bool StartRequestInFlight(ServerFixture& fixture, std::vector<std::string> server_args,
                          int delay_ms, std::string_view lines, std::size_t logged, Process* client,
                          std::string* error);

}  // namespace share_test
