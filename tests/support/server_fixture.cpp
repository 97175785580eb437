#include "tests/support/server_fixture.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace share_test {

ServerFixture::ServerFixture(Launcher launcher) : launcher_(std::move(launcher)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "share-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
        work_dir_ = pattern;
        store_dir_ = work_dir_ + "/objects";
        mkdir(store_dir_.c_str(), 0700);
    }
}

ServerFixture::~ServerFixture() {
    if (server_.running()) {
        StopServer();
    }
    if (store_set_here_) {
        if (had_store_env_) {
            setenv("WIN32_OBJECTS_DIR", saved_store_env_.c_str(), 1);
        } else {
            unsetenv("WIN32_OBJECTS_DIR");
        }
    }
    if (!work_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(work_dir_, ignored);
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
    env.push_back("WIN32_OBJECTS_DIR=" + store_dir_);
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
    if (work_dir_.empty()) {
        *error = "no work directory";
        return false;
    }
    std::vector<std::string> server_args = args;
    bool has_exit_after = std::any_of(args.begin(), args.end(), [](const std::string& arg) {
        return arg.rfind("--exit-after=", 0) == 0;
    });
    if (!has_exit_after) {
        server_args.push_back("--exit-after=600");  // a safety net only
    }
    if (!server_.Start(Options("share-server", server_args))) {
        *error = server_.error();
        return false;
    }
    if (!server_.WaitForOutput("share-server: ready\n", kReadyTimeout)) {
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

void ServerFixture::UseStoreHere() {
    if (!store_set_here_) {
        const char* saved = getenv("WIN32_OBJECTS_DIR");
        had_store_env_ = saved != nullptr;
        saved_store_env_ = saved != nullptr ? saved : "";
        store_set_here_ = true;
    }
    setenv("WIN32_OBJECTS_DIR", store_dir_.c_str(), 1);
}

}  // namespace share_test
