// SPDX-License-Identifier: MIT
#include "bench/programs.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/clock.h"
#include "bench/numbers.h"
#include "bench/pingpong.h"
#include "bench/smaps.h"
#include "bench/store.h"
#include "harness/private_store.h"
#include "harness/process.h"

namespace bench {

namespace {

// The banner share-client prints before its first reply: four line feeds.
constexpr std::size_t kBannerLines = 4;
constexpr const char kReplyPrefix[] = "[server] ";

using harness::ExitStatus;
using harness::milliseconds;
using harness::PrivateStore;
using harness::Process;

// Of each program's output only the end is kept: the last reply and the
// server's "ready" line are all that is read back.
constexpr std::size_t kKeptOutput = 2048;

// Starts argv[0] on `cpus`, its standard streams on pipes, in `store`
// (none for a program that uses no store).
bool StartProgram(const std::vector<std::string>& argv, const std::vector<int>& cpus,
                  const PrivateStore* store, Process* program, std::string* error) {
    harness::ProcessOptions options;
    options.argv = argv;
    if (store != nullptr) {
        options.env.push_back(store->EnvEntry());
    }
    options.cpus = cpus;
    options.keep_output = kKeptOutput;
    if (!program->Start(options)) {
        *error = program->error();
        return false;
    }
    return true;
}

// Reads output until it holds `lines` line feeds in all, or the time-out.
bool ReadLines(Process* program, std::size_t lines, int timeout_ms, std::string* error) {
    if (program->PumpUntil([&] { return program->line_feeds() >= lines; },
                           milliseconds(timeout_ms))) {
        return true;
    }
    *error = "no output for too long (" + std::to_string(program->line_feeds()) + " of " +
             std::to_string(lines) + " lines)";
    return false;
}

// Writes `data` while reading output, until all of it is written and the
// output holds `lines` line feeds.
bool Pump(Process* program, std::string data, std::size_t lines, int timeout_ms,
          std::string* error) {
    program->WriteOwned(std::move(data));
    if (program->PumpUntil(
            [&] { return program->pending_input() == 0 && program->line_feeds() >= lines; },
            milliseconds(timeout_ms))) {
        return true;
    }
    *error = "timed out after " + std::to_string(program->line_feeds()) + " of " +
             std::to_string(lines) + " lines";
    return false;
}

// Writes `data` and returns once the program has taken all of it.
bool Send(Process* program, const std::string& data) {
    program->Write(data);
    return program->PumpUntil([&] { return program->pending_input() == 0; }, milliseconds(10000));
}

// Closes the input, reads the output to its end and waits for the exit.
bool Finish(Process* program, int timeout_ms, ExitStatus* exit, std::string* error) {
    program->CloseInput();
    *exit = program->Wait(milliseconds(timeout_ms));
    if (exit->timed_out) {
        *error = "did not end in time";
        return false;
    }
    return true;
}

// SIGTERM, then SIGKILL if it does not end within `grace_ms`.
void Stop(Process* program, int grace_ms) {
    if (program->Signal(SIGTERM)) {
        program->Wait(milliseconds(grace_ms));
    }
}

// share-server in `store`, ready to answer.
bool StartServer(const ProgramRun& run, const PrivateStore& store,
                 const std::vector<std::string>& extra, Process* server, std::string* error) {
    std::vector<std::string> argv{run.server, "--exit-after=900"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (!StartProgram(argv, {run.client_cpu, run.server_cpu}, &store, server, error)) {
        return false;
    }
    if (!ReadLines(server, 1, 10000, error) ||
        server->out().find("share-server: ready") == std::string::npos) {
        *error = "share-server did not get ready: " + *error + server->err();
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

// The number after `key` on the line of /proc/PID/`file` that starts with it; -1 when there is
// none.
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
            std::string_view rest(line + key_len);
            TakeNumber(&rest, &value);  // leaves -1 when there is no number
            break;
        }
    }
    std::fclose(f);
    return value;
}

// What /proc says of a program that has done its work but not yet ended.
struct ProcessCounters {
    long long hwm_kib = -1;
    long long c_library_kib = -1;
    long long read_calls = -1;
    long long write_calls = -1;
    std::int64_t cpu_ns = 0;
};

ProcessCounters ReadCounters(pid_t pid) {
    ProcessCounters c;
    c.hwm_kib = ProcField(pid, "status", "VmHWM:");
    c.c_library_kib = CLibraryKib(pid);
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
    result->c_library_kib = c.hwm_kib > 0 ? static_cast<long>(c.c_library_kib) : -1;
    result->cpu_ns_per_line = static_cast<double>(c.cpu_ns) / lines;
    result->ok = true;
}

// The trivial program of the co-process rows: the echo's own reply.
const std::vector<std::string> kEchoProgram{"sed", "-u", "s/^/[server] /"};

PipeResult PipeThroughClient(const ProgramRun& run, std::size_t lines, const std::string& input,
                             const std::string& last,
                             const std::string& name = "share-client + share-server (2 free)",
                             const std::vector<std::string>& server_args = {}) {
    PipeResult result;
    result.name = name;
    result.lines = lines;
    std::string queued = input;  // copied before the clock starts
    PrivateStore store;
    Process server;
    Process client;
    if (!CreateStore(&store, &result.error) ||
        !StartServer(run, store, server_args, &server, &result.error)) {
        return result;
    }
    if (!StartProgram({run.client}, {run.client_cpu, run.server_cpu}, &store, &client,
                      &result.error)) {
        return result;
    }
    const std::uint64_t start = MonotonicNs();
    const int timeout_ms = 60000 + static_cast<int>(lines / 10);
    if (!Pump(&client, std::move(queued), kBannerLines + lines, timeout_ms, &result.error)) {
        return result;
    }
    const std::uint64_t end = MonotonicNs();
    // All replies are out and the client waits for its next line: its
    // counters are final but for the exit.
    const ProcessCounters counters = ReadCounters(client.pid());
    const std::string last_reply = LastLine(client.out());
    if (last_reply != kReplyPrefix + last) {
        result.error = "the last reply was '" + last_reply + "'";
        return result;
    }
    client.Write("exit\n");
    ExitStatus exit;
    if (!Finish(&client, 10000, &exit, &result.error)) {
        return result;
    }
    if (exit.status != 0) {
        result.error = "share-client ended with status " + std::to_string(exit.status);
        return result;
    }
    Stop(&server, 5000);
    CompletePipeResult(counters, exit.usage, start, end, &result);
    return result;
}

PipeResult PipeThroughCat(const ProgramRun& run, std::size_t lines, const std::string& input) {
    PipeResult result;
    result.name = "cat (2 free)";
    result.lines = lines;
    std::string queued = input;  // copied before the clock starts
    Process cat;
    if (!StartProgram({"/bin/cat"}, {run.client_cpu, run.server_cpu}, nullptr, &cat,
                      &result.error)) {
        return result;
    }
    const std::uint64_t start = MonotonicNs();
    if (!Pump(&cat, std::move(queued), lines, 60000 + static_cast<int>(lines / 10),
              &result.error)) {
        return result;
    }
    const std::uint64_t end = MonotonicNs();
    const ProcessCounters counters = ReadCounters(cat.pid());
    ExitStatus exit;
    if (!Finish(&cat, 10000, &exit, &result.error)) {
        return result;
    }
    CompletePipeResult(counters, exit.usage, start, end, &result);
    return result;
}

// The same program as a co-process, without the share: the benchmark itself
// writes each line to its standard input and reads the reply line back from
// its standard output, both plain pipes, one line at a time.
PipeResult PingPongThroughPipes(const ProgramRun& run, std::size_t lines, const std::string& input,
                                const std::string& last) {
    PipeResult result;
    result.name = "sed -u, bare pipe ping-pong (2 free)";
    result.lines = lines;
    int to_child[2];
    int from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        return result;
    }
    std::vector<char*> argv;
    for (const std::string& word : kEchoProgram) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        for (int cpu : {run.client_cpu, run.server_cpu}) {
            if (cpu >= 0) CPU_SET(static_cast<std::size_t>(cpu), &cpus);
        }
        if (run.client_cpu >= 0) sched_setaffinity(0, sizeof cpus, &cpus);
        dup2(to_child[0], STDIN_FILENO);
        dup2(from_child[1], STDOUT_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    if (pid < 0) {
        result.error = std::string("fork: ") + std::strerror(errno);
        close(to_child[1]);
        close(from_child[0]);
        return result;
    }
    std::string reply;
    char buffer[4096];
    bool ok = true;
    const std::uint64_t start = MonotonicNs();
    for (std::size_t at = 0; at < input.size() && ok;) {
        const std::size_t end = input.find('\n', at) + 1;
        ok = write(to_child[1], input.data() + at, end - at) == static_cast<ssize_t>(end - at);
        at = end;
        reply.clear();
        while (ok && (reply.empty() || reply.back() != '\n')) {
            const ssize_t got = read(from_child[0], buffer, sizeof buffer);
            ok = got > 0;
            if (ok) reply.append(buffer, static_cast<std::size_t>(got));
        }
    }
    const std::uint64_t end = MonotonicNs();
    const ProcessCounters counters = ReadCounters(pid);
    close(to_child[1]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    close(from_child[0]);
    if (!ok || reply != kReplyPrefix + last + "\n") {
        result.error = ok ? "the last reply was '" + reply + "'" : "sed stopped answering";
        return result;
    }
    CompletePipeResult(counters, usage, start, end, &result);
    return result;
}

// The client prints its banner before it opens the channel and its turn:
// what it does at start-up is over well within this.
constexpr useconds_t kStartUpMicroseconds = 200000;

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
    Process server;
    Process client;
    std::string error;
    if (CreateStore(&store, &error) && StartServer(run, store, {}, &server, &error) &&
        StartProgram({run.client}, {run.client_cpu, run.server_cpu}, &store, &client, &error) &&
        ReadLines(&client, kBannerLines, 10000, &error)) {
        usleep(kStartUpMicroseconds);
        const std::int64_t s0 = OtherProcessCpuNs(server.pid());
        CpuOver(client.pid(), seconds, &on_input);
        const std::int64_t s1 = OtherProcessCpuNs(server.pid());
        server_idle.seconds = on_input.seconds;
        server_idle.cpu_ns = static_cast<double>(s1 - s0);
        server_idle.ok = s0 >= 0 && s1 >= 0;
        client.Write("exit\n");
        ExitStatus exit;
        Finish(&client, 10000, &exit, &error);
    }
    on_input.error = on_input.ok ? "" : error;
    server_idle.error = server_idle.ok ? "" : error;
    results->push_back(on_input);
    results->push_back(server_idle);
}

void IdleOnReply(const ProgramRun& run, double seconds, std::vector<IdleResult>* results) {
    IdleResult on_reply = NamedIdle("client blocked on a reply");
    PrivateStore store;
    Process server;
    Process client;
    std::string error;
    const int delay_ms = static_cast<int>(seconds * 1000) + 300;
    const bool started =
        CreateStore(&store, &error) &&
        StartServer(run, store, {"--delay-ms=" + std::to_string(delay_ms)}, &server, &error) &&
        StartProgram({run.client}, {run.client_cpu, run.server_cpu}, &store, &client, &error) &&
        ReadLines(&client, kBannerLines, 10000, &error);
    if (started) usleep(kStartUpMicroseconds);
    if (started && Send(&client, "ping\n")) {
        // The window starts as the request goes out: a spin before the
        // client sleeps counts, its start-up does not.
        CpuOver(client.pid(), seconds, &on_reply);
        if (!ReadLines(&client, kBannerLines + 1, delay_ms + 10000, &error)) {
            on_reply.ok = false;
        }
        client.Write("exit\n");
        ExitStatus exit;
        Finish(&client, 10000, &exit, &error);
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
    // A tenth of the lines: a co-process answers a line in tens of
    // microseconds, not one.
    const std::size_t program_lines = std::max<std::size_t>(lines / 10, 1);
    std::string program_last;
    const std::string program_input = MakeInput(program_lines, &program_last);
    if (!run.client.empty() && !run.server.empty()) {
        std::string option = "--coprocess=";
        for (const std::string& word : kEchoProgram) {
            if (option.back() != '=') option += ' ';
            option += '\'';
            option += word;
            option += '\'';
        }
        results.push_back(PipeThroughClient(run, program_lines, program_input, program_last,
                                            "share-server --coprocess=sed (2 free)",
                                            {option, "--timeout-ms=60000"}));
    }
    results.push_back(PingPongThroughPipes(run, program_lines, program_input, program_last));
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
