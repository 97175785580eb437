// SPDX-License-Identifier: MIT
#include "tests/client/client_cases.h"

#include <termios.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "tests/support/numbered_lines.h"
#include "win32/win32.h"

namespace share_test {
namespace {

// Keeps a table of client runs and plays them against a live server, reporting through GoogleTest.
// BuildCases fills the table on the first call of ClientCases, and RunClientCase takes one entry
// through a fixed order: start the server if the case has one, start the client, feed it as the
// mode says, wait for its end, compare output, status, error stream and log, run the extra check,
// stop the server. RunClientsAtOnce and RunTwoClientsTakingTurns bypass the table and run several
// clients on one server, the second judging from the server's log how the exchanges interleave.
// Expected texts are put together from the banner, reply and refusal helpers, so a changed message
// is changed in one place.
const std::string kBanner =
    "Mapped and shared file, event sync, client process in Session 1\n\n\n"
    "Enter  <Exit> to terminate...\n";
// The refusals of input line `line` (counted from 1).
std::string TooLong(int line) {
    // The limit leaves the line end out: 79 bytes followed by "\r\n" are sent, while 80 bytes
    // before the line end give this text. It is compared byte for byte with the client's stdout.
    return "Line " + std::to_string(line) + " too long: at most 79 bytes; not sent.\n";
}
std::string HasNul(int line) {
    return "Line " + std::to_string(line) + " holds a NUL byte; not sent.\n";
}

// The line on stderr after a start-up failure; "{where}" stands for the store searched.
const std::string kNoServer =
    "share-client: no share-server is running for this user (searched {where})";
const std::string kPressAKey = "; press a key to end";

// Used as the `wine` text of the cases checked with ViewHolds. A non-empty `wine` makes
// RunClientCase skip the whole case under Wine, not just its check.
const char kLayerOnly[] =
    "reads the view through the POSIX layer, which cannot reach the objects of Wine";

using Options = std::vector<std::string>;

// The final "\n" belongs to the client's output and not to the reply in the view: after "hello"
// the view is expected to hold "[server] hello" and directly a NUL.
std::string Reply(const std::string& request) {
    return "[server] " + request + "\n";
}

// Makes bytes printable for failure messages. The backslash is doubled too, so a real newline (\n)
// and a backslash followed by an n (\\n) stay distinguishable.
std::string Escaped(const std::string& bytes) {
    std::ostringstream text;
    for (char byte : bytes) {
        // Plain char may be signed. Without this cast 0xc3 could be negative and the shift below
        // would index outside kHex; as unsigned it gives 12 and 3, printed as \xc3.
        unsigned char c = static_cast<unsigned char>(byte);
        if (c == '\n') {
            text << "\\n";
        } else if (c == '\r') {
            text << "\\r";
        } else if (c == '\\') {
            text << "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            static const char kHex[] = "0123456789abcdef";
            text << "\\x" << kHex[c >> 4] << kHex[c & 15];
        } else {
            text << c;
        }
    }
    return text.str();
}

// What the terminal shows of the client's bytes: its output processing turns
// each "\n" into "\r\n".
std::string AsTerminalShowsIt(const std::string& bytes) {
    std::string shown;
    for (char c : bytes) {
        if (c == '\n') {
            shown += '\r';
        }
        shown += c;
    }
    return shown;
}

// A failed tcgetattr counts as "not off", so the caller that polls this keeps waiting until its
// timeout instead of typing the key too early.
bool EchoIsOff(int terminal) {
    termios settings{};
    return tcgetattr(terminal, &settings) == 0 && (settings.c_lflag & ECHO) == 0;
}

// Checks that the view of the file share starts with `text` and its NUL,
// opening it from the test through the layer.
std::function<void(CaseRun&)> ViewHolds(std::string text) {
    // The text is captured by value because the returned function is stored in the table and runs
    // long after this call has returned.
    return [text](CaseRun& run) {
        // Has to come before the open below, which is made in the test's own process and must look
        // in this fixture's object store.
        run.fixture.UseStoreHere();
        // The mapping exists only while some process holds it. The client has ended by now, so
        // this relies on RunClientCase stopping the server after the check and not before.
        HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, "Session\\1\\$MyFileShareName$");
        ASSERT_NE(mapping, nullptr) << "error " << GetLastError();
        const char* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
        // An EXPECT and not an ASSERT: an ASSERT would return from the lambda here and leave the
        // mapping handle open.
        EXPECT_NE(view, nullptr) << "error " << GetLastError();
        if (view != nullptr) {
            // The explicit length makes the string take the NUL as well. For "exit" five bytes are
            // compared, so "exit" written over "[server] hi" without its terminator would show up
            // as a 'v' at offset 4.
            EXPECT_TRUE(SameBytes(std::string(view, text.size() + 1), text + std::string(1, '\0')))
                << "at byte 0 of the view";
            UnmapViewOfFile(view);
        }
        CloseHandle(mapping);
    };
}

// Checks that the client left the terminal as it found it: echo and line
// editing back on.
void TerminalRestored(CaseRun& run) {
    // Meaningful only once the client has ended, since the settings are expected to differ while
    // it waits for a key. RunClientCase calls the check after its Wait.
    termios settings{};
    ASSERT_EQ(tcgetattr(run.client.terminal(), &settings), 0);
    EXPECT_NE(settings.c_lflag & ECHO, 0u) << "echo left off";
    EXPECT_NE(settings.c_lflag & ICANON, 0u) << "canonical mode left off";
}

// Checks that the server was sent the first lines of `input` only, in order,
// and not all of them.
std::function<void(CaseRun&)> LogIsAShortPrefixOf(std::string input) {
    return [input](CaseRun& run) {
        std::string log = run.fixture.ReadLog();
        EXPECT_LT(log.size(), input.size()) << "every line was sent";
        // Works because a sent line is logged with the same "\n" that ends it in `input`. An empty
        // log is a prefix too and passes.
        EXPECT_TRUE(SameBytes(log, input.substr(0, log.size())));
    };
}

std::vector<ClientCase> BuildCases() {
    const Options kServer;  // the default server
    const std::string x79(79, 'x');
    const std::string x80(80, 'x');
    const std::string huge(1 << 20, 'y');
    std::string e_acute40;
    for (int i = 0; i < 40; ++i) {
        e_acute40 += "\xc3\xa9";
    }
    return {
        {.name = "banner_only_on_empty_input",
         .server = kServer,
         .input = "",
         .expected_out = kBanner,
         .expected_log = ""},
        {.name = "reply_then_end_of_input",
         .server = kServer,
         .input = "hello\nworld\n",
         .expected_out = kBanner + Reply("hello") + Reply("world"),
         .expected_log = "hello\nworld\n"},
        {.name = "exit_word_lower",
         .server = kServer,
         .input = "hello\nexit\nnot sent\n",
         .expected_out = kBanner + Reply("hello"),
         .expected_log = "hello\n"},
        {.name = "exit_word_capitalised",
         .server = kServer,
         .input = "Exit\nnot sent\n",
         .expected_out = kBanner,
         .expected_log = ""},
        {.name = "exit_word_upper_with_crlf",
         .server = kServer,
         .input = "EXIT\r\nnot sent\n",
         .expected_out = kBanner,
         .expected_log = ""},
        {.name = "near_exit_words_are_requests",
         .server = kServer,
         .input = " exit\nexit \neXit\nexit\n",
         .expected_out = kBanner + Reply(" exit") + Reply("exit ") + Reply("eXit"),
         .expected_log = " exit\nexit \neXit\n"},
        {.name = "empty_line_is_a_request",
         .server = kServer,
         .input = "\n",
         .expected_out = kBanner + Reply(""),
         .expected_log = "\n"},
        {.name = "no_server_no_terminal",
         .input = "hello\n",
         .expected_out = kBanner + "OpenEvent: Error 2\n",
         .expected_status = 255,
         .expected_err = kNoServer + "\n"},
        {.name = "send_event_only",
         .server = Options{"--objects=send"},
         .input = "hello\n",
         .expected_out = kBanner + "OpenEvent: Error 2\n",
         .expected_status = 255,
         .expected_err = kNoServer + "\n"},
        {.name = "events_without_file_share",
         .server = Options{"--objects=events"},
         .input = "hello\n",
         .expected_out = kBanner + "OpenFileMapping: Error 2\n",
         .expected_status = 254,
         .expected_err = "share-client: the server in {where} made its events but no file share\n",
         .expected_log = ""},
        {.name = "read_only_file_share",
         .server = Options{"--read-only-share"},
         .input = "hello\n",
         .expected_out = kBanner + "MapViewOfFile: Error 5\n",
         .expected_status = 253,
         .expected_err = "share-client: the server's file share in {where} cannot be mapped for "
                         "reading and writing\n",
         .expected_log = "",
         .wine = "Wine maps a read-only file share for writing, against the documented rule "
                 "(tests/conformance/wine-departures.txt): the view step succeeds and the "
                 "client waits for a reply that never comes"},
        {.name = "reply_longer_than_a_request",
         .server = Options{"--reply-bytes=200"},
         .input = "hello\n",
         .expected_out = kBanner + ServerPattern(200) + "\n"},
        {.name = "reply_without_write_is_the_request",
         .server = Options{"--no-write"},
         .input = "echo me\nand me\n",
         .expected_out = kBanner + "echo me\nand me\n",
         .expected_log = "echo me\nand me\n"},
        {.name = "slow_reply_is_awaited",
         .server = Options{"--delay-ms=1500"},
         .input = "slow\n",
         .expected_out = kBanner + Reply("slow")},
        {.name = "exit_word_left_in_view_unsignalled",
         .server = kServer,
         .input = "hi\nexit\n",
         .expected_out = kBanner + Reply("hi"),
         .expected_log = "hi\n",
         .check = ViewHolds("exit"),
         .wine = kLayerOnly},
        {.name = "end_of_input_leaves_view_alone",
         .server = kServer,
         .input = "hello\n",
         .expected_out = kBanner + Reply("hello"),
         .check = ViewHolds("[server] hello"),
         .wine = kLayerOnly},
        {.name = "long_line_refused_next_answered",
         .server = kServer,
         .input = x80 + "\nnext\n",
         .expected_out = kBanner + TooLong(1) + Reply("next"),
         .expected_log = "next\n"},
        {.name = "longest_line_with_crlf_sent",
         .server = kServer,
         .input = x79 + "\r\n" + x80 + "\r\n",
         .expected_out = kBanner + Reply(x79) + TooLong(2),
         .expected_log = x79 + "\n"},
        // The limit counts bytes: 40 two-byte characters are 80 bytes.
        {.name = "multibyte_line_refused_by_bytes",
         .server = kServer,
         .input = e_acute40 + "\n" + e_acute40.substr(2) + "\n",
         .expected_out = kBanner + TooLong(1) + Reply(e_acute40.substr(2)),
         .expected_log = e_acute40.substr(2) + "\n"},
        {.name = "huge_line_refused_once",
         .server = kServer,
         .input = huge + "\nnext\n",
         .expected_out = kBanner + TooLong(1) + Reply("next"),
         .expected_log = "next\n"},
        {.name = "nul_line_refused_next_answered",
         .server = kServer,
         .input = std::string("a\0b\nnext\n", 9),
         .expected_out = kBanner + HasNul(1) + Reply("next"),
         .expected_log = "next\n"},
        // Far into piped input, past many reads: each refusal names its
        // line, and every line counts, the refused and the sent alike.
        {.name = "refusals_name_their_line_far_in",
         .server = kServer,
         .input = NumberedLines(100000) + x80 + "\r\n" + std::string("a\0b\r\n", 5) + "next\n" +
                  huge + "\n",
         .expected_out = kBanner + NumberedReplies(100000) + TooLong(100001) + HasNul(100002) +
                         Reply("next") + TooLong(100004),
         .expected_log = NumberedLines(100000) + "next\n"},
        {.name = "crlf_ends_a_line",
         .server = kServer,
         .input = "one\r\ntwo\n",
         .expected_out = kBanner + Reply("one") + Reply("two"),
         .expected_log = "one\ntwo\n"},
        {.name = "lone_cr_is_an_ordinary_byte",
         .server = kServer,
         .input = "a\rb\n\r\n",
         .expected_out = kBanner + Reply("a\rb") + Reply(""),
         .expected_log = "a\rb\n\n"},
        {.name = "last_line_without_line_end",
         .server = kServer,
         .input = "one\nlast",
         .expected_out = kBanner + Reply("one") + Reply("last"),
         .expected_log = "one\nlast\n"},
        // 5000 bytes take two pages: the reply runs to the end of the second.
        {.name = "reply_without_nul_ends_at_view_end",
         .server = Options{"--fill", "--size=5000"},
         .input = "fill\n",
         .expected_out = kBanner + ServerPattern(8192) + "\n"},
        // On a terminal the line on stderr shows between the step's message
        // and the key wait, and says that a key ends the client.
        {.name = "key_wait_on_terminal",
         .input = "k",
         .expected_out = kBanner + "OpenEvent: Error 2\n" + kNoServer + kPressAKey + "\n",
         .expected_status = 255,
         .mode = CaseMode::kKeyWait,
         .check = TerminalRestored,
         .wine = "on a terminal Wine's console stands between the client and the terminal: it "
                 "adds escape sequences and line ends of its own and sets the terminal raw "
                 "itself (tests/wine checks the key wait under Wine on those terms)"},
        {.name = "key_wait_interrupted_restores_terminal",
         .input = "\x03",  // Ctrl+C
         .expected_out = kBanner + "OpenEvent: Error 2\n" + kNoServer + kPressAKey + "\n",
         .expected_status = 128 + 2,
         .mode = CaseMode::kKeyWait,
         .check = TerminalRestored,
         .wine = "Ctrl+C on Wine's console is no SIGINT: the client ends the Windows way "
                 "(observed status 0), and the terminal is Wine's console's to restore"},
        // A client started in the background of a shell with job control: no
        // key wait (it would stop the job on the terminal), the step's status
        // at once.
        {.name = "no_key_wait_in_background",
         .input = "",
         .expected_out = kBanner + "OpenEvent: Error 2\n" + kNoServer + "\n",
         .expected_status = 255,
         .mode = CaseMode::kOnTerminal,
         .check = TerminalRestored,
         // (The shell's own report of the job is kept off the terminal.)
         .shell = "set -m; exec 3>&2 2>/dev/null; \"$@\" < /dev/null 2>&3 & wait $!",
         .wine = "Wine's console has no process groups of the terminal to tell foreground "
                 "from background"},
        // Output that fails ends the client with its own status, before it
        // sends a request whose reply it could not show.
        {.name = "output_to_full_device",
         .server = kServer,
         .input = "a\nb\n",
         .expected_out = "",
         .expected_status = 252,
         .expected_err = "share-client: write error: No space left on device\n",
         .expected_log = "",
         .shell = "exec \"$@\" > /dev/full"},
        {.name = "output_closed",
         .server = kServer,
         .input = "a\nb\n",
         .expected_out = "",
         .expected_status = 252,
         .expected_err = "share-client: write error: Bad file descriptor\n",
         .expected_log = "",
         .shell = "exec \"$@\" >&-"},
        // The reader goes away midway: the client stops sending soon after.
        {.name = "output_pipe_closed_midway",
         .server = kServer,
         .input = NumberedLines(100000),
         .expected_out = "",
         .expected_status = 252,
         .expected_err = "share-client: write error: Broken pipe\n",
         .check = LogIsAShortPrefixOf(NumberedLines(100000)),
         .shell = "set -o pipefail; \"$@\" | head -c 1000 > /dev/null"},
        {.name = "coprocess_line_by_line",
         .server = kServer,
         .input = NumberedLines(200),
         .expected_out = kBanner + NumberedReplies(200),
         .mode = CaseMode::kLineByLine},
        {.name = "many_lines_piped_in_order",
         .server = kServer,
         .input = NumberedLines(100000),
         .expected_out = kBanner + NumberedReplies(100000)},
    };
}

// `text` with each "{where}" replaced by `where`.
std::string WithWhere(std::string text, const std::string& where) {
    for (std::size_t at = 0; (at = text.find("{where}", at)) != std::string::npos;) {
        text.replace(at, 7, where);
        at += where.size();
    }
    return text;
}

// Counts line ends, so a last line that is still arriving does not count. The line-by-line mode
// relies on this to take a reply as complete only once its "\n" is there.
size_t CountLines(const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace

// Has to agree byte for byte with what the server produces. Index 26 starts again at 'a': 200
// bytes are seven alphabets and 18 letters, ending in 'r'; 8192 bytes are 315 alphabets and "ab".
std::string ServerPattern(std::size_t length) {
    std::string pattern(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        pattern[i] = static_cast<char>('a' + i % 26);
    }
    return pattern;
}

// Gives an AssertionResult so that EXPECT_TRUE prints a short excerpt around the difference; some
// of the compared outputs hold 100000 lines.
testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    // The form with four iterators stops at the end of the shorter string. When one is a prefix of
    // the other, the offset is the shorter length: "abc" against "abcd" gives 3.
    auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    std::size_t at = static_cast<std::size_t>(mismatch.first - actual.begin());
    // Shows up to 40 bytes of context before the difference. The test keeps the unsigned
    // subtraction from wrapping, and as `at` is at most the shorter length, substr below cannot
    // start past the end of either string.
    std::size_t from = at > 40 ? at - 40 : 0;
    return testing::AssertionFailure()
           << "bytes differ at offset " << at << " (got " << actual.size() << " bytes, expected "
           << expected.size() << ")\n  got:      \"" << Escaped(actual.substr(from, 120))
           << "\"\n  expected: \"" << Escaped(expected.substr(from, 120)) << "\"";
}

// Built once and never changed afterwards, so references into it stay valid while tests run. The
// table copies kBanner, so the first call must not come from another file's static initialiser,
// which may run before kBanner is constructed.
const std::vector<ClientCase>& ClientCases() {
    static const std::vector<ClientCase> cases = BuildCases();
    return cases;
}

// The parameter is an index into the table, not a case. GoogleTest needs the resulting names to be
// unique within the suite, so two cases must not share a name.
std::string ClientCaseName(const testing::TestParamInfo<std::size_t>& info) {
    return ClientCases()[info.param].name;
}

namespace {

// The line ends are dropped and a last line without one still counts, so "a" and "a\n" split
// alike; empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Says where `out` first departs from `expected`, line by line, and how many
// of its lines are not replies to this client's own requests.
testing::AssertionResult SameLines(const std::string& out, const std::string& expected,
                                   const std::string& own_prefix) {
    if (out == expected) {
        return testing::AssertionSuccess();
    }
    std::vector<std::string> got = SplitLines(out);
    std::vector<std::string> want = SplitLines(expected);
    // Stops at the first pair that differs or at the end of the shorter list. If the texts differ
    // only in a missing final "\n", both lists run out together and the message shows two empty
    // strings.
    std::size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) {
        ++first;
    }
    // `rfind(prefix, 0) == 0` tests whether the line starts with the prefix. A line counts here if
    // it is a server reply but not to this client, which tells mixed-up replies from lost or
    // reordered ones.
    std::size_t foreign = static_cast<std::size_t>(
        std::count_if(got.begin(), got.end(), [&](const std::string& line) {
            return line.rfind("[server] ", 0) == 0 && line.rfind(own_prefix, 0) != 0;
        }));
    return testing::AssertionFailure()
           << "got " << got.size() << " lines, expected " << want.size() << "; the first wrong "
           << "is line " << first + 1 << " (\"" << (first < got.size() ? Escaped(got[first]) : "")
           << "\", expected \"" << (first < want.size() ? Escaped(want[first]) : "") << "\"); "
           << foreign << " replies to other clients' requests";
}

}  // namespace

// The fixture is declared before the processes and so is destroyed after them. The clients are
// started one by one, each with its full input, but their output is read only after the last has
// started.
void RunClientsAtOnce(const Launcher& launcher, std::size_t clients, std::size_t lines) {
    ServerFixture fixture(launcher);
    ASSERT_FALSE(fixture.work_dir().empty()) << "no work directory";
    std::string error;
    ASSERT_TRUE(fixture.StartServer({}, &error)) << error;

    std::vector<std::unique_ptr<Process>> running;
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < clients; ++k) {
        // The number in the prefix makes requests of different clients distinct, so a reply that
        // reached the wrong client can be recognised by its text.
        const std::string who = "client " + std::to_string(k) + " ";
        std::string input = NumberedLines(lines, who);
        std::string replies = kBanner + NumberedReplies(lines, who);
        running.push_back(std::make_unique<Process>());
        ASSERT_TRUE(running.back()->Start(fixture.Options("share-client", {})))
            << running.back()->error();
        running.back()->Write(input);
        running.back()->CloseInput();
        expected.push_back(replies);
    }
    // All of them pumped in turn: a client whose output nobody reads would
    // stop, and hold up the others while it has the turn.
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    // One deadline covers all clients together. A client that produces too little keeps the loop
    // going until then, and the comparison below reports it.
    for (bool all_done = false; !all_done && std::chrono::steady_clock::now() < deadline;) {
        all_done = true;
        for (std::size_t k = 0; k < clients; ++k) {
            Process& client = *running[k];
            // Looks at the amount of output only; wrong text of the right length ends the pumping
            // and is caught later. The short limit of 2 ms passes the turn on quickly when a
            // client has nothing to show.
            bool done = client.PumpUntil([&] { return client.out().size() >= expected[k].size(); },
                                         milliseconds(2));
            // The pump call stands on its own line above: inside this `&&` it would be skipped for
            // the remaining clients as soon as one is not done.
            all_done = all_done && done;
        }
    }
    for (std::size_t k = 0; k < clients; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        ExitStatus exit = running[k]->Wait(kStopTimeout);
        EXPECT_FALSE(exit.timed_out) << "share-client did not end in time and was killed";
        EXPECT_EQ(exit.status, 0);
        // The prefix runs on to " line " so that client 1 does not also match the replies of
        // client 10.
        EXPECT_TRUE(SameLines(running[k]->out(), expected[k],
                              "[server] client " + std::to_string(k) + " line "));
    }
    ExitStatus server_exit = fixture.StopServer();
    EXPECT_FALSE(server_exit.timed_out) << "share-server did not stop when asked";
    EXPECT_EQ(server_exit.status, 0) << fixture.server().err();
}

namespace {

// One run of two clients taking turns. The replies are checked every time;
// how evenly the turns went is checked (failing the test) only when `last`,
// else just returned: a client preempted outside its turn for a time slice
// can spoil one run's figures, which says nothing of the turn.
bool TwoClientsTakeTurnsOnce(const Launcher& launcher, std::size_t lines, bool last) {
    // Returns true when the turns were even. False means either a failure already recorded or,
    // unless `last`, merely uneven figures; the caller tells the two apart with HasFailure.
    ServerFixture fixture(launcher);
    if (fixture.work_dir().empty()) {
        // ADD_FAILURE with a return, because GoogleTest's ASSERT macros work only in functions
        // that return void.
        ADD_FAILURE() << "no work directory";
        return false;
    }
    std::string error;
    // The log is required here, not optional: the order of the exchanges is taken from it.
    if (!fixture.StartServer({"--log=" + launcher.FilePath(fixture.log_path())}, &error)) {
        ADD_FAILURE() << error;
        return false;
    }
    // Input from a file and output to one: a client never waits for the
    // test to feed or drain a pipe, which would let the other run alone.
    Process clients[2];
    std::string expected[2];
    // `exec` replaces bash with the client, so the process waited for, and its status, are the
    // client's. The paths come through the environment and need no quoting inside the script.
    const std::string script = "exec \"$@\" < \"$SHARE_IN\" > \"$SHARE_OUT\"";
    for (std::size_t k = 0; k < 2; ++k) {
        // The request must start with the one-digit client number, as the first character of a log
        // line is what identifies its sender below.
        const std::string who = std::to_string(k) + " ";
        const std::string in = fixture.work_dir() + "/in" + std::to_string(k);
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the client opens it.
        std::ofstream(in, std::ios::binary) << NumberedLines(lines, who);
        expected[k] = kBanner + NumberedReplies(lines, who);
        ProcessOptions options = fixture.Options("share-client", {});
        // The last "bash" becomes $0 of the script; the client's own command line follows it and
        // is what "$@" expands to.
        options.argv.insert(options.argv.begin(), {"/bin/bash", "-c", script, "bash"});
        options.env.push_back("SHARE_IN=" + in);
        options.env.push_back("SHARE_OUT=" + fixture.work_dir() + "/out" + std::to_string(k));
        if (!clients[k].Start(options)) {
            ADD_FAILURE() << clients[k].error();
            return false;
        }
        clients[k].CloseInput();
    }
    for (std::size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE("client " + std::to_string(k));
        ExitStatus exit = clients[k].Wait(kRunTimeout);
        EXPECT_FALSE(exit.timed_out);
        EXPECT_EQ(exit.status, 0) << clients[k].err();
        std::ifstream out(fixture.work_dir() + "/out" + std::to_string(k), std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string got((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(got == expected[k]) << "not its own replies, in order";
    }
    ExitStatus server_exit = fixture.StopServer();
    EXPECT_EQ(server_exit.status, 0) << fixture.server().err();

    // The log in client numbers: '0' or '1' per exchange.
    std::string order;
    // An empty log line would add no character, so the size check below notices it as well.
    for (const std::string& line : SplitLines(fixture.ReadLog())) {
        order += line.substr(0, 1);
    }
    EXPECT_EQ(order.size(), 2 * lines) << "requests lost or added";
    if (order.size() != 2 * lines) return false;
    // Both are active from the later one's first exchange to the end of the
    // first one to finish; the later one's start (a process start, some
    // thousand exchanges) is no measure of the turns.
    const std::size_t both_from = std::max(order.find('0'), order.find('1'));
    const std::size_t first_done = std::min(order.rfind('0'), order.rfind('1'));
    const std::size_t window = first_done - both_from + 1;
    std::size_t longest = 0;
    std::size_t switches = 0;
    for (std::size_t i = both_from, run = 0; i <= first_done; ++i) {
        // A run is counted from the window's start, so the head start before it does not lengthen
        // the first run. The test on `i` also keeps order[i - 1] from being read when the window
        // begins at 0.
        run = i > both_from && order[i] == order[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
        if (i > both_from && order[i] != order[i - 1]) ++switches;
    }
    const auto from = order.begin() + static_cast<std::ptrdiff_t>(both_from);
    // One past the last exchange of the window: the end of the count of zeros and the start of the
    // count of lines left.
    const auto to = order.begin() + static_cast<std::ptrdiff_t>(first_done) + 1;
    const std::size_t zeros = static_cast<std::size_t>(std::count(from, to, '0'));
    // The client at `first_done` is the one that finished, so the other digit is counted. In
    // 0001010111 client 0 ends at 6 and three lines of client 1 remain, equal to the head start of
    // 3.
    const std::size_t left =
        static_cast<std::size_t>(std::count(to, order.end(), order[first_done] == '0' ? '1' : '0'));
    const std::string figures = "both active from exchange " + std::to_string(both_from) + " to " +
                                std::to_string(first_done) + ": client 0 had " +
                                std::to_string(zeros) + " of them, the longest run was " +
                                std::to_string(longest) + ", and " + std::to_string(left) +
                                " lines were left at the first one's end";
    // Measured with the hand-over on a lightly loaded machine: shares within
    // 0.5% of a half, the longest run a few hundred (a client preempted
    // outside its turn), lines left within 400 of the head start; without
    // it, shares off by 4 to 17% and runs of up to 3000. A heavily loaded
    // machine preempts clients outside their turns for longer: hence the
    // margins.
    // The hand-over itself: the turn changes hands at nearly every release
    // (measured: over 99%; without it, 2%). A client preempted outside its
    // turn lengthens one run but changes this little.
    const bool even = switches * 10 >= (window - 1) * 9 &&
                      std::max(zeros, window - zeros) - window / 2 <= window / 25 &&
                      longest <= lines / 10 && left <= both_from + lines / 20;
    // With 20000 lines the terms allow a run of up to 2000 and up to 1000 lines left beyond the
    // head start; in a window of 30000 the larger share may reach 16200. The larger share is never
    // below half the window, so that subtraction cannot wrap.
    if (even || !last) return even;
    // These four repeat the terms of `even` and must change with them. A term made stricter only
    // there would let the last attempt come out uneven without failing the test.
    EXPECT_GE(switches * 10, (window - 1) * 9)
        << "the turn did not go to the waiting client; " << switches << " switches; " << figures;
    EXPECT_LE(std::max(zeros, window - zeros) - window / 2, window / 25)
        << "the two clients' shares of the exchanges differ; " << figures;
    EXPECT_LE(longest, lines / 10) << "one client ran alone; " << figures;
    EXPECT_LE(left, both_from + lines / 20) << "one client ended far ahead; " << figures;
    return false;
}

}  // namespace

void RunTwoClientsTakingTurns(const Launcher& launcher, std::size_t lines) {
    constexpr int kAttempts = 3;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        // The third attempt is the last and turns uneven figures into failures; the earlier two
        // just lead to another try.
        if (TwoClientsTakeTurnsOnce(launcher, lines, attempt == kAttempts)) return;
        // Wrong replies, a bad exit status or lost requests are recorded as failures in any
        // attempt. Trying again could not undo them, so the loop ends.
        if (testing::Test::HasFailure()) return;
    }
}

void RunClientCase(const ClientCase& c, const Launcher& launcher) {
    if (launcher.under_wine && !c.wine.empty()) {
        GTEST_SKIP() << "not under Wine: " << c.wine;
    }
    ServerFixture fixture(launcher);
    ASSERT_FALSE(fixture.work_dir().empty()) << "no work directory";
    if (c.server) {
        Options args = *c.server;
        args.push_back("--log=" + launcher.FilePath(fixture.log_path()));
        std::string error;
        ASSERT_TRUE(fixture.StartServer(args, &error)) << error;
    }

    Process client;
    bool on_terminal = c.mode == CaseMode::kKeyWait || c.mode == CaseMode::kOnTerminal;
    ProcessOptions options =
        fixture.Options("share-client", {}, on_terminal ? Stdio::kTerminal : Stdio::kPipes);
    if (!c.shell.empty()) {
        std::vector<std::string> script = {"/bin/bash", "-c", c.shell, "bash"};
        options.argv.insert(options.argv.begin(), script.begin(), script.end());
    }
    ASSERT_TRUE(client.Start(options)) << client.error();
    // Where the client searched: the layer's store, or under Wine the system's namespace.
    const std::string where =
        launcher.under_wine ? "session 1's namespace" : "the object store " + fixture.store_dir();
    std::string expected_out = WithWhere(c.expected_out, where);

    switch (c.mode) {
        case CaseMode::kPiped:
            client.Write(c.input);
            client.CloseInput();
            break;
        case CaseMode::kLineByLine: {
            size_t lines_before = CountLines(kBanner);
            std::istringstream lines(c.input);
            std::string line;
            for (size_t i = 1; std::getline(lines, line); ++i) {
                client.Write(line + "\n");
                ASSERT_TRUE(client.PumpUntil(
                    [&] { return CountLines(client.out()) >= lines_before + i; }, kRunTimeout))
                    << "no reply to line " << i << " before the client waited for more input";
            }
            client.CloseInput();
            break;
        }
        case CaseMode::kKeyWait:
            expected_out = AsTerminalShowsIt(expected_out);
            ASSERT_TRUE(client.WaitForOutput(expected_out, kRunTimeout))
                << "got: \"" << Escaped(client.out()) << "\"";
            ASSERT_TRUE(client.PumpUntil([&] { return EchoIsOff(client.terminal()); }, kRunTimeout))
                << "the client did not turn the terminal's echo off to wait for a key";
            client.Write(c.input);
            break;
        case CaseMode::kOnTerminal:
            expected_out = AsTerminalShowsIt(expected_out);
            break;
    }

    ExitStatus exit = client.Wait(kRunTimeout);
    EXPECT_FALSE(exit.timed_out) << "share-client did not end in time and was killed";
    EXPECT_EQ(exit.status, c.expected_status);
    EXPECT_TRUE(SameBytes(client.out(), expected_out)) << "on the client's stdout";
    std::string expected_err = WithWhere(c.expected_err, where);
    if (launcher.under_wine) {
        // A Windows program's standard error is a text stream: "\n" goes out as "\r\n".
        expected_err = AsTerminalShowsIt(expected_err);
    }
    EXPECT_TRUE(SameBytes(client.err(), expected_err)) << "on the client's stderr";
    if (c.expected_log) {
        EXPECT_TRUE(SameBytes(fixture.ReadLog(), *c.expected_log)) << "in the server's log";
    }
    if (c.check) {
        CaseRun run{fixture, client};
        c.check(run);
    }
    if (c.server) {
        ExitStatus server_exit = fixture.StopServer();
        EXPECT_FALSE(server_exit.timed_out) << "share-server did not stop when asked";
        EXPECT_EQ(server_exit.status, 0) << fixture.server().err();
    }
}

}  // namespace share_test
