// SPDX-License-Identifier: MIT
#include "bench/pingpong.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "bench/clock.h"
#include "harness/process.h"

namespace bench {

namespace {

constexpr std::size_t kErrorBytes = 256;
// The kind follows directly after the eight digits in bytes 0 to 7.
constexpr std::size_t kKindIndex = 8;
constexpr char kRequest = 'Q';
constexpr char kStop = 'S';
constexpr char kAnswer = 'A';

// What the two children report to the parent, in shared memory, followed by
// the samples (raw ticks).
struct Report {
    // An empty string means no error; the report is zeroed before the fork and a child writes here
    // only on failure.
    char server_error[kErrorBytes];
    char client_error[kErrorBytes];
    std::uint64_t server_cpu_ns;
    std::uint64_t server_replies;
    std::uint64_t client_cpu_ns;
    std::uint64_t count;
    std::uint64_t mismatches;
    // Start of a longer array: RunCell maps room for limits.iterations further values behind the
    // struct, and the client's loop stops at that count.
    std::uint64_t samples[1];
};

void PutError(char* dst, const std::string& text) {
    // Longer text is cut to 255 characters and still terminated.
    std::snprintf(dst, kErrorBytes, "%s", text.c_str());
}

// "NNNNNNNNQ" then letters up to byte 78, a NUL at byte 79.
void MakeRequest(std::uint64_t number, char kind, Message* m) {
    char digits[16];
    // The modulo keeps the number at eight digits, so 100000001 becomes 00000001. Only the digits
    // are copied out, not the terminator.
    std::snprintf(digits, sizeof digits, "%08llu",
                  static_cast<unsigned long long>(number % 100000000u));
    std::memcpy(m->data(), digits, 8);
    (*m)[kKindIndex] = kind;
    // The first letter, at byte 9, is 'a' + 9, a 'j'. The loop's last index is 78, leaving byte 79
    // for the NUL.
    for (std::size_t i = kKindIndex + 1; i + 1 < kMessageBytes; ++i) {
        (*m)[i] = static_cast<char>('a' + i % 26);
    }
    (*m)[kMessageBytes - 1] = '\0';
}

bool Answers(const Message& request, const Message& reply) {
    // Compares the number and the kind only; the letters after them are not checked.
    return std::memcmp(request.data(), reply.data(), 8) == 0 && reply[kKindIndex] == kAnswer;
}

// Spins instead of sleeping, so the simulated work uses CPU time and keeps the server's CPU
// occupied.
void BusyFor(std::uint64_t ticks) {
    const std::uint64_t end = Ticks() + ticks;
    while (Ticks() < end) {
    }
}

[[noreturn]] void ServerMain(Mechanism& mechanism, const Placement& placement,
                             const RunLimits& limits, Report* report, int ready_fd,
                             unsigned alarm_s) {
    // Set before anything that can block: the default action of SIGALRM ends the process, even in
    // the middle of a wait.
    alarm(alarm_s);
    PinToCpus(placement.ServerCpus());
    std::string error;
    if (!mechanism.ServerInit(&error)) {
        PutError(report->server_error, "server: " + error);
        (void)!write(ready_fd, "E", 1);
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which are the
        // parent's to run and flush.
        _exit(1);
    }
    (void)!write(ready_fd, "R", 1);
    close(ready_fd);
    const std::uint64_t work = NsToTicks(limits.server_work_ns);
    // Counting starts after set-up but includes the warm-up exchanges. The reply count includes
    // them too, so the CPU time per reply stays consistent.
    const std::uint64_t cpu0 = ProcessCpuNs();
    std::uint64_t replies = 0;
    Message request{};
    while (mechanism.AwaitRequest(&request)) {
        if (request[kKindIndex] == kStop) {
            break;
        }
        // Copying the request returns its number unchanged, which is what Answers looks for; only
        // the kind differs.
        Message reply = request;
        reply[kKindIndex] = kAnswer;
        if (work != 0) {
            BusyFor(work);
        }
        mechanism.SendReply(reply);
        ++replies;
    }
    report->server_cpu_ns = ProcessCpuNs() - cpu0;
    report->server_replies = replies;
    _exit(0);
}

[[noreturn]] void ClientMain(Mechanism& mechanism, const Placement& placement,
                             const RunLimits& limits, Report* report, int ready_fd,
                             unsigned alarm_s) {
    alarm(alarm_s);
    PinToCpus(placement.ClientCpus());
    pollfd pfd{ready_fd, POLLIN, 0};
    char ready = 0;
    // Waits up to 30 seconds for the server's byte. A time-out, an 'E' and an end of file from a
    // server that died all count as not started.
    if (poll(&pfd, 1, 30000) != 1 || read(ready_fd, &ready, 1) != 1 || ready != 'R') {
        PutError(report->client_error, "the server did not start");
        _exit(1);
    }
    std::string error;
    if (!mechanism.ClientInit(&error)) {
        PutError(report->client_error, "client: " + error);
        _exit(1);
    }
    const std::uint64_t budget = NsToTicks(limits.budget_s * 1e9);
    Message request{};
    Message reply{};
    std::uint64_t number = 0;
    const std::uint64_t warm_start = Ticks();
    for (std::size_t i = 0; i < limits.warmup; ++i) {
        MakeRequest(++number, kRequest, &request);
        if (!mechanism.Exchange(request, &reply)) {
            PutError(report->client_error, "exchange failed during warm-up");
            _exit(1);
        }
        // Warm-up may use a quarter of the budget, 0.5 s of the default 2 s, so a slow mechanism
        // still has time for measured exchanges.
        if (Ticks() - warm_start > budget / 4) {
            break;
        }
    }
    std::uint64_t mismatches = 0;
    std::size_t count = 0;
    // Taken after the warm-up, so the client's CPU time covers the same exchanges as its samples.
    const std::uint64_t cpu0 = ProcessCpuNs();
    const std::uint64_t start = Ticks();
    while (count < limits.iterations) {
        MakeRequest(++number, kRequest, &request);
        // The request is built before the clock is read, so only the exchange itself is timed.
        const std::uint64_t t0 = Ticks();
        const bool ok = mechanism.Exchange(request, &reply);
        const std::uint64_t t1 = Ticks();
        if (!ok) {
            PutError(report->client_error, "exchange failed");
            // Leaves the loop rather than the process, so the samples so far are recorded and the
            // server still gets its stop request. The stored error is what marks the run as
            // failed.
            break;
        }
        // The sample is kept even if the reply turns out wrong; a nonzero mismatch count fails the
        // run later.
        report->samples[count++] = t1 - t0;
        if (!Answers(request, reply)) {
            ++mismatches;
        }
        // Checked after the sample is stored, so one exchange longer than the whole budget still
        // yields a sample.
        if (t1 - start > budget) {
            break;
        }
    }
    report->client_cpu_ns = ProcessCpuNs() - cpu0;
    report->count = count;
    report->mismatches = mismatches;
    Message stop{};
    MakeRequest(++number, kStop, &stop);
    mechanism.SendStop(stop);
    _exit(0);
}

}  // namespace

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        // An empty list stands for an unreadable mask, and PinToCpus takes an empty list as leave
        // things as they are.
        return cpus;
    }
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    return cpus;
}

bool PinToCpus(const std::vector<int>& cpus) {
    if (cpus.empty()) {
        return true;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        // Skips unset CPUs, which are -1 in a default Placement. If no valid one is left the mask
        // is empty, the kernel refuses it and the result is false.
        if (cpu >= 0) {
            CPU_SET(static_cast<std::size_t>(cpu), &set);
        }
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<int> Placement::ClientCpus() const {
    // Both processes get the same two-CPU mask here; in the other spreads the client has CPU A
    // alone.
    if (spread == Spread::kTwoFree) {
        return {cpu_a, cpu_b};
    }
    return {cpu_a};
}

std::vector<int> Placement::ServerCpus() const {
    switch (spread) {
        case Spread::kTwoPinned:
            return {cpu_b};
        case Spread::kTwoFree:
            return {cpu_a, cpu_b};
        case Spread::kOneCore:
            break;
    }
    return {cpu_a};
}

const char* SpreadLabel(Spread spread) {
    switch (spread) {
        case Spread::kTwoPinned:
            return "2 pinned";
        case Spread::kTwoFree:
            return "2 free";
        case Spread::kOneCore:
            break;
    }
    return "1 core";
}

CellResult RunCell(Mechanism& mechanism, const Placement& placement, const RunLimits& limits) {
    CellResult result;
    result.name = mechanism.Name();
    result.placement = placement;

    // The struct already holds one sample, so the mapping has a slot to spare.
    const std::size_t bytes = sizeof(Report) + limits.iterations * sizeof(std::uint64_t);
    void* mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        result.error = std::string("mmap: ") + std::strerror(errno);
        return result;
    }
    auto* report = static_cast<Report*>(mem);
    std::memset(report, 0, sizeof(Report));

    if (!mechanism.Prepare(&result.error)) {
        munmap(mem, bytes);
        return result;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        result.error = std::string("pipe: ") + std::strerror(errno);
        mechanism.Cleanup();
        munmap(mem, bytes);
        return result;
    }
    // Each child ends by itself (SIGALRM) well after the run should be over.
    const unsigned alarm_s = static_cast<unsigned>(limits.budget_s * 2) + 60;
    // Text still buffered at the fork would be copied into the children and could be printed
    // twice.
    std::fflush(nullptr);
    const pid_t server = harness::Spawn([&]() -> int {
        close(ready[0]);
        ServerMain(mechanism, placement, limits, report, ready[1], alarm_s);
    });
    pid_t client = -1;
    // Without a server there is nothing for a client to talk to, so none is started.
    if (server > 0) {
        client = harness::Spawn([&]() -> int {
            close(ready[1]);
            ClientMain(mechanism, placement, limits, report, ready[0], alarm_s);
        });
    }
    // The parent must give up its copies: while it held the write end, the client would not see
    // end of file if the server died early.
    close(ready[0]);
    close(ready[1]);
    if (server < 0 || client < 0) {
        result.error = std::string("fork: ") + std::strerror(errno);
    }
    // With the default budget of 2 s this is 2 * 2 + 60 = 64 seconds.
    const auto timeout = std::chrono::seconds(alarm_s);
    // The client is awaited first because its stop request is what normally ends the server, which
    // then has at most 2 seconds left.
    const int client_status = client > 0 ? harness::WaitChild(client, timeout) : -1;
    // A server whose client failed before the stop request waits forever.
    const int server_status =
        server > 0 ? harness::WaitChild(
                         server, std::min<harness::milliseconds>(timeout, std::chrono::seconds(2)))
                   : -1;
    mechanism.Cleanup();

    // The most specific cause comes first. A server that fails to start also makes the client
    // report an error, so the server's own message wins over that one, and both win over bare exit
    // statuses.
    if (report->server_error[0] != '\0') {
        result.error = report->server_error;
    } else if (report->client_error[0] != '\0') {
        result.error = report->client_error;
    } else if (client_status != 0) {
        result.error = "the client process failed or timed out";
    } else if (server_status != 0) {
        result.error = "the server process failed or timed out";
    } else if (report->mismatches != 0) {
        result.error = std::to_string(report->mismatches) + " replies did not match";
    } else if (report->count == 0) {
        result.error = "no sample";
    } else {
        result.ok = true;
    }
    std::vector<double> samples;
    samples.reserve(report->count);
    for (std::size_t i = 0; i < report->count; ++i) {
        // Converted and copied here because the report is unmapped below.
        samples.push_back(TicksToNs(report->samples[i]));
    }
    result.client_cpu_ns = static_cast<double>(report->client_cpu_ns);
    result.server_cpu_ns = static_cast<double>(report->server_cpu_ns);
    result.server_replies = static_cast<double>(report->server_replies);
    munmap(mem, bytes);
    CellResult total;
    total.name = result.name;
    total.placement = result.placement;
    total.server_work_ns = limits.server_work_ns;
    // Starts as true because MergeCell can only turn it off. Merging the single run into an empty
    // total leaves the derived figures to be computed in one place.
    total.ok = true;
    result.samples_ns = std::move(samples);
    MergeCell(&total, std::move(result));
    return total;
}

void MergeCell(CellResult* total, CellResult&& part) {
    // Only the first failure's message is kept; later ones do not replace it.
    if (!part.ok && total->ok) {
        total->ok = false;
        total->error = part.error;
    }
    total->samples_ns.insert(total->samples_ns.end(), part.samples_ns.begin(),
                             part.samples_ns.end());
    total->client_cpu_ns += part.client_cpu_ns;
    total->server_cpu_ns += part.server_cpu_ns;
    total->server_replies += part.server_replies;
    // Recomputed from all samples gathered so far, since percentiles of separate runs cannot
    // simply be averaged.
    total->latency = Summarize(total->samples_ns);
    const double n = static_cast<double>(total->latency.count);
    // The client's time is divided by timed exchanges and the server's by replies sent, warm-up
    // included. With 1000 warm-up and 100000 timed exchanges the divisors are 100000 and 101000. A
    // zero count gives 0 instead of a division by zero.
    total->client_cpu_ns_per_op = n > 0 ? total->client_cpu_ns / n : 0;
    total->server_cpu_ns_per_op =
        total->server_replies > 0 ? total->server_cpu_ns / total->server_replies : 0;
}

}  // namespace bench
