// SPDX-License-Identifier: MIT
#include "tests/support/server_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <utility>

namespace share_test {

// Runs one share-server in a private store and starts every program there with the same
// environment, put together from the launcher's entries and the store's. Starting the server needs
// the work directory made here, and returns true only once the ready line has been seen. The
// destructor stops a server that still runs before the members go, so the store outlasts it.
ServerFixture::ServerFixture(Launcher launcher) : launcher_(std::move(launcher)) {
    std::string ignored;  // work_dir() stays empty, and StartServer says so
    store_.Create("share-test", &ignored);
}

ServerFixture::~ServerFixture() {
    if (server_.running()) {
        StopServer();
    }
}

std::string ServerFixture::ReadLog() const {
    std::ifstream log(log_path(), std::ios::binary);
    std::ostringstream text;
    text << log.rdbuf();
    return text.str();
}

std::vector<std::string> ServerFixture::Env() const {
    std::vector<std::string> env = launcher_.env;
    env.push_back(store_.EnvEntry());
    return env;
}

ProcessOptions ServerFixture::Options(const std::string& program,
                                      const std::vector<std::string>& args, Stdio stdio) const {
    ProcessOptions options;
    options.argv = launcher_.Command(program, args);
    options.env = Env();
    options.stdio = stdio;
    return options;
}

bool ServerFixture::StartServer(const std::vector<std::string>& args, std::string* error) {
    if (work_dir().empty()) {
        *error = "no work directory";
        return false;
    }
    std::vector<std::string> server_args = WithHandler(handler_, args);
    // Both spellings count: `--exit-after=5` in one argument, or `--exit-after` with its value in
    // the next. A longer option that merely begins with the same word does not match.
    bool has_exit_after = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg == "--exit-after" || arg.rfind("--exit-after=", 0) == 0;
    });
    if (!has_exit_after) {
        server_args.push_back("--exit-after=600");  // a safety net only
    }
    if (!server_.Start(Options("share-server", server_args))) {
        *error = server_.error();
        return false;
    }
    if (!server_.WaitForOutput("share-server: ready\n", kReadyTimeout)) {
        // Waiting here collects the exit status for the message, whether the server ended early or
        // hung. A hung one costs up to 60 seconds above and 30 more here.
        ExitStatus exit = server_.Wait(kStopTimeout);
        std::ostringstream message;
        message << "share-server did not get ready (status " << exit.status
                << (exit.timed_out ? ", killed after the time-out" : "")
                << ")\nstdout: " << server_.out() << "\nstderr: " << server_.err();
        *error = message.str();
        return false;
    }
    return true;
}

ExitStatus ServerFixture::StopServer() {
    server_.Signal(launcher_.stop_signal);
    return server_.Wait(kStopTimeout);
}

}  // namespace share_test
