// SPDX-License-Identifier: MIT
#include "harness/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Starts child processes, exchanges data with them and reaps them. Start sets up pipes or a
// pseudo-terminal, forks through Spawn and learns over a separate pipe whether exec failed. Write
// queues bytes, which move in PumpOnce; PumpUntil and Wait drive that from the caller's thread, so
// nothing flows while the caller does something else. AwaitExit does the timed reaping for Wait,
// WaitChild and the destructor. A pid_ above zero marks a child not yet reaped, and Start refuses
// to run until Wait has cleared it.
extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

void SetNonBlocking(int fd) {
    // F_SETFL replaces the status flags, so the current ones are read first and kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool MakePipe(UniqueFd* read_end, UniqueFd* write_end) {
    int ends[2];
    // These ends close on exec; the copies that dup2 makes on the child's standard descriptors do
    // not carry the flag and stay open.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    read_end->Reset(ends[0]);
    write_end->Reset(ends[1]);
    return true;
}

// The child's environment: the parent's own, with `extra` added or replacing.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
            // Whole names are compared: an extra "PATH=/x" drops the parent's "PATH=/bin" but
            // leaves "PATHEXT=y" in place.
            return name_of(e) == name_of(text);
        });
        if (!replaced) {
            merged.push_back(std::move(text));
        }
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers lead into `strings`, which must outlive them and stay unchanged. The null at the
// end marks the end of the list for execve.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

int ShellStatus(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ReportAndExit(int report_fd) {
    // Saved first, since the next call may change errno. It goes through the pipe as a raw int,
    // which Start reads into exec_error.
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

[[noreturn]] void ExecChild(int report_fd, char* const argv[], char* const envp[]) {
    // Ignored signals and the signal mask survive exec, and Start makes the parent ignore SIGPIPE,
    // so both are reset for the new program.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    ReportAndExit(report_fd);
}

// The parts of a wait status a shell shows.
void Describe(int wait_status, ExitStatus* result) {
    result->status = ShellStatus(wait_status);
    result->signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
}

}  // namespace

pid_t Spawn(const std::function<int()>& body) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child goes with its parent, even when the parent is killed: a
        // client blocked in its wait for a reply would otherwise wait for ever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent ended before prctl took effect, no death signal would ever come; a changed
        // parent PID shows that case.
        if (getppid() != parent) {
            _exit(127);
        }
        // _exit skips the exit handlers and the unflushed stdio buffers that fork copied from the
        // parent.
        _exit(body());
    }
    return pid;
}

ExitStatus AwaitExit(pid_t pid, milliseconds timeout, const std::function<void()>& meanwhile) {
    ExitStatus result;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int wait_status = 0;
        // With WNOHANG this returns 0 while the child runs, which leaves room to check the
        // deadline and call `meanwhile`.
        const pid_t ended = wait4(pid, &wait_status, WNOHANG, &result.usage);
        if (ended == pid) {
            Describe(wait_status, &result);
            return result;
        }
        if (ended < 0 && errno != EINTR) {
            // When `pid` is no child of this process, the defaults go back: status -1, signal 0
            // and timed_out false.
            return result;
        }
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // This wait blocks, but SIGKILL cannot be caught or ignored; the loop only repeats it
            // after an interruption.
            while (wait4(pid, &wait_status, 0, &result.usage) < 0 && errno == EINTR) {
            }
            result.timed_out = true;
            Describe(wait_status, &result);
            return result;
        }
        if (meanwhile) {
            // The callback has to do its own waiting, or this loop spins until the child ends.
            meanwhile();
        } else {
            usleep(1000);
        }
    }
}

int WaitChild(pid_t pid, milliseconds timeout) {
    const ExitStatus exit = AwaitExit(pid, timeout);
    return exit.timed_out || exit.signal != 0 ? -1 : exit.status;
}

Process::~Process() {
    if (pid_ > 0) {
        // With a timeout of zero, a child that has already ended is reaped as it is, and one still
        // running is killed after that first look.
        AwaitExit(pid_, milliseconds(0));
    }
}

void Process::CloseAll() {
    in_fd_.Reset();
    out_fd_.Reset();
    err_fd_.Reset();
    terminal_slave_.Reset();
}

bool Process::Start(const ProcessOptions& options) {
    if (options.argv.empty()) {
        error_ = "no program given";
        return false;
    }
    // pid_ stays set until Wait reaps the child, so one that has ended but was not waited for also
    // counts as running.
    if (pid_ > 0) {
        error_ = "already running";
        return false;
    }
    CloseAll();
    close_input_ = false;
    keep_output_ = options.keep_output;
    input_.clear();
    input_written_ = 0;
    out_.clear();
    err_.clear();
    line_feeds_ = 0;
    error_.clear();
    // A child that ends early must not kill the parent with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // execve takes pointers to writable characters, so the strings are copied. The copies are made
    // before the fork, so that the child need not allocate for them.
    std::vector<std::string> argv_strings = options.argv;
    std::vector<std::string> env_strings = MergeEnvironment(options.env);
    std::vector<char*> argv = CStrings(argv_strings);
    std::vector<char*> envp = CStrings(env_strings);
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : options.cpus) {
        if (cpu >= 0) {
            CPU_SET(static_cast<std::size_t>(cpu), &cpus);
        }
    }
    // An empty set means no CPU was asked for; the child then skips sched_setaffinity and inherits
    // the parent's CPUs.
    const bool pin = CPU_COUNT(&cpus) > 0;

    // The child reports on `report` why exec failed; it closes on exec.
    UniqueFd report_read;
    UniqueFd report_write;
    if (!MakePipe(&report_read, &report_write)) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The child's ends of its streams, closed here once it has them.
    UniqueFd child_in;
    UniqueFd child_out;
    UniqueFd child_err;
    UniqueFd terminal_master;
    std::string slave_name;
    if (options.stdio == Stdio::kPipes) {
        if (!MakePipe(&child_in, &in_fd_) || !MakePipe(&out_fd_, &child_out) ||
            !MakePipe(&err_fd_, &child_err)) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            CloseAll();
            return false;
        }
    } else {
        terminal_master.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        const char* name = nullptr;
        if (!terminal_master.Valid() || grantpt(terminal_master.Get()) != 0 ||
            unlockpt(terminal_master.Get()) != 0 ||
            (name = ptsname(terminal_master.Get())) == nullptr) {
            error_ = std::string("pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        slave_name = name;
        // While the parent holds this descriptor, the master sees no hang-up when the child goes.
        // DrainTerminal relies on that.
        terminal_slave_.Reset(open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!terminal_slave_.Valid()) {
            error_ = std::string("open ") + slave_name + ": " + std::strerror(errno);
            return false;
        }
    }

    // The body runs in the forked child, on its own copy of the captured variables. It either
    // becomes the new program or leaves through ReportAndExit.
    const pid_t pid = Spawn([&]() -> int {
        if (pin && sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
            ReportAndExit(report_write.Get());
        }
        // A session of its own: without a terminal of its own the child has no
        // controlling terminal at all, so it can never read its parent's.
        setsid();
        if (options.stdio == Stdio::kPipes) {
            dup2(child_in.Get(), 0);
            dup2(child_out.Get(), 1);
            dup2(child_err.Get(), 2);
        } else {
            int slave = open(slave_name.c_str(), O_RDWR);
            // TIOCSCTTY works only for a session leader without a controlling terminal, hence
            // after setsid.
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
                ReportAndExit(report_write.Get());
            }
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
        }
        ExecChild(report_write.Get(), argv.data(), envp.data());
    });
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        CloseAll();
        return false;
    }

    pid_ = pid;
    // The parent's copy has to go before the read below, which would otherwise never see the pipe
    // close.
    report_write.Reset();
    // Likewise, the output pipes reach their end only when the parent holds no write end of them.
    child_in.Reset();
    child_out.Reset();
    child_err.Reset();
    if (options.stdio == Stdio::kPipes) {
        SetNonBlocking(in_fd_.Get());
        SetNonBlocking(out_fd_.Get());
        SetNonBlocking(err_fd_.Get());
    } else {
        // The master carries both directions. Input gets a duplicate, so that in_fd_ and out_fd_
        // can be closed separately.
        in_fd_.Reset(fcntl(terminal_master.Get(), F_DUPFD_CLOEXEC, 0));
        out_fd_ = std::move(terminal_master);
        SetNonBlocking(in_fd_.Get());
        SetNonBlocking(out_fd_.Get());
    }

    // The report pipe closes on exec; a byte on it is exec's errno.
    int exec_error = 0;
    ssize_t got;
    // Blocks until the child has run exec or ended: 0 bytes mean that no error was reported,
    // anything more is the errno.
    while ((got = read(report_read.Get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
        error_ = "cannot run " + options.argv[0] + ": " + std::strerror(exec_error);
        int status = 0;
        // The child exits by itself after its report, so this wait needs no time-out.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        CloseAll();
        return false;
    }
    return true;
}

void Process::Write(std::string_view bytes) {
    // Once all is written the buffer starts afresh. Otherwise new bytes go behind the old: with 10
    // queued and 4 written, adding 5 leaves 11 pending.
    if (input_written_ == input_.size()) {
        input_.clear();
        input_written_ = 0;
    }
    input_.append(bytes);
}

void Process::WriteOwned(std::string bytes) {
    // Bytes queued earlier must go out first, so the string can replace the buffer only when none
    // are left.
    if (pending_input() > 0) {
        Write(std::string_view(bytes));
        return;
    }
    input_ = std::move(bytes);
    input_written_ = 0;
}

void Process::CloseInput() {
    close_input_ = true;
    // With bytes still queued, PumpOnce closes the input after the last of them.
    if (pending_input() == 0 && !terminal_slave_.Valid()) {
        in_fd_.Reset();
    }
}

void Process::Append(std::string* text, std::size_t* line_feeds, const char* bytes,
                     std::size_t count) {
    if (line_feeds != nullptr) {
        *line_feeds += static_cast<std::size_t>(std::count(bytes, bytes + count, '\n'));
    }
    text->append(bytes, count);
    // Trimmed once it holds twice the limit, so that trimming costs little.
    if (keep_output_ > 0 && text->size() > 2 * keep_output_) {
        // With a limit of 100, a text of 200 bytes stays whole, and one of 201 is cut to its last
        // 100.
        text->erase(0, text->size() - keep_output_);
    }
}

void Process::ReadAvailable(UniqueFd* fd, std::string* text, std::size_t* line_feeds) {
    char buffer[65536];
    for (;;) {
        // The descriptor must be non-blocking, or the read after the last available byte would
        // hang.
        ssize_t got = read(fd->Get(), buffer, sizeof buffer);
        if (got > 0) {
            Append(text, line_feeds, buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        fd->Reset();  // end of output (or EIO: a terminal whose child is gone)
        return;
    }
}

void Process::PumpOnce(milliseconds wait) {
    pollfd fds[3];
    int count = 0;
    int out_index = -1;
    int err_index = -1;
    int in_index = -1;
    if (out_fd_.Valid()) {
        out_index = count;
        fds[count++] = pollfd{out_fd_.Get(), POLLIN, 0};
    }
    if (err_fd_.Valid()) {
        err_index = count;
        fds[count++] = pollfd{err_fd_.Get(), POLLIN, 0};
    }
    // An idle input is left out: a pipe with room is always writable, so poll would return at once
    // each round.
    if (in_fd_.Valid() && pending_input() > 0) {
        in_index = count;
        fds[count++] = pollfd{in_fd_.Get(), POLLOUT, 0};
    }
    // Returns without waiting, so a caller that loops must check for open streams itself, as
    // PumpUntil and Wait do.
    if (count == 0) {
        return;
    }
    int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    if (ready <= 0) {
        return;
    }
    // Input first: the child gets on with it while its output is read.
    if (in_index >= 0 && fds[in_index].revents != 0) {
        if ((fds[in_index].revents & (POLLERR | POLLHUP)) != 0) {
            // Counting the lost bytes as written brings pending_input() to 0, so that nothing goes
            // on waiting to send them.
            input_written_ = input_.size();  // the child closed its input
            in_fd_.Reset();
        } else {
            ssize_t put = write(in_fd_.Get(), input_.data() + input_written_, pending_input());
            // A write may take only part of the bytes; the offset moves on and the next round
            // sends the rest.
            if (put > 0) {
                input_written_ += static_cast<std::size_t>(put);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                input_written_ = input_.size();
                in_fd_.Reset();
            }
        }
    }
    if (close_input_ && pending_input() == 0 && !terminal_slave_.Valid()) {
        in_fd_.Reset();
    }
    // Any event counts, a hang-up included, so that the last bytes are read and the end of the
    // stream is noticed.
    if (out_index >= 0 && fds[out_index].revents != 0) {
        ReadAvailable(&out_fd_, &out_, &line_feeds_);
    }
    if (err_index >= 0 && fds[err_index].revents != 0) {
        ReadAvailable(&err_fd_, &err_, nullptr);
    }
}

bool Process::PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        Clock::time_point now = Clock::now();
        // With the output closed and no input that can still be sent, further rounds would change
        // nothing.
        if (now >= deadline || (!OutputOpen() && (!in_fd_.Valid() || pending_input() == 0))) {
            return done();
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        // The cast rounds down, so 0.4 ms left would become a poll of 0 and a busy loop; the added
        // millisecond prevents that. The cap of 100 ms lets `done` be checked again even when the
        // streams are silent.
        PumpOnce(std::min(left + milliseconds(1), milliseconds(100)));
    }
}

bool Process::WaitForOutput(std::string_view text, milliseconds timeout) {
    // Searches only what is kept: with keep_output, text that was trimmed away is no longer found.
    return PumpUntil([&] { return out_.find(text) != std::string::npos; }, timeout);
}

void Process::DrainTerminal() {
    // The child is gone: what it wrote is in the terminal's buffer.
    while (out_fd_.Valid()) {
        char buffer[65536];
        ssize_t got = read(out_fd_.Get(), buffer, sizeof buffer);
        if (got > 0) {
            Append(&out_, &line_feeds_, buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // Usually EAGAIN, meaning the buffer is empty. The slave held open here hides the end
            // of the stream, so waiting for one would only use up the time.
            break;
        }
    }
}

ExitStatus Process::Wait(milliseconds timeout) {
    if (pid_ <= 0) {
        return ExitStatus{};
    }
    const ExitStatus result = AwaitExit(pid_, timeout, [this] {
        if (OutputOpen()) {
            // The short wait also bounds how late the child's exit is noticed when the streams are
            // silent.
            PumpOnce(milliseconds(5));
        } else {
            usleep(1000);
        }
    });
    pid_ = -1;
    // Collect what is left of the output: a pipe's writer may live on in a
    // grandchild, so this is bounded too.
    if (terminal_slave_.Valid()) {
        DrainTerminal();
    } else {
        // The condition never holds, so this reads until the streams end or the time is up: 100 ms
        // after a kill, 5 seconds otherwise.
        PumpUntil([] { return false; }, milliseconds(result.timed_out ? 100 : 5000));
    }
    return result;
}

bool Process::Signal(int signal_number) {
    // The check matters: kill with a PID of -1 would signal every process this one may signal.
    return pid_ > 0 && kill(pid_, signal_number) == 0;
}

RunResult RunProcess(const ProcessOptions& options, std::string_view input, milliseconds timeout) {
    RunResult result;
    Process process;
    if (!process.Start(options)) {
        result.error = process.error();
        return result;
    }
    result.started = true;
    // This only queues the input; the bytes are written when Wait pumps.
    process.Write(input);
    process.CloseInput();
    result.exit = process.Wait(timeout);
    result.out = process.out();
    result.err = process.err();
    return result;
}

}  // namespace harness
