// The client's integration table once more, with the Windows programs
// (share-client.exe, share-server.exe) run under Wine. Started through
// scripts/wine-env.sh, which provides the private prefix and its server and
// exports WINE.
//
//   share_wine_client_test --windows-build=DIR [gtest flags]
//
// All cases share the one Wine server of the run, and so one namespace of
// named objects: they run one after the other in this one process.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/client/client_cases.h"

namespace share_test {
namespace {

std::string g_windows_build;

// Wine's drive Z: is the root of the file system.
std::string WindowsPath(const std::string& path) {
    std::string windows = "Z:" + path;
    for (char& c : windows) {
        if (c == '/') {
            c = '\\';
        }
    }
    return windows;
}

const Launcher& Wine() {
    static const Launcher launcher = [] {
        Launcher wine;
        wine.name = "wine";
        wine.command_prefix = {std::getenv("WINE")};
        wine.programs["share-client"] = g_windows_build + "/client/share-client.exe";
        wine.programs["share-server"] = g_windows_build + "/server/share-server.exe";
        wine.under_wine = true;
        wine.file_path = WindowsPath;
        // Wine turns SIGINT into the console's Ctrl+C, which the server's
        // control handler answers by stopping cleanly; SIGTERM would just end
        // the process.
        wine.stop_signal = SIGINT;
        return wine;
    }();
    return launcher;
}

class ClientTable : public testing::TestWithParam<std::size_t> {};

TEST_P(ClientTable, Run) {
    RunClientCase(ClientCases()[GetParam()], Wine());
}

INSTANTIATE_TEST_SUITE_P(Wine, ClientTable, testing::Range<std::size_t>(0, ClientCases().size()),
                         ClientCaseName);

// Tells what is missing, so that a run without Wine fails plainly.
bool Ready() {
    const char* wine = std::getenv("WINE");
    if (wine == nullptr || *wine == '\0') {
        std::cerr << "WINE is not set: run this test through scripts/wine-env.sh\n";
        return false;
    }
    if (g_windows_build.empty()) {
        std::cerr << "usage: share_wine_client_test --windows-build=DIR [gtest flags]\n";
        return false;
    }
    for (const char* program : {"client/share-client.exe", "server/share-server.exe"}) {
        if (!std::filesystem::exists(g_windows_build + "/" + program)) {
            std::cerr << g_windows_build << "/" << program
                      << " does not exist: build the windows preset first\n";
            return false;
        }
    }
    return true;
}

}  // namespace
}  // namespace share_test

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const char kFlag[] = "--windows-build=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) {
            share_test::g_windows_build = argv[i] + sizeof kFlag - 1;
        }
    }
    if (!share_test::Ready()) {
        return 1;
    }
    return RUN_ALL_TESTS();
}
