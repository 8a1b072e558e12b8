/*
 * Each Logger call takes one mutex shared by all Loggers and passes its record to the registered
 * sinks in turn. Both sinks here hand it on to logToStream, which lays it out from the Setup
 * flags: the console sink inside a ConsoleColor scope, the file sink through a stream opened for
 * that record. The same mutex covers adding and clearing sinks, so a sink must not call a Logger
 * from its own log(): the mutex is not recursive.
 */
#include "Common/TqpDiagnostics.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <execinfo.h>
#include <fstream>
#include <iostream>
#include <pthread.h>

namespace TqpDiagnostics {

namespace {

constexpr const char* kColorReset = "\033[0m";

const char* ColorSequence(Severity severity)
{
    switch (severity) {
    case 0: return "\033[32m";   // green
    case 1: return "\033[36m";   // cyan
    case 2: return "\033[33m";   // yellow
    case 3: return "\033[31m";   // red
    case 4: return "\033[35m";   // magenta
    case 5: return "\033[1;35m"; // bold magenta
    default: return kColorReset;
    }
}

// Frames of the capture itself (constructor and trace routine) left out of every stack.
constexpr int kCaptureFrames = 3;
// A record's stack drops the first 3 + 3 = 6 of these, so it shows at most 10 - 6 = 4 frames.
constexpr int kMaxFrames = 10;

// The record's own call stack starts above logToStream, the sink and Logger.
constexpr int kRecordSkip = 3;

// backtrace_symbols returns one malloc'ed block that holds the pointers and their strings, so one
// free of the array releases everything.
struct SymbolsFree {
    void operator()(char** symbols) const { std::free(symbols); }
};

} // namespace

std::vector<std::unique_ptr<LoggerI>> Logger::loggers_;
std::mutex Logger::mx_;

Logger::Logger(std::string name, Severity severity, Setup setup)
    : name_(std::move(name)), severity_(severity), setup_(setup)
{
}

void Logger::operator()(const std::string& file, int line, const std::string& function,
                        const Parameters& parameters, const std::string& message) const
{
    // Held for the whole record: lines of different threads do not mix, and the list cannot change
    // during the loop.
    std::lock_guard lock(mx_);
    for (const auto& sink : loggers_)
        sink->log(name_, severity_, setup_, file, line, function, parameters, message);
    // logToStream aborts on this flag by itself; this covers an empty sink list and a sink that
    // returns.
    if (setup_ & kSetupAbort)
        std::abort();
}

void Logger::addLogger(std::unique_ptr<LoggerI> logger)
{
    std::lock_guard lock(mx_);
    loggers_.push_back(std::move(logger));
}

void Logger::clearLoggers()
{
    std::lock_guard lock(mx_);
    // vector::clear leaves the order of destruction unspecified, so the sinks are popped one by
    // one.
    while (!loggers_.empty())
        loggers_.pop_back();
}

void logToStream(std::ostream& out, const std::string& name, Setup setup, const std::string& file, int line,
                 const std::string& function, const Parameters& parameters, const std::string& message)
{
    if (setup & kSetupTimeStamp)
        out << getTimeString() << '|';
    out << name;
    if (setup & kSetupThread)
        out << '|' << reinterpret_cast<const void*>(pthread_self());
    if (setup & kSetupLocation)
        out << '|' << file << '|' << line << '|' << function;
    // With the pipe flag alone, name "net", message "lost" and parameters a and b give
    // net|lost|[a]|[b] on one line; without it the message and each parameter start an indented
    // line of their own.
    const char* separator = (setup & kSetupPipe) ? "|" : "\r\n\t";
    if (!(setup & kSetupNoMessage))
        out << separator << message;
    if (!(setup & kSetupNoParameters)) {
        for (const auto& parameter : parameters)
            out << separator << '[' << parameter << ']';
    }
    if (setup & kSetupCallStack)
        out << std::endl << CallStack(kRecordSkip);
    out << std::endl;
    if (setup & kSetupAbort) {
        // std::endl flushes here because abort runs no destructors, so buffered text could be
        // lost.
        out << "Aborting..." << std::endl;
        std::abort();
    }
}

std::string getTimeString()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the part below one second is kept: 5042 ms leaves 42, printed as "042".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
}

void ConsoleLogger::log(const std::string& name, Severity severity, Setup setup, const std::string& file, int line,
                        const std::string& function, const Parameters& parameters, const std::string& message)
{
    ConsoleColor color(std::cout, severity);
    logToStream(std::cout, name, setup, file, line, function, parameters, message);
}

FileLogger::FileLogger(std::string path) : path_(std::move(path))
{
}

void FileLogger::log(const std::string& name, Severity, Setup setup, const std::string& file, int line,
                     const std::string& function, const Parameters& parameters, const std::string& message)
{
    // If the file cannot be opened, the stream is in a failed state and the writes do nothing; the
    // caller is not told.
    std::ofstream out(path_, std::ios::out | std::ios::app);
    logToStream(out, name, setup, file, line, function, parameters, message);
}

CallStack::CallStack(int skip)
{
    void* addresses[kMaxFrames];
    const int count = backtrace(addresses, kMaxFrames);
    if (count <= 0)
        return;
    std::unique_ptr<char*, SymbolsFree> symbols(backtrace_symbols(addresses, count));
    if (!symbols)
        return;
    // The strings are copied into frames_ before the array is freed. A negative start becomes 0,
    // and a stack no deeper than the start leaves frames_ empty.
    for (int i = std::max(0, skip + kCaptureFrames); i < count; ++i)
        frames_.emplace_back(symbols.get()[i]);
}

std::ostream& operator<<(std::ostream& out, const CallStack& stack)
{
    for (const auto& frame : stack.frames())
        out << frame << '\n';
    return out;
}

ConsoleColor::ConsoleColor(std::ostream& out, Severity severity) : out_(out)
{
    out_ << ColorSequence(severity);
}

ConsoleColor::~ConsoleColor()
{
    // Straight to the buffer: a write that threw may have left the stream failed, and
    // the terminal must not stay coloured.
    try {
        if (auto* buffer = out_.rdbuf()) {
            buffer->sputn(kColorReset, 4);
            buffer->pubsync();
        }
    } catch (...) {
    }
}

} // namespace TqpDiagnostics
