// SPDX-License-Identifier: MIT
// The benchmark's verdict: which targets a run's figures meet, in what order
// they are given (like for like first), and the exit status that follows.
#include "bench/targets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench {
namespace {

// Builds a successful cell from its median alone: the minimum is half of p50 and the 99th
// percentile twice it, so Cell("spin", ..., 400) has 200, 400 and 800 ns. Given no rounds, it gets
// a single round equal to p50. Ratios taken round by round need equally long lists, so two cells
// to be compared must be given the same number of rounds.
CellResult Cell(const std::string& name, Spread spread, double p50,
                std::vector<double> rounds = {}) {
    CellResult c;
    c.name = name;
    c.placement.spread = spread;
    c.ok = true;
    c.latency.count = 100;
    c.latency.min_ns = p50 / 2;
    c.latency.p50_ns = p50;
    c.latency.p99_ns = p50 * 2;
    c.round_p50_ns = rounds.empty() ? std::vector<double>{p50} : std::move(rounds);
    return c;
}

// A run of every section whose figures meet every target.
Results GoodRun() {
    Results r;
    r.cells = {
        Cell("share channel", Spread::kTwoPinned, 600, {600, 600, 600}),
        Cell("futex", Spread::kTwoPinned, 20000, {20000, 20000, 20000}),
        Cell("spin", Spread::kTwoPinned, 400),
        Cell("share channel", Spread::kTwoFree, 500, {500, 500, 500}),
        Cell("futex", Spread::kTwoFree, 20000, {20000, 20000, 20000}),
        Cell("semaphore", Spread::kTwoFree, 22000),
        Cell("spin", Spread::kTwoFree, 250),
        Cell("share channel", Spread::kOneCore, 7000, {7000, 7100, 6900}),
        Cell("futex", Spread::kOneCore, 7000, {7000, 7000, 7000}),
    };
    PipeResult e2e;
    e2e.name = "share-client + share-server (2 free)";
    e2e.ok = true;
    e2e.ns_per_line = 600;
    e2e.peak_rss_kib = 2100;
    e2e.c_library_kib = 1550;
    r.pipes = {e2e};
    IdleResult input{"client blocked on input", true, "", 1.0, 1000};
    IdleResult reply{"client blocked on a reply", true, "", 1.0, 300000};
    r.idle = {input, reply};
    r.calls = {
        CallCost{"a system call (getppid)", true, "", 200, ""},
        CallCost{"SetEvent, no waiter (already set)", true, "", 12, ""},
        CallCost{"WaitForSingleObject + ReleaseMutex, uncontended", true, "", 30, ""},
        CallCost{"SetEvent + WaitForSingleObject(0), its sleeper killed before", true, "", 20, ""}};
    return r;
}

// Looks a target up by its exact text. The reference points into the given vector, so a caller may
// keep it only while that vector lives; on a temporary, the field must be read within the same
// expression. An unknown name fails the test but does not stop it: the caller goes on with a
// default Target.
const Target& Find(const std::vector<Target>& targets, const std::string& what) {
    for (const Target& t : targets) {
        if (t.what == what) return t;
    }
    ADD_FAILURE() << "no target '" << what << "'";
    // Static, so that the returned reference stays valid after the call.
    static const Target none;
    return none;
}

TEST(TargetsTest, AGoodRunMeetsEveryTargetFairOnesFirst) {
    const std::vector<Target> targets = EvaluateTargets(GoodRun());
    ASSERT_GE(targets.size(), 3u);
    EXPECT_EQ(targets[0].what, "channel / raw futex, 1 core");
    EXPECT_EQ(targets[1].what, "channel (2 free) / pure-spin floor");
    bool unfair_seen = false;
    for (const Target& t : targets) {
        EXPECT_TRUE(t.measured) << t.what;
        EXPECT_TRUE(t.met) << t.what << ": " << t.value;
        EXPECT_FALSE(t.compares.empty()) << t.what << " says what it compares";
        EXPECT_FALSE(unfair_seen && t.fair) << t.what << " comes after an unfair comparison";
        unfair_seen = unfair_seen || !t.fair;
    }
    EXPECT_TRUE(unfair_seen);
    EXPECT_FALSE(Find(targets, "channel / raw futex, 2 free").fair);
    EXPECT_DOUBLE_EQ(Find(targets, "channel (2 free) / pure-spin floor").value, 500.0 / 250);
    EXPECT_DOUBLE_EQ(Find(targets, "end to end per line / channel round trip (2 free)").value,
                     600.0 / 500);
    EXPECT_DOUBLE_EQ(Find(targets, "client peak RSS beyond the C library").value, 550.0 / 1024);
    EXPECT_EQ(Verdict(true, targets), kAllMet);
}

// The client's memory is what it has beyond the shared C library's pages: a client that
// maps none (linked statically) counts whole; without the library's figure, or with one
// that cannot be right, it is not judged.
TEST(TargetsTest, ClientMemoryLeavesOutTheCLibrary) {
    const char* const what = "client peak RSS beyond the C library";
    struct Case {
        const char* name;
        long peak_kib;
        long c_library_kib;
        bool measured;
        bool met;
    };
    const Case cases[] = {
        {"a usual client", 2100, 1550, true, true},
        {"a big C library share", 2600, 1850, true, true},
        {"a client of its own 0.8 MiB", 2400, 1580, true, false},
        {"linked statically", 700, 0, true, true},
        {"linked statically, 0.8 MiB", 820, 0, true, false},
        {"smaps unread", 2100, -1, false, false},
        {"more library than peak", 1500, 1600, false, false},
    };
    for (const Case& c : cases) {
        Results r = GoodRun();
        r.pipes[0].peak_rss_kib = c.peak_kib;
        r.pipes[0].c_library_kib = c.c_library_kib;
        const std::vector<Target> targets = EvaluateTargets(r);
        const Target& rss = Find(targets, what);
        EXPECT_EQ(rss.measured, c.measured) << c.name;
        EXPECT_EQ(rss.met, c.met) << c.name << ": " << rss.value;
    }
}

TEST(TargetsTest, EachMissIsCaughtAndMakesTheRunMissed) {
    struct Case {
        const char* name;
        void (*spoil)(Results*);
        const char* missed;
    };
    const Case cases[] = {
        {"one core slower than the futex",
         [](Results* r) {
             r->cells[7].round_p50_ns = {7400, 7400, 7400};
         },
         "channel / raw futex, 1 core"},
        {"far above the spin floor", [](Results* r) { r->cells[3].latency.p50_ns = 900; },
         "channel (2 free) / pure-spin floor"},
        {"a slow piped line", [](Results* r) { r->pipes[0].ns_per_line = 800; },
         "end to end per line / channel round trip (2 free)"},
        {"a client of 0.8 MiB", [](Results* r) { r->pipes[0].peak_rss_kib = 2370; },
         "client peak RSS beyond the C library"},
        {"a client spinning on a reply", [](Results* r) { r->idle[1].cpu_ns = 2e6; },
         "idle CPU, client blocked on a reply (per second)"},
        {"SetEvent as dear as a system call", [](Results* r) { r->calls[1].ns = 210; },
         "SetEvent with no waiter / a system call"},
        {"a dead sleeper's count kept", [](Results* r) { r->calls[3].ns = 500; },
         "SetEvent + poll after a sleeper died / a system call"},
        {"a mutex of 60 ns", [](Results* r) { r->calls[2].ns = 60; },
         "mutex taken and released, uncontended"},
        {"a mutex under 50 ns but no faster than a system call",
         [](Results* r) { r->calls[0].ns = 25; }, "mutex taken and released, uncontended"},
        {"the futex faster than the channel on two CPUs",
         [](Results* r) {
             r->cells[4].round_p50_ns = {400, 400, 400};
         },
         "channel / raw futex, 2 free"},
    };
    for (const Case& c : cases) {
        Results r = GoodRun();
        c.spoil(&r);
        const std::vector<Target> targets = EvaluateTargets(r);
        const Target& t = Find(targets, c.missed);
        EXPECT_TRUE(t.measured) << c.name;
        EXPECT_FALSE(t.met) << c.name << ": " << t.value;
        EXPECT_EQ(Verdict(true, targets), kTargetsMissed) << c.name;
    }
}

// The piped lines are held against the round trips measured beside them when there are
// any, against the round-trip table's otherwise.
TEST(TargetsTest, EndToEndIsHeldAgainstTheRoundTripBesideIt) {
    const char* const what = "end to end per line / channel round trip (2 free)";
    Results r = GoodRun();
    EXPECT_DOUBLE_EQ(PipeRoundTripNs(r), 500);
    r.pipe_round_trips_ns = {300, 400};
    // Two round trips of 300 and 400 ns count as 350, and the table's 500 is no longer used. The
    // same 600 ns per line then comes to about 1.71 and misses, where 1.2 met the target.
    EXPECT_DOUBLE_EQ(PipeRoundTripNs(r), 350);
    EXPECT_DOUBLE_EQ(Find(EvaluateTargets(r), what).value, 600.0 / 350);
    EXPECT_FALSE(Find(EvaluateTargets(r), what).met);
    // A zero spoils the whole figure: the result is neither the remaining 500 nor the table's
    // value, and the target counts as unmeasured, not as missed.
    r.pipe_round_trips_ns = {500, 0};  // one of them failed
    EXPECT_EQ(PipeRoundTripNs(r), 0);
    EXPECT_FALSE(Find(EvaluateTargets(r), what).measured);
}

TEST(TargetsTest, SectionsNotRunLeaveTheirTargetsUnmeasured) {
    Results r = GoodRun();
    r.pipes.clear();
    r.idle.clear();
    r.calls.clear();
    r.pipes.push_back(PipeResult{});  // failed: not ok
    const std::vector<Target> targets = EvaluateTargets(r);
    for (const char* what :
         {"end to end per line / channel round trip (2 free)",
          "client peak RSS beyond the C library", "idle CPU, client blocked on input (per second)",
          "SetEvent with no waiter / a system call", "mutex taken and released, uncontended"}) {
        EXPECT_FALSE(Find(targets, what).measured) << what;
    }
    EXPECT_TRUE(Find(targets, "channel / raw futex, 1 core").measured);
    EXPECT_EQ(Verdict(true, targets), kAllMet);
    EXPECT_EQ(Verdict(true, EvaluateTargets(Results{})), kAllMet) << "nothing run, nothing missed";
}

TEST(TargetsTest, VerdictPutsAFailedMeasurementFirst) {
    Target met;
    met.measured = true;
    met.met = true;
    Target missed;
    missed.measured = true;
    // Both flags keep their defaults. The second case below expects kAllMet with this target in
    // the list, so Verdict() must look at measured before it looks at met.
    Target unmeasured;
    struct Case {
        bool ran;
        std::vector<Target> targets;
        RunStatus expected;
    };
    const Case cases[] = {
        {true, {}, kAllMet},
        {true, {met, unmeasured}, kAllMet},
        {true, {met, missed}, kTargetsMissed},
        {false, {met}, kRunFailed},
        {false, {missed}, kRunFailed},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Verdict(c.ran, c.targets), c.expected);
    }
    // These values are the process's exit status, which scripts may test by number, so renumbering
    // the enum has to fail here.
    EXPECT_EQ(kAllMet, 0);
    EXPECT_EQ(kRunFailed, 1);
    EXPECT_EQ(kBadOptions, 2);
    EXPECT_EQ(kTargetsMissed, 3);
}

TEST(TargetsTest, RoundByRoundRatioIsTheMedianOfPairedRounds) {
    // The cells' own p50 is 0, so the ratio can come only from the rounds.
    std::vector<CellResult> cells = {
        Cell("share channel", Spread::kOneCore, 0, {10, 30, 20, 100}),
        Cell("futex", Spread::kOneCore, 0, {10, 10, 10, 10}),
    };
    // Ratios 1, 3, 2, 10: the median of an even count is the mean of the middle two.
    EXPECT_DOUBLE_EQ(RoundByRoundRatio(cells, "share channel", "futex", Spread::kOneCore), 2.5);
    EXPECT_EQ(RoundByRoundRatio(cells, "share channel", "futex", Spread::kTwoFree), 0)
        << "not measured in that placement";
    // Four rounds against three: the result is 0, not a ratio over the three that have a partner.
    cells[1].round_p50_ns.pop_back();
    EXPECT_EQ(RoundByRoundRatio(cells, "share channel", "futex", Spread::kOneCore), 0)
        << "rounds that do not pair up";
    // A zero round in the divisor gives 0 for the whole ratio instead of a division by zero.
    cells[1].round_p50_ns = {10, 0, 10, 10};
    EXPECT_EQ(RoundByRoundRatio(cells, "share channel", "futex", Spread::kOneCore), 0);
}

TEST(TargetsTest, SpinFloorIsTheBetterTwoCpuSpin) {
    // The one-core figure of 5 is the smallest but does not count; of the two-CPU figures, 300
    // beats 400.
    EXPECT_EQ(SpinFloor({Cell("spin", Spread::kTwoPinned, 400), Cell("spin", Spread::kTwoFree, 300),
                         Cell("spin", Spread::kOneCore, 5)}),
              300);
    EXPECT_EQ(SpinFloor({Cell("spin", Spread::kTwoPinned, 400)}), 400);
    EXPECT_EQ(SpinFloor({}), 0);
}

TEST(FormatDurationTest, OneUnitFamilyThreeFigures) {
    struct Case {
        double ns;
        const char* text;
    };
    // The unit changes at 1000, so 999 stays in ns. Three figures are kept whatever the size: 1690
    // gives 1.69, 17700 gives 17.7 and 103400 gives 103, its remainder rounded off. Zero is a
    // duration like another, while a negative value prints as a dash.
    const Case cases[] = {
        {0, "0 ns"},        {130, "130 ns"},     {999, "999 ns"},
        {1690, "1.69 µs"},  {17700, "17.7 µs"},  {103400, "103 µs"},
        {35600, "35.6 µs"}, {7.98e6, "7.98 ms"}, {-1, "-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FormatDuration(c.ns), c.text) << c.ns;
    }
}

}  // namespace
}  // namespace bench
