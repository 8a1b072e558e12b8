#include "pelloracbe/pelloracbe/Backend.h"

#include "Common/Client/ClientText.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Common/Configuration.h"
#include "Common/DeviceUri.h"
#include "Common/Identifiers.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/Utf8.h"
#include "Platform/FdIo.h"
#include "Platform/RunLoop.h"
#include "Platform/UniqueFd.h"
#include "pelloracbe/pelloracbe/DeviceURI.h"
#include "pelloracbe/pelloracbe/JobOptions.h"

#include <cups/backend.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Everything the backend learns about the job before it reads the data.
struct Job {
    std::string documentName;
    std::string spoolPath;
    std::string spoolName;
    std::optional<std::string> deviceURL;
    std::vector<std::string> pathComponents;
    std::string options;
    std::string user;
    std::uint64_t copies = 1;
    std::uint16_t paper = kPaperA4;
    std::uint16_t pages = 1;
    std::uint8_t color = 0;
    std::uint16_t duplex = 1;
};

std::string BaseName(const std::string& path)
{
    return path.substr(path.rfind('/') + 1);
}

Job DescribeJob(char* argv[], const BackendSettings& settings)
{
    Job job;
    // A title that is not UTF-8 has no text form: the default stands in.
    job.documentName = IsValidUtf8(argv[3]) ? std::string(argv[3]) : std::string("Document");
    Log(kLogInfo, "Document name is %s.", PrintableForLog(job.documentName).c_str());

    job.spoolPath = PathForTemporaryFileWithPrefix(kSpoolFilePrefix, settings.spoolFolder);
    job.spoolName = BaseName(job.spoolPath);
    Log(kLogInfo, "Temp file name is %s.", job.spoolPath.c_str());

    job.deviceURL = DeviceURL(argv[0]);
    if (job.deviceURL)
        job.pathComponents = DeviceUriPathComponents(*job.deviceURL);

    job.options = TextFromBytes(argv[5]);
    Log(kLogInfo, "Option is %s.", PrintableForLog(job.options).c_str());
    const OptionsDictionary options = dictionaryFromKeyValuePairs(job.options);

    job.user = TextFromBytes(argv[2]);
    Log(kLogInfo, "Short username %s.", PrintableForLog(job.user).c_str());

    job.copies = static_cast<std::uint64_t>(IntValue(argv[4]));

    const auto media = options.find("media");
    job.paper = PaperSizeByName(media != options.end() ? std::optional<std::string>(media->second) : std::nullopt);
    const auto impressions = options.find("job-impressions");
    job.pages = static_cast<std::uint16_t>(impressions != options.end() ? IntValue(impressions->second) : 1);
    job.color = JobColor(options);
    job.duplex = DuplexOption(job.options);
    Log(kLogInfo, "Path components is %d.", static_cast<int>(job.pathComponents.size()));
    return job;
}

// CUPS asks for supply levels and printer state with jobs of these titles; they are not
// print jobs.
bool IsStatusJob(const Job& job)
{
    return job.pages == 1 && NumberOfOptions(job.options) <= 4 &&
           (job.documentName == "Supplies Levels" || job.documentName == "Printer Status");
}

// The queue and driver ids of the device URI, when both are of the ids' form; they go
// into the daemon's store keys, so nothing else may reach it. Logs why not.
bool DeviceIdsUsable(const Job& job)
{
    if (job.pathComponents.size() <= kDriverIdComponent) {
        Log(kLogError, "Exception when trying to spool print job.");
        Log(kLogError, "The device URI names no queue id and driver id.");
        return false;
    }
    for (const std::size_t index : {kQueueIdComponent, kDriverIdComponent}) {
        const std::string& id = job.pathComponents[index];
        if (!IsIdForm(id)) {
            Log(kLogError, "The device URI's %s '%s' is not an id (1 to %zu of 0-9, A-Z, a-z, -).",
                index == kQueueIdComponent ? "queue id" : "driver id", PrintableForLog(id).c_str(), kMaxIdLength);
            return false;
        }
    }
    return true;
}

// Sends spool done again to a daemon that went away while it had the report: waits
// for the daemon to take connections again (it is restarted), for a bounded time. 0
// once a daemon answered.
int ReportSpoolDoneAgain(platform::RunLoop& loop, const Job& job, std::uint32_t jobSize, const std::string& queueId,
                         const std::string& driverId)
{
    constexpr auto kPatience = std::chrono::seconds(30);
    constexpr auto kPause = std::chrono::milliseconds(100);
    const auto giveUp = std::chrono::steady_clock::now() + kPatience;
    int rpcError = ECONNREFUSED;
    while (std::chrono::steady_clock::now() < giveUp) {
        // A daemon that came back and printed the job offline already removed it.
        if (access(job.spoolPath.c_str(), F_OK) != 0)
            return 0;
        PelloraDaemonProxy proxy(loop);
        proxy.connectToDaemon();
        if (proxy.state() != PelloraDaemonProxy::kNotConnected) {
            proxy.printSpoolDone(job.spoolName, jobSize, job.pages, job.copies, job.paper, job.duplex, job.color,
                                 job.user, queueId, driverId, job.documentName, &rpcError);
            if (rpcError == 0)
                return 0;
        }
        std::this_thread::sleep_for(kPause);
    }
    return rpcError;
}

// The exit status after an exception while spooling. A job not yet handed over stays
// with CUPS under the queue's error policy; a handed-over one is the daemon's, which
// holds the file when it starts.
int SpoolingFailed(const Job& job, bool handedOver)
{
    Log(kLogError, "Exception when trying to spool print job.");
    if (!handedOver)
        return CUPS_BACKEND_FAILED;
    Log(kLogError, "The spooled job %s stays in the spool folder; the Pellora daemon holds it when it starts.",
        job.spoolPath.c_str());
    return CUPS_BACKEND_OK;
}

} // namespace

int PelloraBackendMain(int argc, char* argv[], const BackendSettings& settings)
{
    if (argc == 1) {
        std::printf("%s\n", kDiscoveryLine);
        std::fflush(stdout);
        return CUPS_BACKEND_OK;
    }
    if (argc != 6 && argc != 7) {
        Log(kLogInfo, "Usage: pelloracbe job-id user title copies options [file].");
        return CUPS_BACKEND_FAILED;
    }

    InitializeLog("pelloracbe", 5);
    for (int i = 0; i < argc; ++i)
        Log(kLogInfo, "argv[%d]=\"%s\"\n", i, PrintableForLog(argv[i]).c_str());
    Log(kLogInfo, "Starting a print job. uid = %d, gid = %d.", static_cast<int>(getuid()), static_cast<int>(getgid()));
    InstallCancelCleanup();

    const Job job = DescribeJob(argv, settings);

    // CUPS hands raw and pass-through jobs over as the file in argv[6] with nothing on
    // standard input; filtered jobs come on standard input.
    platform::UniqueFd namedFile;
    int input = settings.standardInput;
    if (argc == 7) {
        // Not blocking in open: a FIFO without a writer must fail the check below, not hang.
        namedFile.reset(open(argv[6], O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        input = namedFile.get();
        if (!namedFile) {
            const int openError = errno;
            Log(kLogError, "Could not open the print file %s: %s", PrintableForLog(argv[6]).c_str(),
                std::strerror(openError));
            return CUPS_BACKEND_FAILED;
        }
        // A directory or a device would fail on every retry, or never end.
        struct stat status {};
        if (fstat(namedFile.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
            Log(kLogError, "The print file %s is not a regular file.", PrintableForLog(argv[6]).c_str());
            return CUPS_BACKEND_FAILED;
        }
        fcntl(namedFile.get(), F_SETFL, fcntl(namedFile.get(), F_GETFL) & ~O_NONBLOCK);
    }
    if (!IsStatusJob(job) && !DeviceIdsUsable(job))
        return CUPS_BACKEND_FAILED;

    const int ready = platform::WaitReady(input, POLLIN, settings.inputWait);
    const int pollError = errno;
    if (IsStatusJob(job)) {
        Log(kLogInfo, "Not sending to printer as it looks like a Supplies Levels or Printer Status job");
        return CUPS_BACKEND_CANCEL;
    }
    if (ready == 0) {
        Log(kLogError, "Polling timed out. This indicates that no print data is available for this print job.");
        return CUPS_BACKEND_OK;
    }
    if (ready < 0) {
        Log(kLogError, "Polling failed with error %s", std::strerror(pollError));
        return CUPS_BACKEND_OK;
    }

    Log(kLogInfo, "Start reading print job.");
    Log(kLogInfo, "Polling indicates read data is available.");
    int createError = 0;
    std::unique_ptr<SpoolFile> spool = SpoolFile::Create(job.spoolPath, createError);
    if (!spool) {
        Log(kLogError, "Could not open temporary file.");
        Log(kLogError, "Cannot create %s: %s", job.spoolPath.c_str(), std::strerror(createError));
        return CUPS_BACKEND_RETRY;
    }
    SpoolFile::CopyLimits limits;
    limits.maxBytes = static_cast<std::uint64_t>(SpoolMaxBytes());
    limits.folder = settings.spoolFolder;
    const SpoolFile::CopyResult copied = spool->copyFrom(input, limits);
    // Neither would fit on a later try: the job goes, and its partial file with it.
    if (copied.tooLarge) {
        Log(kLogError, "The job is larger than spoolMaxBytes (%llu bytes); it is cancelled.",
            static_cast<unsigned long long>(limits.maxBytes));
        return CUPS_BACKEND_CANCEL;
    }
    if (copied.diskFull) {
        Log(kLogError, "The job would leave too little free space in %s (5 %% of it and at least 256 MiB stay "
            "free); it is cancelled.", settings.spoolFolder.c_str());
        return CUPS_BACKEND_CANCEL;
    }
    if (copied.readError != 0) {
        Log(kLogError, "Exception when trying to read print job.");
        Log(kLogError, "Reading the job failed: %s", std::strerror(copied.readError));
        return CUPS_BACKEND_RETRY;
    }
    if (copied.writeError != 0) {
        Log(kLogError, "Could not open temporary file.");
        Log(kLogError, "Writing %s failed: %s", spool->hiddenPath().c_str(), std::strerror(copied.writeError));
        return CUPS_BACKEND_RETRY;
    }
    if (copied.bytes == 0) {
        Log(kLogInfo, "Skip zero data job (Could be a print command)");
        return CUPS_BACKEND_OK;
    }
    // The size field holds 32 bits.
    const auto jobSize = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(copied.bytes, std::numeric_limits<std::uint32_t>::max()));

    // Once set, the daemon has the job: whatever fails afterwards, a retry by CUPS would
    // announce and print it a second time.
    bool handedOver = false;
    try {
        const std::unique_ptr<platform::RunLoop> loop = platform::CreateAsioRunLoop();
        // The client library's set-up, once: a daemon that goes away is a failed write,
        // not SIGPIPE, and SIGINT ends a wait on the loop.
        PelloraDaemonProxy::initialize(*loop);
        PelloraDaemonProxy proxy(*loop);
        proxy.connectToDaemon();
        // Nobody would ever print a file spooled without the daemon: CUPS keeps the job
        // and tries again later.
        if (proxy.state() == PelloraDaemonProxy::kNotConnected) {
            Log(kLogError, "The Pellora daemon cannot be reached; the job stays with CUPS and is retried.");
            return CUPS_BACKEND_RETRY;
        }
        const std::string& queueId = job.pathComponents[kQueueIdComponent];
        const std::string& driverId = job.pathComponents[kDriverIdComponent];

        int rpcError = 0;
        const bool go = proxy.printRequest(job.spoolName, job.documentName, job.user, queueId, driverId, &rpcError);
        if (rpcError != 0) {
            Log(kLogError, "The print request did not reach the Pellora daemon (%d); the job is retried.", rpcError);
            return CUPS_BACKEND_RETRY;
        }
        if (!go)
            return CUPS_BACKEND_OK;

        Log(kLogInfo, "Start spooling print job (%d bytes) to the file %s.", static_cast<int>(jobSize),
            job.spoolPath.c_str());
        if (const int err = spool->commit()) {
            Log(kLogError, "Could not open temporary file.");
            Log(kLogError, "Moving the job to %s failed: %s", job.spoolPath.c_str(), std::strerror(err));
            return CUPS_BACKEND_RETRY;
        }
        Log(kLogInfo, "Spooling Finished.");

        {
            // Reported means the daemon's: a cancel from now on must not remove the file.
            const CancelHold hold;
            proxy.printSpoolDone(job.spoolName, jobSize, job.pages, job.copies, job.paper, job.duplex, job.color,
                                 job.user, queueId, driverId, job.documentName, &rpcError);
            // The job is the daemon's from now on, whatever the report's fate: the daemon
            // may have recorded it, and told the server, before it went away; a retry by
            // CUPS would announce the job a second time. The report goes again to the
            // daemon that comes back, under the same spool name (so the same ticket);
            // a daemon that stays away holds the file when it starts.
            spool->handOver();
            handedOver = true;
            if (rpcError != 0) {
                Log(kLogError, "The spooled job could not be reported to the Pellora daemon (%d); reporting it again.",
                    rpcError);
                if (settings.beforeReportingAgain)
                    settings.beforeReportingAgain();
                rpcError = ReportSpoolDoneAgain(*loop, job, jobSize, queueId, driverId);
                if (rpcError != 0)
                    Log(kLogError, "The spooled job %s stays in the spool folder; the Pellora daemon holds it when "
                        "it starts.", job.spoolPath.c_str());
            }
        }
        Log(kLogInfo, "Print job spooled.");
    } catch (...) {
        return SpoolingFailed(job, handedOver);
    }
    return CUPS_BACKEND_OK;
}
