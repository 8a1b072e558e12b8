// In-process diagnostics: a logger front end that formats one record per call and
// hands it to every registered sink (console, file).
#pragma once

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace TqpDiagnostics {

// 0..5; picks the console colour.
using Severity = int;

// Bit flags of the record layout.
using Setup = unsigned int;
inline constexpr Setup kSetupAbort = 0x01;        // abort after the record
inline constexpr Setup kSetupPipe = 0x02;         // "|" between message and parameters
inline constexpr Setup kSetupTimeStamp = 0x04;    // time stamp first
inline constexpr Setup kSetupCallStack = 0x08;    // call stack after the record
inline constexpr Setup kSetupNoMessage = 0x10;    // leave the message out
inline constexpr Setup kSetupLocation = 0x20;     // file, line, function
inline constexpr Setup kSetupNoParameters = 0x40; // leave the parameters out
inline constexpr Setup kSetupThread = 0x80;       // calling thread's handle

using Parameters = std::vector<std::string>;

// A sink of records.
class LoggerI {
public:
    virtual ~LoggerI() = default;
    virtual void log(const std::string& name, Severity severity, Setup setup, const std::string& file,
                     int line, const std::string& function, const Parameters& parameters,
                     const std::string& message) = 0;
};

// Writes records to standard output, coloured by severity.
class ConsoleLogger : public LoggerI {
public:
    void log(const std::string& name, Severity severity, Setup setup, const std::string& file, int line,
             const std::string& function, const Parameters& parameters, const std::string& message) override;
};

// Appends records to a file, opening and closing it for each record.
class FileLogger : public LoggerI {
public:
    explicit FileLogger(std::string path);
    void log(const std::string& name, Severity severity, Setup setup, const std::string& file, int line,
             const std::string& function, const Parameters& parameters, const std::string& message) override;

private:
    std::string path_;
};

// Front end: one record per call, sent to every registered sink in registration order.
class Logger {
public:
    Logger(std::string name, Severity severity, Setup setup);

    // One record; with kSetupAbort the process aborts afterwards, sinks or not.
    void operator()(const std::string& file, int line, const std::string& function,
                    const Parameters& parameters, const std::string& message) const;

    static void addLogger(std::unique_ptr<LoggerI> logger);
    // Destroys every sink, the last registered first.
    static void clearLoggers();

private:
    std::string name_;
    Severity severity_;
    Setup setup_;

    static std::vector<std::unique_ptr<LoggerI>> loggers_;
    static std::mutex mx_; // guards loggers_ and every record
};

// Writes one record to `out` (shared by the sinks).
void logToStream(std::ostream& out, const std::string& name, Setup setup, const std::string& file, int line,
                 const std::string& function, const Parameters& parameters, const std::string& message);

// Local time of the call as "YYYY-MM-DD hh:mm:ss.mmm".
std::string getTimeString();

// The current thread's call stack (at most 10 frames captured), without the frames of
// the capture itself and `skip` further ones.
class CallStack {
public:
    explicit CallStack(int skip);
    const std::vector<std::string>& frames() const { return frames_; }

private:
    std::vector<std::string> frames_;
};

// One frame per line.
std::ostream& operator<<(std::ostream& out, const CallStack& stack);

// Writes the colour sequence of a severity on construction and the reset sequence on
// every way out of the scope.
class ConsoleColor {
public:
    ConsoleColor(std::ostream& out, Severity severity);
    ~ConsoleColor();
    ConsoleColor(const ConsoleColor&) = delete;
    ConsoleColor& operator=(const ConsoleColor&) = delete;

private:
    std::ostream& out_;
};

} // namespace TqpDiagnostics
