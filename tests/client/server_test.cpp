// SPDX-License-Identifier: MIT
// share-server as a process: its command line, its single-instance lock, its
// recovery of objects left by a server that died, and its clean stop.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "channel/share_channel.h"
#include "channel/share_exchange.h"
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
          "--coprocess=COMMAND", "--per-request=COMMAND", "--timeout-ms=N", "-h, --help",
          "-V, --version"}) {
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
        BadCommandLine{"unclosed_quote", {"--coprocess=sed 's/a/b"}, "an unclosed quote"},
        BadCommandLine{"empty_command", {"--per-request= "}, "--per-request takes a command"},
        BadCommandLine{"two_handlers",
                       {"--coprocess=cat", "--per-request=cat"},
                       "--coprocess and --per-request exclude each other"},
        BadCommandLine{
            "handler_and_reply_mode", {"--fill", "--coprocess=cat"}, "exclude a handler"},
        BadCommandLine{"zero_timeout", {"--timeout-ms=0"}, "--timeout-ms takes"},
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
        OptionForm{"coprocess_separate", {"--coprocess", "rev"}, "hi\n", "ih\n"},
        OptionForm{"per_request_separate", {"--per-request", "rev"}, "hi\n", "ih\n"},
        // Longer than the default time-out of 5 s.
        OptionForm{"timeout_separate",
                   {"--per-request=sh -c 'sleep 5.5; echo late'", "--timeout-ms", "8000"},
                   "hi\n",
                   "late\n"},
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
    // Nothing was in flight: the record is gone too.
    struct stat st {};
    EXPECT_NE(lstat((fixture.store_dir() + "/.share-server.record").c_str(), &st), 0);
}

// SIGHUP: the terminal the server ran in was closed.
INSTANTIATE_TEST_SUITE_P(Signals, ShareServerStop, testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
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

// Another user's empty files under the server's and the clients' names in the machine-wide
// store stopped the server (error 5) or let clients go without turns. Session names are the
// user's own now: as root, in a mount namespace with fresh /dev/shm and /run, nobody plants
// them, and a server and client of another uid (variable unset, as in two terminals) meet.
TEST(ShareServer, NamesPlantedInTheSharedStoreByAnotherUserChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace and other users";
    ServerFixture fixture(Native());
    ProcessOptions options = fixture.Options("share-server", {});
    const std::string server = options.argv[0];
    const std::string client = fixture.Options("share-client", {}).argv[0];
    const char* script = R"(
set -u
server=$1 client=$2
mount -t tmpfs -o mode=1777 tmpfs /dev/shm && mount -t tmpfs -o mode=0755 tmpfs /run || exit 77
store=/dev/shm/win32-objects
mkdir -m 1777 $store && chmod 1777 $store
for name in '$ShareServerLockName$' '$MylEventSendName$' '$MylEventRecvName$' \
            '$MyClientTurnName$' '$MyFileShareName$'; do
  setpriv --reuid=65534 --regid=65534 --clear-groups touch "$store/s1-$name" || exit 3
done
as_user=(env -u WIN32_OBJECTS_DIR -u XDG_RUNTIME_DIR
  setpriv --reuid=1001 --regid=1001 --clear-groups)
cd /
"${as_user[@]}" "$server" --exit-after=120 >/dev/shm/server.out 2>&1 &
pid=$!
for _ in $(seq 600); do
  grep -q 'share-server: ready' /dev/shm/server.out && break
  kill -0 $pid 2>/dev/null || { cat /dev/shm/server.out; exit 4; }
  sleep 0.05
done
printf 'one\ntwo\nExit\n' | "${as_user[@]}" "$client" > /dev/shm/client.out 2>&1 || { cat /dev/shm/client.out; exit 5; }
kill -TERM $pid; wait $pid || { echo "server status $?"; cat /dev/shm/server.out; exit 6; }
grep -qx '\[server\] two' /dev/shm/client.out || { cat /dev/shm/client.out; exit 7; }
)";
    options.argv = {"/usr/bin/unshare",
                    "-m",
                    "--propagation",
                    "private",
                    "/bin/bash",
                    "-c",
                    script,
                    "bash",
                    server,
                    client};
    const RunResult run = RunProcess(options, "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    if (run.exit.status == 77) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(run.exit.status, 0) << run.out << run.err;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The log holds the users' requests: a new one is the user's alone, whatever the umask.
TEST(ShareServer, NewLogFileIsTheUsersAlone) {
    ServerFixture fixture(Native());
    const mode_t old = umask(022);
    std::string error;
    const bool started = fixture.StartServer({"--log=" + fixture.log_path()}, &error);
    umask(old);
    ASSERT_TRUE(started) << error;
    struct stat st {};
    ASSERT_EQ(stat(fixture.log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fixture.StopServer().status, 0);
}

// With --log=- into a pipe whose reader has gone, the first request ends the server with one
// line and status 1, not SIGPIPE (141).
TEST(ShareServer, LogIntoAPipeWhoseReaderLeftEndsInOneLine) {
    ServerFixture fixture(Native());
    ProcessOptions shell = fixture.Options("share-server", {"--log=-", "--exit-after=600"});
    const std::string server = shell.argv[0];
    shell.argv = {"/bin/bash", "-c", "set -o pipefail; \"$0\" --log=- --exit-after=600 | true",
                  server};
    Process run;
    ASSERT_TRUE(run.Start(shell)) << run.error();
    // Ready once its objects are there (its own "ready" went into the pipe).
    fixture.UseStoreHere();
    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    for (;;) {
        HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, "Session\\1\\$ShareServerLockName$");
        HANDLE recv = OpenEventA(SYNCHRONIZE, FALSE, "Session\\1\\$MylEventRecvName$");
        const bool ready = lock != nullptr && recv != nullptr;
        if (lock != nullptr) CloseHandle(lock);
        if (recv != nullptr) CloseHandle(recv);
        if (ready) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << run.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\n", kRunTimeout);
    EXPECT_EQ(client.exit.status, 0);
    const ExitStatus exit = run.Wait(kStopTimeout);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.status, 1);
    EXPECT_EQ(run.err(), "share-server: cannot write the log (Broken pipe); stopping\n");
}

// The record of the request in flight is a file of the user's alone with one link: a hard
// link to another file under its name is refused and left as it was, and the server goes
// on without a record, saying so in one line.
TEST(ShareServer, RecordRefusesAHardLinkAndLeavesItsFileAlone) {
    ServerFixture fixture(Native());
    const std::string precious = fixture.work_dir() + "/precious";
    { std::ofstream(precious) << std::string(8893, 'p'); }
    const std::string record = fixture.store_dir() + "/.share-server.record";
    ASSERT_EQ(link(precious.c_str(), record.c_str()), 0);
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\n", kRunTimeout);
    EXPECT_EQ(client.exit.status, 0);
    EXPECT_EQ(fixture.StopServer().status, 0);
    EXPECT_NE(fixture.server().err().find("no record of the request in flight"), std::string::npos)
        << fixture.server().err();
    EXPECT_EQ(ReadWhole(precious), std::string(8893, 'p'));
    struct stat st {};
    EXPECT_EQ(lstat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
}

// A lease on the record's file would hold an open that waits for it (lease-break-time, 45 s
// by default) after the server said it was ready: the record is opened without waiting,
// and the server goes on without one.
TEST(ShareServer, RecordUnderALeaseIsPassedOverWithoutWaiting) {
    ServerFixture fixture(Native());
    const std::string record = fixture.store_dir() + "/.share-server.record";
    const int fd = open(record.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // The holder is told of a lease break by SIGIO, whose default would end this test.
    struct sigaction ignore {};
    struct sigaction old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGIO, &ignore, &old), 0);
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        close(fd);
        sigaction(SIGIO, &old, nullptr);
        GTEST_SKIP() << "no leases here: " << std::strerror(errno);
    }
    std::string error;
    const bool started = fixture.StartServer({}, &error);
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\n", kRunTimeout);
    const ExitStatus stopped = fixture.StopServer();
    close(fd);
    sigaction(SIGIO, &old, nullptr);
    ASSERT_TRUE(started) << error;
    EXPECT_EQ(client.exit.status, 0);
    EXPECT_EQ(stopped.status, 0);
    EXPECT_NE(fixture.server().err().find("no record of the request in flight"), std::string::npos)
        << fixture.server().err();
}

// Where the record goes: the object store when it is the user's own; else the runtime
// directory; else nowhere, said in one line.
TEST(ShareServer, RecordLivesOnlyWhereTheUserAloneCanWrite) {
    ServerFixture fixture(Native());
    const std::string runtime = fixture.work_dir() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    // A store others may write to (sticky, so the layer takes it).
    ASSERT_EQ(chmod(fixture.store_dir().c_str(), 01777), 0);
    struct Case {
        const char* what;
        std::string xdg;
        bool has_record;
    };
    struct stat st {};
    const bool run_user = lstat(("/run/user/" + std::to_string(geteuid())).c_str(), &st) == 0;
    for (const Case& c : {Case{"in the runtime directory", runtime, true},
                          Case{"with no runtime directory", fixture.work_dir() + "/none", false}}) {
        SCOPED_TRACE(c.what);
        if (!c.has_record && run_user) continue;  // /run/user/<uid> would be taken
        ProcessOptions options = fixture.Options("share-server", {"--exit-after=600"});
        options.env.push_back("XDG_RUNTIME_DIR=" + c.xdg);
        Process server;
        ASSERT_TRUE(server.Start(options)) << server.error();
        ASSERT_TRUE(server.WaitForOutput("share-server: ready\n", kReadyTimeout)) << server.err();
        // The record is made just after "ready": one exchange makes sure it is there.
        RunResult client = RunProcess(fixture.Options("share-client", {}), "one\n", kRunTimeout);
        EXPECT_NE(client.out.find("[server] one\n"), std::string::npos) << client.out;
        bool found = false;
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
            found = found || entry.path().filename().string().rfind("share-server-", 0) == 0;
        }
        EXPECT_EQ(found, c.has_record);
        EXPECT_EQ(lstat((fixture.store_dir() + "/.share-server.record").c_str(), &st), -1);
        server.Signal(SIGTERM);
        EXPECT_EQ(server.Wait(kStopTimeout).status, 0);
        EXPECT_EQ(server.err().find("no record") != std::string::npos, !c.has_record)
            << server.err();
    }
}

// A full disk under the record: the server says it has none and serves, never SIGBUS.
TEST(ShareServer, RecordOnAFullDiskMeansNoRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to mount a small file system";
    ServerFixture fixture(Native());
    const std::string runtime = fixture.work_dir() + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(chmod(fixture.store_dir().c_str(), 01777), 0);  // so the record is not there
    ProcessOptions options = fixture.Options("share-server", {"--exit-after=600"});
    const std::string server_path = options.argv[0];
    options.env.push_back("XDG_RUNTIME_DIR=" + runtime);
    options.argv = {"/usr/bin/unshare",
                    "-m",
                    "/bin/sh",
                    "-c",
                    "mount -t tmpfs -o size=8k,mode=0700 tmpfs \"$XDG_RUNTIME_DIR\" || exit 77; "
                    "cat /dev/zero > \"$XDG_RUNTIME_DIR/fill\" 2>/dev/null; "
                    "exec \"$0\" --exit-after=600",
                    server_path};
    Process server;
    ASSERT_TRUE(server.Start(options)) << server.error();
    ASSERT_TRUE(server.WaitForOutput("share-server: ready\n", kReadyTimeout))
        << server.err() << " status " << server.Wait(kStopTimeout).status;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "one\n", kRunTimeout);
    EXPECT_EQ(client.out.find("[server] one\n") != std::string::npos, true) << client.out;
    server.Signal(SIGTERM);
    EXPECT_EQ(server.Wait(kStopTimeout).status, 0);
    EXPECT_NE(server.err().find("no room for the record"), std::string::npos) << server.err();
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
