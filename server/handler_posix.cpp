// SPDX-License-Identifier: MIT
// The handler's processes on Linux: fork and exec, pipes or a pty, and waits
// bounded by the time-out and cut short by a stop.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "server/handler.h"
#include "server/platform.h"

namespace share_server {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for the program looks at the stop flag: a stop ends it
// within this, and an idle server never waits here.
constexpr int kStopPollMs = 20;

void CloseFd(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

std::string StatusText(int status) {
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    if (WIFSIGNALED(status)) {
        return "killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "status " + std::to_string(status);
}

// A started program: its process (leader of a group of its own), the write
// end of its standard input and the read end of its standard output.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
};

// Waits for `pid` to end until `deadline`; true with its status once it has.
bool WaitForExit(pid_t pid, Clock::time_point deadline, int* status) {
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Ends the program and whatever it started in its group, and reaps it:
// end of input first, then SIGTERM, then SIGKILL, half a second apart.
// Returns its status.
int EndChild(Child* child, bool kill_now) {
    CloseFd(&child->in);
    CloseFd(&child->out);
    int status = 0;
    if (child->pid <= 0) {
        return status;
    }
    const auto grace = std::chrono::milliseconds(500);
    if (kill_now) {
        kill(-child->pid, SIGKILL);
        WaitForExit(child->pid, Clock::time_point::max(), &status);
    } else if (!WaitForExit(child->pid, Clock::now() + grace, &status)) {
        kill(-child->pid, SIGTERM);
        if (!WaitForExit(child->pid, Clock::now() + grace, &status)) {
            kill(-child->pid, SIGKILL);
            WaitForExit(child->pid, Clock::time_point::max(), &status);
        }
    }
    // What it left running in its group goes with it.
    kill(-child->pid, SIGKILL);
    child->pid = -1;
    return status;
}

// Opens a pty whose far end the program gets as its standard output: it then
// writes line by line, as to a terminal. Raw, so bytes pass unchanged (no
// "\r\n" for "\n"). False when the system has no pty to give.
bool OpenPty(int* master, int* slave) {
    *master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0) {
        return false;
    }
    char name[128];
    if (grantpt(*master) != 0 || unlockpt(*master) != 0 ||
        ptsname_r(*master, name, sizeof name) != 0) {
        CloseFd(master);
        return false;
    }
    *slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (*slave < 0 || tcgetattr(*slave, &mode) != 0) {
        CloseFd(slave);
        CloseFd(master);
        return false;
    }
    cfmakeraw(&mode);
    if (tcsetattr(*slave, TCSANOW, &mode) != 0) {
        CloseFd(slave);
        CloseFd(master);
        return false;
    }
    return true;
}

// Starts `argv` with its standard input and output ours (the output through
// a pty when `pty`), its standard error the server's. False with one line in
// `*error` when it cannot be run.
bool Spawn(const std::vector<std::string>& argv, bool pty, Child* child, std::string* error) {
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};  // [0] ours, [1] the program's
    int exec_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* fd :
             {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &exec_pipe[0], &exec_pipe[1]}) {
            CloseFd(fd);
        }
    };
    bool piped = pipe2(in_pipe, O_CLOEXEC) == 0 && pipe2(exec_pipe, O_CLOEXEC) == 0;
    const bool have_pty = piped && pty && OpenPty(&out_pipe[0], &out_pipe[1]);
    if (piped && !have_pty) {
        if (pty) {
            std::fprintf(stderr,
                         "share-server: no pty for the co-process (%s); it writes to a pipe, "
                         "where a program that buffers its output times out\n",
                         std::strerror(errno));
        }
        piped = pipe2(out_pipe, O_CLOEXEC) == 0;
    }
    if (!piped) {
        *error = std::string("cannot make its pipes: ") + std::strerror(errno);
        close_all();
        return false;
    }
    std::vector<char*> args;
    for (const std::string& word : argv) {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot fork: ") + std::strerror(errno);
        close_all();
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the server has threads.
        // A group of its own, so a terminal's Ctrl+C reaches the server, which
        // stops it; and it dies with the server, however the server ends.
        // With a pty it leads a session whose terminal that pty is: when it
        // dies, the kernel hangs the pty up, and what it started in its group
        // gets SIGHUP, even after a SIGKILL of the server.
        if (have_pty) {
            setsid();
        } else {
            setpgid(0, 0);
        }
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        if (have_pty) {
            ioctl(STDOUT_FILENO, TIOCSCTTY, 0);
        }
        execvp(args[0], args.data());
        const int err = errno;
        ssize_t written = write(exec_pipe[1], &err, sizeof err);
        (void)written;
        _exit(127);
    }
    if (!have_pty) {
        setpgid(pid, pid);  // also here, so a kill of the group never misses it
    }
    CloseFd(&in_pipe[0]);
    CloseFd(&out_pipe[1]);
    CloseFd(&exec_pipe[1]);
    int exec_errno = 0;
    ssize_t got;
    do {
        got = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    CloseFd(&exec_pipe[0]);
    child->pid = pid;
    child->in = in_pipe[1];
    child->out = out_pipe[0];
    in_pipe[1] = -1;
    out_pipe[0] = -1;
    fcntl(child->in, F_SETFL, fcntl(child->in, F_GETFL) | O_NONBLOCK);
    fcntl(child->out, F_SETFL, fcntl(child->out, F_GETFL) | O_NONBLOCK);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        EndChild(child, true);
        *error = "cannot run " + argv[0] + ": " + std::strerror(exec_errno);
        return false;
    }
    return true;
}

// Where PATH would find `program`: false with the reason when nowhere.
bool FindProgram(const std::string& program, std::string* error) {
    auto runnable = [](const std::string& path, int* err) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            *err = errno;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            *err = EISDIR;
            return false;
        }
        if (access(path.c_str(), X_OK) != 0) {
            *err = errno;
            return false;
        }
        return true;
    };
    int err = ENOENT;
    if (program.find('/') != std::string::npos) {
        if (runnable(program, &err)) {
            return true;
        }
    } else {
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        std::size_t start = 0;
        int first_other = 0;
        for (;;) {
            const std::size_t colon = dirs.find(':', start);
            std::string dir = dirs.substr(start, colon - start);
            int this_err = 0;
            if (runnable((dir.empty() ? "." : dir) + "/" + program, &this_err)) {
                return true;
            }
            if (this_err != ENOENT && this_err != ENOTDIR && first_other == 0) {
                first_other = this_err;
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
        err = first_other != 0 ? first_other : ENOENT;
    }
    *error = "cannot run " + program + ": " + std::strerror(err);
    return false;
}

enum class Io { kDone, kTimedOut, kEnded, kStopped };

// Writes `input` to the program and reads its output into `*text` (up to
// `max_bytes`, counting the rest in `*total`): to its first line feed, which
// is not kept, when `line`, else to its end. The rest of what was read after
// that line feed goes to `*left_over`. `close_input` ends the program's input
// once it is written.
Io Exchange(Child* child, std::string_view input, bool close_input, bool line,
            std::size_t max_bytes, Clock::time_point deadline, std::string* text,
            std::uint64_t* total, std::string* left_over) {
    char buffer[65536];
    for (;;) {
        if (input.empty() && close_input) {
            CloseFd(&child->in);
        }
        pollfd fds[2] = {{child->out, POLLIN, 0}, {-1, POLLOUT, 0}};
        if (!input.empty() && child->in >= 0) {
            fds[1].fd = child->in;
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return Io::kTimedOut;
        }
        if (StopRequested()) {
            return Io::kStopped;
        }
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(left, kStopPollMs)));
        if (ready < 0 && errno != EINTR) {
            return Io::kEnded;
        }
        if (ready <= 0) {
            continue;
        }
        if (fds[1].revents != 0) {
            const ssize_t wrote = write(child->in, input.data(), input.size());
            if (wrote > 0) {
                input.remove_prefix(static_cast<std::size_t>(wrote));
            } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                // It closed its input (or ended): what it writes still counts.
                input = {};
                CloseFd(&child->in);
            }
        }
        if (fds[0].revents == 0) {
            continue;
        }
        const ssize_t got = read(child->out, buffer, sizeof buffer);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (got <= 0) {  // its end (EIO from a pty)
            return line ? Io::kEnded : Io::kDone;
        }
        std::string_view chunk(buffer, static_cast<std::size_t>(got));
        bool complete = false;
        if (line) {
            const std::size_t feed = chunk.find('\n');
            if (feed != std::string_view::npos) {
                left_over->assign(chunk.substr(feed + 1));
                chunk = chunk.substr(0, feed);
                complete = true;
            }
        }
        *total += chunk.size();
        if (text->size() < max_bytes) {
            text->append(chunk.substr(0, max_bytes - text->size()));
        }
        if (complete) {
            return Io::kDone;
        }
    }
}

HandlerAnswer Failure(std::string text) {
    HandlerAnswer answer;
    answer.kind = HandlerAnswer::Kind::kFailure;
    answer.text = "share-server: no reply: " + text;
    std::fprintf(stderr, "share-server: the handler gave no reply: %s\n", text.c_str());
    return answer;
}

HandlerAnswer Stopped() {
    HandlerAnswer answer;
    answer.kind = HandlerAnswer::Kind::kStopped;
    return answer;
}

class Coprocess final : public Handler {
  public:
    explicit Coprocess(const HandlerOptions& options) : options_(options) {}
    ~Coprocess() override { EndChild(&child_, false); }

    bool Start(std::string* error) override {
        if (!Launch(error)) {
            return false;
        }
        // One that ends at once (a wrong argument, say) is told at start.
        const auto until = Clock::now() + std::chrono::milliseconds(300);
        while (Clock::now() < until && !StopRequested()) {
            int status = 0;
            if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
                child_.pid = -1;
                EndChild(&child_, true);
                *error = options_.argv[0] + " ended at once (" + StatusText(status) + ")";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    HandlerAnswer Ask(std::string_view request, std::size_t max_bytes) override {
        if (request.find('\n') != std::string_view::npos) {
            // It would read two lines, answer twice, and every later reply
            // would be one behind.
            return Failure("a request holding a line feed cannot go to the co-process");
        }
        if (child_.pid < 0) {
            std::string error;
            const auto next_start = started_ + std::chrono::milliseconds(kRestartPauseMs);
            while (Clock::now() < next_start && !StopRequested()) {
                SleepMilliseconds(static_cast<std::uint32_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(next_start - Clock::now())
                        .count()));
            }
            if (StopRequested()) {
                return Stopped();
            }
            if (!Launch(&error)) {
                return Failure(error);
            }
            std::fprintf(stderr, "share-server: the co-process %s started again\n",
                         options_.argv[0].c_str());
        }
        DropUnasked();
        line_.assign(request);
        line_ += '\n';
        HandlerAnswer answer;
        const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
        switch (Exchange(&child_, line_, false, true, max_bytes, deadline, &answer.text,
                         &answer.full_bytes, &left_over_)) {
            case Io::kDone:
                return answer;
            case Io::kStopped:
                return Stopped();
            case Io::kTimedOut:
                // Its late answer must never pass for the next request's.
                EndChild(&child_, true);
                left_over_.clear();
                return Failure("no line from the co-process within " +
                               std::to_string(options_.timeout_ms) +
                               " ms (slow, or buffering its output); it was stopped");
            case Io::kEnded:
                break;
        }
        const int status = EndChild(&child_, true);
        left_over_.clear();
        return Failure("the co-process ended (" + StatusText(status) + ")");
    }

  private:
    bool Launch(std::string* error) {
        started_ = Clock::now();
        return Spawn(options_.argv, true, &child_, error);
    }

    // What it wrote that no request asked for would be taken for the next
    // reply: dropped, and said.
    void DropUnasked() {
        std::size_t dropped = left_over_.size();
        left_over_.clear();
        char buffer[4096];
        ssize_t got;
        while ((got = read(child_.out, buffer, sizeof buffer)) > 0) {
            dropped += static_cast<std::size_t>(got);
        }
        if (dropped != 0) {
            std::fprintf(stderr,
                         "share-server: the co-process wrote %zu bytes that no request asked "
                         "for; dropped\n",
                         dropped);
        }
    }

    const HandlerOptions& options_;
    Child child_;
    Clock::time_point started_{};
    std::string line_;
    std::string left_over_;
};

class PerRequest final : public Handler {
  public:
    explicit PerRequest(const HandlerOptions& options) : options_(options) {}

    bool Start(std::string* error) override { return FindProgram(options_.argv[0], error); }

    HandlerAnswer Ask(std::string_view request, std::size_t max_bytes) override {
        Child child;
        std::string error;
        if (!Spawn(options_.argv, false, &child, &error)) {
            return Failure(error);
        }
        input_.assign(request);
        input_ += '\n';
        HandlerAnswer answer;
        std::string unused;
        const auto deadline = Clock::now() + std::chrono::milliseconds(options_.timeout_ms);
        Io io = Exchange(&child, input_, true, false, max_bytes, deadline, &answer.text,
                         &answer.full_bytes, &unused);
        int status = 0;
        if (io == Io::kDone) {
            // Its output has ended; it may still be on its way out.
            CloseFd(&child.in);
            while (!WaitForExit(
                child.pid,
                std::min(deadline, Clock::now() + std::chrono::milliseconds(kStopPollMs)),
                &status)) {
                if (Clock::now() >= deadline) {
                    io = Io::kTimedOut;
                    break;
                }
                if (StopRequested()) {
                    io = Io::kStopped;
                    break;
                }
            }
        }
        switch (io) {
            case Io::kDone:
                EndChild(&child, true);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    return Failure(options_.argv[0] + " failed (" + StatusText(status) + ")");
                }
                // The line end a program writes after its last line is not
                // part of the reply.
                if (answer.full_bytes <= max_bytes && !answer.text.empty() &&
                    answer.text.back() == '\n') {
                    answer.text.pop_back();
                    --answer.full_bytes;
                }
                return answer;
            case Io::kStopped:
                EndChild(&child, true);
                return Stopped();
            case Io::kTimedOut:
                EndChild(&child, true);
                return Failure(options_.argv[0] + " took more than " +
                               std::to_string(options_.timeout_ms) + " ms; it was stopped");
            case Io::kEnded:
                break;
        }
        status = EndChild(&child, true);
        return Failure(options_.argv[0] + " failed (" + StatusText(status) + ")");
    }

  private:
    const HandlerOptions& options_;
    std::string input_;
};

}  // namespace

std::unique_ptr<Handler> MakeHandler(const HandlerOptions& options) {
    switch (options.mode) {
        case HandlerMode::kCoprocess:
            return std::make_unique<Coprocess>(options);
        case HandlerMode::kPerRequest:
            return std::make_unique<PerRequest>(options);
        case HandlerMode::kNone:
            break;
    }
    return nullptr;
}

}  // namespace share_server
