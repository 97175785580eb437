// share-server as a process: its command line, its single-instance lock, its
// recovery of objects left by a server that died, and its clean stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/server_fixture.h"
#include "win32/win32.h"

namespace share_test {
namespace {

const Launcher& Native() {
    static const Launcher launcher = NativeLauncher(SHARE_CLIENT_PATH, SHARE_SERVER_PATH);
    return launcher;
}

TEST(ShareServer, HelpDocumentsEveryOption) {
    ServerFixture fixture(Native());
    RunResult run = RunProcess(fixture.Options("share-server", {"--help"}), "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit.status, 0);
    for (const char* option : {"--objects=all|send|events", "--size=BYTES", "--read-only-share",
                               "--no-write", "--reply-bytes=N", "--fill", "--delay-ms=N",
                               "--log=FILE", "--exit-after=SECONDS", "--help"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option << " is not documented";
    }
}

struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // a part of what stderr says
};

void PrintTo(const BadCommandLine& bad, std::ostream* os) {
    *os << bad.name;
}

class ShareServerBadCommandLine : public testing::TestWithParam<BadCommandLine> {};

TEST_P(ShareServerBadCommandLine, RefusedWithUsage) {
    ServerFixture fixture(Native());
    RunResult run = RunProcess(fixture.Options("share-server", GetParam().args), "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("share-server: ready"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareServerBadCommandLine,
    testing::Values(BadCommandLine{"unknown_option", {"--bogus"}, "unknown option: --bogus"},
                    BadCommandLine{"flag_with_value", {"--help=yes"}, "unknown option"},
                    BadCommandLine{"unknown_object_set", {"--objects=none"}, "--objects takes"},
                    BadCommandLine{"zero_size", {"--size=0"}, "--size takes"},
                    BadCommandLine{"size_with_unit", {"--size=12k"}, "--size takes"},
                    BadCommandLine{"negative_delay", {"--delay-ms=-1"}, "--delay-ms takes"},
                    BadCommandLine{"empty_log_name", {"--log="}, "--log takes"},
                    BadCommandLine{
                        "two_reply_modes", {"--fill", "--no-write"}, "exclude each other"},
                    // 4096 bytes and the NUL do not fit the default view.
                    BadCommandLine{"reply_too_big_for_view", {"--reply-bytes=4096"}, "do not fit"}),
    [](const testing::TestParamInfo<BadCommandLine>& param_info) {
        return std::string(param_info.param.name);
    });

TEST(ShareServer, SecondServerRefusedFirstGoesOn) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;

    RunResult second = RunProcess(fixture.Options("share-server", {}), "", kRunTimeout);
    ASSERT_TRUE(second.started) << second.error;
    EXPECT_EQ(second.exit.status, 1);
    EXPECT_NE(second.err.find("another share-server is running"), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "");

    RunResult client = RunProcess(fixture.Options("share-client", {}), "still here\n", kRunTimeout);
    EXPECT_NE(client.out.find("[server] still here\n"), std::string::npos) << client.out;
    EXPECT_EQ(fixture.StopServer().status, 0);
}

// A client holds the objects of a server that is killed; the next server takes
// them over and answers the same client.
TEST(ShareServer, NewServerServesObjectsOfDeadOne) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;

    Process client;
    ASSERT_TRUE(client.Start(fixture.Options("share-client", {}))) << client.error();
    client.Write("one\n");
    ASSERT_TRUE(client.WaitForOutput("[server] one\n", kRunTimeout)) << client.out();

    fixture.server().Signal(SIGKILL);
    EXPECT_EQ(fixture.server().Wait(kStopTimeout).status, 128 + SIGKILL);

    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    client.Write("two\n");
    ASSERT_TRUE(client.WaitForOutput("[server] two\n", kRunTimeout)) << client.out();
    client.CloseInput();
    EXPECT_EQ(client.Wait(kRunTimeout).status, 0);
    EXPECT_EQ(fixture.StopServer().status, 0);
}

class ShareServerStop : public testing::TestWithParam<int> {};

TEST_P(ShareServerStop, EndsCleanlyAndFreesItsObjects) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    fixture.server().Signal(GetParam());
    ExitStatus exit = fixture.server().Wait(kStopTimeout);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(fixture.server().err(), "");

    // Its handles are closed: the names are free again.
    fixture.UseStoreHere();
    for (const char* name : {"Session\\1\\$MylEventSendName$", "Session\\1\\$MylEventRecvName$",
                             "Session\\1\\$ShareServerLockName$"}) {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
        EXPECT_EQ(event, nullptr) << name;
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << name;
        if (event != nullptr) CloseHandle(event);
    }
    HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "Session\\1\\$MyFileShareName$");
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    if (mapping != nullptr) CloseHandle(mapping);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShareServerStop, testing::Values(SIGTERM, SIGINT),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return param_info.param == SIGTERM ? std::string("SIGTERM")
                                                                : std::string("SIGINT");
                         });

TEST(ShareServer, ExitAfterEndsByItself) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({"--exit-after=1"}, &error)) << error;
    ExitStatus exit = fixture.server().Wait(kStopTimeout);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
}

TEST(ShareServer, LogToStandardOutput) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({"--log=-"}, &error)) << error;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\ntwo\n", kRunTimeout);
    EXPECT_EQ(client.exit.status, 0);
    ASSERT_TRUE(fixture.server().WaitForOutput("two\n", kRunTimeout)) << fixture.server().out();
    EXPECT_EQ(fixture.server().out(), "share-server: ready\none\ntwo\n");
    EXPECT_EQ(fixture.StopServer().status, 0);
}

}  // namespace
}  // namespace share_test
