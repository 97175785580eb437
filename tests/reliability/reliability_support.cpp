// SPDX-License-Identifier: MIT
#include "tests/reliability/reliability_support.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "win32/posix/object_name.h"

namespace share_reliability {

// Ties the reliability cases to one private store per fixture: the launcher built here supplies
// the program paths, the server is started and stopped through `store_`, and client runs take
// their options from that same store. StartServer passes the store's log path to the server, and
// LoggedRequests reads that log back as the record of what arrived. The launcher is a
// function-local static, built at the first call and shared by later ones.
const share_test::Launcher& Programs() {
    static const share_test::Launcher launcher =
        share_test::NativeLauncher(SHARE_CLIENT_PATH, SHARE_SERVER_PATH);
    return launcher;
}

std::string StoreFileOf(const char* name) {
    win32::posix::ObjectName parsed;
    std::string file;
    // The || stops at the first failure, so StoreFileName only sees a name that parsed.
    // ADD_FAILURE marks the test failed without ending it, and the caller still gets `file` back.
    if (win32::posix::ParseObjectName(name, &parsed) != ERROR_SUCCESS ||
        win32::posix::StoreFileName(parsed, &file) != ERROR_SUCCESS) {
        ADD_FAILURE() << "the store has no file name for " << name;
    }
    return file;
}

std::string Replies(const std::vector<std::string>& requests) {
    std::string out;
    for (const std::string& request : requests) {
        out += "[server] " + request + "\n";
    }
    return out;
}

std::vector<std::string> LoggedRequests(const ServerFixture& fixture) {
    std::vector<std::string> lines;
    std::istringstream log(fixture.ReadLog());
    // An empty request keeps its place as an empty string: "hello\n\n" gives {"hello", ""}.
    for (std::string line; std::getline(log, line);) {
        lines.push_back(line);
    }
    return lines;
}

::testing::AssertionResult ReliabilityTest::StartServer(std::vector<std::string> args) {
    args.push_back("--log=" + store_.log_path());
    std::string error;
    if (!store_.StartServer(args, &error)) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ReliabilityTest::StopServer() {
    const ExitStatus exit = store_.StopServer();
    if (exit.timed_out || exit.status != 0) {
        return ::testing::AssertionFailure()
               << "share-server did not end cleanly on SIGTERM: status " << exit.status
               << (exit.timed_out ? " (killed after the time-out)" : "")
               << "\nstderr: " << store_.server().err();
    }
    return ::testing::AssertionSuccess();
}

RunResult ReliabilityTest::RunClient(std::string_view input) const {
    return share_test::RunProcess(ClientOptions(), input, kClientTimeout);
}

}  // namespace share_reliability
