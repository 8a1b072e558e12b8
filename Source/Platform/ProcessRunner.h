// Runs an outside program by path and argument vector (posix_spawn, never a shell) and
// waits for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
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

// The user a child runs as: these ids only, no supplementary groups.
struct ProcessIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// One resource limit of a child (setrlimit: RLIMIT_AS, RLIMIT_CPU, ...), soft and hard.
struct ProcessLimit {
    int resource = 0;
    unsigned long long value = 0;
};

// One program to run. The child gets the caller's environment with `environment` added
// (replacing variables of the same name), standard input from `input` or /dev/null, every
// signal at its default action and none blocked, and no descriptor of the caller other
// than 0-2. A child that runs as another user, under limits, without new privileges or
// in a network of its own is forked and set up before its program starts; any step that
// fails is the run's error and the program never starts.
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
    int input = -1; // the caller's descriptor the child reads as standard input; -1: /dev/null

    std::optional<ProcessIdentity> runAs; // none: the caller's user and groups
    std::vector<ProcessLimit> limits;
    bool noNewPrivileges = false; // PR_SET_NO_NEW_PRIVS: set-id programs gain nothing
    // A network namespace of its own (no interface up) where the caller may make one;
    // where it may not (EPERM, EINVAL, ENOSYS), the child shares the caller's.
    bool ownNetwork = false;

    ProcessResult run() const;
};

} // namespace platform
