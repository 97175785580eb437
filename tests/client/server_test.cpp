// share-server as a process: its command line, its single-instance lock, its
// recovery of objects left by a server that died, and its clean stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "channel/share_channel.h"
#include "harness/process.h"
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
    for (const char* option :
         {"--objects=all|send|events", "--size=BYTES", "--read-only-share", "--no-write",
          "--reply-bytes=N", "--fill", "--delay-ms=N", "--log=FILE", "--exit-after=SECONDS",
          "-h, --help", "-V, --version"}) {
        EXPECT_NE(run.out.find(option), std::string::npos) << option << " is not documented";
    }
}

// Each of these prints its text on standard output and ends with status 0
// without starting a server; the short forms print what the long ones do.
struct InformationOption {
    const char* name;
    std::vector<std::string> args;
    std::string expected_out;
};

void PrintTo(const InformationOption& option, std::ostream* os) {
    *os << option.name;
}

class ShareServerInformation : public testing::TestWithParam<InformationOption> {};

TEST_P(ShareServerInformation, PrintsAndEnds) {
    ServerFixture fixture(Native());
    std::string expected = GetParam().expected_out;
    if (expected.empty()) {  // the usage: whatever --help prints
        RunResult help = RunProcess(fixture.Options("share-server", {"--help"}), "", kRunTimeout);
        ASSERT_TRUE(help.started) << help.error;
        expected = help.out;
        ASSERT_NE(expected.find("Usage: share-server"), std::string::npos) << expected;
    }
    RunResult run = RunProcess(fixture.Options("share-server", GetParam().args), "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit.status, 0);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
}

const std::string kVersionLine =
    std::string("share-server (") + SHARE_PROJECT_NAME + ") " + SHARE_PROJECT_VERSION + "\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareServerInformation,
    testing::Values(InformationOption{"version", {"--version"}, kVersionLine},
                    InformationOption{"version_short", {"-V"}, kVersionLine},
                    InformationOption{"version_before_others", {"-V", "--size=100"}, kVersionLine},
                    InformationOption{"help_short", {"-h"}, ""}),
    [](const testing::TestParamInfo<InformationOption>& param_info) {
        return std::string(param_info.param.name);
    });

struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // a part of what stderr says
};

void PrintTo(const BadCommandLine& bad, std::ostream* os) {
    *os << bad.name;
}

class ShareServerBadCommandLine : public testing::TestWithParam<BadCommandLine> {};

// A wrong command line gets one line on stderr that names the fault and points
// to --help, status 2, and no server.
TEST_P(ShareServerBadCommandLine, RefusedInOneLine) {
    ServerFixture fixture(Native());
    RunResult run = RunProcess(fixture.Options("share-server", GetParam().args), "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit.status, 2);
    EXPECT_NE(run.err.find(GetParam().message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.rfind("share-server: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("share-server --help"), std::string::npos) << run.err;
    ASSERT_FALSE(run.err.empty());
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line:\n" << run.err;
    EXPECT_EQ(run.out.find("share-server: ready"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareServerBadCommandLine,
    testing::Values(BadCommandLine{"unknown_option", {"--bogus"}, "unknown option: --bogus"},
                    BadCommandLine{"unknown_short_option", {"-x"}, "unknown option: -x"},
                    BadCommandLine{"flag_with_value", {"--help=yes"}, "unknown option"},
                    BadCommandLine{"version_with_value", {"--version=2"}, "unknown option"},
                    BadCommandLine{"unknown_object_set", {"--objects=none"}, "--objects takes"},
                    BadCommandLine{"zero_size", {"--size=0"}, "--size takes"},
                    BadCommandLine{"size_with_unit", {"--size=12k"}, "--size takes"},
                    BadCommandLine{"size_past_any_number",
                                   {"--size=99999999999999999999"},
                                   "--size=99999999999999999999 is too large"},
                    BadCommandLine{"exit_after_past_range",
                                   {"--exit-after=4294967296"},
                                   "--exit-after=4294967296 is too large"},
                    BadCommandLine{"negative_delay", {"--delay-ms=-1"}, "--delay-ms takes"},
                    BadCommandLine{"empty_log_name", {"--log="}, "--log takes"},
                    BadCommandLine{
                        "two_reply_modes", {"--fill", "--no-write"}, "exclude each other"},
                    // The first fault is the one named.
                    BadCommandLine{"first_of_two_faults", {"--bogus", "--size=0"}, "--bogus"},
                    // 4096 bytes and the NUL do not fit the default view.
                    BadCommandLine{"reply_too_big_for_view", {"--reply-bytes=4096"}, "do not fit"}),
    [](const testing::TestParamInfo<BadCommandLine>& param_info) {
        return std::string(param_info.param.name);
    });

// A size that no machine has room for is refused in words, not as a bare code.
TEST(ShareServer, SizeTooLargeForMemorySaysSo) {
    ServerFixture fixture(Native());
    const std::string size = std::to_string(std::uint64_t{1} << 60);  // 1 EiB
    RunResult run =
        RunProcess(fixture.Options("share-server", {"--size=" + size}), "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_NE(run.err.find("a file share of " + size + " bytes does not fit in memory"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.out.find("share-server: ready"), std::string::npos);
}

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

// The echo is the prefix and the request, cut to the view with its NUL last,
// for requests short, of the view's whole length, and without a NUL at all.
TEST(ShareServer, EchoIsCutToTheView) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    fixture.UseStoreHere();
    ShareChannel channel{};
    DWORD code = 0;
    ASSERT_EQ(OpenShareChannel(&channel, &code), SHARE_CHANNEL_OK) << code;
    MEMORY_BASIC_INFORMATION region{};
    ASSERT_NE(VirtualQuery(channel.pShareView, &region, sizeof region), 0u);
    const std::size_t view = region.RegionSize;
    const std::string prefix = "[server] ";
    struct Case {
        const char* name;
        std::size_t request;  // bytes of 'q'
        bool nul;             // followed by a NUL in the view
    };
    const Case cases[] = {
        {"short", 5, true},
        {"fills the view but for the prefix", view - prefix.size() - 1, true},
        {"one byte too many", view - prefix.size(), true},
        {"the whole view, no NUL", view, false},
    };
    for (const Case& c : cases) {
        std::memset(channel.pShareView, 'q', c.request);
        if (c.nul) channel.pShareView[c.request] = '\0';
        ASSERT_EQ(ExchangeRequest(&channel, nullptr), WAIT_OBJECT_0) << c.name;
        const std::size_t kept = std::min(c.request, view - 1 - prefix.size());
        const std::string expected = prefix + std::string(kept, 'q');
        EXPECT_EQ(std::string(channel.pShareView, expected.size()), expected) << c.name;
        EXPECT_EQ(channel.pShareView[expected.size()], '\0') << c.name;
    }
    CloseShareChannel(&channel);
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
