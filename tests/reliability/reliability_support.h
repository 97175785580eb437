// SPDX-License-Identifier: MIT
// What the reliability cases share: the programs under test, counts scaled to
// the build, the object store's contents, and runs of share-client that keep
// their resource usage.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "harness/process.h"
#include "tests/support/build_kind.h"
#include "tests/support/files.h"
#include "tests/support/launcher.h"
#include "tests/support/server_fixture.h"

namespace share_reliability {

using share_test::ExitStatus;
using share_test::kSanitized;
using share_test::milliseconds;
using share_test::Process;
using share_test::ProcessOptions;
using share_test::RunResult;
using share_test::Scaled;
using share_test::ServerFixture;

inline constexpr char kBanner[] =
    "Mapped and shared file, event sync, client process in Session 1\n\n\n"
    "Enter  <Exit> to terminate...\n";

// share-client and share-server of this build.
const share_test::Launcher& Programs();

// The entries of `dir` (names only, sorted); "(unreadable: ...)" when the
// directory cannot be read.
using share_test::StoreEntries;

// The file under which the store keeps the object `name`.
std::string StoreFileOf(const char* name);

// "[server] " + request + "\n" for each request: what share-client prints for
// the echoing reference server.
std::string Replies(const std::vector<std::string>& requests);

// The requests the server logged, one per line.
std::vector<std::string> LoggedRequests(const ServerFixture& fixture);

// A fixture with a private store; the server is started by each case.
class ReliabilityTest : public ::testing::Test {
  protected:
    // Against the echo, or as SHARE_TEST_HANDLER says (tests/support/handler_modes.h).
    ReliabilityTest() : store_(Programs()) {
        store_.UseHandler(share_test::HandlerModeOfThisRun());
    }

    ServerFixture& store() { return store_; }
    const ServerFixture& store() const { return store_; }
    const std::string& store_dir() const { return store_.store_dir(); }

    // Starts share-server in the store with `args` (and --log=), failing the
    // case when it does not get ready.
    ::testing::AssertionResult StartServer(std::vector<std::string> args = {});
    // Stops the server (SIGTERM) and checks that it ended cleanly.
    ::testing::AssertionResult StopServer();

    // The options for share-client in the store.
    ProcessOptions ClientOptions() const { return store_.Options("share-client", {}); }
    // Runs share-client over `input` to its end.
    RunResult RunClient(std::string_view input) const;

  private:
    ServerFixture store_;
};

// Generous time-outs: only a hang trips them.
inline constexpr milliseconds kClientTimeout{120000};
inline constexpr milliseconds kShortWait{30000};

}  // namespace share_reliability
