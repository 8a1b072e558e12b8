// What every benchmark shares: a subject and its reference measured alternately in the
// same run, the median of each, and one printed line with both medians and the ratio
// subject / reference. A figure never fails anything; only a run that did not do its
// work (bytes missing, a program that failed) is reported as failed.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// Thrown by a run that did not do its work; the benchmark's line says "failed".
class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown when a part the benchmark needs is not there yet; its line says so.
class NotAvailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Unit {
    Seconds,
    Bytes,
};

struct Comparison {
    std::string name;
    Unit unit = Unit::Seconds;
    std::vector<double> subject;
    std::vector<double> reference;
};

double Median(std::vector<double> values);
double SecondsSince(Clock::time_point start);

// Runs subject and reference `rounds` times each, alternately, with the order swapped
// every other round (subject first, then reference first) so neither always runs on
// a warmer machine; with `warmUp` each runs once untimed before. Each call returns its
// figure (seconds or bytes). BenchError from a run ends the comparison.
Comparison Compare(const std::string& name, Unit unit, int rounds, const std::function<double()>& subject,
                   const std::function<double()>& reference, bool warmUp = true);

// "<name>  subject <median>  reference <median>  ratio <r>"
std::string FormatComparison(const Comparison& comparison);

// One benchmark of a program: a name and what it runs (it prints its own lines).
struct Benchmark {
    std::string id;    // "B1", "B2"... picked from the command line
    std::function<void()> run;
};

// True inside tests/support/sandbox; else says so on standard error.
bool InSandbox(const char* program);

// Runs the benchmarks whose ids are on the command line (all without arguments), only
// inside tests/support/sandbox (exit status 2 elsewhere).
// BenchError prints "<id> failed: <why>", NotAvailable "<id> not available yet: <why>".
// Returns the exit status: 1 when a benchmark failed, else 0.
int RunBenchmarks(int argc, char** argv, const std::vector<Benchmark>& benchmarks);

// Prints one line at once (the lines of several programs end up in one report).
void PrintLine(const std::string& line);

} // namespace bench
