// SPDX-License-Identifier: MIT
#include "bench/report.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "bench/targets.h"

namespace bench {

namespace {

// Turns one Results value into a text report, a CSV file and two SVG dot plots. PrintReport goes
// section by section, skips empty ones and ends with the targets that EvaluateTargets derives from
// the same results. WriteCsv puts the sections into one wide table, while WriteSvg and
// WriteSweepSvg group cells into rows of pointers and hand them to WriteDotPlot for drawing. A
// failed measurement keeps its place: an error text in the report and the CSV, a gap in a plot.
// Results is only read, and the plot rows point into it, so it must outlive the drawing.
const char* PlacementLabel(const Placement& p) {
    return SpreadLabel(p.spread);
}

// The columns printed, in characters (a UTF-8 "µ" counts as one).
std::size_t Width(const std::string& text) {
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). "µs" is the three
    // bytes C2 B5 73; B5 is skipped, so the width is 2.
    std::size_t n = 0;
    for (const char ch : text) {
        n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

// `text` right-aligned in `width` columns.
std::string Right(const std::string& text, std::size_t width) {
    const std::size_t w = Width(text);
    // Text that is already too wide comes back whole, not cut, and pushes its row to the right.
    // The test also keeps the unsigned width - w from wrapping round to a huge count.
    return w >= width ? text : std::string(width - w, ' ') + text;
}

// Formats a / b as a factor. A zero or negative operand gives "-", which callers rely on: they
// pass 0 for a baseline that is absent or does not apply.
std::string Ratio(double a, double b) {
    if (a <= 0 || b <= 0) {
        return "-";
    }
    char buf[32];
    // Small ratios get a third decimal so that they keep some precision: 50 over 1000 prints
    // "0.050x", 1500 over 1000 prints "1.50x".
    std::snprintf(buf, sizeof buf, a / b < 0.1 ? "%.3fx" : "%.2fx", a / b);
    return buf;
}

// Prints one row per cell, in the order given. The baselines for the two ratio columns are looked
// up in the same list, so it has to hold the futex and spinning cells for those columns to be
// filled.
void PrintCells(const std::vector<CellResult>& cells, std::FILE* out) {
    std::fprintf(out, "%-22s %-8s %8s %9s %9s %9s %8s %8s %10s %10s\n", "mechanism", "cores",
                 "samples", "min", "p50", "p99", "/futex", "/floor", "cli CPU/op", "srv CPU/op");
    for (const CellResult& c : cells) {
        // A failed cell has no figures worth printing, so its error takes the place of the number
        // columns and the loop goes on with the next cell.
        if (!c.ok) {
            std::fprintf(out, "%-22s %-8s FAILED: %s\n", c.name.c_str(),
                         PlacementLabel(c.placement), c.error.c_str());
            continue;
        }
        const Spread spread = c.placement.spread;
        // Durations go through Right() because printf pads by bytes, and a two-byte "µ" would
        // shift the column by one. Plain ASCII fields can use printf's own widths. The floor is a
        // two-CPU figure, so a one-core cell passes 0 and shows "-" there.
        std::fprintf(
            out, "%-22s %-8s %8zu %s %s %s %8s %8s %s %s\n", c.name.c_str(),
            PlacementLabel(c.placement), c.latency.count,
            Right(FormatDuration(c.latency.min_ns), 9).c_str(),
            Right(FormatDuration(c.latency.p50_ns), 9).c_str(),
            Right(FormatDuration(c.latency.p99_ns), 9).c_str(),
            Ratio(c.latency.p50_ns, P50Of(cells, "futex", spread)).c_str(),
            Ratio(c.latency.p50_ns, spread == Spread::kOneCore ? 0 : SpinFloor(cells)).c_str(),
            Right(FormatDuration(c.client_cpu_ns_per_op), 10).c_str(),
            Right(FormatDuration(c.server_cpu_ns_per_op), 10).c_str());
    }
}

// The sweep: each server work time, the channel beside the futex.
void PrintSweep(const std::vector<CellResult>& sweep, std::FILE* out) {
    std::fprintf(out, "%-14s %-14s %9s %9s %12s %8s %10s\n", "server work", "mechanism", "p50",
                 "p99", "p50 - work", "/futex", "cli CPU/op");
    for (const CellResult& c : sweep) {
        const std::string work = FormatDuration(c.server_work_ns);
        if (!c.ok) {
            std::fprintf(out, "%s %-14s FAILED: %s\n", Right(work, 11).c_str(), c.name.c_str(),
                         c.error.c_str());
            continue;
        }
        // Stays 0 when no futex cell succeeded at this work time, and Ratio() then prints "-".
        double futex = 0;
        for (const CellResult& f : sweep) {
            // The work times are compared exactly, so the cells of one sweep step must carry the
            // identical value. A futex row finds itself here and shows "1.00x".
            if (f.ok && f.name == "futex" && f.server_work_ns == c.server_work_ns) {
                futex = f.latency.p50_ns;
            }
        }
        // Eleven columns and four spaces fill the same 15 places as the heading's "%-14s ". The
        // handover is p50 less the work time: 10400 ns with 10000 ns of work leaves 400 ns. A p50
        // below the nominal work time is shown as 0, not as a negative duration.
        std::fprintf(
            out, "%s    %-14s %s %s %s %8s %s\n", Right(work, 11).c_str(), c.name.c_str(),
            Right(FormatDuration(c.latency.p50_ns), 9).c_str(),
            Right(FormatDuration(c.latency.p99_ns), 9).c_str(),
            Right(FormatDuration(std::max(0.0, c.latency.p50_ns - c.server_work_ns)), 12).c_str(),
            Ratio(c.latency.p50_ns, futex).c_str(),
            Right(FormatDuration(c.client_cpu_ns_per_op), 10).c_str());
    }
}

// A ratio under 0.1 gets three decimals, as in Ratio(): 0.034 with unit "x" gives "0.034x", where
// two decimals would give "0.03x". Other units keep two.
std::string TargetValue(const Target& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, t.value < 0.1 && t.unit == "x" ? "%.3f%s" : "%.2f%s", t.value,
                  t.unit.c_str());
    return buf;
}

// A heading is printed when the first target of its kind turns up, and the two flags keep it from
// being repeated. The targets must therefore come grouped by `fair`; in a mixed list a target
// would land under the heading printed last.
void PrintTargets(const std::vector<Target>& targets, std::FILE* out) {
    bool fair_heading = false;
    bool unfair_heading = false;
    for (const Target& t : targets) {
        if (t.fair && !fair_heading) {
            std::fprintf(out, "\nTargets, like for like (p50 against p50)\n");
            fair_heading = true;
        }
        if (!t.fair && !unfair_heading) {
            std::fprintf(out,
                         "\nTargets, not like for like: the spin-first channel against "
                         "mechanisms that always sleep\n");
            unfair_heading = true;
        }
        if (!t.measured) {
            std::fprintf(out, "  %-52s %12s  not measured\n", t.what.c_str(), "");
        } else {
            char limit[32];
            std::snprintf(limit, sizeof limit, "%.2f%s", t.limit, t.unit.c_str());
            std::fprintf(out, "  %-52s %12s (limit %s)  %s%s%s\n", t.what.c_str(),
                         TargetValue(t).c_str(), limit, t.met ? "met" : "MISSED",
                         t.detail.empty() ? "" : "; ", t.detail.c_str());
        }
        // Printed for unmeasured targets too, so the reader still learns what would have been
        // compared.
        std::fprintf(out, "      %s\n", t.compares.c_str());
    }
}

}  // namespace

void PrintReport(const Results& r, std::FILE* out) {
    std::fprintf(out,
                 "\nMachine: %s, %d CPUs%s, Linux %s; build %s; timer overhead %s (included)\n",
                 r.machine.cpu.c_str(), r.machine.cpus,
                 r.machine.virtual_machine ? " (virtual machine)" : "", r.machine.kernel.c_str(),
                 r.machine.build.c_str(), FormatDuration(r.machine.timer_overhead_ns).c_str());
    std::fprintf(out, "Rounds: %zu%s\n", r.rounds,
                 r.rounds == 1 ? " (one round: the figures are indicative only)" : "");
    if (!r.cells.empty()) {
        std::fprintf(out,
                     "\nRound trip of one exchange (80-byte request, 80-byte reply). CPUs A=%d, "
                     "B=%d: 2 pinned = client on A, server on B; 2 free = both on {A,B}; 1 core = "
                     "both on A.\n/futex: p50 over the raw futex's in the same placement (on two "
                     "CPUs the channel spins, the futex sleeps); /floor: p50 over the best "
                     "two-CPU p50 of pure spinning.\n",
                     r.two_core_client, r.two_core_server);
        PrintCells(r.cells, out);
    }
    if (!r.sweep.empty()) {
        std::fprintf(out,
                     "\nServer work sweep (2 free): the server busy for a while before each "
                     "reply. The channel is the layer's own event\n(it spins, then sleeps); "
                     "p50 - work is what the handover adds, cli CPU/op what the client burns "
                     "waiting.\n");
        PrintSweep(r.sweep, out);
    }
    if (!r.pipes.empty()) {
        std::fprintf(out, "\nEnd to end: lines piped through a program");
        // The values are printed in vector order and the closing words name them, so the one taken
        // before the pipe runs has to come first.
        if (!r.pipe_round_trips_ns.empty()) {
            std::fprintf(out, "; /chan free against the channel's round trip beside it:");
            for (const double ns : r.pipe_round_trips_ns) {
                std::fprintf(out, " %s", FormatDuration(ns).c_str());
            }
            std::fprintf(out, " (before, after)");
        }
        std::fprintf(out, "\n");
        std::fprintf(out, "%-40s %9s %12s %9s %10s %9s %10s %8s %8s\n", "program", "lines",
                     "lines/s", "per line", "/chan free", "RSS KiB", "CPU/line", "reads", "writes");
        // One divisor for the whole table: a line costing 3000 ns against a round trip of 2000 ns
        // shows "1.50x". A value of 0 turns the column into "-".
        const double ch2 = PipeRoundTripNs(r);
        for (const PipeResult& p : r.pipes) {
            if (!p.ok) {
                std::fprintf(out, "%-40s FAILED: %s\n", p.name.c_str(), p.error.c_str());
                continue;
            }
            std::fprintf(out, "%-40s %9zu %12.0f %s %10s %9ld %s %8lld %8lld\n", p.name.c_str(),
                         p.lines, p.lines_per_s, Right(FormatDuration(p.ns_per_line), 9).c_str(),
                         Ratio(p.ns_per_line, ch2).c_str(), p.peak_rss_kib,
                         Right(FormatDuration(p.cpu_ns_per_line), 10).c_str(), p.read_calls,
                         p.write_calls);
        }
    }
    if (!r.idle.empty()) {
        std::fprintf(out, "\nIdle cost: CPU time used while waiting\n");
        for (const IdleResult& i : r.idle) {
            if (!i.ok) {
                std::fprintf(out, "  %-40s FAILED: %s\n", i.name.c_str(), i.error.c_str());
                continue;
            }
            std::fprintf(out, "  %-40s %s over %.2f s\n", i.name.c_str(),
                         Right(FormatDuration(i.cpu_ns), 10).c_str(), i.seconds);
        }
    }
    if (!r.calls.empty()) {
        std::fprintf(out, "\nSingle calls of the layer, one process\n");
        for (const CallCost& c : r.calls) {
            if (!c.ok) {
                std::fprintf(out, "  %-52s FAILED: %s\n", c.name.c_str(), c.error.c_str());
                continue;
            }
            std::fprintf(out, "  %-52s %s  %s\n", c.name.c_str(),
                         Right(FormatDuration(c.ns), 10).c_str(), c.note.c_str());
        }
    }
    // Runs even when sections above were empty; targets without figures are then listed as not
    // measured.
    PrintTargets(EvaluateTargets(r), out);
}

namespace {

// A CSV field: in double quotes, a double quote inside doubled.
std::string Quoted(const std::string& text) {
    // The quotes keep a comma or line break inside a name or error text from starting a new field
    // or row. An empty text becomes a quoted empty field.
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

// Writes one table for all sections. Returns false if the file cannot be opened or if closing it
// fails; an existing file at `path` is overwritten.
bool WriteCsv(const Results& r, const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    // The 20 columns are shared by rows of different kinds, which leave the fields they lack empty
    // by bare commas. Adding or moving a column means changing the four row formats below as well,
    // or values slide under the wrong heading.
    std::fprintf(f,
                 "section,name,placement,server_work_ns,samples,min_ns,p50_ns,p99_ns,mean_ns,"
                 "p50_over_futex,client_cpu_ns_per_op,server_cpu_ns_per_op,lines,lines_per_s,"
                 "ns_per_line,peak_rss_kib,cpu_ns,read_calls,write_calls,error\n");
    // Serves both the round trips and the sweep. The futex baseline must agree in placement and in
    // work time, because the first list varies the placement and the second the work time.
    auto cells = [&](const char* section, const std::vector<CellResult>& list) {
        for (const CellResult& c : list) {
            double futex = 0;
            for (const CellResult& other : list) {
                if (other.ok && other.name == "futex" &&
                    other.placement.spread == c.placement.spread &&
                    other.server_work_ns == c.server_work_ns) {
                    futex = other.latency.p50_ns;
                }
            }
            // A failed cell still gets its row, with a ratio of 0.0 and its error in the last
            // column, so readers of the CSV should check that column before using the numbers. The
            // run of commas skips the seven columns from lines to write_calls.
            std::fprintf(f, "%s,%s,%s,%.0f,%zu,%.1f,%.1f,%.1f,%.1f,%.3f,%.1f,%.1f,,,,,,,,%s\n",
                         section, Quoted(c.name).c_str(), PlacementLabel(c.placement),
                         c.server_work_ns, c.latency.count, c.latency.min_ns, c.latency.p50_ns,
                         c.latency.p99_ns, c.latency.mean_ns,
                         futex > 0 && c.ok ? c.latency.p50_ns / futex : 0.0, c.client_cpu_ns_per_op,
                         c.server_cpu_ns_per_op, Quoted(c.ok ? "" : c.error).c_str());
        }
    };
    cells("round_trip", r.cells);
    cells("server_work_sweep", r.sweep);
    for (const PipeResult& p : r.pipes) {
        // The cpu_ns column holds a total, as it does for the idle rows, so the cost per line is
        // multiplied back: 500 ns over 1000 lines gives 500000.0.
        std::fprintf(f, "end_to_end,%s,,,,,,,,,,,%zu,%.0f,%.1f,%ld,%.1f,%lld,%lld,%s\n",
                     Quoted(p.name).c_str(), p.lines, p.lines_per_s, p.ns_per_line, p.peak_rss_kib,
                     p.cpu_ns_per_line * static_cast<double>(p.lines), p.read_calls, p.write_calls,
                     Quoted(p.ok ? "" : p.error).c_str());
    }
    for (const IdleResult& i : r.idle) {
        std::fprintf(f, "idle,%s,,,,,,,,,,,,,,,%.0f,,,%s\n", Quoted(i.name).c_str(), i.cpu_ns,
                     Quoted(i.ok ? "" : i.error).c_str());
    }
    for (const CallCost& c : r.calls) {
        // The cost of a single call goes into the p50_ns column, the seventh.
        std::fprintf(f, "call,%s,,,,,%.1f,,,,,,,,,,,,,%s\n", Quoted(c.name).c_str(), c.ns,
                     Quoted(c.ok ? "" : c.error).c_str());
    }
    // fclose() writes out what is still buffered, so a disk that fills up at the end is reported
    // here as false.
    return std::fclose(f) == 0;
}

namespace {

// Makes text fit for the inside of an XML element: "a<b" becomes "a&lt;b". Going character by
// character means the "&" of an entity just added is not escaped again. Quotes pass unchanged, so
// the result does not suit attribute values.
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

// One row of a dot plot: a label and up to three series (a placement, or the
// channel and the futex).
struct PlotRow {
    std::string label;
    // Indexed by the position of the series in the list given to WriteDotPlot. The pointers are
    // borrowed from the Results; null means that nothing is drawn for that series.
    const CellResult* dots[3] = {nullptr, nullptr, nullptr};
};

// A legend entry and its colour. The colour goes unescaped into SVG attributes, so it must be a
// plain colour value. A plot can have three series at most, the size of PlotRow::dots.
struct Series {
    const char* name;
    const char* colour;
};

// A dot plot on a logarithmic axis: for each row and series a dot at the p50,
// a line from min to p99, the p50 written beside it with its unit. Dots and
// lines have no length to misread: only their places on the axis count.
bool WriteDotPlot(const std::string& path, const std::string& title, const std::string& subtitle,
                  const std::vector<PlotRow>& rows, const std::vector<Series>& series) {
    // The range covers min to p99, not just the p50 dots, so that the lines stay inside the axis
    // too.
    double lo = std::numeric_limits<double>::infinity();
    double hi = 0;
    for (const PlotRow& row : rows) {
        for (const CellResult* c : row.dots) {
            if (c != nullptr) {
                lo = std::min(lo, c->latency.min_ns);
                hi = std::max(hi, c->latency.p99_ns);
            }
        }
    }
    // Without a single dot `lo` is still infinite and no axis could be computed. 10 ns to 1 ms
    // stands in, giving an empty plot with a valid scale.
    if (!(hi > 0)) {
        lo = 10;
        hi = 1e6;
    }
    // The axis is widened to whole decades: a lowest min of 340 ns and a highest p99 of 52000 ns
    // give 2 and 5, thus 100 ns to 100 µs. Values under 1 ns count as 1 ns, since the logarithm of
    // 0 is minus infinity.
    const double decade_lo = std::floor(std::log10(std::max(lo, 1.0)));
    // At least one decade is kept. If all values were exactly 1000 ns, both ends would be 3 and
    // x() would divide by zero; this makes it 3 to 4.
    const double decade_hi = std::max(decade_lo + 1, std::ceil(std::log10(hi)));
    const double left = 300;
    const double width = 600;
    // 14 units for each series and 10 of padding: 52 for three series, 38 for two. The dots'
    // positions below rely on the same 14 and 10.
    const double row_h = 14.0 * static_cast<double>(series.size()) + 10;
    const double top = 80;
    const double axis_bottom = top + row_h * static_cast<double>(rows.size());
    const double height = axis_bottom + 50;
    // Maps a duration to a horizontal position. With decades 2 to 5, 1000 ns is a third of the
    // way: 300 + 600 * 1 / 3 = 500. It clamps at 1 ns just as decade_lo does, so a smaller value
    // cannot fall left of the axis.
    auto x = [&](double ns) {
        const double v = std::log10(std::max(ns, 1.0));
        return left + width * (v - decade_lo) / (decade_hi - decade_lo);
    };

    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    // The 90 units to the right of the axis leave room for the last decade's label and for a p50
    // text beside a line that ends at the edge.
    std::fprintf(f,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
                 "font-family=\"sans-serif\" font-size=\"12\">\n",
                 left + width + 90, height);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"10\" y=\"20\" font-size=\"15\">%s</text>\n", Escape(title).c_str());
    std::fprintf(f, "<text x=\"10\" y=\"38\" fill=\"#555\">%s</text>\n", Escape(subtitle).c_str());
    std::fprintf(f, "<text x=\"10\" y=\"56\">");
    for (const Series& s : series) {
        std::fprintf(f, "<tspan fill=\"%s\">&#9679; %s</tspan>   ", s.colour,
                     Escape(s.name).c_str());
    }
    std::fprintf(f, "</text>\n");
    // Decades, and 2x and 5x between them, labelled with their units.
    for (double d = decade_lo; d <= decade_hi; d += 1) {
        for (const double m : {1.0, 2.0, 5.0}) {
            const double ns = m * std::pow(10.0, d);
            // In the last decade just the 1x line fits; 2x and 5x would lie beyond the axis. The
            // small tolerance keeps rounding in pow() and log10() from dropping the final grid
            // line.
            if (std::log10(ns) > decade_hi + 1e-9) {
                break;
            }
            const double gx = x(ns);
            std::fprintf(f,
                         "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>\n",
                         gx, top - 5, gx, axis_bottom, m == 1.0 ? "#bbb" : "#eee");
            if (m == 1.0) {
                std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n",
                             gx, axis_bottom + 18, FormatDuration(ns).c_str());
            }
        }
    }
    std::fprintf(f,
                 "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\" fill=\"#555\">log scale: "
                 "each grid line marks 10x the one before; faint lines at 2x and 5x</text>\n",
                 left + width / 2, axis_bottom + 38);
    double y = top;
    for (const PlotRow& row : rows) {
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>\n", left - 8,
                     y + row_h / 2 + 4, Escape(row.label).c_str());
        for (std::size_t k = 0; k < series.size(); ++k) {
            const CellResult* c = row.dots[k];
            // Series sit below each other in the row: with its top at 80, the centres are at 90,
            // 104 and 118. A missing series leaves its slot empty, so a colour keeps the same
            // height in each row.
            const double cy = y + 10 + 14.0 * static_cast<double>(k);
            if (c == nullptr) {
                continue;
            }
            std::fprintf(f,
                         "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                         "stroke-width=\"1.5\"/>\n",
                         x(c->latency.min_ns), cy, x(c->latency.p99_ns), cy, series[k].colour);
            // The nested title element is what browsers show as a tooltip, here with the three
            // exact figures.
            std::fprintf(f,
                         "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4.5\" fill=\"%s\"><title>%s, %s: "
                         "min %s, p50 %s, p99 %s</title></circle>\n",
                         x(c->latency.p50_ns), cy, series[k].colour, Escape(row.label).c_str(),
                         series[k].name, FormatDuration(c->latency.min_ns).c_str(),
                         FormatDuration(c->latency.p50_ns).c_str(),
                         FormatDuration(c->latency.p99_ns).c_str());
            // Placed past the p99 end so that the line does not run through it, yet the number is
            // the p50.
            std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\">%s</text>\n",
                         x(c->latency.p99_ns) + 5, cy + 4,
                         FormatDuration(c->latency.p50_ns).c_str());
        }
        // Must advance by the row_h used for axis_bottom, or the rows would drift off the grid
        // lines.
        y += row_h;
    }
    std::fprintf(f, "</svg>\n");
    return std::fclose(f) == 0;
}

// Puts the machine and the caveats into the picture itself, since a plot may be seen without the
// report: for one quick round it ends "1 round (one round: indicative only); --quick: short runs".
std::string Subtitle(const Results& r) {
    std::string text = r.machine.cpu + ", " + std::to_string(r.machine.cpus) + " CPUs" +
                       (r.machine.virtual_machine ? ", virtual machine" : "") + "; " +
                       std::to_string(r.rounds) + (r.rounds == 1 ? " round" : " rounds");
    if (r.rounds == 1) {
        text += " (one round: indicative only)";
    }
    if (r.quick) {
        text += "; --quick: short runs";
    }
    return text;
}

}  // namespace

// Draws one row per mechanism, in order of first appearance, with one series per placement.
bool WriteSvg(const Results& r, const std::string& path) {
    // The order matters: the numeric value of a cell's spread picks the slot in `dots`, so these
    // entries must follow the values of Spread, which have to lie between 0 and 2.
    const std::vector<Series> placements = {
        {"2 pinned", "#1f77b4"}, {"2 free", "#2ca02c"}, {"1 core", "#ff7f0e"}};
    std::vector<PlotRow> rows;
    for (const CellResult& c : r.cells) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const PlotRow& row) { return row.label == c.name; });
        if (it == rows.end()) {
            rows.push_back(PlotRow{c.name});
            // push_back may move the rows and invalidate `it`, so the iterator is taken afresh.
            it = rows.end() - 1;
        }
        // A failed cell stores null, but its row exists by now, so the mechanism is still named in
        // the plot.
        it->dots[static_cast<int>(c.placement.spread)] = c.ok ? &c : nullptr;
    }
    return WriteDotPlot(path, "Round trip of one exchange: dot p50, line min to p99", Subtitle(r),
                        rows, placements);
}

// Draws one row per server work time, with the channel and the futex as its two series.
bool WriteSweepSvg(const Results& r, const std::string& path) {
    const std::vector<Series> mechanisms = {{"share channel", "#2ca02c"}, {"futex", "#7f7f7f"}};
    std::vector<PlotRow> rows;
    for (const CellResult& c : r.sweep) {
        // The label is also the key for grouping, so work times that format to the same text share
        // a row.
        const std::string label = "server works " + FormatDuration(c.server_work_ns);
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const PlotRow& row) { return row.label == label; });
        if (it == rows.end()) {
            rows.push_back(PlotRow{label});
            it = rows.end() - 1;
        }
        // Anything not named "futex" goes into slot 0 and is drawn as the share channel. A further
        // mechanism in the sweep would overwrite it and needs a series and slot of its own.
        it->dots[c.name == "futex" ? 1 : 0] = c.ok ? &c : nullptr;
    }
    return WriteDotPlot(path,
                        "Server work sweep (2 free): round trip when the server works before "
                        "it answers",
                        Subtitle(r), rows, mechanisms);
}

}  // namespace bench
