// SPDX-License-Identifier: MIT
// share-bench: the round trip of one request-reply exchange over the share
// channel, side by side with the mechanisms one would use instead, plus the
// end-to-end throughput of the client and its idle cost. One run prints a
// table, writes a CSV and two SVG charts, and gives its verdict in its exit
// status (targets.h).
#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/layer_bench.h"
#include "bench/mechanisms.h"
#include "bench/numbers.h"
#include "bench/pingpong.h"
#include "bench/programs.h"
#include "bench/report.h"
#include "bench/results.h"
#include "bench/targets.h"

namespace {

using namespace bench;

#ifndef SHARE_BENCH_CLIENT
// Takes the benchmark from its command line to its exit status. The options give the limits and
// the sections; after calibration and the choice of two CPUs, the sections run in turn and gather
// their figures in one Results. The ping-pong sections and the sweep become lists of jobs for
// run_jobs, while calls, program pipes and idle cost have measuring functions of their own. A
// failed measurement clears all_ok but does not stop the run, so the report still shows the rest,
// and Verdict() weighs both failures and targets at the end.
#define SHARE_BENCH_CLIENT ""
#endif
#ifndef SHARE_BENCH_SERVER
#define SHARE_BENCH_SERVER ""
#endif
#ifndef SHARE_BENCH_BUILD_TYPE
#define SHARE_BENCH_BUILD_TYPE ""
#endif

// The names --only and --skip accept, and the default selection. A new section must be added here,
// or ParseList() refuses it, and in the text of Usage(). The first six are mechanisms known to
// MakeMechanism(); main() handles the other four itself.
const char* const kSections[] = {"channel", "futex", "spin",  "semaphore", "pipe",
                                 "socket",  "sweep", "calls", "e2e",       "idle"};

struct Options {
    RunLimits limits;
    std::size_t rounds = 9;
    std::size_t lines = 1000000;
    double idle_s = 1.0;
    // -1 means that --cpus was not given; main() then chooses the pair from the CPUs this process
    // may use.
    int cpu_a = -1;
    int cpu_b = -1;
    std::string out_dir = ".";
    std::set<std::string> sections{std::begin(kSections), std::end(kSections)};
    bool quick = false;
    std::string client = SHARE_BENCH_CLIENT;
    std::string server = SHARE_BENCH_SERVER;
};

void Usage(std::FILE* out) {
    std::fprintf(
        out,
        "usage: share-bench [options]\n"
        "Measures one request-reply exchange over the share channel against a raw\n"
        "futex, pure spinning, POSIX semaphores, pipes and a Unix socket pair, on two\n"
        "cores and on one; the channel and the futex against a server that works\n"
        "before it answers; then lines piped through share-client, and idle cost.\n"
        "\n"
        "  --iterations=N    measured exchanges per run (default 200000)\n"
        "  --warmup=N        exchanges before measuring (default 2000)\n"
        "  --budget=SECONDS  longest time per run; slow runs stop early (default 2)\n"
        "  --rounds=N        rounds the runs are split in, interleaving the mechanisms\n"
        "                    (default 9; 1 with --quick)\n"
        "  --lines=N         lines piped end to end (default 1000000)\n"
        "  --idle-seconds=S  length of each idle measurement (default 1)\n"
        "  --cpus=A,B        the two CPUs (default: two allowed CPUs after the first)\n"
        "  --out=DIR         where the CSV and the two SVG charts go (default .)\n"
        "  --only=LIST       run only these sections, comma-separated, of:\n"
        "                    channel,futex,spin,semaphore,pipe,socket,sweep,calls,e2e,idle\n"
        "  --skip=LIST       run all sections but these\n"
        "  --quick           a run of a few seconds: 5000 iterations, 0.3 s budget,\n"
        "                    one round, 100000 lines, a short sweep (indicative only)\n"
        "  --client=PATH     share-client to run (default: the one built with this)\n"
        "  --server=PATH     share-server to run (default: the one built with this)\n"
        "  --help            this text\n"
        "\n"
        "Exit status: 0 when every measurement ran and every target measured was met,\n"
        "1 when a measurement failed, 2 on bad options, 3 when a target was missed.\n");
}

// "A,B": two CPUs, different ones.
bool ParseCpuPair(const std::string& text, int* a, int* b) {
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) {
        return false;
    }
    const std::string_view whole(text);
    // "2,5" splits at index 1 into "2" and "5". "3,3" is refused, since the two-core runs need two
    // CPUs. The outputs may already be changed when this returns false.
    return ParseNumber(whole.substr(0, comma), a) && ParseNumber(whole.substr(comma + 1), b) &&
           *a >= 0 && *b >= 0 && *a != *b;
}

// Replaces the contents of out with the listed names; duplicates collapse in the set. An empty
// text gives an empty set. "pipe,,spin" fails on its empty item, while a trailing comma adds none
// and passes.
bool ParseList(const std::string& text, std::set<std::string>* out) {
    out->clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        bool known = false;
        for (const char* s : kSections) {
            known = known || item == s;
        }
        if (!known) {
            std::fprintf(stderr, "share-bench: unknown section '%s'\n", item.c_str());
            return false;
        }
        out->insert(item);
    }
    return true;
}

// Returns 0 to go on, or the exit status.
int ParseOptions(int argc, char** argv, Options* o) {
    // These flags record which values were given explicitly. Defaults depend on --quick, which may
    // come after the other options, so they can be filled in only once all arguments are read.
    bool iterations_set = false;
    bool budget_set = false;
    bool lines_set = false;
    bool warmup_set = false;
    bool rounds_set = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::size_t eq = arg.find('=');
        // "--cpus=2,5" gives the key "--cpus" and the value "2,5". Without a '=', eq is npos and
        // the key is the whole argument, with an empty value.
        const std::string key = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        bool ok = true;
        if (arg == "--help") {
            Usage(stdout);
            // Negative so that main() can tell help from "go on", which is 0; main() turns it into
            // exit status 0.
            return -1;
        } else if (arg == "--quick") {
            o->quick = true;
        } else if (key == "--iterations") {
            ok = ParseNumber(value, &o->limits.iterations) && o->limits.iterations > 0;
            iterations_set = true;
        } else if (key == "--warmup") {
            // Zero is accepted here, unlike for --iterations: a run may go without a warm-up.
            ok = ParseNumber(value, &o->limits.warmup);
            warmup_set = true;
        } else if (key == "--budget") {
            ok = ParseNumber(value, &o->limits.budget_s) && o->limits.budget_s > 0;
            budget_set = true;
        } else if (key == "--rounds") {
            ok = ParseNumber(value, &o->rounds) && o->rounds > 0;
            rounds_set = true;
        } else if (key == "--lines") {
            ok = ParseNumber(value, &o->lines);
            lines_set = true;
        } else if (key == "--idle-seconds") {
            ok = ParseNumber(value, &o->idle_s) && o->idle_s > 0;
        } else if (key == "--cpus") {
            ok = ParseCpuPair(value, &o->cpu_a, &o->cpu_b);
        } else if (key == "--out" && !value.empty()) {
            o->out_dir = value;
        } else if (key == "--only") {
            // Replaces the whole selection, whereas --skip removes from the current one. The order
            // on the command line therefore counts: a --skip placed before --only has no effect.
            ok = ParseList(value, &o->sections);
        } else if (key == "--skip") {
            std::set<std::string> skip;
            ok = ParseList(value, &skip);
            for (const std::string& s : skip) {
                o->sections.erase(s);
            }
        } else if (key == "--client" && !value.empty()) {
            o->client = value;
        } else if (key == "--server" && !value.empty()) {
            o->server = value;
        } else {
            ok = false;
        }
        if (!ok) {
            std::fprintf(stderr, "share-bench: bad option '%s'\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // With --quick alone this gives 5000 iterations; "--quick --iterations=800" keeps 800, in
    // either order.
    if (!iterations_set) {
        o->limits.iterations = o->quick ? 5000 : 200000;
    }
    if (!warmup_set) {
        o->limits.warmup = o->quick ? 200 : 2000;
    }
    if (!budget_set) {
        o->limits.budget_s = o->quick ? 0.3 : 2.0;
    }
    if (!rounds_set) {
        o->rounds = o->quick ? 1 : 9;
    }
    if (!lines_set) {
        o->lines = o->quick ? 100000 : 1000000;
    }
    return 0;
}

Machine DescribeMachine() {
    Machine m;
    if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // /proc/cpuinfo repeats its entries for each CPU, so the first model name is kept and
            // later ones are passed over.
            if (m.cpu.empty() && std::strncmp(line, "model name", 10) == 0) {
                const char* colon = std::strchr(line, ':');
                if (colon != nullptr) {
                    // Skips the colon and the blank after it, and the loop trims the line end:
                    // "model name : X1\n" gives "X1".
                    m.cpu = colon + 2;
                    while (!m.cpu.empty() && (m.cpu.back() == '\n' || m.cpu.back() == ' ')) {
                        m.cpu.pop_back();
                    }
                }
            }
            // The blank before the word makes it match at the start of a flag, not in the middle
            // of a longer one. Processors set this flag for guests of a hypervisor.
            if (std::strncmp(line, "flags", 5) == 0 &&
                std::strstr(line, " hypervisor") != nullptr) {
                m.virtual_machine = true;
            }
        }
        std::fclose(f);
    }
    m.cpus = UsableCpuCount();
    utsname u{};
    if (uname(&u) == 0) {
        m.kernel = u.release;
    }
    // Needs the calibrated tick rate, so CalibrateTicks() has to run before this function.
    m.timer_overhead_ns = TimerOverheadNs();
    m.build = SHARE_BENCH_BUILD_TYPE;
#ifndef __OPTIMIZE__
    m.build += " (not optimised: figures are not meaningful)";
#endif
    return m;
}

std::unique_ptr<Mechanism> MakeMechanism(const std::string& section) {
    if (section == "channel") {
        return MakeChannelPingPong();
    }
    if (section == "futex") {
        return MakeFutexPingPong();
    }
    if (section == "spin") {
        return MakeSpinPingPong();
    }
    if (section == "semaphore") {
        return MakeSemaphorePingPong();
    }
    if (section == "pipe") {
        return MakePipePingPong();
    }
    if (section == "socket") {
        return MakeSocketPingPong();
    }
    // Reached for sections that are no ping-pong mechanism. The callers in main() pass just the
    // six names handled above, so run_jobs can use the result without a check.
    return nullptr;
}

// Writes to stderr, which keeps stdout for the report and the verdict.
void Progress(const CellResult& c) {
    const std::string work =
        c.server_work_ns > 0 ? ", server works " + FormatDuration(c.server_work_ns) : "";
    if (c.ok) {
        std::fprintf(stderr, "  %-44s %-8s p50 %s%s\n", c.name.c_str(),
                     SpreadLabel(c.placement.spread), FormatDuration(c.latency.p50_ns).c_str(),
                     work.c_str());
    } else {
        std::fprintf(stderr, "  %-44s FAILED: %s\n", c.name.c_str(), c.error.c_str());
    }
}

// The server's busy work before each reply in the sweep: none, then on both
// sides of the layer's spin (about 50 us), up to where every wait sleeps.
std::vector<double> SweepWorkNs(bool quick) {
    if (quick) {
        return {0, 20000, 100000};
    }
    return {0, 2000, 5000, 10000, 20000, 40000, 60000, 100000, 200000};
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int parsed = ParseOptions(argc, argv, &o);
    if (parsed != 0) {
        return parsed < 0 ? 0 : parsed;
    }
    // Must precede DescribeMachine(), which converts ticks to time for the timer overhead, and the
    // measurements, whose child processes inherit the rate.
    CalibrateTicks(100);
    Results r;
    r.machine = DescribeMachine();
    r.rounds = o.rounds;
    r.quick = o.quick;

    const std::vector<int> cpus = AllowedCpus();
    if (o.cpu_a < 0) {
        // Stay off the first CPU, which takes most of the interrupts, when
        // there are enough of them.
        if (cpus.size() >= 4) {
            o.cpu_a = cpus[1];
            o.cpu_b = cpus[2];
        } else if (cpus.size() >= 2) {
            o.cpu_a = cpus[0];
            o.cpu_b = cpus[1];
        } else if (!cpus.empty()) {
            // With a single CPU both ends share it, and the two-core placements run on that one as
            // well.
            o.cpu_a = o.cpu_b = cpus[0];
        }
    }
    // Checks the chosen defaults as well as --cpus. If no CPU was found, both are still -1, which
    // is not in the list either, so the run ends here with status 2.
    for (int cpu : {o.cpu_a, o.cpu_b}) {
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) {
            std::fprintf(stderr, "share-bench: CPU %d is not one this process may use\n", cpu);
            return 2;
        }
    }
    r.two_core_client = o.cpu_a;
    r.two_core_server = o.cpu_b;
    bool all_ok = true;

    // Each job is one mechanism in one placement; the rounds interleave them. The jobs of a
    // placement run one after the other, and every other round runs the list backwards, so
    // that two mechanisms compared round by round are measured side by side, and a drift of
    // the machine within a round favours neither.
    struct Job {
        std::function<std::unique_ptr<Mechanism>()> make;
        Placement placement;
        double server_work_ns = 0;
        std::string suffix;
    };
    // Runs each job once per round and merges the parts into one cell per job, in the order of
    // jobs. limits is a copy, so dividing it does not touch the caller's. Failures end up in
    // all_ok.
    auto run_jobs = [&](const std::vector<Job>& jobs, RunLimits limits) {
        std::vector<CellResult> cells(jobs.size());
        // Splits the work over the rounds: 200000 iterations in 9 rounds make 22222 per round, and
        // a budget of 2 s about 0.22 s. The maximum keeps one iteration when there are more rounds
        // than iterations.
        limits.iterations = std::max<std::size_t>(1, limits.iterations / o.rounds);
        limits.budget_s /= static_cast<double>(o.rounds);
        for (std::size_t round = 0; round < o.rounds; ++round) {
            for (std::size_t k = 0; k < jobs.size(); ++k) {
                // With three jobs, round 0 visits 0, 1, 2 and round 1 visits 2, 1, 0.
                const std::size_t j = round % 2 == 0 ? k : jobs.size() - 1 - k;
                // A new object for each run, so that no handles or state carry over from an
                // earlier round.
                std::unique_ptr<Mechanism> m = jobs[j].make();
                limits.server_work_ns = jobs[j].server_work_ns;
                CellResult part = RunCell(*m, jobs[j].placement, limits);
                // Has to come before MergeCell(), which is handed part by move. Failed rounds
                // leave no entry, so this list can be shorter than the number of rounds.
                if (part.ok) cells[j].round_p50_ns.push_back(part.latency.p50_ns);
                // Round 0 visits each job once, so the names, placements and starting state of all
                // cells are set before later rounds add to them.
                if (round == 0) {
                    cells[j].name = part.name + jobs[j].suffix;
                    cells[j].placement = part.placement;
                    cells[j].server_work_ns = jobs[j].server_work_ns;
                    cells[j].ok = true;
                }
                MergeCell(&cells[j], std::move(part));
            }
        }
        for (CellResult& c : cells) {
            // Releases the raw samples, which the progress line does not need; otherwise they
            // would stay in memory through all later sections.
            c.samples_ns.clear();
            c.samples_ns.shrink_to_fit();
            Progress(c);
            all_ok = all_ok && c.ok;
        }
        return cells;
    };

    std::fprintf(stderr, "share-bench: %zu iterations per run in %zu round(s) (at most %.2f s)\n",
                 o.limits.iterations, o.rounds, o.limits.budget_s);
    std::vector<Job> jobs;
    for (Spread spread : kSpreads) {
        for (const char* section : {"channel", "futex", "spin", "semaphore", "pipe", "socket"}) {
            if (o.sections.count(section) == 0) {
                continue;
            }
            const Placement p{spread, o.cpu_a, o.cpu_b};
            // The lambda copies the pointer to a string literal, so it stays valid after the loop
            // variable is gone, when run_jobs calls it.
            jobs.push_back(Job{[section] { return MakeMechanism(section); }, p, 0, ""});
        }
    }
    for (CellResult& c : run_jobs(jobs, o.limits)) {
        r.cells.push_back(std::move(c));
    }
    if (o.sections.count("sweep") != 0) {
        std::fprintf(stderr, "share-bench: server work sweep\n");
        RunLimits limits = o.limits;
        // The full sweep has 9 work times for 2 mechanisms, so 18 jobs; the cap of 1 s per job
        // keeps its length in check. It is set on a copy, as the e2e section still needs the
        // original limits.
        limits.budget_s = std::min(limits.budget_s, 1.0);
        std::vector<Job> sweep;
        for (const double work : SweepWorkNs(o.quick)) {
            for (const char* section : {"channel", "futex"}) {
                sweep.push_back(Job{[section] { return MakeMechanism(section); },
                                    Placement{Spread::kTwoFree, o.cpu_a, o.cpu_b}, work, ""});
            }
        }
        r.sweep = run_jobs(sweep, limits);
    }
    if (o.sections.count("calls") != 0) {
        r.calls = MeasureLayerCalls(o.cpu_a, o.cpu_b);
        for (const CallCost& c : r.calls) {
            all_ok = all_ok && c.ok;
        }
    }
    ProgramRun run;
    run.client = o.client;
    run.server = o.server;
    run.client_cpu = o.cpu_a;
    run.server_cpu = o.cpu_b;
    // By default the pair is cpus[1] and cpus[2], so cpus[3] keeps the driver away from both ends.
    // An explicit --cpus may still name that CPU.
    run.driver_cpu = cpus.size() >= 4 ? cpus[3] : -1;
    if (o.sections.count("e2e") != 0) {
        std::fprintf(stderr, "share-bench: %zu lines end to end\n", o.lines);
        // The channel's round trip just before and just after, to hold the piped lines
        // against: the host moves the speed of its virtual CPUs from one second to the next.
        auto round_trip = [&] {
            RunLimits limits = o.limits;
            limits.iterations = std::min<std::size_t>(limits.iterations, 50000);
            limits.budget_s = std::min(limits.budget_s, 0.5);
            std::unique_ptr<Mechanism> m = MakeChannelPingPong();
            CellResult c = RunCell(*m, Placement{Spread::kTwoFree, o.cpu_a, o.cpu_b}, limits);
            all_ok = all_ok && c.ok;
            // A failed run yields 0.0 in place of a time and has already cleared all_ok.
            return c.ok ? c.latency.p50_ns : 0.0;
        };
        const double before = round_trip();
        r.pipes = MeasurePipes(run, o.lines);
        for (const PipeResult& p : r.pipes) {
            all_ok = all_ok && p.ok;
        }
        // The second round trip runs inside this initialiser, after MeasurePipes() has returned;
        // before was stored ahead of it. Moving either call would lose the measurement on that
        // side of the pipes.
        r.pipe_round_trips_ns = {before, round_trip()};
    }
    if (o.sections.count("idle") != 0) {
        std::fprintf(stderr, "share-bench: idle cost\n");
        r.idle = MeasureIdle(run, o.idle_s);
        for (const IdleResult& i : r.idle) {
            all_ok = all_ok && i.ok;
        }
    }

    PrintReport(r, stdout);
    // The result is ignored because the directory often exists already. It creates one level only;
    // if a parent is missing, the writes below fail and report it.
    mkdir(o.out_dir.c_str(), 0777);
    const std::string csv = o.out_dir + "/share-bench.csv";
    const std::string svg = o.out_dir + "/share-bench.svg";
    const std::string sweep_svg = o.out_dir + "/share-bench-sweep.svg";
    bool written = WriteCsv(r, csv);
    // The call stands left of the && so that the chart is attempted even when the CSV could not be
    // written.
    written = WriteSvg(r, svg) && written;
    if (!r.sweep.empty()) {
        written = WriteSweepSvg(r, sweep_svg) && written;
    }
    if (!written) {
        std::fprintf(stderr, "share-bench: cannot write %s or %s\n", csv.c_str(), svg.c_str());
        // Output that cannot be written counts as a failed run, whatever the measurements and
        // targets say.
        return kRunFailed;
    }
    std::printf("\nWrote %s and %s%s%s\n", csv.c_str(), svg.c_str(), r.sweep.empty() ? "" : " and ",
                r.sweep.empty() ? "" : sweep_svg.c_str());
    const RunStatus status = Verdict(all_ok, EvaluateTargets(r));
    switch (status) {
        case kAllMet:
            std::printf("Verdict: every target measured was met (exit status 0)\n");
            break;
        case kTargetsMissed:
            std::printf("Verdict: a target was MISSED (exit status 3)\n");
            break;
        default:
            std::printf("Verdict: a measurement FAILED (exit status 1)\n");
            break;
    }
    // The enum value itself is the exit status, so the numbers of RunStatus must stay in step with
    // the messages above and the text of Usage().
    return status;
}
