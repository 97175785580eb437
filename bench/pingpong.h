// SPDX-License-Identifier: MIT
// One request-reply round trip between two processes, measured the same way
// for every mechanism: a client process sends an 80-byte request, a server
// process answers with an 80-byte reply, and the client times each exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/stats.h"

namespace bench {

// One request or reply: 79 text bytes and a NUL, the largest request a client
// line can make. Bytes 0..7 carry the exchange number, so a reply that does not
// answer the request just sent is caught.
constexpr std::size_t kMessageBytes = 80;
using Message = std::array<char, kMessageBytes>;

// A way for two processes to make one exchange. The parent calls Prepare and
// Cleanup; the other calls are made in the forked server or client process.
class Mechanism {
  public:
    virtual ~Mechanism() = default;

    virtual std::string Name() const = 0;

    // In the parent, before the two processes are forked: create what they
    // share (shared memory, pipes, an object store).
    virtual bool Prepare(std::string* error) = 0;

    // In the server process.
    virtual bool ServerInit(std::string* error) = 0;
    virtual bool AwaitRequest(Message* request) = 0;
    virtual void SendReply(const Message& reply) = 0;

    // In the client process. Exchange sends `request` and returns once
    // `reply` holds the server's answer; false on a failure of the mechanism.
    virtual bool ClientInit(std::string* error) = 0;
    virtual bool Exchange(const Message& request, Message* reply) = 0;
    // Sends a request that makes the server leave its loop, without waiting
    // for a reply.
    virtual void SendStop(const Message& stop) = 0;

    // In the parent, after both processes have ended.
    virtual void Cleanup() = 0;
};

// Where the two processes run, on two CPUs A and B (sched_setaffinity).
enum class Spread {
    kTwoPinned,  // the client on A alone, the server on B alone
    kTwoFree,    // both may run on A and B: the scheduler keeps them apart
    kOneCore,    // both on A alone
};

struct Placement {
    Spread spread = Spread::kTwoPinned;
    int cpu_a = -1;
    int cpu_b = -1;

    std::vector<int> ClientCpus() const;
    std::vector<int> ServerCpus() const;
};

const char* SpreadLabel(Spread spread);  // "2 pinned", "2 free", "1 core"
inline constexpr Spread kSpreads[] = {Spread::kTwoPinned, Spread::kTwoFree, Spread::kOneCore};

struct RunLimits {
    std::size_t iterations = 100000;
    std::size_t warmup = 1000;
    double budget_s = 2.0;  // per run; a slow mechanism stops early
    // Busy work of the server before each reply, in ns (0: reply at once).
    double server_work_ns = 0;
};

struct CellResult {
    std::string name;
    Placement placement;
    bool ok = false;
    std::string error;
    Summary latency;
    double server_work_ns = 0;        // the server's busy work before each reply
    double client_cpu_ns_per_op = 0;  // CPU time of the client per exchange
    double server_cpu_ns_per_op = 0;  // CPU time of the server per exchange
    // The p50 of each round's run, in the order of the rounds: two cells measured side by
    // side in every round are compared round by round (report.h, RoundByRoundRatio).
    std::vector<double> round_p50_ns;

    // The raw material of the figures above, kept until MergeCell has made
    // one result of several runs.
    std::vector<double> samples_ns;
    double client_cpu_ns = 0;
    double server_cpu_ns = 0;
    double server_replies = 0;
};

// Adds the samples and CPU times of `part` (another run of the same mechanism
// and placement) to `total` and recomputes the figures of `total`. A failed
// part makes the total fail.
void MergeCell(CellResult* total, CellResult&& part);

// Forks a server and a client process, pins each to its CPU, runs warm-up and
// measured exchanges and gathers the samples. Every child has a time-out of
// its own and is killed by PID if it outlives it.
CellResult RunCell(Mechanism& mechanism, const Placement& placement, const RunLimits& limits);

// The CPUs this process may run on, in increasing order.
std::vector<int> AllowedCpus();

// Restricts the calling process to `cpus` (empty: leaves it as it is).
bool PinToCpus(const std::vector<int>& cpus);

}  // namespace bench
