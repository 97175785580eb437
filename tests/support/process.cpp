/*
 * Runs one child process at a time on pipes or on a pseudo-terminal and collects its output, exit
 * status and resource usage. Starting forks and execs the program, then learns over a
 * close-on-exec pipe whether the exec worked. Input is only queued; bytes move when the waiting
 * calls pump the non-blocking descriptors with poll, so a caller has to wait for output or for the
 * end to make progress. Reaping the child resets the stored pid, which lets the same object start
 * another program, while the collected output stays until that next start.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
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

extern char** environ;

namespace share_test {
namespace {

using Clock = std::chrono::steady_clock;

// Setting the descriptor to -1 makes a second close harmless, so cleanup paths may overlap without
// closing a number that has since been reused.
void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The child's environment: the test's own, with `extra` added or replacing.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> merged;
    // The name is what stands before the first '=', so an extra "A=2" drops an inherited "A=1" but
    // leaves "AB=1" alone. An entry without '=' counts as a name as a whole.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        bool replaced = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) {
            return name_of(e) == name_of(text);
        });
        if (!replaced) {
            merged.push_back(std::move(text));
        }
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers refer into the caller's strings, which must outlive them and stay unchanged. The
// closing null is what execve takes as the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) {
        pointers.push_back(s.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Follows the shell's convention: an exit with 3 gives 3, a death by SIGKILL (9) gives 128 + 9 =
// 137. A status that is neither gives -1.
int ShellStatus(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(int report_fd, char* const argv[], char* const envp[]) {
    // Ignored signals and the signal mask survive an exec, so the SIGPIPE setting made in Start
    // and any signals blocked in the test would otherwise reach the program.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv, envp);
    // execve returns only when it fails. Its errno goes to the parent, which is blocked reading
    // the other end of this pipe.
    int error = errno;
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    // Unlike exit, this runs no exit handlers and flushes no stdio buffers, both of which are
    // copies of the test's own.
    _exit(127);
}

}  // namespace

Process::~Process() {
    // The check matters: kill with a pid of -1 would signal every process the test is allowed to
    // signal. After the kill the child is reaped, so no zombie stays behind.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CloseAll();
}

void Process::CloseAll() {
    CloseFd(&in_fd_);
    CloseFd(&out_fd_);
    CloseFd(&err_fd_);
    CloseFd(&terminal_master_);
    CloseFd(&terminal_slave_);
}

bool Process::Start(const ProcessOptions& options) {
    if (options.argv.empty()) {
        error_ = "no program given";
        return false;
    }
    if (pid_ > 0) {
        error_ = "already running";
        return false;
    }
    // Drops what an earlier run left, including descriptors and output, so nothing of it mixes
    // with the new child's.
    CloseAll();
    close_input_ = false;
    pending_input_.clear();
    out_.clear();
    err_.clear();
    error_.clear();
    // A child that ends early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    // These are built before the fork because allocating in the child could hang if another thread
    // of the test held the heap's lock at that moment. The strings must live until the exec, since
    // argv and envp point into them.
    std::vector<std::string> argv_strings = options.argv;
    std::vector<std::string> env_strings = MergeEnvironment(options.env);
    std::vector<char*> argv = CStrings(argv_strings);
    std::vector<char*> envp = CStrings(env_strings);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    std::string slave_name;
    if (options.stdio == Stdio::kPipes) {
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            // Pipes that were not made are still -1 here and are skipped.
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]}) {
                if (fd >= 0) close(fd);
            }
            return false;
        }
    } else {
        terminal_master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        const char* name = nullptr;
        if (terminal_master_ < 0 || grantpt(terminal_master_) != 0 ||
            unlockpt(terminal_master_) != 0 || (name = ptsname(terminal_master_)) == nullptr) {
            error_ = std::string("pseudo-terminal: ") + std::strerror(errno);
            CloseAll();
            close(report[0]);
            close(report[1]);
            return false;
        }
        // ptsname returns a static buffer that a later call may overwrite, hence the copy.
        slave_name = name;
        // The test keeps this end open for the whole run. The master then sees no hang-up when the
        // child ends, and a descriptor that is not -1 here also tells the other methods that the
        // child runs on a terminal.
        terminal_slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_slave_ < 0) {
            error_ = std::string("open ") + slave_name + ": " + std::strerror(errno);
            CloseAll();
            close(report[0]);
            close(report[1]);
            return false;
        }
    }

    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]}) {
            if (fd >= 0) close(fd);
        }
        CloseAll();
        return false;
    }
    if (pid == 0) {
        // The child goes with the test, even when the test is killed: a client
        // blocked in its wait for a reply would otherwise wait for ever.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after the prctl call. A changed parent
        // pid means it died between the fork and that call.
        if (getppid() != parent) {
            _exit(127);
        }
        // A session of its own: without a terminal of its own the child has no
        // controlling terminal at all, so it can never read the test's.
        setsid();
        if (options.stdio == Stdio::kPipes) {
            // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive the exec
            // while the original pipe ends close.
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
        } else {
            // Only a session leader without a controlling terminal can acquire one, so this has to
            // follow setsid. A failure is reported the same way as a failed exec.
            int slave = open(slave_name.c_str(), O_RDWR);
            if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
                int error = errno;
                ssize_t ignored = write(report[1], &error, sizeof error);
                (void)ignored;
                _exit(127);
            }
            dup2(slave, 0);
            dup2(slave, 1);
            dup2(slave, 2);
            if (slave > 2) close(slave);
        }
        ExecChild(report[1], argv.data(), envp.data());
    }

    pid_ = pid;
    // The test's own copy of the write end has to go before the read below, which would otherwise
    // never see the end of the pipe.
    close(report[1]);
    if (options.stdio == Stdio::kPipes) {
        // If the test kept the child's ends, the output pipes would never report their end, and a
        // child that closed its input would go unnoticed.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_fd_ = in[1];
        out_fd_ = out[0];
        err_fd_ = err[0];
        SetNonBlocking(in_fd_);
        SetNonBlocking(out_fd_);
        SetNonBlocking(err_fd_);
    } else {
        // Input and output each own a descriptor for the master, so closing one leaves the other
        // usable. On a terminal err_fd_ stays -1 and the child's stderr arrives mixed into out_.
        in_fd_ = fcntl(terminal_master_, F_DUPFD_CLOEXEC, 0);
        out_fd_ = terminal_master_;
        terminal_master_ = -1;
        SetNonBlocking(in_fd_);
        SetNonBlocking(out_fd_);
    }

    // The report pipe closes on exec; a byte on it is exec's errno.
    int exec_error = 0;
    ssize_t got;
    while ((got = read(report[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    if (got > 0) {
        error_ = "cannot run " + options.argv[0] + ": " + std::strerror(exec_error);
        // The failed child has already left or is about to; reaping it here lets Start be called
        // again.
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        CloseAll();
        return false;
    }
    return true;
}

void Process::Write(std::string_view bytes) {
    pending_input_.append(bytes);
}

void Process::CloseInput() {
    close_input_ = true;
    // On a terminal the input stays open: the output descriptor refers to the same master, so
    // closing this one would not end the child's input. With bytes still queued, PumpOnce closes
    // it after the last one.
    if (pending_input_.empty() && terminal_slave_ < 0) {
        CloseFd(&in_fd_);
    }
}

// Does a single round of poll and moves what is ready. A time-out or an interrupted poll simply
// returns, because the callers loop.
void Process::PumpOnce(milliseconds wait) {
    pollfd fds[3];
    int count = 0;
    int out_index = -1;
    int err_index = -1;
    int in_index = -1;
    if (out_fd_ >= 0) {
        out_index = count;
        fds[count++] = pollfd{out_fd_, POLLIN, 0};
    }
    if (err_fd_ >= 0) {
        err_index = count;
        fds[count++] = pollfd{err_fd_, POLLIN, 0};
    }
    // Input is polled only while something is queued; an empty pipe is always writable and would
    // make poll return at once.
    if (in_fd_ >= 0 && !pending_input_.empty()) {
        in_index = count;
        fds[count++] = pollfd{in_fd_, POLLOUT, 0};
    }
    if (count == 0) {
        return;
    }
    int ready = poll(fds, static_cast<nfds_t>(count), static_cast<int>(wait.count()));
    if (ready <= 0) {
        return;
    }
    auto read_into = [](int* fd, std::string* text) {
        char buffer[65536];
        for (;;) {
            ssize_t got = read(*fd, buffer, sizeof buffer);
            if (got > 0) {
                text->append(buffer, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && errno == EAGAIN) {
                return;
            }
            CloseFd(fd);  // end of output (or EIO: a terminal whose child is gone)
            return;
        }
    };
    // Any event counts, not just POLLIN: the end of a pipe can arrive as POLLHUP alone, and only
    // the read that follows closes the descriptor.
    if (out_index >= 0 && fds[out_index].revents != 0) {
        read_into(&out_fd_, &out_);
    }
    if (err_index >= 0 && fds[err_index].revents != 0) {
        read_into(&err_fd_, &err_);
    }
    if (in_index >= 0 && fds[in_index].revents != 0) {
        if ((fds[in_index].revents & (POLLERR | POLLHUP)) != 0) {
            pending_input_.clear();  // the child closed its input
            CloseFd(&in_fd_);
        } else {
            // A pipe may take only part of the bytes; the rest stays queued for the next round.
            ssize_t put = write(in_fd_, pending_input_.data(), pending_input_.size());
            if (put > 0) {
                pending_input_.erase(0, static_cast<size_t>(put));
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                pending_input_.clear();
                CloseFd(&in_fd_);
            }
        }
    }
    if (close_input_ && pending_input_.empty() && terminal_slave_ < 0) {
        CloseFd(&in_fd_);
    }
}

bool Process::PumpUntil(const std::function<bool()>& done, milliseconds timeout) {
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (done()) {
            return true;
        }
        Clock::time_point now = Clock::now();
        // Gives up early once no output can come and no input is left to deliver. The condition is
        // tested one last time, as the last round may have met it.
        if (now >= deadline || (!OutputOpen() && (in_fd_ < 0 || pending_input_.empty()))) {
            return done();
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        // The remaining time is cut to whole milliseconds, so 0.4 ms left would become 0 and poll
        // would spin; the added one makes it 1. With 250 ms left the round is capped at 100.
        PumpOnce(std::min(left + milliseconds(1), milliseconds(100)));
    }
}

bool Process::WaitForOutput(std::string_view text, milliseconds timeout) {
    return PumpUntil([&] { return out_.find(text) != std::string::npos; }, timeout);
}

void Process::DrainTerminal() {
    // The child is gone: what it wrote is in the terminal's buffer.
    while (out_fd_ >= 0) {
        char buffer[65536];
        ssize_t got = read(out_fd_, buffer, sizeof buffer);
        if (got > 0) {
            out_.append(buffer, static_cast<size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
}

// Polls for the child's end while pumping its output, since a child facing a full pipe would block
// and never exit. Without a running child it returns a default status at once.
ExitStatus Process::Wait(milliseconds timeout) {
    ExitStatus result;
    if (pid_ <= 0) {
        return result;
    }
    Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        int wait_status = 0;
        pid_t ended = wait4(pid_, &wait_status, WNOHANG, &result.usage);
        if (ended == pid_) {
            pid_ = -1;
            result.status = ShellStatus(wait_status);
            result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
            break;
        }
        if (ended < 0 && errno != EINTR) {
            pid_ = -1;
            break;
        }
        if (Clock::now() >= deadline) {
            // The child may end by itself just before the kill, so the status is taken from the
            // reaping and not assumed to be 137.
            kill(pid_, SIGKILL);
            while (wait4(pid_, &wait_status, 0, &result.usage) < 0 && errno == EINTR) {
            }
            pid_ = -1;
            result.timed_out = true;
            result.status = ShellStatus(wait_status);
            result.signal = WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0;
            break;
        }
        if (OutputOpen()) {
            PumpOnce(milliseconds(5));
        } else {
            usleep(1000);
        }
    }
    // Collect what is left of the output: a pipe's writer may live on in a
    // grandchild, so this is bounded too.
    if (terminal_slave_ >= 0) {
        DrainTerminal();
    } else {
        // The condition is never true, so this runs until both output pipes close and no input can
        // be sent, or the bound passes: 5 s normally, 100 ms after a time-out.
        PumpUntil([] { return false; }, milliseconds(result.timed_out ? 100 : 5000));
    }
    return result;
}

bool Process::Signal(int signal_number) {
    return pid_ > 0 && kill(pid_, signal_number) == 0;
}

// Write and CloseInput only prepare the input; it is Wait that feeds it while reading the output,
// so large amounts in both directions do not block each other.
RunResult RunProcess(const ProcessOptions& options, std::string_view input, milliseconds timeout) {
    RunResult result;
    Process process;
    if (!process.Start(options)) {
        result.error = process.error();
        return result;
    }
    result.started = true;
    process.Write(input);
    process.CloseInput();
    result.exit = process.Wait(timeout);
    result.out = process.out();
    result.err = process.err();
    return result;
}

}  // namespace share_test
