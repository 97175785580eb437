// SPDX-License-Identifier: MIT
#include "tests/support/request_in_flight.h"

#include <algorithm>
#include <string>

namespace share_test {

// Brings a server and a client to the point where the server has logged a given number of
// requests, using newlines in the log file as the count, so a line still being written is not
// counted.
std::size_t LoggedLines(const ServerFixture& fixture) {
    const std::string log = fixture.ReadLog();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
}

bool StartRequestInFlight(ServerFixture& fixture, std::vector<std::string> server_args,
                          int delay_ms, std::string_view lines, std::size_t logged, Process* client,
                          std::string* error) {
    if (delay_ms > 0) server_args.push_back("--delay-ms=" + std::to_string(delay_ms));
    server_args.push_back("--log=" + fixture.launcher().FilePath(fixture.log_path()));
    if (!fixture.StartServer(server_args, error)) return false;
    if (!client->Start(fixture.Options("share-client", {}))) {
        *error = client->error();
        return false;
    }
    client->Write(lines);
    // The log is read again at each check while the client's output is collected. The test is `>=`
    // because several lines may arrive between two checks.
    if (!client->PumpUntil([&] { return LoggedLines(fixture) >= logged; }, kRunTimeout)) {
        *error = "the server did not log " + std::to_string(logged) +
                 " requests; the client wrote:\n" + client->out() + client->err();
        return false;
    }
    return true;
}

}  // namespace share_test
