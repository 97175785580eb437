// SPDX-License-Identifier: MIT
// Hostile input: huge lines, binary bytes, NUL bytes, lone carriage returns and
// invalid UTF-8 on the client's standard input. The client never crashes, its
// memory stays bounded, and every well-formed line is still answered, in order,
// with its bytes as they were.
#include <sys/resource.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/reliability/reliability_support.h"

namespace share_reliability {
namespace {

constexpr std::size_t kTenMegabytes = 10u << 20;

// What one input line gives: the server's reply to it, or a line of the
// client's own that refuses it (and nothing sent).
struct Outcome {
    bool answered;
    std::string request;  // the request sent, when answered
};
Outcome Answered(std::string request) {
    return {true, std::move(request)};
}
Outcome Refused() {
    return {false, ""};
}

// A stretch of input: `bytes`, `times` times over. Large inputs are made of
// repeated blocks and fed as they are made, so that the test process stays
// small: a child's peak RSS (from wait4) counts what it shared with the test
// process before exec.
struct Segment {
    std::string bytes;
    std::size_t times = 1;
};
Segment Text(std::string bytes) {
    return {std::move(bytes), 1};
}

constexpr std::size_t kBlock = 64u << 10;
// Ten megabytes of one block repeated: a line with no line end in it.
Segment TenMegabytesOf(std::string block) {
    return {std::move(block), kTenMegabytes / kBlock};
}

struct HostileCase {
    const char* name;
    std::vector<Segment> input;
    std::vector<Outcome> outcomes;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.name;
}

// Bytes that look like nothing: every value but the line feed.
std::string Noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
        if (c == '\n') {
            c = '\0';
        }
    }
    return bytes;
}

// Every byte value but NUL and the line feed, in lines of at most 60 bytes,
// none ending in a carriage return (that would make it a "\r\n" line end).
std::vector<std::string> BinaryLines() {
    std::vector<std::string> lines(1);
    for (int value = 1; value < 256; ++value) {
        const char c = static_cast<char>(value);
        if (c == '\n') {
            continue;
        }
        if (lines.back().size() == 60) {
            lines.emplace_back();
        }
        lines.back() += c;
    }
    for (std::string& line : lines) {
        if (line.back() == '\r') {
            line += 'z';
        }
    }
    return lines;
}

std::vector<HostileCase> Cases() {
    std::vector<HostileCase> cases;
    const std::string a_block(kBlock, 'A');

    cases.push_back({"TenMegabyteLineThenALine",
                     {Text("first\n"), TenMegabytesOf(a_block), Text("\nafter\n")},
                     {Answered("first"), Refused(), Answered("after")}});
    cases.push_back({"TenMegabyteLineAtTheEndWithNoLineEnd",
                     {Text("first\n"), TenMegabytesOf(a_block)},
                     {Answered("first"), Refused()}});
    cases.push_back({"ThreeTenMegabyteLinesBetweenLines",
                     {Text("a\n"), TenMegabytesOf(a_block), Text("\nb\n"),
                      TenMegabytesOf(std::string(kBlock, '\r')), Text("\r\nc\n"),
                      TenMegabytesOf(a_block), Text("\r\nd")},
                     {Answered("a"), Refused(), Answered("b"), Refused(), Answered("c"), Refused(),
                      Answered("d")}});
    cases.push_back({"TenMegabytesOfBinaryNoiseThenALine",
                     {TenMegabytesOf(Noise(kBlock, 7)), Text("\nafter\n")},
                     {Refused(), Answered("after")}});

    HostileCase binary{"EveryByteValue", {}, {}};
    for (const std::string& line : BinaryLines()) {
        binary.input.push_back(Text(line + "\n"));
        binary.outcomes.push_back(Answered(line));
    }
    binary.input.push_back(Text("after\n"));
    binary.outcomes.push_back(Answered("after"));
    cases.push_back(binary);

    cases.push_back(
        {"NulBytes",
         {Text(std::string("\0\n", 2)), Text(std::string("a\0b\n", 4)),
          Text(std::string(79, '\0') + "\n"), Text(std::string("c\0\r\n", 4)), Text("after\n")},
         {Refused(), Refused(), Refused(), Refused(), Answered("after")}});
    cases.push_back({"LoneCarriageReturns",
                     {Text("\r\n\r\r\na\rb\n\r\rc\nx\r\r\r\nafter\n")},
                     {Answered(""), Answered("\r"), Answered("a\rb"), Answered("\r\rc"),
                      Answered("x\r\r"), Answered("after")}});
    cases.push_back(
        {"InvalidUtf8",
         {Text("\xc3\x28\n\xa0\xa1\n\xe2\x28\xa1\n\xf0\x90\x28\xbc\n\xff\xfe\xfd\n"
               "\xed\xa0\x80\n\xc0\xaf\n\xf8\x88\x80\x80\x80\nafter\n")},
         {Answered("\xc3\x28"), Answered("\xa0\xa1"), Answered("\xe2\x28\xa1"),
          Answered("\xf0\x90\x28\xbc"), Answered("\xff\xfe\xfd"), Answered("\xed\xa0\x80"),
          Answered("\xc0\xaf"), Answered("\xf8\x88\x80\x80\x80"), Answered("after")}});
    const std::string fits(79, 'x');
    cases.push_back(
        {"AtTheLengthLimit",
         {Text(fits + "\r\n" + fits + "x\n" + fits + "\r\r\n" + fits + "x\r\n" + fits + "\n")},
         {Answered(fits), Refused(), Refused(), Refused(), Answered(fits)}});
    return cases;
}

class HostileInput : public ReliabilityTest, public ::testing::WithParamInterface<HostileCase> {
  protected:
    // Runs share-client over `input`, fed about a megabyte at a time, to its
    // end.
    ExitStatus RunFed(const std::vector<Segment>& input, std::string* out) {
        constexpr std::size_t kPiece = 1u << 20;
        Process client;
        if (!client.Start(ClientOptions())) {
            ADD_FAILURE() << client.error();
            return {};
        }
        std::string piece;
        std::size_t fed = 0;
        bool reading = true;
        auto feed = [&] {
            client.Write(piece);
            fed += piece.size();
            piece.clear();
            if (!client.PumpUntil([&] { return client.pending_input() < kPiece; }, kShortWait)) {
                ADD_FAILURE() << "the client stopped reading its input after " << fed << " bytes";
                reading = false;
            }
        };
        for (const Segment& segment : input) {
            for (std::size_t i = 0; i < segment.times && reading; ++i) {
                piece += segment.bytes;
                if (piece.size() >= kPiece) {
                    feed();
                }
            }
        }
        if (reading && !piece.empty()) {
            feed();
        }
        client.CloseInput();
        const ExitStatus exit = client.Wait(kClientTimeout);
        *out = client.out();
        return exit;
    }
};

TEST_P(HostileInput, NeverCrashesStaysBoundedAndAnswersEveryGoodLine) {
    const HostileCase& c = GetParam();
    ASSERT_TRUE(StartServer());

    // What an ordinary short session costs, as the yardstick of memory.
    std::string ordinary;
    const ExitStatus baseline = RunFed({Text("x\n")}, &ordinary);
    ASSERT_EQ(ordinary, kBanner + Replies({"x"}));

    std::string out;
    const ExitStatus exit = RunFed(c.input, &out);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_EQ(exit.signal, 0) << "the client died of signal " << exit.signal;
    EXPECT_EQ(exit.status, 0);

    // Peak resident memory: bounded however long the input, never a copy of
    // a whole line. Sanitizer builds carry their own overhead, so only the
    // growth over the ordinary session is bounded there.
    const long peak_kib = exit.usage.ru_maxrss;
    RecordProperty("peak_rss_kib", std::to_string(peak_kib));
    RecordProperty("ordinary_peak_rss_kib", std::to_string(baseline.usage.ru_maxrss));
    EXPECT_LE(peak_kib, baseline.usage.ru_maxrss + 8 * 1024)
        << "the client grew by more than 8 MiB over an ordinary session";
    if (!kSanitized) {
        EXPECT_LE(peak_kib, 16 * 1024) << "the client's peak RSS passed 16 MiB";
    }

    // One output line per input line, in order: the reply with the request's
    // very bytes, or a refusal of the client's own.
    ASSERT_EQ(out.compare(0, sizeof kBanner - 1, kBanner), 0) << out.substr(0, 200);
    std::vector<std::string> lines;
    for (std::size_t at = sizeof kBanner - 1; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "output does not end with a line feed";
            end = out.size();
        }
        lines.push_back(out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), c.outcomes.size()) << out.substr(0, 2000);
    std::vector<std::string> sent{"x"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Outcome& expected = c.outcomes[i];
        if (expected.answered) {
            EXPECT_EQ(lines[i], "[server] " + expected.request) << "output line " << i;
            sent.push_back(expected.request);
        } else {
            EXPECT_NE(lines[i].rfind("[server] ", 0), 0u) << "line " << i << " was sent";
            EXPECT_LE(lines[i].size(), 200u) << "a refusal is one short line";
        }
    }
    // The server received the ordinary session's line, then exactly the
    // well-formed lines: no piece of a refused line went out as a request.
    EXPECT_EQ(LoggedRequests(store()), sent);
}

INSTANTIATE_TEST_SUITE_P(Inputs, HostileInput, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<HostileCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

}  // namespace
}  // namespace share_reliability
