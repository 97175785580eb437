// SPDX-License-Identifier: MIT
#include "tests/support/launcher.h"

#include <cstdlib>
#include <iostream>

namespace share_test {

// Builds command lines from a launcher's table in the order prefix, program path, arguments, so
// that an emulator in the prefix receives the program as its own argument. An unknown program name
// aborts the whole test process. NativeLauncher leaves the prefix and `file_path` empty, so
// commands start with the program itself and paths stay unchanged.
std::vector<std::string> Launcher::Command(const std::string& program,
                                           const std::vector<std::string>& args) const {
    std::vector<std::string> command = command_prefix;
    auto found = programs.find(program);
    if (found == programs.end()) {
        std::cerr << "launcher " << name << " has no program " << program << "\n";
        std::abort();
    }
    command.push_back(found->second);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::string Launcher::FilePath(const std::string& path) const {
    return file_path ? file_path(path) : path;
}

Launcher NativeLauncher(const std::string& client_path, const std::string& server_path) {
    Launcher launcher;
    launcher.name = "native";
    launcher.programs["share-client"] = client_path;
    launcher.programs["share-server"] = server_path;
    return launcher;
}

}  // namespace share_test
