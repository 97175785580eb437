// SPDX-License-Identifier: MIT
// A private object store with a share-server in it, for one test.
#pragma once

#include <string>
#include <vector>

#include "harness/private_store.h"
#include "harness/process.h"
#include "tests/support/handler_modes.h"
#include "tests/support/launcher.h"

namespace share_test {

// The harness's child processes, under the names the tests use.
using harness::ExitStatus;
using harness::milliseconds;
using harness::Process;
using harness::ProcessOptions;
using harness::RunProcess;
using harness::RunResult;
using harness::Stdio;

// Time-outs: generous, so that only a hang trips them (a first start under
// Wine takes seconds).
inline constexpr milliseconds kReadyTimeout{60000};
inline constexpr milliseconds kRunTimeout{300000};
inline constexpr milliseconds kStopTimeout{30000};

class ServerFixture {
  public:
    // Makes a fresh work directory with an object store in it.
    explicit ServerFixture(Launcher launcher);
    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;
    // Stops the server and removes the work directory.
    ~ServerFixture();

    const Launcher& launcher() const { return launcher_; }
    // Empty when the work directory could not be made.
    const std::string& work_dir() const { return store_.work_dir(); }
    // The directory that WIN32_OBJECTS_DIR names for every program started.
    const std::string& store_dir() const { return store_.dir(); }
    // The server's log file (--log=), in the work directory.
    std::string log_path() const { return work_dir() + "/server.log"; }
    // The log's contents so far; empty when there is none.
    std::string ReadLog() const;

    // The environment every program gets: the launcher's and the store.
    std::vector<std::string> Env() const;

    // The options for a program of the launcher, started in this store.
    ProcessOptions Options(const std::string& program, const std::vector<std::string>& args,
                           Stdio stdio = Stdio::kPipes) const;

    // Starts share-server with `args` and waits until it says it is ready.
    // Unless `args` say otherwise, the server ends by itself after ten
    // minutes, should the test never stop it.
    // On failure returns false with a message in `*error` (the server's
    // output included).
    bool StartServer(const std::vector<std::string>& args, std::string* error);
    Process& server() { return server_; }
    // From now on, every server started answers as `mode` says.
    void UseHandler(HandlerMode mode) { handler_ = mode; }
    // Asks the server to stop (the launcher's stop signal) and waits for it.
    ExitStatus StopServer();

    // Points this test process's own layer calls at the store (until the
    // fixture goes), for tests that open the objects themselves.
    void UseStoreHere() { store_.UseHere(); }

  private:
    Launcher launcher_;
    harness::PrivateStore store_;  // goes after the server
    Process server_;
    HandlerMode handler_ = HandlerMode::kEcho;
};

}  // namespace share_test
