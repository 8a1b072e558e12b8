// A private cupsd for one test: its own ServerRoot, ServerBin, spool and logs in a
// temporary folder, listening only on a unix socket there. Tests that use it run in the
// sandbox (cupsd and its children use /var/tmp). The sandbox has no syslog: read
// errorLog() instead.
#pragma once

#include <chrono>
#include <cups/ipp.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Output and exit status of a program run to its end.
struct ProgramResult {
    int status = -1; // exit code; 128 + signal when killed; -1 when it could not start
    std::string output; // standard output and standard error together
};

// Runs argv[0] (found through PATH) with argv, the current environment plus `extraEnv`
// ("NAME=value", replacing a variable of the same name), and standard input from
// /dev/null.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnv = {});

struct CupsdOptions {
    // Backends of /usr/lib/cups/backend linked into ServerBin/backend.
    std::vector<std::string> systemBackends{"socket"};

    // Programs installed (copied, owned by root) as ServerBin/backend/<name>. CUPS runs
    // a backend as root when its mode has no group or other write and no other execute
    // (0700, 0744), as lp otherwise (0755).
    struct Backend {
        std::string name;
        std::string program;
        mode_t mode = 0755;
    };
    std::vector<Backend> extraBackends;

    // Programs installed (copied, owned by root, 0755) as filters in the test-filter
    // folder; test PPDs name them by path (filterPath()). CUPS runs filters as lp and
    // refuses one that root does not own.
    struct Filter {
        std::string name;
        std::string program;
    };
    std::vector<Filter> extraFilters;

    std::string logLevel = "warn";
    // A failing backend ends its job instead of stopping the queue.
    std::string errorPolicy = "abort-job";
    // Lets queues use file: device URIs.
    bool fileDevice = true;
};

class PrivateCupsd {
public:
    // Starts cupsd in the foreground and waits until it answers; throws
    // std::runtime_error (with the error log) when it does not.
    explicit PrivateCupsd(CupsdOptions options = {});
    // Stops cupsd and removes the temporary folder.
    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    // The CUPS_SERVER value that reaches this cupsd (its socket path).
    const std::string& server() const { return socket_; }
    // "CUPS_SERVER=<socket>", for the environment of programs a test starts.
    std::string serverEnv() const { return "CUPS_SERVER=" + socket_; }
    // Points this process's CUPS clients (environment and libcups) at this cupsd.
    void exportServer() const;

    // The temporary folder (ServerRoot is root/, logs are in log/); tests may keep
    // their own files here, it is removed with the cupsd.
    const std::string& folder() const { return folder_; }
    // A ready test PPD whose only filter is the pass-through filter, and that filter.
    std::string testPpd() const;
    std::string passThroughFilter() const;
    // Where an extra filter of CupsdOptions is installed.
    std::string filterPath(const std::string& name) const;

    // Adds an enabled queue accepting jobs: lpadmin -p name -v uri [-P ppd] [extra] -E.
    // Without a PPD the queue is raw. Throws with lpadmin's output on failure.
    void addQueue(const std::string& name, const std::string& deviceUri, const std::string& ppd = {},
                  const std::vector<std::string>& extraArgs = {}) const;

    // Submits a file with lp (options as "-o" values) and returns the job id. Throws
    // with lp's output on failure.
    int submit(const std::string& queue, const std::string& file, const std::vector<std::string>& options = {},
               const std::string& title = {}) const;

    // Runs a CUPS client program (lpstat, cancel, lpoptions...) against this cupsd.
    ProgramResult run(const std::vector<std::string>& argv) const;

    // The job's state, or 0 when cupsd does not know it.
    ipp_jstate_t jobState(int job) const;
    // Waits until the job is in `state`; false on time-out.
    bool waitForJobState(int job, ipp_jstate_t state, std::chrono::milliseconds timeout) const;
    // Waits until the job has ended (canceled, aborted or completed) and returns that
    // state, or 0 on time-out.
    ipp_jstate_t waitForJob(int job, std::chrono::milliseconds timeout) const;

    std::string errorLog() const;

private:
    void writeConfiguration(const CupsdOptions& options);
    void start();
    bool answers() const;
    void stop();

    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

} // namespace testsupport
