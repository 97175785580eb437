// SPDX-License-Identifier: MIT
// How the tests start the programs under test: natively from the build tree,
// or as Windows programs under an emulator (a command prefix such as
// "wine64", and the environment it needs).
#pragma once

#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace share_test {

struct Launcher {
    std::string name;                             // shown in messages: "native", "wine", ...
    std::vector<std::string> command_prefix;      // put before the program's path
    std::map<std::string, std::string> programs;  // "share-client" -> its path
    std::vector<std::string> env;                 // "NAME=value" for every program started
    // The programs run as Windows programs under Wine: their named objects are
    // not in the layer's object store.
    bool under_wine = false;
    // The signal that asks share-server to stop cleanly (under Wine, SIGINT
    // becomes the console's Ctrl+C; SIGTERM would end the process at once).
    int stop_signal = SIGTERM;
    // How a file path of the test is written for the programs (for example a
    // Windows path under Wine). Empty: unchanged.
    std::function<std::string(const std::string&)> file_path;

    // The command line that starts `program` with `args`. The program must be
    // one of `programs`.
    std::vector<std::string> Command(const std::string& program,
                                     const std::vector<std::string>& args = {}) const;
    std::string FilePath(const std::string& path) const;
};

// share-client and share-server from the build tree, as CMake passed their
// paths to the test (SHARE_CLIENT_PATH, SHARE_SERVER_PATH).
Launcher NativeLauncher(const std::string& client_path, const std::string& server_path);

}  // namespace share_test
