// SPDX-License-Identifier: MIT
// share-server as a process: its command line, its single-instance lock, its
// recovery of objects left by a server that died, and its clean stop.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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
    testing::Values(
        BadCommandLine{"unknown_option", {"--bogus"}, "unknown option: --bogus"},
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
        BadCommandLine{"two_reply_modes", {"--fill", "--no-write"}, "exclude each other"},
        // The first fault is the one named.
        BadCommandLine{"first_of_two_faults", {"--bogus", "--size=0"}, "--bogus"},
        // 4096 bytes and the NUL do not fit the default view.
        BadCommandLine{"reply_too_big_for_view", {"--reply-bytes=4096"}, "do not fit"},
        // 0 would end the server as soon as it is ready.
        BadCommandLine{"exit_after_zero", {"--exit-after=0"}, "--exit-after takes"},
        BadCommandLine{"exit_after_zero_separate", {"--exit-after", "0"}, "--exit-after takes"},
        // The value as the next argument, read as getopt_long reads it.
        BadCommandLine{"size_separate_with_unit", {"--size", "12k"}, "--size takes"},
        BadCommandLine{"size_separate_past_any_number",
                       {"--size", "99999999999999999999"},
                       "--size 99999999999999999999 is too large"},
        BadCommandLine{"next_option_taken_as_value",
                       {"--delay-ms", "--fill"},
                       "--delay-ms takes a number of milliseconds"},
        BadCommandLine{"value_missing_at_end", {"--fill", "--size"}, "--size needs a value"},
        BadCommandLine{"log_missing_at_end", {"--log"}, "--log needs a value"},
        // Arguments that are no options are named as such.
        BadCommandLine{"stray_argument", {"extra-arg"}, "stray argument: extra-arg"},
        BadCommandLine{"stray_argument_after_options",
                       {"--size=100", "extra-arg"},
                       "stray argument: extra-arg"},
        BadCommandLine{"lone_dash", {"-"}, "stray argument: -"},
        BadCommandLine{"argument_after_double_dash", {"--", "--fill"}, "stray argument after --"}),
    [](const testing::TestParamInfo<BadCommandLine>& param_info) {
        return std::string(param_info.param.name);
    });

// Each option's value, attached with "=" or as the next argument, has the same
// effect: a client sees it in what it gets back.
struct OptionForm {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string expected_out;  // after the banner
    int expected_status = 0;
};

void PrintTo(const OptionForm& form, std::ostream* os) {
    *os << form.name;
}

class ShareServerOptionForm : public testing::TestWithParam<OptionForm> {};

const std::string kClientBanner =
    "Mapped and shared file, event sync, client process in Session 1\n\n\n"
    "Enter  <Exit> to terminate...\n";

// "abc...z" again and again: what --reply-bytes and --fill write.
std::string Pattern(std::size_t length) {
    std::string pattern(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        pattern[i] = static_cast<char>('a' + i % 26);
    }
    return pattern;
}

TEST_P(ShareServerOptionForm, TakesEffect) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer(GetParam().args, &error)) << error;
    RunResult client =
        RunProcess(fixture.Options("share-client", {}), GetParam().input, kRunTimeout);
    ASSERT_TRUE(client.started) << client.error;
    EXPECT_EQ(client.exit.status, GetParam().expected_status);
    EXPECT_EQ(client.out, kClientBanner + GetParam().expected_out);
    EXPECT_EQ(fixture.StopServer().status, 0) << fixture.server().err();
    EXPECT_EQ(fixture.server().err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShareServerOptionForm,
    testing::Values(
        OptionForm{"reply_bytes_attached", {"--reply-bytes=5"}, "hi\n", "abcde\n"},
        OptionForm{"reply_bytes_separate", {"--reply-bytes", "5"}, "hi\n", "abcde\n"},
        // 5000 bytes take two pages: the filled view is 8192 bytes.
        OptionForm{"size_separate", {"--size", "5000", "--fill"}, "hi\n", Pattern(8192) + "\n"},
        OptionForm{
            "objects_separate", {"--objects", "events"}, "hi\n", "OpenFileMapping: Error 2\n", 254},
        OptionForm{"delay_separate", {"--delay-ms", "1"}, "hi\n", "[server] hi\n"},
        // The view is whole pages: a share of one byte holds the longest
        // request and the reply to it.
        OptionForm{"smallest_size_holds_longest_request",
                   {"--size=1"},
                   std::string(79, 'x') + "\n",
                   "[server] " + std::string(79, 'x') + "\n"}),
    [](const testing::TestParamInfo<OptionForm>& param_info) {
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

// Both forms of each option that the client cannot see.
class ShareServerBothForms : public testing::TestWithParam<bool> {
  protected:
    std::vector<std::string> Option(const std::string& name, const std::string& value) const {
        if (GetParam()) {
            return {name, value};
        }
        return {name + "=" + value};
    }
};

TEST_P(ShareServerBothForms, ExitAfterEndsByItself) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer(Option("--exit-after", "1"), &error)) << error;
    ExitStatus exit = fixture.server().Wait(kStopTimeout);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 0);
}

TEST_P(ShareServerBothForms, LogToStandardOutput) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer(Option("--log", "-"), &error)) << error;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\ntwo\n", kRunTimeout);
    EXPECT_EQ(client.exit.status, 0);
    ASSERT_TRUE(fixture.server().WaitForOutput("two\n", kRunTimeout)) << fixture.server().out();
    EXPECT_EQ(fixture.server().out(), "share-server: ready\none\ntwo\n");
    EXPECT_EQ(fixture.StopServer().status, 0);
}

TEST_P(ShareServerBothForms, LogToFile) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer(Option("--log", fixture.log_path()), &error)) << error;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\n", kRunTimeout);
    EXPECT_EQ(client.exit.status, 0);
    EXPECT_EQ(fixture.StopServer().status, 0);
    EXPECT_EQ(fixture.ReadLog(), "one\n");
}

INSTANTIATE_TEST_SUITE_P(Forms, ShareServerBothForms, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& param_info) {
                             return param_info.param ? std::string("separate")
                                                     : std::string("attached");
                         });

// When the clients' turn cannot be made, the server says so, says in the same
// line that it goes on without it, and goes on serving.
TEST(ShareServer, TurnNotMadeSaysWhatFollows) {
    ServerFixture fixture(Native());
    fixture.UseStoreHere();
    HANDLE squatter = CreateEventA(nullptr, TRUE, FALSE, "Session\\1\\$MyClientTurnName$");
    ASSERT_NE(squatter, nullptr) << "error " << GetLastError();
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "still\n", kRunTimeout);
    EXPECT_NE(client.out.find("[server] still\n"), std::string::npos) << client.out;
    EXPECT_EQ(fixture.StopServer().status, 0);
    CloseHandle(squatter);
    EXPECT_EQ(fixture.server().err(),
              "share-server: CreateMutexA \"Session\\1\\$MyClientTurnName$\" failed: error 6; "
              "the server goes on, but its clients will not take turns\n");
}

}  // namespace
}  // namespace share_test
