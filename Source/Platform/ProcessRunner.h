// Runs an outside program by path and argument vector (posix_spawn, never a shell) and
// waits for it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Where a child's standard output or error goes.
enum class ProcessStream {
    Discard,  // /dev/null
    Capture,  // read into the result
    Inherit,  // the caller's own stream
    ToOutput, // standard error only: joins standard output (captured or discarded with it)
};

struct ProcessResult {
    int error = 0;           // 0 when the program ran; else an errno value telling why not
    bool exited = false;     // ended through exit(); exitStatus holds its status
    int exitStatus = -1;
    int signal = 0;          // the signal that ended it, when it did not exit
    bool timedOut = false;   // killed (SIGKILL) when the time limit ran out
    std::string output;      // captured standard output
    std::string errorOutput; // captured standard error

    bool succeeded() const { return error == 0 && exited && exitStatus == 0; }
};

// One program to run. The child gets the caller's environment with `environment` added
// (replacing variables of the same name), standard input from /dev/null, every signal at
// its default action and none blocked, and no descriptor of the caller other than 0-2.
// It is always reaped, also when it runs out of time; its output is read while it runs,
// so a large output never blocks it. Safe to use from several threads at once.
//   ProcessRunner lpadmin("/usr/sbin/lpadmin", {"-x", queue});
//   lpadmin.errorOutput = ProcessStream::Capture;
//   const ProcessResult result = lpadmin.run();
struct ProcessRunner {
    explicit ProcessRunner(std::string program, std::vector<std::string> args = {})
        : path(std::move(program)), arguments(std::move(args))
    {
    }

    std::string path;                   // absolute or relative path; no PATH search
    std::vector<std::string> arguments; // argv[1...]; argv[0] is `path`
    std::vector<std::pair<std::string, std::string>> environment;
    ProcessStream output = ProcessStream::Discard;
    ProcessStream errorOutput = ProcessStream::Discard;
    std::chrono::milliseconds timeLimit{0}; // zero: no limit

    ProcessResult run() const;
};

} // namespace platform
