// SPDX-License-Identifier: MIT
// share-server answering with the user's program (--coprocess,
// --per-request): what a client gets for every way the program behaves, and
// that the program goes when the server does.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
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

using std::chrono_literals::operator""ms;

const Launcher& Native() {
    static const Launcher launcher = NativeLauncher(SHARE_CLIENT_PATH, SHARE_SERVER_PATH);
    return launcher;
}

constexpr char kBanner[] =
    "Mapped and shared file, event sync, client process in Session 1\n\n\n"
    "Enter  <Exit> to terminate...\n";

constexpr char kEchoCoprocess[] = "--coprocess=sed -u 's/^/[server] /'";

struct Served {
    std::string out;         // the client's output after its banner
    std::string server_err;  // the server's standard error
    int client_status = -1;
    double seconds = 0;  // the client's run
};

// Starts a server with `args`, runs one client over `input`, stops the
// server.
Served Serve(const std::vector<std::string>& args, const std::string& input) {
    Served served;
    ServerFixture fixture(Native());
    std::string error;
    if (!fixture.StartServer(args, &error)) {
        ADD_FAILURE() << error;
        return served;
    }
    const auto start = std::chrono::steady_clock::now();
    RunResult client = RunProcess(fixture.Options("share-client", {}), input, kRunTimeout);
    served.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(client.started) << client.error;
    served.client_status = client.exit.status;
    EXPECT_EQ(client.out.rfind(kBanner, 0), 0u) << client.out;
    if (client.out.rfind(kBanner, 0) == 0) {
        served.out = client.out.substr(std::strlen(kBanner));
    }
    EXPECT_EQ(fixture.StopServer().status, 0) << fixture.server().err();
    served.server_err = fixture.server().err();
    return served;
}

// How a program behaves, and what the client prints for its lines.
struct Behaviour {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string expected;    // the client's output after its banner
    std::string server_err;  // a part of the server's standard error; empty: none at all
};

void PrintTo(const Behaviour& behaviour, std::ostream* os) {
    *os << behaviour.name;
}

class HandlerBehaviour : public testing::TestWithParam<Behaviour> {};

TEST_P(HandlerBehaviour, ClientGetsWhatItShould) {
    const Behaviour& b = GetParam();
    const Served served = Serve(b.args, b.input);
    EXPECT_EQ(served.client_status, 0);
    EXPECT_TRUE(served.out == b.expected)
        << "got (" << served.out.size() << " bytes):\n"
        << served.out.substr(0, 400) << "\nexpected (" << b.expected.size() << " bytes):\n"
        << b.expected.substr(0, 400) << "\nserver: " << served.server_err;
    if (b.server_err.empty()) {
        EXPECT_EQ(served.server_err, "");
    } else {
        EXPECT_NE(served.server_err.find(b.server_err), std::string::npos) << served.server_err;
    }
}

// Every byte but NUL and the line end, in lines the client takes (at most
// 79 bytes, none ending in a carriage return).
std::string BinaryLines() {
    std::string lines;
    std::string line;
    for (int byte = 1; byte < 256; ++byte) {
        if (byte == '\n' || byte == '\r') continue;
        line += static_cast<char>(byte);
        if (line.size() == 64) {
            lines += line + "\n";
            line.clear();
        }
    }
    return lines + line + "\n";
}

std::string Repeated(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
}

// The default view holds 4096 bytes: 4095 and the NUL.
const std::string kFullView(4095, 'x');

const Behaviour kBehaviours[] = {
    // The README's examples.
    {"readme_sed_coprocess",
     {"--coprocess=sed -u 's/^/[sed] /'"},
     "hello\n exit\n\n",
     "[sed] hello\n[sed]  exit\n[sed] \n",
     ""},
    // tr buffers its output when it writes to a pipe; it writes to a pty.
    {"readme_tr_coprocess", {"--coprocess=tr a-z A-Z"}, "hello\n", "HELLO\n", ""},
    {"readme_shell_per_request",
     {"--per-request=sh -c 'echo $(wc -c) bytes'"},
     "hello\nwörld\n",
     "6 bytes\n7 bytes\n",
     ""},
    // So does python3 without -u.
    {"python_coprocess_unbuffered",
     {"--coprocess=python3 -c \"import sys\nfor line in sys.stdin: "
      "print('[python] ' + line.upper(), end='')\""},
     "hello\nwörld\n",
     "[python] HELLO\n[python] WÖRLD\n",
     ""},
    // No character set in between: every byte but NUL and the line end.
    {"binary_coprocess", {"--coprocess=cat"}, BinaryLines(), BinaryLines(), ""},
    {"binary_per_request", {"--per-request=cat"}, BinaryLines(), BinaryLines(), ""},
    {"nothing_per_request", {"--per-request=true"}, "a\nb\n", "\n\n", ""},
    {"empty_line_coprocess", {"--coprocess=sed -u s/.*//"}, "a\nb\n", "\n\n", ""},
    {"nothing_coprocess",
     {"--coprocess=sh -c 'while read l; do :; done'", "--timeout-ms=300"},
     "a\n",
     "share-server: no reply: no line from the co-process within 300 ms (slow, or buffering "
     "its output); it was stopped\n",
     "the handler gave no reply"},
    {"megabytes_per_request",
     {"--per-request=sh -c \"head -c 3000000 /dev/zero | tr '\\\\0' x\""},
     "a\nb\n",
     kFullView + "\n" + kFullView + "\n",
     "a reply of 3000000 bytes was cut to 4095 to fit the view"},
    {"megabyte_lines_coprocess",
     {"--coprocess=sh -c 'while read l; do head -c 2000000 /dev/zero | tr \"\\0\" x; echo; "
      "done'"},
     "a\nb\n",
     kFullView + "\n" + kFullView + "\n",
     "a reply of 2000000 bytes was cut to 4095 to fit the view"},
    // The program's standard error is the server's.
    {"stderr_is_the_servers",
     {"--coprocess=sh -c 'echo from-the-program >&2; exec cat'"},
     "a\n",
     "a\n",
     "from-the-program\n"},
    // A slow answer is given up, and never taken for the next request's.
    {"slow_coprocess_late_answer_dropped",
     {"--coprocess=sh -c 'while IFS= read -r l; do [ \"$l\" = slow ] && sleep 2; echo \"[server] "
      "$l\"; done'",
      "--timeout-ms=500"},
     "slow\nnext\nlast\n",
     "share-server: no reply: no line from the co-process within 500 ms (slow, or buffering its "
     "output); it was stopped\n[server] next\n[server] last\n",
     "started again"},
    {"slow_per_request",
     {"--per-request=sh -c 'IFS= read -r l; [ \"$l\" = slow ] && sleep 5; echo \"$l\"'",
      "--timeout-ms=500"},
     "slow\nnext\n",
     "share-server: no reply: sh took more than 500 ms; it was stopped\nnext\n",
     "the handler gave no reply: sh took more than 500 ms"},
    // A co-process that ends, or crashes, mid-request: that request fails, the
    // next is answered by the program started again.
    {"coprocess_exits_mid_request",
     {"--coprocess=sh -c 'while IFS= read -r l; do [ \"$l\" = die ] && exit 7; echo \"[server] "
      "$l\"; done'"},
     "a\ndie\nb\n",
     "[server] a\nshare-server: no reply: the co-process ended (exit status 7)\n[server] b\n",
     "started again"},
    {"coprocess_crashes_mid_request",
     {"--coprocess=sh -c 'while IFS= read -r l; do [ \"$l\" = die ] && kill -SEGV $$; echo "
      "\"[server] $l\"; done'"},
     "a\ndie\nb\n",
     "[server] a\nshare-server: no reply: the co-process ended (killed by signal 11)\n[server] "
     "b\n",
     "started again"},
    {"per_request_fails",
     {"--per-request=sh -c 'cat; exit 4'"},
     "a\n",
     "share-server: no reply: sh failed (exit status 4)\n",
     "the handler gave no reply: sh failed (exit status 4)"},
    // Lines written that no request asked for are not taken for replies.
    {"coprocess_answers_twice",
     {"--coprocess=sh -c 'while IFS= read -r l; do echo \"[server] $l\"; echo extra; done'"},
     "a\nb\n",
     "[server] a\n[server] b\n",
     "no request asked for; dropped"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HandlerBehaviour, testing::ValuesIn(kBehaviours),
                         [](const testing::TestParamInfo<Behaviour>& param_info) {
                             return std::string(param_info.param.name);
                         });

// The README's handler examples, as a shell reads them: each line
// "share-server OPTION  # REQUEST -> REPLY" runs, and answers so.
TEST(Handler, ReadmeExamplesAnswerAsTheySay) {
    std::ifstream readme(SHARE_README_PATH);
    ASSERT_TRUE(readme) << SHARE_README_PATH;
    int examples = 0;
    for (std::string line; std::getline(readme, line);) {
        const std::string start = "    share-server --";
        const std::size_t hash = line.find("# ");
        const std::size_t arrow = line.find(" -> ");
        if (line.rfind(start, 0) != 0 || hash == std::string::npos || arrow == std::string::npos ||
            (line.find("--coprocess") == std::string::npos &&
             line.find("--per-request") == std::string::npos)) {
            continue;
        }
        ++examples;
        SCOPED_TRACE(line);
        const std::string args = line.substr(start.size() - 2, hash - (start.size() - 2));
        const std::string request = line.substr(hash + 2, arrow - hash - 2);
        const std::string reply = line.substr(arrow + 4);
        ServerFixture fixture(Native());
        ProcessOptions options;
        options.argv = {"/bin/bash", "-c", "exec \"$0\" " + args + " --exit-after=120",
                        SHARE_SERVER_PATH};
        options.env = fixture.Env();
        Process server;
        ASSERT_TRUE(server.Start(options)) << server.error();
        ASSERT_TRUE(server.WaitForOutput("share-server: ready\n", kReadyTimeout)) << server.err();
        RunResult client =
            RunProcess(fixture.Options("share-client", {}), request + "\n", kRunTimeout);
        EXPECT_EQ(client.out, std::string(kBanner) + reply + "\n");
        ASSERT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.Wait(kStopTimeout).status, 0);
        EXPECT_EQ(server.err(), "");
    }
    EXPECT_GE(examples, 2) << "no examples found in the README";
}

// Where no pty can be had, the co-process writes to a pipe: the server says
// so in one line at start, and a program that buffers there times out
// (rather than hanging its client), saying why it may have.
TEST(Handler, WithoutAPtyTheServerSaysSo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, for a mount namespace without /dev/ptmx";
    ServerFixture fixture(Native());
    ProcessOptions options;
    options.argv = {"/usr/bin/unshare",
                    "-m",
                    "/bin/sh",
                    "-c",
                    "mount --bind /dev/null /dev/ptmx && exec \"$0\" \"$1\" --timeout-ms=500 "
                    "--exit-after=120",
                    SHARE_SERVER_PATH,
                    "--coprocess=tr a-z A-Z"};
    options.env = fixture.Env();
    Process server;
    ASSERT_TRUE(server.Start(options)) << server.error();
    if (!server.WaitForOutput("share-server: ready\n", kReadyTimeout)) {
        server.Wait(kStopTimeout);
        GTEST_SKIP() << "no mount namespace here: " << server.err();
    }
    RunResult client = RunProcess(fixture.Options("share-client", {}), "abc\n", kRunTimeout);
    EXPECT_EQ(client.out, std::string(kBanner) +
                              "share-server: no reply: no line from the co-process within 500 "
                              "ms (slow, or buffering its output); it was stopped\n");
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(kStopTimeout).status, 0);
    EXPECT_EQ(server.err().rfind("share-server: no pty for the co-process (", 0), 0u)
        << server.err();
    EXPECT_NE(server.err().find("; it writes to a pipe, where a program that buffers its output "
                                "times out\n"),
              std::string::npos)
        << server.err();
}

// A program that dies on every request is started again at most once a
// second, not in a loop of forks.
TEST(Handler, CoprocessRestartedAtMostOnceASecond) {
    const Served served = Serve({"--coprocess=sh -c 'read l; exit 1'"}, "a\nb\nc\n");
    EXPECT_EQ(served.out,
              Repeated("share-server: no reply: the co-process ended (exit status 1)\n", 3));
    std::size_t restarts = 0;
    for (std::size_t at = 0;
         (at = served.server_err.find("started again", at)) != std::string::npos; ++at) {
        ++restarts;
    }
    EXPECT_EQ(restarts, 2u) << served.server_err;
    EXPECT_GE(served.seconds, 1.5) << "two restarts in less than two seconds";
}

// A program that cannot answer at all keeps the server from starting, in one
// line, before it reports ready.
struct Unrunnable {
    const char* name;
    std::string option;
    std::string message;
};

void PrintTo(const Unrunnable& u, std::ostream* os) {
    *os << u.name;
}

class HandlerCannotRun : public testing::TestWithParam<Unrunnable> {};

TEST_P(HandlerCannotRun, ServerSaysSoInOneLineAndIsNotReady) {
    ServerFixture fixture(Native());
    const std::string plain_file = fixture.work_dir() + "/plain";
    std::ofstream(plain_file) << "#!/bin/sh\n";
    ASSERT_EQ(chmod(plain_file.c_str(), 0644), 0);
    std::string option = GetParam().option;
    std::string message = GetParam().message;
    for (std::string* text : {&option, &message}) {
        const std::size_t at = text->find("PLAIN");
        if (at != std::string::npos) text->replace(at, 5, plain_file);
    }
    // Bounded, should it start after all.
    RunResult run =
        RunProcess(fixture.Options("share-server", {option, "--exit-after=10"}), "", kRunTimeout);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit.status, 1);
    EXPECT_EQ(run.out, "");
    // The program's own complaint comes before, on the same standard error.
    const std::string line = "share-server: " + message + "; not started\n";
    ASSERT_GE(run.err.size(), line.size()) << run.err;
    EXPECT_EQ(run.err.substr(run.err.size() - line.size()), line) << run.err;
    EXPECT_EQ(run.err.find("share-server: "), run.err.size() - line.size()) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerCannotRun,
    testing::Values(Unrunnable{"missing_coprocess", "--coprocess=no-such-program-here",
                               "cannot run no-such-program-here: No such file or directory"},
                    Unrunnable{"missing_per_request", "--per-request=no-such-program-here",
                               "cannot run no-such-program-here: No such file or directory"},
                    Unrunnable{"not_executable_coprocess", "--coprocess=PLAIN",
                               "cannot run PLAIN: Permission denied"},
                    Unrunnable{"not_executable_per_request", "--per-request=PLAIN",
                               "cannot run PLAIN: Permission denied"},
                    Unrunnable{"directory_per_request", "--per-request=/tmp",
                               "cannot run /tmp: Is a directory"},
                    Unrunnable{"exits_at_once", "--coprocess=sh -c 'exit 3'",
                               "sh ended at once (exit status 3)"},
                    Unrunnable{"wrong_argument", "--coprocess=sed --no-such-option",
                               "sed ended at once (exit status 1)"}),
    [](const testing::TestParamInfo<Unrunnable>& param_info) {
        return std::string(param_info.param.name);
    });

// A foreign client may put a line feed inside a request: a co-process would
// read two lines and answer twice, so it does not get it, and the framing
// holds for the next request. A program run per request gets it as it is.
TEST(Handler, RequestHoldingALineFeed) {
    struct Case {
        std::string option;
        std::string reply;  // to "a\nb"
    };
    const Case cases[] = {
        {kEchoCoprocess,
         "share-server: no reply: a request holding a line feed cannot go to the co-process"},
        {"--per-request=cat", "a\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        ServerFixture fixture(Native());
        std::string error;
        ASSERT_TRUE(fixture.StartServer({c.option}, &error)) << error;
        fixture.UseStoreHere();
        ShareChannel channel{};
        DWORD code = 0;
        ASSERT_EQ(OpenShareChannel(&channel, &code), SHARE_CHANNEL_OK) << code;
        auto exchange = [&](const std::string& request) {
            WriteShareRequest(&channel, request.data(), request.size());
            EXPECT_EQ(ExchangeRequest(&channel, nullptr), WAIT_OBJECT_0);
            return std::string(channel.pShareView);
        };
        EXPECT_EQ(exchange("a\nb"), c.reply);
        EXPECT_EQ(exchange("c"), c.option == kEchoCoprocess ? "[server] c" : "c");
        CloseShareChannel(&channel);
        EXPECT_EQ(fixture.StopServer().status, 0);
    }
}

// Whether process `pid` has gone (a zombie nobody reaps has gone too).
bool Gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

bool AwaitGone(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (Gone(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

class HandlerEndsWithTheServer : public testing::TestWithParam<int> {};

// However the server ends, its co-process, and what that started, end with
// it; a clean stop also waits for them.
TEST_P(HandlerEndsWithTheServer, NothingLeftBehind) {
    ServerFixture fixture(Native());
    const std::string pids = fixture.work_dir() + "/pids";
    // The shell, and a sleep it started in the background.
    std::string error;
    ASSERT_TRUE(fixture.StartServer({"--coprocess=sh -c 'sleep 600 & echo $$ $! > " + pids +
                                     "; while IFS= read -r l; do echo \"$l\"; done'"},
                                    &error))
        << error;
    RunResult client = RunProcess(fixture.Options("share-client", {}), "a\n", kRunTimeout);
    EXPECT_EQ(client.out, std::string(kBanner) + "a\n");
    pid_t shell = 0;
    pid_t sleeper = 0;
    std::ifstream(pids) >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    ASSERT_FALSE(Gone(shell));
    ASSERT_TRUE(fixture.server().Signal(GetParam()));
    const ExitStatus exit = fixture.server().Wait(kStopTimeout);
    EXPECT_FALSE(exit.timed_out);
    if (GetParam() != SIGKILL) {
        EXPECT_EQ(exit.status, 0) << fixture.server().err();
        EXPECT_TRUE(Gone(shell)) << "a clean stop did not wait for its co-process";
    }
    EXPECT_TRUE(AwaitGone(shell));
    if (GetParam() == SIGKILL) {
        // Hung up by its terminal, the pty, once the co-process is gone.
        EXPECT_TRUE(AwaitGone(sleeper)) << "what the co-process started outlived the server";
        kill(sleeper, SIGKILL);
    } else {
        EXPECT_TRUE(Gone(sleeper)) << "what the co-process started outlived a clean stop";
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, HandlerEndsWithTheServer,
                         testing::Values(SIGTERM, SIGINT, SIGHUP, SIGKILL),
                         [](const testing::TestParamInfo<int>& param_info) {
                             return std::string(sigabbrev_np(param_info.param));
                         });

// A server stopped while its program works on a request does not answer it:
// the request stays in flight, and the next server answers it once.
TEST(Handler, StoppedMidRequestLeavesTheRequestToTheNextServer) {
    ServerFixture fixture(Native());
    std::string error;
    ASSERT_TRUE(fixture.StartServer({"--log=" + fixture.log_path(),
                                     "--coprocess=sh -c 'while IFS= read -r l; do sleep 3; echo "
                                     "\"late $l\"; done'"},
                                    &error))
        << error;
    Process client;
    ASSERT_TRUE(client.Start(fixture.Options("share-client", {}))) << client.error();
    client.Write("one\n");
    ASSERT_TRUE(client.PumpUntil([&] { return fixture.ReadLog() == "one\n"; }, kStopTimeout));
    EXPECT_EQ(fixture.StopServer().status, 0) << fixture.server().err();
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;
    client.CloseInput();
    EXPECT_EQ(client.Wait(kRunTimeout).status, 0);
    EXPECT_EQ(client.out(), std::string(kBanner) + "[server] one\n");
}

}  // namespace
}  // namespace share_test
