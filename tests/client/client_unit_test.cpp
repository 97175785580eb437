// SPDX-License-Identifier: MIT
// The client's line input and request loop, driven in-process.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/line_input.h"
#include "harness/private_store.h"
#include "win32/win32.h"

namespace {

// A file holding `bytes`, read from its start: reads return whole chunks, so
// where a chunk ends is known.
class InputFile {
  public:
    // The bytes go in through stdio but are read back through the bare descriptor, so both the
    // flush and the seek below are needed. If tmpfile() fails, file_ stays null and fd() gives -1.
    explicit InputFile(const std::string& bytes) {
        file_ = tmpfile();
        if (file_ != nullptr) {
            fwrite(bytes.data(), 1, bytes.size(), file_);
            fflush(file_);
            // Writing left the descriptor's offset behind the last byte; without the rewind the
            // first read would already report the end of input.
            lseek(fileno(file_), 0, SEEK_SET);
        }
    }
    ~InputFile() {
        if (file_ != nullptr) fclose(file_);
    }
    // A copy would close the same FILE twice.
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    int fd() const { return file_ != nullptr ? fileno(file_) : -1; }

  private:
    FILE* file_ = nullptr;
};

// Output into memory.
class OutputBuffer {
  public:
    // The stream keeps the addresses of data_ and size_ and updates both on a flush or a close,
    // which is another reason the object must not be copied.
    OutputBuffer() { file_ = open_memstream(&data_, &size_); }
    ~OutputBuffer() {
        // Closing may still write to the buffer and move it, so data_ is freed only afterwards.
        if (file_ != nullptr) fclose(file_);
        free(data_);
    }
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    FILE* file() const { return file_; }
    // The flush brings data_ and size_ up to date. Building the string from the size keeps NUL
    // bytes that a C string would stop at.
    std::string Text() {
        fflush(file_);
        return std::string(data_, size_);
    }

  private:
    FILE* file_ = nullptr;
    char* data_ = nullptr;
    size_t size_ = 0;
};

// One result of ReadLine. The text counts in comparisons only for LINE_OK, so two refused lines
// with the same status are equal whatever their text.
struct Line {
    LineStatus status;
    std::string text;  // for LINE_OK
    bool operator==(const Line& other) const {
        return status == other.status && (status != LINE_OK || text == other.text);
    }
};

void PrintTo(const Line& line, std::ostream* os) {
    // Indexed by the status value, so the names have to stay in the order of the LineStatus
    // enumerators.
    static const char* const kNames[] = {"OK", "TOO_LONG", "HAS_NUL", "INPUT_ENDED"};
    *os << kNames[line.status];
    if (line.status == LINE_OK) *os << " \"" << testing::PrintToString(line.text) << "\"";
}

// Collects every result up to and with LINE_INPUT_ENDED. The static input outlives the call, so
// InitLineInput has to bind it to the new file each time.
std::vector<Line> ReadAllLines(const std::string& bytes) {
    InputFile file(bytes);
    OutputBuffer out;
    static LineInput input;
    InitLineInput(&input, file.fd(), out.file());
    std::vector<Line> lines;
    for (;;) {
        char str[LINE_BUFFER_SIZE];
        size_t length = 0;
        LineStatus status = ReadLine(&input, str, &length);
        if (status == LINE_OK) {
            // The terminator is checked apart from the text, because the string below is built
            // from the length and would not show a missing NUL.
            EXPECT_EQ(str[length], '\0');
            lines.push_back({status, std::string(str, length)});
        } else {
            lines.push_back({status, ""});
        }
        // The cap stops a reader that fails to report the end. The list then lacks its closing
        // LINE_INPUT_ENDED, so the comparison with the expected lines fails instead of the test
        // hanging.
        if (status == LINE_INPUT_ENDED || lines.size() > 100000) {
            return lines;
        }
    }
}

struct LineCase {
    const char* name;
    std::string input;
    std::vector<Line> expected;  // up to and with LINE_INPUT_ENDED
};

Line Ok(std::string text) {
    return {LINE_OK, std::move(text)};
}
const Line kTooLong{LINE_TOO_LONG, ""};
const Line kHasNul{LINE_HAS_NUL, ""};
const Line kEnd{LINE_INPUT_ENDED, ""};

// Lines of ten bytes that fill the input up to `length` bytes.
std::string Filler(size_t length) {
    std::string filler;
    while (filler.size() + 10 <= length) filler += "fffffffff\n";
    // Only whole lines are added: a length of 25 gives 20 bytes, two lines, which is also what the
    // division in FillerLines gives.
    return filler;
}

std::vector<Line> FillerLines(size_t length) {
    return std::vector<Line>(length / 10, Ok("fffffffff"));
}

std::vector<Line> Concat(std::vector<Line> a, const std::vector<Line>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only the name is printed, as some inputs are several chunks long.
void PrintTo(const LineCase& line_case, std::ostream* os) {
    *os << line_case.name;
}

// Input that is non-blocking and arrives late (a pipe whose writer is slow, as
// an O_NONBLOCK descriptor inherited from a parent would be) is waited for,
// not taken for the end of input.
TEST(ReadLineNonBlocking, WaitsForLateInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Only the read end is made non-blocking, and its other flags are kept. While the pipe is
    // empty and its writer open, a read fails with EAGAIN instead of returning 0.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    std::thread writer([fd = fds[1]] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const char late[] = "late line\n";
        // The literal's own NUL is left out; sent along, it would form a second line and the next
        // result would not be LINE_INPUT_ENDED.
        EXPECT_EQ(write(fd, late, sizeof late - 1), static_cast<ssize_t>(sizeof late - 1));
        // Closing the only write end is what lets the second ReadLine see the end of input.
        close(fd);
    });
    OutputBuffer out;
    static LineInput input;
    InitLineInput(&input, fds[0], out.file());
    char str[LINE_BUFFER_SIZE];
    size_t length = 0;
    EXPECT_EQ(ReadLine(&input, str, &length), LINE_OK);
    EXPECT_EQ(std::string(str, length), "late line");
    EXPECT_EQ(ReadLine(&input, str, &length), LINE_INPUT_ENDED);
    // A std::thread destroyed while joinable ends the process, so the checks since its start are
    // EXPECTs, which do not leave the function early.
    writer.join();
    close(fds[0]);
}

class ReadLineTest : public testing::TestWithParam<LineCase> {};

TEST_P(ReadLineTest, CutsLines) {
    EXPECT_EQ(ReadAllLines(GetParam().input), GetParam().expected);
}

const size_t kChunk = INPUT_CHUNK_SIZE;

// The longest text is 79 bytes without its line end. A CR is dropped only when an LF follows: 79
// bytes and CR LF pass, but 79 bytes and a final CR make 80 and are too long. Too long outranks a
// NUL, and a refused line is skipped through its LF, so the next one reads normally.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    testing::Values(
        LineCase{"empty_input", "", {kEnd}},
        LineCase{"lines", "a\nbc\n", {Ok("a"), Ok("bc"), kEnd}},
        LineCase{"empty_line", "\n\n", {Ok(""), Ok(""), kEnd}},
        LineCase{"last_line_without_end", "a\nlast", {Ok("a"), Ok("last"), kEnd}},
        LineCase{"crlf", "a\r\n\r\n", {Ok("a"), Ok(""), kEnd}},
        LineCase{"lone_cr", "a\rb\n\r", {Ok("a\rb"), Ok("\r"), kEnd}},
        LineCase{"cr_cr_lf", "a\r\r\n", {Ok("a\r"), kEnd}},
        LineCase{"79_bytes", std::string(79, 'x') + "\n", {Ok(std::string(79, 'x')), kEnd}},
        LineCase{"80_bytes", std::string(80, 'x') + "\nok\n", {kTooLong, Ok("ok"), kEnd}},
        LineCase{"79_bytes_crlf", std::string(79, 'x') + "\r\n", {Ok(std::string(79, 'x')), kEnd}},
        LineCase{"80_bytes_crlf", std::string(80, 'x') + "\r\n", {kTooLong, kEnd}},
        LineCase{"79_bytes_then_cr_at_end", std::string(79, 'x') + "\r", {kTooLong, kEnd}},
        LineCase{"too_long_at_end", std::string(200, 'x'), {kTooLong, kEnd}},
        LineCase{"nul", std::string("a\0b\nok\n", 7), {kHasNul, Ok("ok"), kEnd}},
        LineCase{"nul_alone", std::string("\0", 1), {kHasNul, kEnd}},
        LineCase{"nul_and_too_long", std::string(100, '\0') + "\n", {kTooLong, kEnd}},
        LineCase{"nul_crlf", std::string("a\0\r\nok\r\n", 8), {kHasNul, Ok("ok"), kEnd}},
        LineCase{"nul_last_of_79", std::string(78, 'x') + std::string("\0\n", 2), {kHasNul, kEnd}},
        LineCase{"only_crlf", "\r\n", {Ok(""), kEnd}},
        // A line whose end is the chunk's last byte, and the next one in the next chunk.
        LineCase{"line_ends_with_chunk", Filler(kChunk) + "z\n",
                 Concat(FillerLines(kChunk), {Ok("z"), kEnd})},
        // Lines that straddle the end of a chunk.
        LineCase{"line_across_chunks", Filler(kChunk - 3) + "abcdef\n",
                 Concat(FillerLines(kChunk - 3), {Ok("abcdef"), kEnd})},
        LineCase{"crlf_across_chunks", Filler(kChunk - 6) + "abcde\r\n",
                 Concat(FillerLines(kChunk - 6), {Ok("abcde"), kEnd})},
        LineCase{"long_line_across_chunks", Filler(kChunk - 40) + std::string(80, 'x') + "\nok\n",
                 Concat(FillerLines(kChunk - 40), {kTooLong, Ok("ok"), kEnd})},
        LineCase{
            "huge_line", std::string(3 * kChunk + 17, 'y') + "\nok\n", {kTooLong, Ok("ok"), kEnd}}),
    [](const testing::TestParamInfo<LineCase>& param_info) {
        // GoogleTest accepts only letters, digits and underscores here, and each name must be
        // unique within the suite.
        return std::string(param_info.param.name);
    });

// The loop on a channel whose receive "event" is a file-mapping handle: a
// handle without the right to wait on, so every wait fails. The send event and
// the view are real, so what the loop wrote and signalled can be seen.
class RequestLoopTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store_.Create("share-client-unit", &error)) << error;
        store_.UseHere();
        // Auto-reset and initially unset, so a set event can only come from the loop.
        send_ = CreateEventA(nullptr, FALSE, FALSE, "Session\\1\\$MylEventSendName$");
        ASSERT_NE(send_, nullptr) << GetLastError();
        mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                      "Session\\1\\$MyFileShareName$");
        ASSERT_NE(mapping_, nullptr) << GetLastError();
        view_ =
            static_cast<char*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
        ASSERT_NE(view_, nullptr) << GetLastError();
        strcpy(view_, "untouched");
        // The channel borrows these handles: mapping_ fills two places but is one handle, closed
        // once in TearDown.
        channel_ = {send_, mapping_, mapping_, view_};
    }
    // Runs even when an ASSERT ended SetUp early, hence the null checks.
    void TearDown() override {
        if (turn_.hTurn != nullptr) CloseHandle(turn_.hTurn);
        if (view_ != nullptr) UnmapViewOfFile(view_);
        if (mapping_ != nullptr) CloseHandle(mapping_);
        if (send_ != nullptr) CloseHandle(send_);
        store_.Remove();
    }

    std::string RunLoop(const std::string& bytes) {
        InputFile file(bytes);
        OutputBuffer out;
        static LineInput input;
        InitLineInput(&input, file.fd(), out.file());
        RunRequestLoop(&channel_, &turn_, &input, out.file());
        return out.Text();
    }

    // Polls without waiting. A true answer resets the auto-reset event, so a second call would
    // give false.
    bool SendEventSet() { return WaitForSingleObject(send_, 0) == WAIT_OBJECT_0; }

    harness::PrivateStore store_;
    HANDLE send_ = nullptr;
    HANDLE mapping_ = nullptr;
    char* view_ = nullptr;
    ShareChannel channel_{};
    ShareTurn turn_{};  // no turns unless a case makes one
};

const std::string kWaitFailure = "\nError waiting responce!\n)";

TEST_F(RequestLoopTest, WaitFailurePrintedAndNextLineStillSent) {
    // Were this wait not to fail, the loop could block for a reply that nobody sends.
    ASSERT_EQ(WaitForSingleObject(mapping_, 0), WAIT_FAILED) << "the wait has to fail here";
    EXPECT_EQ(RunLoop("one\ntwo\n"), kWaitFailure + kWaitFailure);
    EXPECT_STREQ(view_, "two");
    // Two signals leave an auto-reset event set just once, so this shows that a request was
    // signalled, not how many.
    EXPECT_TRUE(SendEventSet());
}

TEST_F(RequestLoopTest, EmptyLineSentAsEmptyText) {
    EXPECT_EQ(RunLoop("\n"), kWaitFailure);
    EXPECT_STREQ(view_, "");
    EXPECT_TRUE(SendEventSet());
}

TEST_F(RequestLoopTest, ExitWordWrittenButNotSignalled) {
    EXPECT_EQ(RunLoop("exit\nnot sent\n"), "");
    // "exit" and its NUL replace the first five bytes of "untouched"; the remaining "ched" shows
    // that nothing beyond the terminator was written.
    EXPECT_EQ(std::string(view_, 10), std::string("exit\0ched\0", 10));
    EXPECT_FALSE(SendEventSet());
}

TEST_F(RequestLoopTest, RefusedLineTouchesNothing) {
    // 80 bytes are one over the limit. The explicit length 3 keeps the bytes after the NUL, and
    // the messages show that refused lines count in the numbering.
    EXPECT_EQ(RunLoop(std::string(80, 'x') + "\n" + std::string("a\0b", 3)),
              "Line 1 too long: at most 79 bytes; not sent.\n"
              "Line 2 holds a NUL byte; not sent.\n");
    EXPECT_STREQ(view_, "untouched");
    EXPECT_FALSE(SendEventSet());
}

// The turn is held for each exchange only: after a line, an exit word or a
// failed wait another client can take it at once.
TEST_F(RequestLoopTest, TurnGivenBackAfterEveryExchange) {
    turn_.hTurn = CreateMutexA(nullptr, FALSE, "Session\\1\\$MyClientTurnName$");
    ASSERT_NE(turn_.hTurn, nullptr) << GetLastError();
    auto other_client_takes_turn = [this] {
        DWORD status = WAIT_FAILED;
        // A mutex can be taken again by the thread that owns it, so a wait on this thread would
        // succeed even if the loop still held the turn.
        std::thread other([&] {
            status = WaitForSingleObject(turn_.hTurn, 0);
            // Ending the thread without a release would abandon the mutex, and the next wait would
            // return WAIT_ABANDONED.
            if (status == WAIT_OBJECT_0) ReleaseMutex(turn_.hTurn);
        });
        other.join();
        return status;
    };
    EXPECT_EQ(RunLoop("one\ntwo\n"), kWaitFailure + kWaitFailure);
    EXPECT_EQ(other_client_takes_turn(), WAIT_OBJECT_0);
    EXPECT_EQ(RunLoop("exit\n"), "");
    EXPECT_EQ(other_client_takes_turn(), WAIT_OBJECT_0);
}

// Unlike a lone line end, which sends an empty text, input of no bytes makes no request at all.
TEST_F(RequestLoopTest, EndOfInputTouchesNothing) {
    EXPECT_EQ(RunLoop(""), "");
    EXPECT_STREQ(view_, "untouched");
    EXPECT_FALSE(SendEventSet());
}

}  // namespace
