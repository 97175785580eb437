// SPDX-License-Identifier: MIT
// Child processes for the tests and the benchmark, the one way they start and
// reap them: a fork that runs a function (Spawn, WaitChild), and a program
// started with arguments, extra environment and a set of CPUs, its standard
// streams on pipes or on a pseudo-terminal that is its controlling terminal,
// driven from the parent with time-outs everywhere (Process). A child dies
// with the process that started it.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/unique_fd.h"

namespace harness {

using std::chrono::milliseconds;

enum class Stdio {
    // stdin, stdout and stderr on three pipes; the child has no controlling
    // terminal.
    kPipes,
    // stdin, stdout and stderr on the slave side of a new pseudo-terminal,
    // which is the child's controlling terminal.
    kTerminal,
};

struct ProcessOptions {
    std::vector<std::string> argv;  // argv[0] is the program's path
    std::vector<std::string> env;   // "NAME=value", over the parent's own environment
    Stdio stdio = Stdio::kPipes;
    // The CPUs the child may run on (negative entries are ignored); empty: the
    // parent's.
    std::vector<int> cpus;
    // When not 0, only about the last `keep_output` bytes of each output
    // stream are kept (line_feeds() still counts them all): for children that
    // write far more than is worth holding.
    std::size_t keep_output = 0;
};

struct ExitStatus {
    bool timed_out = false;  // it did not end in time and was killed
    int status = -1;         // as a shell shows it: the exit code, or 128 + the signal
    int signal = 0;          // the signal that ended it, 0 when it exited
    rusage usage{};          // its resources, from wait4 (ru_maxrss: peak RSS in KiB)
};

// Runs `body` in a forked child of this process, which ends with the value
// `body` returns. The child is killed if its parent goes first (a failed
// assertion, say), so none is left behind. Returns its PID, or -1 when fork
// fails.
pid_t Spawn(const std::function<int()>& body);

// Waits for the child `pid` to end, calling `meanwhile` (when given; else
// sleeping a millisecond) between two looks. Past `timeout` kills it (SIGKILL,
// by its PID), reaps it and reports so.
ExitStatus AwaitExit(pid_t pid, milliseconds timeout,
                     const std::function<void()>& meanwhile = nullptr);

// The exit code of the child `pid`, or -1 when a signal ended it, it did not
// end within `timeout` (it is killed then) or it is no child of this process.
int WaitChild(pid_t pid, milliseconds timeout = std::chrono::seconds(60));

class Process {
  public:
    Process() = default;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills (SIGKILL, by its PID) and reaps a child that is still running.
    ~Process();

    // Starts the child. On failure returns false and error() says why.
    bool Start(const ProcessOptions& options);
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

    // Queues bytes for the child's input; they are written while pumping.
    void Write(std::string_view bytes);
    // The same, taking the string itself when nothing else is queued: a long
    // input is not copied.
    void WriteOwned(std::string bytes);
    // Closes the child's standard input once the queued bytes are written
    // (pipes only; a terminal's input stays open).
    void CloseInput();
    // Bytes queued for the child's input and not yet written.
    std::size_t pending_input() const { return input_.size() - input_written_; }

    // Pumps input and output until `done` holds, the output has ended or the
    // time-out passes. Returns whether `done` held.
    bool PumpUntil(const std::function<bool()>& done, milliseconds timeout);
    // Pumps until the output read so far contains `text`.
    bool WaitForOutput(std::string_view text, milliseconds timeout);

    // Waits for the child to end, pumping meanwhile so that it never blocks on
    // a full pipe. On time-out kills it and reports so.
    ExitStatus Wait(milliseconds timeout);

    bool Signal(int signal_number);

    // Everything read from the child's stdout (on a terminal: from the
    // terminal) and stderr so far; only the end of it with `keep_output`.
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    // The line feeds read from stdout so far.
    std::size_t line_feeds() const { return line_feeds_; }

    // The terminal's slave side, held open by the parent, so that its settings
    // can be read while and after the child runs. -1 with pipes.
    int terminal() const { return terminal_slave_.Get(); }

  private:
    // One round of poll(2) over the streams, waiting at most `wait`.
    void PumpOnce(milliseconds wait);
    bool OutputOpen() const { return out_fd_.Valid() || err_fd_.Valid(); }
    // Reads what `fd` has now into `text`; closes `fd` at the end of the stream.
    void ReadAvailable(UniqueFd* fd, std::string* text, std::size_t* line_feeds);
    // Adds `count` bytes to `text` (and their line feeds to `*line_feeds` when
    // given), keeping only the end of it with keep_output.
    void Append(std::string* text, std::size_t* line_feeds, const char* bytes, std::size_t count);
    void DrainTerminal();
    void CloseAll();

    pid_t pid_ = -1;
    UniqueFd in_fd_;
    UniqueFd out_fd_;
    UniqueFd err_fd_;
    UniqueFd terminal_slave_;
    bool close_input_ = false;
    std::size_t keep_output_ = 0;
    std::string input_;              // queued input; the first input_written_ bytes are out
    std::size_t input_written_ = 0;  // an offset, so that a long input is never shifted
    std::string out_;
    std::string err_;
    std::size_t line_feeds_ = 0;
    std::string error_;
};

// Runs the child to its end: writes all of `input`, closes its stdin, collects
// its output. The usual way to run a short command.
struct RunResult {
    bool started = false;
    std::string error;
    ExitStatus exit;
    std::string out;
    std::string err;
};
RunResult RunProcess(const ProcessOptions& options, std::string_view input, milliseconds timeout);

}  // namespace harness
