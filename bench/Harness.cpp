/*
 * Measures a subject against a reference and reduces the figures to medians and a ratio.
 * RunBenchmarks goes through the chosen benchmarks in the order of the list; their functions can
 * collect figures with Compare, turn them into text with FormatComparison and emit it with
 * PrintLine. An exception from a measured function passes through Compare and drops its figures;
 * RunBenchmarks turns it into a line and goes on with the next benchmark.
 */
#include "bench/Harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

namespace bench {

namespace {

// Times choose their unit by size: 0.0005 becomes "500.00 us", 0.25 "250.00 ms" and 2 "2.000 s".
// Bytes are shown in MiB whatever their size.
std::string FormatFigure(double value, Unit unit)
{
    char text[64];
    if (unit == Unit::Seconds) {
        if (value < 1e-3)
            std::snprintf(text, sizeof text, "%.2f us", value * 1e6);
        else if (value < 1.0)
            std::snprintf(text, sizeof text, "%.2f ms", value * 1e3);
        else
            std::snprintf(text, sizeof text, "%.3f s", value);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", value / (1024.0 * 1024.0));
    }
    return text;
}

std::string Pad(std::string text, std::size_t width)
{
    // Longer text is kept whole, so an overlong name shifts the columns after it.
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

} // namespace

double Median(std::vector<double> values)
{
    // No figures give 0, which as a reference makes FormatComparison print "n/a". An even count
    // averages the middle two: 4, 1, 3, 2 gives 2.5.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Comparison Compare(const std::string& name, Unit unit, int rounds, const std::function<double()>& subject,
                   const std::function<double()>& reference, bool warmUp)
{
    Comparison result{name, unit, {}, {}};
    if (warmUp) {
        // The figures are thrown away, but an exception from a warm-up run still ends the
        // comparison.
        subject();
        reference();
    }
    for (int round = 0; round < rounds; ++round) {
        // Three rounds run as subject, reference; reference, subject; subject, reference.
        if (round % 2 == 0) {
            result.subject.push_back(subject());
            result.reference.push_back(reference());
        } else {
            result.reference.push_back(reference());
            result.subject.push_back(subject());
        }
    }
    return result;
}

std::string FormatComparison(const Comparison& comparison)
{
    const double subject = Median(comparison.subject);
    const double reference = Median(comparison.reference);
    char ratio[32];
    if (reference > 0)
        std::snprintf(ratio, sizeof ratio, "%.2f", subject / reference);
    else
        std::snprintf(ratio, sizeof ratio, "n/a");
    return Pad(comparison.name, 58) + "  subject " + Pad(FormatFigure(subject, comparison.unit), 10) +
           "  reference " + Pad(FormatFigure(reference, comparison.unit), 10) + "  ratio " + ratio;
}

void PrintLine(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    // Output to a pipe or file is held back in a buffer; without the flush, lines of other
    // programs could overtake this one.
    std::fflush(stdout);
}

bool InSandbox(const char* program)
{
    // The benchmarks start daemons at fixed paths and empty the daemon's folders.
    const char* sandbox = std::getenv("PELLORA_SANDBOX");
    if (sandbox && std::string(sandbox) == "1")
        return true;
    std::fprintf(stderr, "%s: run inside tests/support/sandbox (scripts/bench does)\n", program);
    return false;
}

int RunBenchmarks(int argc, char** argv, const std::vector<Benchmark>& benchmarks)
{
    if (!InSandbox(argv[0]))
        return 2;
    std::set<std::string> chosen(argv + 1, argv + argc);
    int status = 0;
    for (const Benchmark& benchmark : benchmarks) {
        // With no arguments the set is empty and nothing is skipped.
        if (!chosen.empty() && !chosen.count(benchmark.id))
            continue;
        try {
            benchmark.run();
        } catch (const NotAvailable& e) {
            // Caught ahead of std::exception, from which NotAvailable also derives; the exit
            // status is left as it was.
            PrintLine(benchmark.id + " not available yet: " + e.what());
        } catch (const std::exception& e) {
            PrintLine(benchmark.id + " failed: " + e.what());
            status = 1;
        }
    }
    return status;
}

} // namespace bench
