// SPDX-License-Identifier: MIT
// The integration table of share-client: each case runs the built client as a
// separate process against share-server, in a private object store, and
// compares its output and exit status byte for byte. The same table runs
// natively and, with a Wine launcher, with the Windows programs.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/process.h"
#include "tests/support/launcher.h"
#include "tests/support/server_fixture.h"

namespace share_test {

enum class CaseMode {
    // All of the input at once on a pipe, then the end of input.
    kPiped,
    // A coprocess: one line at a time, each line's reply read before the next
    // line is written (a client that kept its reply buffered would deadlock).
    kLineByLine,
    // On a terminal: once the output is there and the terminal's echo is off
    // (the client waits for a key), the input is typed as keys.
    kKeyWait,
    // On a terminal, nothing typed: the client must end by itself.
    kOnTerminal,
};

// What an extra check looks at. The server, if any, still runs.
struct CaseRun {
    ServerFixture& fixture;
    const Process& client;
};

struct ClientCase {
    std::string name{};  // letters, digits and '_' only
    // The server's options; no value: no server at all.
    std::optional<std::vector<std::string>> server{};
    std::string input{};
    std::string expected_out{};  // the client's bytes (on a terminal, before "\n" becomes "\r\n")
    int expected_status = 0;     // as a shell shows it
    // The client's stderr: nothing, but for the one line of a failed output or a failed
    // start-up. "{where}", here and in `expected_out`, is the store the client searched.
    std::string expected_err{};
    CaseMode mode = CaseMode::kPiped;
    // The requests the server logged, one per line; no value: not checked.
    std::optional<std::string> expected_log{};
    std::function<void(CaseRun&)> check{};
    // Empty, or a bash script that runs the client as "$@": to redirect its
    // output or start it as a background job. What the script's own stdout
    // gets is what `expected_out` is compared with, and its status is the
    // case's.
    std::string shell{};
    // Empty, or why the case cannot hold with the Windows programs under Wine.
    std::string wine{};
};

const std::vector<ClientCase>& ClientCases();

// Runs one case with the programs of `launcher`, reporting through GoogleTest.
void RunClientCase(const ClientCase& client_case, const Launcher& launcher);

// Runs `clients` share-clients at once against one share-server, each piping
// `lines` numbered lines of its own, and checks each one's output line by
// line: its own replies only, every one, in order.
void RunClientsAtOnce(const Launcher& launcher, std::size_t clients, std::size_t lines);

// Runs two share-clients of `lines` piped lines each at once against one
// share-server, and checks from the server's log that they take turns: while
// both are active no client has a long run of exchanges in a row, and when
// one ends the other has at most a few percent of its lines left.
void RunTwoClientsTakingTurns(const Launcher& launcher, std::size_t lines);

// The case's name, for INSTANTIATE_TEST_SUITE_P over the indexes of the table.
std::string ClientCaseName(const testing::TestParamInfo<std::size_t>& info);

// The byte pattern of share-server's --reply-bytes and --fill: "abc...z"
// again and again.
std::string ServerPattern(std::size_t length);

// Compares two byte strings; on a difference, shows where it starts.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

}  // namespace share_test
