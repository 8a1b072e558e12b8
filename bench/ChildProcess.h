// Programs a benchmark starts (the CUPS socket backend, the CUPS client, the backend):
// started with an argument vector, never through a shell, and always reaped within a
// time limit.
#pragma once

#include "tests/support/printers/TcpListener.h"

#include <chrono>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace bench {

struct ChildOptions {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // "NAME=value", added to (or replacing in) ours
    int standardInput = -1;                // -1: /dev/null
    int standardOutput = -1;               // -1: /dev/null
    int standardError = -1;                // -1: /dev/null
};

struct ChildExit {
    int status = -1;  // exit code; 128 + signal when a signal ended it
    rusage usage{};
};

// A started program, killed and reaped when dropped before it was waited for.
class ChildProcess {
public:
    // Throws BenchError when it cannot be started.
    explicit ChildProcess(const ChildOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the end (no busy wait); on time-out kills it and throws BenchError.
    ChildExit wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    platform::UniqueFd pidfd_;
};

// Runs a program to its end and returns its exit; throws BenchError when it cannot be
// started, runs too long, or (with `mustSucceed`) exits with a status other than 0.
ChildExit RunChild(const ChildOptions& options, std::chrono::milliseconds timeout, bool mustSucceed = true);

// A file that is removed when this goes.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Writes `size` bytes of a fixed pseudo-random stream to a new file (replacing one of
// that name); throws BenchError.
void WriteJobFile(const std::string& path, std::uint64_t size);

// Fills `buffer` with the next bytes of the pseudo-random stream kept in `state`.
void FillJobBytes(std::vector<char>& buffer, std::uint32_t& state);

} // namespace bench
