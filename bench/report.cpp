// SPDX-License-Identifier: MIT
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bench {

namespace {

const char* PlacementLabel(const Placement& p) {
    return SpreadLabel(p.spread);
}

std::string Ns(double ns) {
    char buf[32];
    if (ns >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2fms", ns / 1e6);
    } else if (ns >= 1e4) {
        std::snprintf(buf, sizeof buf, "%.1fus", ns / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", ns);
    }
    return buf;
}

std::string Ratio(double a, double b) {
    if (a <= 0 || b <= 0) {
        return "-";
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, a / b < 0.1 ? "%.3fx" : "%.2fx", a / b);
    return buf;
}

// The hardware floor: the best p50 of pure spinning on two cores, pinned or
// free (a host may place two virtual CPUs closer at one moment than another).
double SpinFloor(const std::vector<CellResult>& cells) {
    const double pinned = P50Of(cells, "spin", Spread::kTwoPinned);
    const double free = P50Of(cells, "spin", Spread::kTwoFree);
    if (pinned <= 0 || free <= 0) {
        return std::max(pinned, free);
    }
    return std::min(pinned, free);
}

void PrintCells(const std::vector<CellResult>& cells, const std::vector<CellResult>& base,
                std::FILE* out) {
    std::fprintf(out, "%-44s %-8s %8s %9s %9s %9s %8s %8s %10s %10s\n", "mechanism", "cores",
                 "samples", "min", "p50", "p99", "/futex", "/floor", "cli CPU/op", "srv CPU/op");
    for (const CellResult& c : cells) {
        if (!c.ok) {
            std::fprintf(out, "%-44s %-8s FAILED: %s\n", c.name.c_str(),
                         PlacementLabel(c.placement), c.error.c_str());
            continue;
        }
        const Spread spread = c.placement.spread;
        std::fprintf(
            out, "%-44s %-8s %8zu %9s %9s %9s %8s %8s %10s %10s\n", c.name.c_str(),
            PlacementLabel(c.placement), c.latency.count, Ns(c.latency.min_ns).c_str(),
            Ns(c.latency.p50_ns).c_str(), Ns(c.latency.p99_ns).c_str(),
            Ratio(c.latency.p50_ns, P50Of(base, "futex", spread)).c_str(),
            Ratio(c.latency.p50_ns, spread == Spread::kOneCore ? 0 : SpinFloor(base)).c_str(),
            Ns(c.client_cpu_ns_per_op).c_str(), Ns(c.server_cpu_ns_per_op).c_str());
    }
}

const PipeResult* FindPipe(const Results& r, const std::string& prefix) {
    for (const PipeResult& p : r.pipes) {
        if (p.ok && p.name.rfind(prefix, 0) == 0) {
            return &p;
        }
    }
    return nullptr;
}

const IdleResult* FindIdle(const Results& r, const std::string& name) {
    for (const IdleResult& i : r.idle) {
        if (i.ok && i.name == name) {
            return &i;
        }
    }
    return nullptr;
}

const CallCost* FindCall(const Results& r, const std::string& prefix) {
    for (const CallCost& c : r.calls) {
        if (c.ok && c.name.rfind(prefix, 0) == 0) {
            return &c;
        }
    }
    return nullptr;
}

void Target(std::FILE* out, const char* what, double value, double limit, const char* unit) {
    if (value <= 0) {
        std::fprintf(out, "  %-58s not measured\n", what);
        return;
    }
    std::fprintf(out, "  %-58s %10.3f%s (limit %.2f%s)  %s\n", what, value, unit, limit, unit,
                 value <= limit ? "met" : "MISSED");
}

void PrintTargets(const Results& r, std::FILE* out) {
    std::fprintf(out,
                 "\nTargets (measured in this run, p50 against p50; the channel against the "
                 "futex round by round:\nthe median of the rounds' ratios)\n");
    const double ch_free = P50Of(r.cells, "share channel", Spread::kTwoFree);
    for (Spread spread : kSpreads) {
        const std::string what = std::string("channel / raw futex, ") + SpreadLabel(spread);
        // On one CPU nothing can spin for the peer: the layer must come within 5% of the
        // bare futex there.
        const double limit = spread == Spread::kOneCore ? 1.05 : 1.1;
        Target(out, what.c_str(), RoundByRoundRatio(r.cells, "share channel", "futex", spread),
               limit, "x");
    }
    const double sp_free = SpinFloor(r.cells);
    Target(out, "channel (2 free) / pure-spin floor (best two-core p50)",
           ch_free > 0 && sp_free > 0 ? ch_free / sp_free : 0, 3.0, "x");
    if (ch_free > 0) {
        std::string fastest;
        double best = std::numeric_limits<double>::infinity();
        for (const CellResult& c : r.cells) {
            if (c.ok && c.placement.spread == Spread::kTwoFree && c.name != "share channel" &&
                c.name != "spin" && c.latency.p50_ns < best) {
                best = c.latency.p50_ns;
                fastest = c.name;
            }
        }
        std::fprintf(out, "  %-58s %10s (fastest other: %s, %s)  %s\n",
                     "channel below every other mechanism, 2 free", Ns(ch_free).c_str(),
                     fastest.c_str(), Ns(best).c_str(), ch_free < best ? "met" : "MISSED");
    } else {
        std::fprintf(out, "  %-58s not measured\n", "channel below every other mechanism");
    }
    const PipeResult* e2e = FindPipe(r, "share-client");
    Target(out, "end to end ns per line / channel round trip (2 free)",
           e2e != nullptr && ch_free > 0 ? e2e->ns_per_line / ch_free : 0, 1.5, "x");
    Target(out, "client peak RSS",
           e2e != nullptr ? static_cast<double>(e2e->peak_rss_kib) / 1024.0 : 0, 2.0, " MiB");
    const IdleResult* in = FindIdle(r, "client blocked on input");
    const IdleResult* rep = FindIdle(r, "client blocked on a reply");
    Target(out, "idle CPU, client blocked on input (per second)",
           in != nullptr ? std::max(in->cpu_ns / in->seconds / 1e6, 1e-6) : 0, 1.0, " ms");
    Target(out, "idle CPU, client blocked on a reply (per second)",
           rep != nullptr ? std::max(rep->cpu_ns / rep->seconds / 1e6, 1e-6) : 0, 1.0, " ms");
    const CallCost* set = FindCall(r, "SetEvent, no waiter");
    const CallCost* sys = FindCall(r, "a system call");
    if (set != nullptr && sys != nullptr) {
        std::fprintf(out, "  %-58s %10.1f ns (a system call: %.1f ns)  %s\n",
                     "SetEvent with no waiter makes no system call", set->ns, sys->ns,
                     set->ns < sys->ns ? "met" : "MISSED");
    }
    const CallCost* mutex = FindCall(r, "WaitForSingleObject + ReleaseMutex");
    if (mutex != nullptr && sys != nullptr) {
        std::fprintf(out, "  %-58s %10.1f ns (limit 50 ns, a system call: %.1f ns)  %s\n",
                     "mutex taken and released, uncontended: no system call", mutex->ns, sys->ns,
                     mutex->ns < 50 && mutex->ns < sys->ns ? "met" : "MISSED");
    }
}

}  // namespace

double P50Of(const std::vector<CellResult>& cells, const std::string& name, Spread spread) {
    for (const CellResult& c : cells) {
        if (c.ok && c.name == name && c.placement.spread == spread) {
            return c.latency.p50_ns;
        }
    }
    return 0;
}

double RoundByRoundRatio(const std::vector<CellResult>& cells, const std::string& name,
                         const std::string& base, Spread spread) {
    const CellResult* of = nullptr;
    const CellResult* against = nullptr;
    for (const CellResult& c : cells) {
        if (!c.ok || c.placement.spread != spread) continue;
        if (c.name == name) of = &c;
        if (c.name == base) against = &c;
    }
    if (of == nullptr || against == nullptr || of->round_p50_ns.empty() ||
        of->round_p50_ns.size() != against->round_p50_ns.size()) {
        return 0;
    }
    std::vector<double> ratios;
    for (std::size_t i = 0; i < of->round_p50_ns.size(); ++i) {
        if (against->round_p50_ns[i] <= 0) return 0;
        ratios.push_back(of->round_p50_ns[i] / against->round_p50_ns[i]);
    }
    std::sort(ratios.begin(), ratios.end());
    const std::size_t n = ratios.size();
    return n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
}

void PrintReport(const Results& r, std::FILE* out) {
    std::fprintf(out,
                 "\nMachine: %s, %d CPUs%s, Linux %s; build %s; timer overhead %.0f ns "
                 "(included)\n",
                 r.machine.cpu.c_str(), r.machine.cpus,
                 r.machine.virtual_machine ? " (virtual machine)" : "", r.machine.kernel.c_str(),
                 r.machine.build.c_str(), r.machine.timer_overhead_ns);
    std::fprintf(out,
                 "\nRound trip of one exchange (80-byte request, 80-byte reply), ns. CPUs A=%d, "
                 "B=%d: 2 pinned = client on A, server on B; 2 free = both on {A,B}; 1 core = "
                 "both on A\n",
                 r.two_core_client, r.two_core_server);
    PrintCells(r.cells, r.cells, out);
    if (!r.sweep.empty()) {
        std::fprintf(out,
                     "\nTuning sweep: a model of the layer's event pair, one knob at a time\n");
        PrintCells(r.sweep, r.cells, out);
    }
    if (!r.pipes.empty()) {
        std::fprintf(out, "\nEnd to end: lines piped through a program\n");
        std::fprintf(out, "%-40s %9s %12s %9s %10s %9s %10s %8s %8s\n", "program", "lines",
                     "lines/s", "ns/line", "/chan free", "RSS KiB", "CPU/line", "reads", "writes");
        const double ch2 = P50Of(r.cells, "share channel", Spread::kTwoFree);
        for (const PipeResult& p : r.pipes) {
            if (!p.ok) {
                std::fprintf(out, "%-40s FAILED: %s\n", p.name.c_str(), p.error.c_str());
                continue;
            }
            std::fprintf(out, "%-40s %9zu %12.0f %9.0f %10s %9ld %10.0f %8lld %8lld\n",
                         p.name.c_str(), p.lines, p.lines_per_s, p.ns_per_line,
                         Ratio(p.ns_per_line, ch2).c_str(), p.peak_rss_kib, p.cpu_ns_per_line,
                         p.read_calls, p.write_calls);
        }
    }
    if (!r.idle.empty()) {
        std::fprintf(out, "\nIdle cost: CPU time used while waiting\n");
        for (const IdleResult& i : r.idle) {
            if (!i.ok) {
                std::fprintf(out, "  %-40s FAILED: %s\n", i.name.c_str(), i.error.c_str());
                continue;
            }
            std::fprintf(out, "  %-40s %10.1f us over %.2f s\n", i.name.c_str(), i.cpu_ns / 1e3,
                         i.seconds);
        }
    }
    if (!r.calls.empty()) {
        std::fprintf(out, "\nSingle calls of the layer, one process\n");
        for (const CallCost& c : r.calls) {
            if (!c.ok) {
                std::fprintf(out, "  %-52s FAILED: %s\n", c.name.c_str(), c.error.c_str());
                continue;
            }
            std::fprintf(out, "  %-52s %10.1f ns  %s\n", c.name.c_str(), c.ns, c.note.c_str());
        }
    }
    PrintTargets(r, out);
}

namespace {

// A CSV field: in double quotes, a double quote inside doubled.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char ch : text) {
        out += ch;
        if (ch == '"') {
            out += '"';
        }
    }
    return out + '"';
}

}  // namespace

bool WriteCsv(const Results& r, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f,
                 "section,name,placement,samples,min_ns,p50_ns,p99_ns,mean_ns,p50_over_futex,"
                 "client_cpu_ns_per_op,server_cpu_ns_per_op,lines,lines_per_s,ns_per_line,"
                 "peak_rss_kib,cpu_ns,read_calls,write_calls,error\n");
    auto cells = [&](const char* section, const std::vector<CellResult>& list) {
        for (const CellResult& c : list) {
            const double futex = P50Of(r.cells, "futex", c.placement.spread);
            std::fprintf(f, "%s,%s,%s,%zu,%.1f,%.1f,%.1f,%.1f,%.3f,%.1f,%.1f,,,,,,,,%s\n", section,
                         Quoted(c.name).c_str(), PlacementLabel(c.placement), c.latency.count,
                         c.latency.min_ns, c.latency.p50_ns, c.latency.p99_ns, c.latency.mean_ns,
                         futex > 0 && c.ok ? c.latency.p50_ns / futex : 0.0, c.client_cpu_ns_per_op,
                         c.server_cpu_ns_per_op, Quoted(c.ok ? "" : c.error).c_str());
        }
    };
    cells("round_trip", r.cells);
    cells("tuning_sweep", r.sweep);
    for (const PipeResult& p : r.pipes) {
        std::fprintf(f, "end_to_end,%s,,,,,,,,,,%zu,%.0f,%.1f,%ld,%.1f,%lld,%lld,%s\n",
                     Quoted(p.name).c_str(), p.lines, p.lines_per_s, p.ns_per_line, p.peak_rss_kib,
                     p.cpu_ns_per_line * static_cast<double>(p.lines), p.read_calls, p.write_calls,
                     Quoted(p.ok ? "" : p.error).c_str());
    }
    for (const IdleResult& i : r.idle) {
        std::fprintf(f, "idle,%s,,,,,,,,,,,,,,%.0f,,,%s\n", Quoted(i.name).c_str(), i.cpu_ns,
                     Quoted(i.ok ? "" : i.error).c_str());
    }
    for (const CallCost& c : r.calls) {
        std::fprintf(f, "call,%s,,,,%.1f,,,,,,,,,,,,,%s\n", Quoted(c.name).c_str(), c.ns,
                     Quoted(c.ok ? "" : c.error).c_str());
    }
    return std::fclose(f) == 0;
}

namespace {

std::string Escape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += ch;
        }
    }
    return out;
}

}  // namespace

bool WriteSvg(const Results& r, const std::string& path) {
    // Horizontal bars of the p50 on a logarithmic axis, a whisker from min to
    // p99; the three placements side by side for each mechanism.
    struct Row {
        std::string label;
        const CellResult* bars[3] = {nullptr, nullptr, nullptr};  // by Spread
        bool heading = false;
    };
    std::vector<Row> rows;
    auto add = [&rows](const std::vector<CellResult>& list) {
        for (const CellResult& c : list) {
            auto it = std::find_if(rows.begin(), rows.end(),
                                   [&](const Row& row) { return row.label == c.name; });
            if (it == rows.end()) {
                rows.push_back(Row{c.name});
                it = rows.end() - 1;
            }
            it->bars[static_cast<int>(c.placement.spread)] = c.ok ? &c : nullptr;
        }
    };
    add(r.cells);
    if (!r.sweep.empty()) {
        Row heading{"tuning sweep (event model)"};
        heading.heading = true;
        rows.push_back(heading);
        add(r.sweep);
    }
    double lo = std::numeric_limits<double>::infinity();
    double hi = 0;
    for (const Row& row : rows) {
        for (const CellResult* c : row.bars) {
            if (c != nullptr) {
                lo = std::min(lo, c->latency.min_ns);
                hi = std::max(hi, c->latency.p99_ns);
            }
        }
    }
    if (!(hi > 0)) {
        lo = 10;
        hi = 1e6;
    }
    const double decade_lo = std::floor(std::log10(std::max(lo, 1.0)));
    const double decade_hi = std::ceil(std::log10(hi));
    const double left = 330;
    const double width = 560;
    const double row_h = 40;
    const double top = 60;
    const double height = top + row_h * static_cast<double>(rows.size()) + 50;
    auto x = [&](double ns) {
        const double v = std::log10(std::max(ns, 1.0));
        return left + width * (v - decade_lo) / (decade_hi - decade_lo);
    };

    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 left + width + 80, height);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f,
                 "<text x=\"10\" y=\"20\" font-size=\"15\">Round trip of one exchange, ns "
                 "(log scale): bar p50, whisker min..p99</text>\n");
    std::fprintf(f,
                 "<text x=\"10\" y=\"38\" fill=\"#555\">%s, %d CPUs%s. "
                 "<tspan fill=\"#1f77b4\">&#9632; 2 pinned</tspan> "
                 "<tspan fill=\"#2ca02c\">&#9632; 2 free</tspan> "
                 "<tspan fill=\"#ff7f0e\">&#9632; 1 core</tspan></text>\n",
                 Escape(r.machine.cpu).c_str(), r.machine.cpus,
                 r.machine.virtual_machine ? ", virtual machine" : "");
    const double axis_bottom = top + row_h * static_cast<double>(rows.size());
    for (double d = decade_lo; d <= decade_hi; d += 1) {
        const double gx = x(std::pow(10.0, d));
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>\n",
                     gx, top - 5, gx, axis_bottom);
        const double ns = std::pow(10.0, d);
        std::string label = ns >= 1e6   ? std::to_string(static_cast<long>(ns / 1e6)) + " ms"
                            : ns >= 1e3 ? std::to_string(static_cast<long>(ns / 1e3)) + " us"
                                        : std::to_string(static_cast<long>(ns)) + " ns";
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", gx,
                     axis_bottom + 18, label.c_str());
    }
    double y = top;
    for (const Row& row : rows) {
        if (row.heading) {
            std::fprintf(f, "<text x=\"10\" y=\"%.1f\" font-weight=\"bold\">%s</text>\n", y + 19,
                         Escape(row.label).c_str());
            y += row_h;
            continue;
        }
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 8,
                     y + 19, Escape(row.label).c_str());
        const char* colours[] = {"#1f77b4", "#2ca02c", "#ff7f0e"};
        for (int k = 0; k < 3; ++k) {
            const CellResult* c = row.bars[k];
            const double by = y + 3 + 12.0 * k;
            if (c == nullptr) {
                continue;
            }
            std::fprintf(f,
                         "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"10\" "
                         "fill=\"%s\"><title>%s, %s: p50 %.0f ns</title></rect>\n",
                         left, by, std::max(x(c->latency.p50_ns) - left, 1.0), colours[k],
                         Escape(row.label).c_str(), PlacementLabel(c->placement),
                         c->latency.p50_ns);
            std::fprintf(
                f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#333\"/>\n",
                x(c->latency.min_ns), by + 5, x(c->latency.p99_ns), by + 5);
            std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\">%s</text>\n",
                         x(c->latency.p99_ns) + 4, by + 9, Ns(c->latency.p50_ns).c_str());
        }
        y += row_h;
    }
    std::fprintf(f, "</svg>\n");
    return std::fclose(f) == 0;
}

}  // namespace bench
