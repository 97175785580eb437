#include "bench/programs.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/object_store.h"
#include "bench/pingpong.h"

extern char** environ;

namespace bench {

namespace {

// The banner share-client prints before its first reply: four line feeds.
constexpr std::size_t kBannerLines = 4;
constexpr const char kReplyPrefix[] = "[server] ";

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

bool MakePipe(Fd* read_end, Fd* write_end) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        return false;
    }
    read_end->Reset(p[0]);
    write_end->Reset(p[1]);
    return true;
}

// A program started by the benchmark, with its standard input and output on
// pipes. The destructor kills it by PID if it is still running.
class Program {
  public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { Kill(); }

    // Starts argv[0] on `cpus`. posix_spawn takes the affinity of the caller,
    // so the caller's is set for the moment of the spawn.
    bool Start(const std::vector<std::string>& argv, const std::vector<int>& cpus,
               std::string* error) {
        Fd in_read;
        Fd out_write;
        if (!MakePipe(&in_read, &in_) || !MakePipe(&out_, &out_write)) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_read.Get(), 0);
        posix_spawn_file_actions_adddup2(&actions, out_write.Get(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        cpu_set_t saved;
        CPU_ZERO(&saved);
        sched_getaffinity(0, sizeof saved, &saved);
        PinToCpus(cpus);
        const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
        sched_setaffinity(0, sizeof saved, &saved);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            *error = argv[0] + ": " + std::strerror(rc);
            return false;
        }
        started_ns_ = MonotonicNs();
        fcntl(in_.Get(), F_SETFL, O_NONBLOCK);
        fcntl(out_.Get(), F_SETFL, O_NONBLOCK);
        return true;
    }

    // Reads output until it holds `lines` line feeds in all, or the time-out.
    bool ReadLines(std::size_t lines, int timeout_ms, std::string* error) {
        const std::uint64_t deadline = MonotonicNs() + std::uint64_t(timeout_ms) * 1000000u;
        while (lines_seen_ < lines) {
            const std::uint64_t now = MonotonicNs();
            if (now >= deadline) {
                *error = "no output for too long (" + std::to_string(lines_seen_) + " of " +
                         std::to_string(lines) + " lines)";
                return false;
            }
            pollfd pfd{out_.Get(), POLLIN, 0};
            poll(&pfd, 1, static_cast<int>((deadline - now) / 1000000u) + 1);
            if (!Drain(error)) {
                return false;
            }
        }
        return true;
    }

    // Writes `data` while reading output, until all of it is written and the
    // output holds `lines` line feeds.
    bool Pump(const std::string& data, std::size_t lines, int timeout_ms, std::string* error) {
        std::size_t written = 0;
        const std::uint64_t deadline = MonotonicNs() + std::uint64_t(timeout_ms) * 1000000u;
        while (written < data.size() || lines_seen_ < lines) {
            const std::uint64_t now = MonotonicNs();
            if (now >= deadline) {
                *error = "timed out after " + std::to_string(lines_seen_) + " of " +
                         std::to_string(lines) + " lines";
                return false;
            }
            pollfd pfd[2] = {{out_.Get(), POLLIN, 0}, {in_.Get(), POLLOUT, 0}};
            const nfds_t n = written < data.size() ? 2 : 1;
            poll(pfd, n, 100);
            if (n == 2 && (pfd[1].revents & (POLLOUT | POLLERR)) != 0) {
                const std::size_t chunk = std::min<std::size_t>(data.size() - written, 1 << 16);
                const ssize_t got = write(in_.Get(), data.data() + written, chunk);
                if (got > 0) {
                    written += static_cast<std::size_t>(got);
                } else if (got < 0 && errno != EAGAIN && errno != EINTR) {
                    *error = std::string("write to the program: ") + std::strerror(errno);
                    return false;
                }
            }
            if (!Drain(error)) {
                return false;
            }
        }
        return true;
    }

    bool Write(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            pollfd pfd{in_.Get(), POLLOUT, 0};
            poll(&pfd, 1, 1000);
            const ssize_t got = write(in_.Get(), data.data() + done, data.size() - done);
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            }
            done += got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        return true;
    }

    void CloseInput() { in_.Reset(); }

    // Closes the input, reads the output to its end and waits for the exit.
    bool Finish(int timeout_ms, int* status, rusage* usage, std::string* error) {
        CloseInput();
        const std::uint64_t deadline = MonotonicNs() + std::uint64_t(timeout_ms) * 1000000u;
        for (;;) {
            const pid_t got = wait4(pid_, status, WNOHANG, usage);
            if (got == pid_) {
                pid_ = -1;
                return true;
            }
            if (MonotonicNs() > deadline) {
                *error = "did not end in time";
                Kill();
                return false;
            }
            pollfd pfd{out_.Get(), POLLIN, 0};
            poll(&pfd, 1, 10);
            if (out_.Get() >= 0 && !Drain(error)) {
                return false;
            }
        }
    }

    // SIGTERM, then SIGKILL if it does not end within `grace_ms`.
    void Stop(int grace_ms) {
        if (pid_ <= 0) {
            return;
        }
        kill(pid_, SIGTERM);
        const std::uint64_t deadline = MonotonicNs() + std::uint64_t(grace_ms) * 1000000u;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (MonotonicNs() > deadline) {
                Kill();
                return;
            }
            usleep(2000);
        }
        pid_ = -1;
    }

    pid_t Pid() const { return pid_; }
    std::uint64_t StartedNs() const { return started_ns_; }
    std::size_t LinesSeen() const { return lines_seen_; }
    const std::string& Tail() const { return tail_; }

  private:
    bool Drain(std::string* error) {
        char buf[1 << 16];
        for (;;) {
            const ssize_t got = read(out_.Get(), buf, sizeof buf);
            if (got > 0) {
                const std::size_t n = static_cast<std::size_t>(got);
                for (std::size_t i = 0; i < n; ++i) {
                    lines_seen_ += buf[i] == '\n' ? 1 : 0;
                }
                tail_.append(buf, n);
                if (tail_.size() > 4096) {
                    tail_.erase(0, tail_.size() - 512);
                }
                continue;
            }
            if (got == 0) {
                out_.Reset();
                return true;
            }
            if (errno == EAGAIN || errno == EINTR) {
                return true;
            }
            *error = std::string("read from the program: ") + std::strerror(errno);
            return false;
        }
    }

    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    pid_t pid_ = -1;
    Fd in_;
    Fd out_;
    std::uint64_t started_ns_ = 0;
    std::size_t lines_seen_ = 0;
    std::string tail_;
};

// share-server in a private store, ready to answer.
bool StartServer(const ProgramRun& run, const std::vector<std::string>& extra, Program* server,
                 std::string* error) {
    std::vector<std::string> argv{run.server, "--exit-after=900"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!server->Start(argv, {run.client_cpu, run.server_cpu}, error)) {
        return false;
    }
    if (!server->ReadLines(1, 10000, error) ||
        server->Tail().find("share-server: ready") == std::string::npos) {
        *error = "share-server did not get ready: " + *error;
        return false;
    }
    return true;
}

// Line i of the input: a number and 0..39 letters, 8 to 47 bytes.
std::string MakeInput(std::size_t lines, std::string* last) {
    std::string input;
    input.reserve(lines * 30);
    char buf[64];
    for (std::size_t i = 0; i < lines; ++i) {
        const int fill = static_cast<int>((i * 7) % 40);
        const int n = std::snprintf(buf, sizeof buf, "%07zu %.*s", i, fill,
                                    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
        input.append(buf, static_cast<std::size_t>(n));
        input.push_back('\n');
        if (i + 1 == lines) {
            last->assign(buf, static_cast<std::size_t>(n));
        }
    }
    return input;
}

// The last line of `tail`'s text (without its line feed).
std::string LastLine(const std::string& tail) {
    if (tail.empty()) {
        return "";
    }
    const std::size_t end = tail.back() == '\n' ? tail.size() - 1 : tail.size();
    const std::size_t start = tail.rfind('\n', end == 0 ? 0 : end - 1);
    return tail.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1));
}

long long ProcField(pid_t pid, const char* file, const char* key) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long long value = -1;
    const std::size_t key_len = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, key_len) == 0) {
            value = std::atoll(line + key_len);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// What /proc says of a program that has done its work but not yet ended.
struct ProcessCounters {
    long long hwm_kib = -1;
    long long read_calls = -1;
    long long write_calls = -1;
    std::int64_t cpu_ns = 0;
};

ProcessCounters ReadCounters(pid_t pid) {
    ProcessCounters c;
    c.hwm_kib = ProcField(pid, "status", "VmHWM:");
    c.read_calls = ProcField(pid, "io", "syscr:");
    c.write_calls = ProcField(pid, "io", "syscw:");
    c.cpu_ns = OtherProcessCpuNs(pid);
    return c;
}

// Fills in the figures of a finished pipe run that started at `start_ns`.
void CompletePipeResult(const ProcessCounters& c, const rusage& usage, std::uint64_t start_ns,
                        std::uint64_t end_ns, PipeResult* result) {
    const auto lines = static_cast<double>(result->lines);
    result->read_calls = c.read_calls;
    result->write_calls = c.write_calls;
    result->seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    result->lines_per_s = lines / result->seconds;
    result->ns_per_line = result->seconds * 1e9 / lines;
    // ru_maxrss also counts the pages the spawning process had: VmHWM of the
    // program's own address space is its figure.
    result->peak_rss_kib = c.hwm_kib > 0 ? static_cast<long>(c.hwm_kib) : usage.ru_maxrss;
    result->cpu_ns_per_line = static_cast<double>(c.cpu_ns) / lines;
    result->ok = true;
}

PipeResult PipeThroughClient(const ProgramRun& run, std::size_t lines, const std::string& input,
                             const std::string& last) {
    PipeResult result;
    result.name = "share-client + share-server (2 free)";
    result.lines = lines;
    PrivateStore store;
    Program server;
    Program client;
    if (!store.Create(&result.error) || !StartServer(run, {}, &server, &result.error)) {
        return result;
    }
    if (!client.Start({run.client}, {run.client_cpu, run.server_cpu}, &result.error)) {
        return result;
    }
    const int timeout_ms = 60000 + static_cast<int>(lines / 10);
    if (!client.Pump(input, kBannerLines + lines, timeout_ms, &result.error)) {
        return result;
    }
    const std::uint64_t end = MonotonicNs();
    // All replies are out and the client waits for its next line: its
    // counters are final but for the exit.
    const ProcessCounters counters = ReadCounters(client.Pid());
    const std::string last_reply = LastLine(client.Tail());
    if (last_reply != kReplyPrefix + last) {
        result.error = "the last reply was '" + last_reply + "'";
        return result;
    }
    client.Write("exit\n");
    int status = 0;
    rusage usage{};
    if (!client.Finish(10000, &status, &usage, &result.error)) {
        return result;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.error = "share-client ended with status " + std::to_string(status);
        return result;
    }
    server.Stop(5000);
    CompletePipeResult(counters, usage, client.StartedNs(), end, &result);
    return result;
}

PipeResult PipeThroughCat(const ProgramRun& run, std::size_t lines, const std::string& input) {
    PipeResult result;
    result.name = "cat (2 free)";
    result.lines = lines;
    Program cat;
    if (!cat.Start({"/bin/cat"}, {run.client_cpu, run.server_cpu}, &result.error)) {
        return result;
    }
    if (!cat.Pump(input, lines, 60000 + static_cast<int>(lines / 10), &result.error)) {
        return result;
    }
    const std::uint64_t end = MonotonicNs();
    const ProcessCounters counters = ReadCounters(cat.Pid());
    int status = 0;
    rusage usage{};
    if (!cat.Finish(10000, &status, &usage, &result.error)) {
        return result;
    }
    CompletePipeResult(counters, usage, cat.StartedNs(), end, &result);
    return result;
}

IdleResult NamedIdle(const char* name) {
    IdleResult r;
    r.name = name;
    return r;
}

// Sleeps `seconds` and returns the CPU time `pid` used meanwhile.
bool CpuOver(pid_t pid, double seconds, IdleResult* out) {
    const std::int64_t c0 = OtherProcessCpuNs(pid);
    const std::uint64_t t0 = MonotonicNs();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const std::int64_t c1 = OtherProcessCpuNs(pid);
    out->seconds = static_cast<double>(MonotonicNs() - t0) / 1e9;
    if (c0 < 0 || c1 < 0) {
        out->error = "cannot read the CPU time of process " + std::to_string(pid);
        return false;
    }
    out->cpu_ns = static_cast<double>(c1 - c0);
    out->ok = true;
    return true;
}

void IdleOnInput(const ProgramRun& run, double seconds, std::vector<IdleResult>* results) {
    IdleResult on_input = NamedIdle("client blocked on input");
    IdleResult server_idle = NamedIdle("share-server with nothing to do");
    PrivateStore store;
    Program server;
    Program client;
    std::string error;
    if (store.Create(&error) && StartServer(run, {}, &server, &error) &&
        client.Start({run.client}, {run.client_cpu, run.server_cpu}, &error) &&
        client.ReadLines(kBannerLines, 10000, &error)) {
        usleep(50000);
        const std::int64_t s0 = OtherProcessCpuNs(server.Pid());
        CpuOver(client.Pid(), seconds, &on_input);
        const std::int64_t s1 = OtherProcessCpuNs(server.Pid());
        server_idle.seconds = on_input.seconds;
        server_idle.cpu_ns = static_cast<double>(s1 - s0);
        server_idle.ok = s0 >= 0 && s1 >= 0;
        client.Write("exit\n");
        int status = 0;
        rusage usage{};
        client.Finish(10000, &status, &usage, &error);
    }
    on_input.error = on_input.ok ? "" : error;
    server_idle.error = server_idle.ok ? "" : error;
    results->push_back(on_input);
    results->push_back(server_idle);
}

void IdleOnReply(const ProgramRun& run, double seconds, std::vector<IdleResult>* results) {
    IdleResult on_reply = NamedIdle("client blocked on a reply");
    PrivateStore store;
    Program server;
    Program client;
    std::string error;
    const int delay_ms = static_cast<int>(seconds * 1000) + 300;
    if (store.Create(&error) &&
        StartServer(run, {"--delay-ms=" + std::to_string(delay_ms)}, &server, &error) &&
        client.Start({run.client}, {run.client_cpu, run.server_cpu}, &error) &&
        client.ReadLines(kBannerLines, 10000, &error) && client.Write("ping\n")) {
        // The window starts as the request goes out: a spin before the
        // client sleeps counts.
        CpuOver(client.Pid(), seconds, &on_reply);
        if (!client.ReadLines(kBannerLines + 1, delay_ms + 10000, &error)) {
            on_reply.ok = false;
        }
        client.Write("exit\n");
        int status = 0;
        rusage usage{};
        client.Finish(10000, &status, &usage, &error);
    }
    on_reply.error = on_reply.ok ? "" : error;
    results->push_back(on_reply);
}

}  // namespace

std::vector<PipeResult> MeasurePipes(const ProgramRun& run, std::size_t lines) {
    std::vector<PipeResult> results;
    std::string last;
    const std::string input = MakeInput(lines, &last);
    cpu_set_t saved;
    CPU_ZERO(&saved);
    sched_getaffinity(0, sizeof saved, &saved);
    if (run.driver_cpu >= 0) {
        PinToCpus({run.driver_cpu});
    }
    if (run.client.empty() || run.server.empty()) {
        PipeResult missing;
        missing.name = "share-client + share-server";
        missing.error = "share-client or share-server not known (--client, --server)";
        results.push_back(missing);
    } else {
        results.push_back(PipeThroughClient(run, lines, input, last));
    }
    results.push_back(PipeThroughCat(run, lines, input));
    sched_setaffinity(0, sizeof saved, &saved);
    return results;
}

std::vector<IdleResult> MeasureIdle(const ProgramRun& run, double seconds) {
    std::vector<IdleResult> results;
    if (run.client.empty() || run.server.empty()) {
        IdleResult missing = NamedIdle("client idle");
        missing.error = "share-client or share-server not known (--client, --server)";
        results.push_back(missing);
        return results;
    }
    IdleOnInput(run, seconds, &results);
    IdleOnReply(run, seconds, &results);
    return results;
}

}  // namespace bench
