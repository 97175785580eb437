// SPDX-License-Identifier: MIT
#include "bench/targets.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

namespace bench {

namespace {

// Turns the figures of one run into a list of targets, and that list into an exit status.
// EvaluateTargets finds results by name, derives a figure from them, and passes it through Make,
// which sets the limit, and then Measure, which compares against that limit and so must come
// second. A lookup that finds nothing gives null or 0, which becomes an unmeasured target instead
// of a miss. The names are plain strings matched against those in Results, so renaming a result
// where it is produced leaves its target unmeasured without any error.
const char kChannel[] = "share channel";

// rfind with position 0 can match only at the start, so this is a prefix test that does not search
// the rest of the name. The first successful match wins, and the pointer goes into r.pipes, so it
// holds only while that vector is unchanged.
const PipeResult* FindPipe(const Results& r, const std::string& prefix) {
    for (const PipeResult& p : r.pipes) {
        if (p.ok && p.name.rfind(prefix, 0) == 0) {
            return &p;
        }
    }
    return nullptr;
}

// Unlike the two prefix lookups, this needs the whole name. Requiring seconds above 0 keeps the
// division in MsPerSecond sound.
const IdleResult* FindIdle(const Results& r, const std::string& name) {
    for (const IdleResult& i : r.idle) {
        if (i.ok && i.name == name && i.seconds > 0) {
            return &i;
        }
    }
    return nullptr;
}

// With a prefix shared by several calls, the earliest successful one in r.calls is taken, so a
// prefix must be long enough to tell its call apart.
const CallCost* FindCall(const Results& r, const std::string& prefix) {
    for (const CallCost& c : r.calls) {
        if (c.ok && c.name.rfind(prefix, 0) == 0) {
            return &c;
        }
    }
    return nullptr;
}

// The target leaves here unmeasured and unmet, with value 0; Measure fills in the rest.
Target Make(std::string what, std::string compares, bool fair, double limit, std::string unit) {
    Target t;
    t.what = std::move(what);
    t.compares = std::move(compares);
    t.fair = fair;
    t.limit = limit;
    t.unit = std::move(unit);
    return t;
}

// Records `value` (when there is one: `measured`) and whether it is within the limit.
void Measure(Target* t, bool measured, double value) {
    // The limit itself still passes. Without a measurement both value and met are cleared, so met
    // alone cannot tell a miss from a missing figure; measured has to be read with it.
    t->measured = measured;
    t->value = measured ? value : 0;
    t->met = measured && value <= t->limit;
}

// CPU time per second of wall time, in ms; tiny but not 0, so a figure of 0 reads as measured.
double MsPerSecond(const IdleResult& i) {
    // For example, 2,000,000 ns of CPU time over 4 s is 0.5 ms per second.
    return std::max(i.cpu_ns / i.seconds / 1e6, 1e-6);
}

}  // namespace

std::string FormatDuration(double ns) {
    char buf[32];
    // Written as a negation so that NaN, for which every comparison is false, also prints as a
    // dash.
    if (!(ns >= 0)) {
        return "-";
    }
    if (ns >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
    } else if (ns >= 1e3) {
        // The thresholds are in ns while the printed number is in µs: 1,690 keeps two decimals,
        // 17,700 one and 104,000 none.
        std::snprintf(buf, sizeof buf,
                      ns >= 1e5   ? "%.0f µs"
                      : ns >= 1e4 ? "%.1f µs"
                                  : "%.2f µs",
                      ns / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f ns", ns);
    }
    return buf;
}

double PipeRoundTripNs(const Results& r) {
    if (!r.pipe_round_trips_ns.empty()) {
        double sum = 0;
        for (const double ns : r.pipe_round_trips_ns) {
            // One unusable sample voids the mean and does not fall back to the cells below.
            // Samples of 1,600 and 1,800 give 1,700.
            if (!(ns > 0)) return 0;
            sum += ns;
        }
        return sum / static_cast<double>(r.pipe_round_trips_ns.size());
    }
    return P50Of(r.cells, kChannel, Spread::kTwoFree);
}

double P50Of(const std::vector<CellResult>& cells, const std::string& name, Spread spread) {
    for (const CellResult& c : cells) {
        if (c.ok && c.name == name && c.placement.spread == spread) {
            return c.latency.p50_ns;
        }
    }
    return 0;
}

// A missing side comes back as 0, which a plain minimum would pick as the best. So when either is
// absent the larger is returned: 0 and 120 give 120, and two zeros stay 0. With both present, 150
// and 120 give 120.
double SpinFloor(const std::vector<CellResult>& cells) {
    const double pinned = P50Of(cells, "spin", Spread::kTwoPinned);
    const double free = P50Of(cells, "spin", Spread::kTwoFree);
    if (pinned <= 0 || free <= 0) {
        return std::max(pinned, free);
    }
    return std::min(pinned, free);
}

double RoundByRoundRatio(const std::vector<CellResult>& cells, const std::string& name,
                         const std::string& base, Spread spread) {
    // The loop does not stop at a match, so a later cell of the same name and spread replaces an
    // earlier one.
    const CellResult* of = nullptr;
    const CellResult* against = nullptr;
    for (const CellResult& c : cells) {
        if (!c.ok || c.placement.spread != spread) continue;
        if (c.name == name) of = &c;
        if (c.name == base) against = &c;
    }
    // Ratios pair the rounds by index, so both lists must have the same length. Past this check
    // there is at least one ratio, which the median below relies on.
    if (of == nullptr || against == nullptr || of->round_p50_ns.empty() ||
        of->round_p50_ns.size() != against->round_p50_ns.size()) {
        return 0;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < of->round_p50_ns.size(); ++i) {
        if (against->round_p50_ns[i] <= 0) return 0;
        ratios.push_back(of->round_p50_ns[i] / against->round_p50_ns[i]);
    }
    // Ratios 1.02, 1.10 and 0.98 sort to 0.98, 1.02, 1.10 and give 1.02; an even count gives the
    // mean of the middle two. One disturbed round therefore moves the result little.
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

// Every target is appended whether or not it was measured, so the list has the same entries in the
// same order for any run.
std::vector<Target> EvaluateTargets(const Results& r) {
    std::vector<Target> targets;
    const double channel_free = P50Of(r.cells, kChannel, Spread::kTwoFree);

    // Like for like first. On one CPU nothing can spin for the peer: the channel's event
    // sleeps as the raw futex does, and must come within 5% of it.
    Target one_core = Make("channel / raw futex, 1 core",
                           "both sleep in the kernel on every handoff (one CPU: nobody can spin "
                           "for the peer); median of the rounds' p50 ratios",
                           true, 1.05, "x");
    // A ratio of 0 is the helper's sign for no figure, hence the test for above 0.
    const double one_core_ratio = RoundByRoundRatio(r.cells, kChannel, "futex", Spread::kOneCore);
    Measure(&one_core, one_core_ratio > 0, one_core_ratio);
    targets.push_back(one_core);

    Target floor = Make("channel (2 free) / pure-spin floor",
                        "both hand over by spinning on shared memory; the floor is the best "
                        "two-CPU p50 of a bare spin on one word",
                        true, 3.0, "x");
    // A channel at 360 ns over a floor of 120 ns gives 3.0, which just meets the limit.
    const double spin_floor = SpinFloor(r.cells);
    Measure(&floor, channel_free > 0 && spin_floor > 0,
            spin_floor > 0 ? channel_free / spin_floor : 0);
    targets.push_back(floor);

    const PipeResult* e2e = FindPipe(r, "share-client");
    Target end_to_end = Make("end to end per line / channel round trip (2 free)",
                             "a line piped through share-client and share-server against the "
                             "bare exchange measured just before and after: what the programs "
                             "add to the handover",
                             true, 1.5, "x");
    const double pipe_round_trip = PipeRoundTripNs(r);
    // The value is computed before Measure looks at the flag, so the null check has to be repeated
    // inside the argument. 2,400 ns per line over a round trip of 1,600 ns gives 1.5.
    Measure(&end_to_end, e2e != nullptr && pipe_round_trip > 0,
            e2e != nullptr && pipe_round_trip > 0 ? e2e->ns_per_line / pipe_round_trip : 0);
    targets.push_back(end_to_end);

    // Most of a small program's peak RSS is the shared C library's pages it maps, and how
    // many those are varies by some 150 KiB from run to run with the page cache: what the
    // client has beyond them is its own. (A client linked statically maps none.)
    Target rss = Make("client peak RSS beyond the C library",
                      "VmHWM of share-client after the piped lines, less the pages of the "
                      "shared C library and its loader",
                      true, 0.75, " MiB");
    // A library share of 0 is a valid reading, while -1 means unknown and leaves the target
    // unmeasured. A peak of 2,304 KiB with 1,664 KiB of library leaves 640 KiB, or 0.625 MiB.
    const bool rss_measured = e2e != nullptr && e2e->peak_rss_kib > 0 && e2e->c_library_kib >= 0 &&
                              e2e->c_library_kib < e2e->peak_rss_kib;
    Measure(
        &rss, rss_measured,
        rss_measured ? static_cast<double>(e2e->peak_rss_kib - e2e->c_library_kib) / 1024.0 : 0);
    if (rss_measured) {
        rss.detail = std::to_string(e2e->peak_rss_kib) + " KiB in all, the C library's " +
                     std::to_string(e2e->c_library_kib) + " KiB";
    }
    targets.push_back(rss);

    const IdleResult* on_input = FindIdle(r, "client blocked on input");
    Target idle_input = Make("idle CPU, client blocked on input (per second)",
                             "CPU time of a client with nothing to read", true, 1.0, " ms");
    Measure(&idle_input, on_input != nullptr, on_input != nullptr ? MsPerSecond(*on_input) : 0);
    targets.push_back(idle_input);

    const IdleResult* on_reply = FindIdle(r, "client blocked on a reply");
    Target idle_reply = Make("idle CPU, client blocked on a reply (per second)",
                             "CPU time of a client whose reply is a second away: its spin "
                             "counts",
                             true, 1.0, " ms");
    Measure(&idle_reply, on_reply != nullptr, on_reply != nullptr ? MsPerSecond(*on_reply) : 0);
    targets.push_back(idle_reply);

    // Also the yardstick for the two targets after this one; the two ratios to it go unmeasured
    // without it.
    const CallCost* syscall = FindCall(r, "a system call");
    const CallCost* set = FindCall(r, "SetEvent, no waiter");
    // The limit is 0.999 because Measure accepts equality: a set exactly as slow as a system call
    // must miss.
    Target set_cost = Make("SetEvent with no waiter / a system call",
                           "under 1x: the set made no system call", true, 0.999, "x");
    Measure(&set_cost, set != nullptr && syscall != nullptr && syscall->ns > 0,
            set != nullptr && syscall != nullptr && syscall->ns > 0 ? set->ns / syscall->ns : 0);
    if (set != nullptr && syscall != nullptr) {
        set_cost.detail = FormatDuration(set->ns) + " against " + FormatDuration(syscall->ns);
    }
    targets.push_back(set_cost);

    const CallCost* after_death = FindCall(r, "SetEvent + WaitForSingleObject(0), its sleeper");
    Target death_cost =
        Make("SetEvent + poll after a sleeper died / a system call",
             "under 1x: the dead sleeper's count went with the first set", true, 0.999, "x");
    Measure(&death_cost, after_death != nullptr && syscall != nullptr && syscall->ns > 0,
            after_death != nullptr && syscall != nullptr && syscall->ns > 0
                ? after_death->ns / syscall->ns
                : 0);
    if (after_death != nullptr && syscall != nullptr) {
        death_cost.detail =
            FormatDuration(after_death->ns) + " against " + FormatDuration(syscall->ns);
    }
    targets.push_back(death_cost);

    const CallCost* mutex = FindCall(r, "WaitForSingleObject + ReleaseMutex");
    Target mutex_cost =
        Make("mutex taken and released, uncontended",
             "no system call: well under one (a system call costs 100-250 ns)", true, 50, " ns");
    Measure(&mutex_cost, mutex != nullptr, mutex != nullptr ? mutex->ns : 0);
    // Has to follow Measure, which would overwrite met. A mutex at 45 ns is within the 50 ns limit
    // but still misses if a system call took 40 ns.
    if (mutex != nullptr && syscall != nullptr && mutex->ns >= syscall->ns) {
        mutex_cost.met = false;  // as slow as a system call: it must have made one
    }
    targets.push_back(mutex_cost);

    // Not like for like: the spin-first channel against mechanisms that always sleep. These
    // show what spinning buys on two CPUs, not that the layer outdoes the futex.
    for (Spread spread : {Spread::kTwoPinned, Spread::kTwoFree}) {
        const bool pinned = spread == Spread::kTwoPinned;
        Target t = Make(pinned ? "channel / raw futex, 2 pinned" : "channel / raw futex, 2 free",
                        "the channel spins before it sleeps, the raw futex always sleeps: what "
                        "the spin buys; median of the rounds' p50 ratios",
                        false, 1.1, "x");
        // The same per-round median as the one-core target, taken at this spread.
        const double ratio = RoundByRoundRatio(r.cells, kChannel, "futex", spread);
        Measure(&t, ratio > 0, ratio);
        targets.push_back(t);
    }
    Target fastest =
        Make("channel (2 free) / fastest blocking mechanism",
             "against the futex, semaphore, pipe and socket, which all sleep", false, 0.999, "x");
    // Infinity loses to any real p50, and if it survives the loop no other mechanism ran and the
    // target stays unmeasured.
    double best = std::numeric_limits<double>::infinity();
    for (const CellResult& c : r.cells) {
        // The bare spin is left out with the channel itself because it never blocks.
        if (c.ok && c.placement.spread == Spread::kTwoFree && c.name != kChannel &&
            c.name != "spin" && c.latency.p50_ns < best) {
            best = c.latency.p50_ns;
            // Rewritten with each new best, so the text ends up naming the final one.
            fastest.detail = "fastest other: " + c.name + ", " + FormatDuration(best);
        }
    }
    // The flag ends at the comma after the first infinity(); "best> 0" begins the value
    // expression.
    Measure(&fastest, channel_free > 0 && best<std::numeric_limits<double>::infinity(), best> 0 &&
                              best < std::numeric_limits<double>::infinity()
                          ? channel_free / best
                          : 0);
    targets.push_back(fastest);
    return targets;
}

// Reads measured and met but not fair, so a missed comparison that is not like for like also
// changes the exit status.
RunStatus Verdict(bool every_measurement_ran, const std::vector<Target>& targets) {
    if (!every_measurement_ran) {
        return kRunFailed;
    }
    for (const Target& t : targets) {
        if (t.measured && !t.met) {
            return kTargetsMissed;
        }
    }
    return kAllMet;
}

}  // namespace bench
