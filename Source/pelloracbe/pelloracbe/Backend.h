// The CUPS backend behind every managed queue: announces each job to pellorad, spools it
// into the spool folder and reports the spooled file.
#pragma once

#include "pelloracbe/pelloracbe/SpoolFile.h"

#include <chrono>
#include <functional>
#include <string>
#include <unistd.h>

struct BackendSettings {
    std::string spoolFolder = kSpoolFolder;
    // How long the job's data may take to start arriving.
    std::chrono::milliseconds inputWait = std::chrono::minutes(10);
    // Where the data comes from when CUPS names no file (argv[6]).
    int standardInput = STDIN_FILENO;
    // Tests: runs when the spool-done report goes a second time, after the hand-over.
    std::function<void()> beforeReportingAgain;
};

// The discovery line CUPS reads when the backend runs without arguments.
inline constexpr const char* kDiscoveryLine = "network pellora \"Unknown\" \"Pellora\"";

// Runs one job: pelloracbe job-id user title copies options [file]. Returns the exit
// status: 0 (also for refused and empty jobs, and for a job handed over to the daemon
// whatever fails afterwards), 1 for a wrong number of arguments, 5
// (CUPS_BACKEND_CANCEL) for a status or supply-level query and for a job larger than
// "spoolMaxBytes" or one that would leave less than the free-space floor, 6 (CUPS_BACKEND_RETRY) when
// the daemon cannot take the job or the job cannot be spooled now, so that CUPS keeps
// it and tries again.
int PelloraBackendMain(int argc, char* argv[], const BackendSettings& settings = {});
