// SPDX-License-Identifier: MIT
// The client's integration table once more, with the Windows programs
// (share-client.exe, share-server.exe) run under Wine. Started through
// scripts/wine-env.sh, which provides the private prefix and its server and
// exports WINE.
//
//   share_wine_client_test --windows-build=DIR [gtest flags]
//
// All cases share the one Wine server of the run, and so one namespace of
// named objects: they run one after the other in this one process. Cases that
// cannot hold under Wine say why in the table (`wine`) and are skipped with
// that reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/client/client_cases.h"
#include "tests/support/request_in_flight.h"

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

// The Windows build answers with its echo only, and says so.
TEST(WineServer, RefusesAHandlerInOneLine) {
    ServerFixture fixture(Wine());
    for (const char* option : {"--coprocess=cat", "--per-request=cat"}) {
        RunResult run = RunProcess(fixture.Options("share-server", {option}), "", kRunTimeout);
        ASSERT_TRUE(run.started) << run.error;
        EXPECT_EQ(run.exit.status, 2) << option;
        const std::string name = std::string(option).substr(0, std::string(option).find('='));
        // Standard error is a text stream there: its line ends in "\r\n".
        std::string err = run.err;
        if (err.size() >= 2 && err.compare(err.size() - 2, 2, "\r\n") == 0) {
            err.erase(err.size() - 2, 1);
        }
        EXPECT_EQ(err, "share-server: " + name +
                           " is not in the Windows build of share-server, which answers "
                           "with the echo only (share-server --help lists the options)\n")
            << option;
    }
}

// Several clients at once take turns under Wine's kernel objects as well.
TEST(WineClientsAtOnce, TwoPipedClientsEachGetTheirOwnReplies) {
    RunClientsAtOnce(Wine(), 2, 2000);
}

TEST(WineClientsAtOnce, FourPipedClientsEachGetTheirOwnReplies) {
    RunClientsAtOnce(Wine(), 4, 1000);
}

// Wine's kernel hands a released mutex to its waiter.
TEST(WineClientsAtOnce, TwoPipedClientsTakeTurns) {
    RunTwoClientsTakingTurns(Wine(), 20000);
}

const char kBanner[] =
    "Mapped and shared file, event sync, client process in Session 1\n\n\n"
    "Enter  <Exit> to terminate...\n";

// A client killed while a slow server works on its request: the next client,
// already waiting for its turn, prints only its own replies.
TEST(WineDeaths, ClientKilledOnASlowServerMisleadsNoOne) {
    ServerFixture fixture(Wine());
    ASSERT_FALSE(fixture.work_dir().empty());
    std::string error;
    Process victim;
    ASSERT_TRUE(StartRequestInFlight(fixture, {}, 6000, "dead-request\n", 1, &victim, &error))
        << error;
    Process next;
    ASSERT_TRUE(next.Start(fixture.Options("share-client", {}))) << next.error();
    next.Write("mine1\nmine2\n");
    next.CloseInput();
    next.PumpUntil([] { return false; }, std::chrono::milliseconds(1000));
    ASSERT_TRUE(victim.Signal(SIGKILL));
    victim.Wait(kStopTimeout);
    ExitStatus exit = next.Wait(kRunTimeout);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(next.out(), std::string(kBanner) + "[server] mine1\n[server] mine2\n");
    EXPECT_EQ(fixture.ReadLog(), "dead-request\nmine1\nmine2\n");
    EXPECT_EQ(fixture.StopServer().status, 0);
}

// A server killed under a client that waits for its reply: the client says
// so on standard error, and again when a new server takes over and answers.
TEST(WineDeaths, ServerKilledUnderAWaitingClientIsToldAndReplaced) {
    ServerFixture fixture(Wine());
    ASSERT_FALSE(fixture.work_dir().empty());
    std::string error;
    Process client;
    ASSERT_TRUE(StartRequestInFlight(fixture, {}, 60000, "held\n", 1, &client, &error)) << error;
    fixture.server().Signal(SIGKILL);
    fixture.server().Wait(kStopTimeout);
    const std::string gone =
        "share-client: the share-server has gone; a restarted server will answer (Ctrl+C ends)";
    EXPECT_TRUE(
        client.PumpUntil([&] { return client.err().find(gone) != std::string::npos; }, kRunTimeout))
        << client.err();
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    EXPECT_TRUE(client.PumpUntil(
        [&] {
            return client.err().find("share-client: a new share-server has taken over") !=
                   std::string::npos;
        },
        kRunTimeout))
        << client.err();
    EXPECT_TRUE(client.WaitForOutput("[server] held\n", kRunTimeout)) << client.out();
    client.CloseInput();
    EXPECT_EQ(client.Wait(kRunTimeout).status, 0);
    EXPECT_EQ(fixture.StopServer().status, 0);
}

// Whether the child is still running, without reaping it.
bool StillRunning(const Process& process) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) ==
               0 &&
           info.si_pid == 0;
}

// The key wait after a start-up failure, as it can be seen under Wine: on a
// terminal, Wine's console sits between the client and the terminal (it
// decorates the output and sets the terminal raw itself), so the table's key
// wait cases do not hold byte for byte; what must hold is that the client
// says why it stopped, then waits, and ends with the step's status after one
// key.
TEST(WineConsole, KeyWaitEndsAfterOneKey) {
    ServerFixture fixture(Wine());  // no server: the events step fails
    ASSERT_FALSE(fixture.work_dir().empty());
    Process client;
    ASSERT_TRUE(client.Start(fixture.Options("share-client", {}, Stdio::kTerminal)))
        << client.error();
    ASSERT_TRUE(client.WaitForOutput("OpenEvent: Error 2", kRunTimeout)) << client.out();
    client.PumpUntil([] { return false; }, std::chrono::milliseconds(1500));
    ASSERT_TRUE(StillRunning(client)) << "the client did not wait for a key";
    client.Write("k");
    ExitStatus exit = client.Wait(kRunTimeout);
    EXPECT_FALSE(exit.timed_out) << "the key did not end the client";
    EXPECT_EQ(exit.status, 255);
    EXPECT_NE(client.out().find("Mapped and shared file, event sync, client process in Session 1"),
              std::string::npos)
        << client.out();
}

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
