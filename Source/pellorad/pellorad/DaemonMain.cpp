#include "pellorad/pellorad/DaemonMain.h"
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "Common/Log.h"
#include "Common/PreferenceDomain.h"
#include "Common/TqpDiagnostics.h"
#include "Common/SignalRouting.h"
#include "Platform/ProcessRunner.h"
#include "Platform/RunLoop.h"
#include "Platform/SystemNotify.h"
#include "Platform/Threads.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/DaemonTestHooks.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HttpServer/LocalWebService.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "pellorad/pellorad/Requests/PacketServer.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/HeldJobs/OfflinePrint.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "pellorad/pellorad/Install/InstallationHooks.h"
#include "pellorad/pellorad/Install/QueueCommands.h"
#include "pellorad/pellorad/ServerFacade/NoServerNotice.h"
#include "pellorad/pellorad/ServerPushes/ServerListener.h"
#include "pellorad/pellorad/Clients/ServerState.h"
#include "pellorad/pellorad/HttpServer/WebServer.h"
#include "pellorad/pellorad/HttpServer/WebServiceKeychain.h"
#include "Common/Configuration.h"

#if defined(PELLORA_SANITIZE)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Threads that outlive the loop may still call RunOnMainLoop: the loop is never
// destroyed (the process leaves through _exit).
std::unique_ptr<platform::RunLoop> gMainLoop;

// Installation tells the web service how installations end; set before anything can ask
// for an installation.
void ConnectInstallationToWebService()
{
    InstallationHooks hooks;
    hooks.installEnded = [](const std::string& name, const std::string& queueId, InstallStatus status) {
        signalWebService(name.c_str(), queueId.c_str(), static_cast<unsigned>(status));
    };
    SetInstallationHooks(std::move(hooks));
}

// The services of the daemon's other modules start and stop here.
void StartLocalWebService()
{
    startHttpServer(static_cast<unsigned>(WebServicePort()));
}

void StartServerPushListener()
{
    CreatePelloraServerListener(DaemonPushListenerSettings());
}

void StartHeldJobs()
{
    AllowFinishingPrintedJobs();
    if (const int err = PendingPrintoutsInitialise(DaemonHeldJobSettings())) {
        Log(kLogError, "Held jobs could not be set up (%d).", err);
        return;
    }
    // Jobs held when the daemon last ended (however it ended) are held again.
    RecoverHeldJobs(HeldJobHoldSeconds());
    // ... those handed over by other workstations as they came: without a deadline, and
    // counted among the waiting ones.
    RecoverReceivedHandOvers(platform::Clock::steady().now());
}

void StartPrintLogUpload()
{
    UploadThirdRedundancyPrintLog();
}

void StopHeldJobs()
{
    // A job between its print and its row or report is finished first.
    StopFinishingPrintedJobs(std::chrono::seconds(10));
    PendingPrintoutTerminate();
    // Keys of jobs whose file went (a backend that gave up) do not outlive the daemon.
    DropKeysOfMissingSpoolFiles();
    // After a clean stop the store's file alone holds every key, its journal is empty.
    DaemonPreferenceDomain().Compact();
}

void RunInBackground(platform::ProcessRunner runner)
{
    platform::StartWorkerThread([runner = std::move(runner)] { runner.run(); }).detach();
}

void InstallTestQueue()
{
    Log(kLogInfo, "Installing a printer queue as root");
    RunInBackground(TestQueueCreationCommand());
}

} // namespace

int PelloradLogLevel(int argc, char** argv)
{
    return argc == 2 ? std::atoi(argv[1]) : 5;
}

sigset_t PelloradRoutedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : {SIGHUP, SIGINT, SIGPIPE, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&set, signalNumber);
    return set;
}

void SignalRunLoopCallback(const siginfo_t* info, void*)
{
    PELLORA_CHECK(info != nullptr);
    switch (info->si_signo) {
    case SIGHUP:
        Log(kLogInfo, "SIGHUP not implemented.");
        break;
    case SIGINT:
        if (platform::RunLoop* loop = MainRunLoop())
            loop->stop();
        std::fputs("\n", stderr);
        break;
    case SIGPIPE:
        Log(kLogWarning, "The signal SIGPIPE occured. Pellora Server or printer can not be reached?");
        break;
    case SIGQUIT:
        PrintServerState();
        break;
    case SIGUSR1:
        InstallTestQueue();
        break;
    case SIGUSR2:
        ServerDisplayBalloon("test", "test", 0);
        break;
    default:
        PELLORA_CHECK(!"only the routed signals arrive here");
    }
}

void FixPermissions()
{
    struct stat info {};
    if (lstat(kSpoolPermissionsScript, &info) != 0)
        return;
    // Root runs it: only a file that nobody but root can have changed.
    if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        Log(kLogWarning, "Not running %s: it must be a file owned by root that only root can write.",
            kSpoolPermissionsScript);
        return;
    }
    RunInBackground(platform::ProcessRunner("/bin/sh", {kSpoolPermissionsScript}));
}

int PelloradMain(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == kMakeWebIdentityOption) {
        // Run by the package's installation: only what needs an administrator's eye is told.
        InitializeLog("pellorad", LOG_WARNING);
        if (geteuid() != 0) {
            Log(kLogError, "Pellorad is not started with sufficient privilegies.");
            return 255;
        }
        return WebServiceKeychain::makeIdentityUnlessPresent() ? 0 : 1;
    }
    InitializeLog("pellorad", PelloradLogLevel(argc, argv));

    Log(kLogDebug, "Test Debug");
    Log(kLogInfo, "Test Info");
    Log(kLogNotice, "Test Notice");
    Log(kLogWarning, "Test Warning");
    Log(kLogError, "Test Error");

    if (geteuid() != 0) {
        static const char kNotRoot[] = "Pellorad is not started with sufficient privilegies.";
        std::printf("%s\n", kNotRoot);
        std::fflush(stdout);
        Log(kLogError, "%s", kNotRoot);
        return 255;
    }

    Log(kLogNotice, "Starting Pellora One Printing Daemon.");
    TqpDiagnostics::Logger::addLogger(std::make_unique<TqpDiagnostics::ConsoleLogger>());
    Log(kLogInfo, "Daemon process has process id: %ld.", static_cast<long>(getpid()));

    ConnectInstallationToWebService();
    int err = IgnoreSIGPIPE();
    try {
        gMainLoop = platform::CreateAsioRunLoop();
    } catch (const std::bad_alloc&) {
        if (err == 0)
            err = ENOMEM;
    }
    SetMainRunLoop(gMainLoop.get());

    if (err == 0) {
        const sigset_t routed = PelloradRoutedSignals();
        err = InstallSignalToSocket(&routed, *gMainLoop, SignalRunLoopCallback, nullptr);
    }
    if (err == 0)
        StartLocalWebService();
    if (err == 0)
        err = ClientManagementInitialise(*gMainLoop);
    // Jobs of the last run are held again before any client can reach the socket: a
    // spool file written from then on belongs to a live job.
    StartHeldJobs();
    const bool bound = gMainLoop && CreateIPCListener(DaemonPacketDeadline());
    // A daemon that no client can reach would only seem to run.
    if (err == 0 && !IPCListenerServing()) {
        Log(kLogError, "The local socket %s does not serve: pellorad stops.", kPelloradSocketPath);
        err = EADDRNOTAVAIL;
    }
    StartServerPushListener();
    if (gMainLoop) {
        StartHandOverExpiry(*gMainLoop);
        StartNoServerNotice(*gMainLoop);
    }
    StartPrintLogUpload();
    FixPermissions();
    notifyHelpersToRestart();

    if (err == 0)
        gMainLoop->run();

    // Threads waiting to run work on the loop give up now instead of hanging.
    if (gMainLoop)
        gMainLoop->stop();
    StopHeldJobs();
    ClientManagementTerminate();
    CloseIPCListener();
    if (bound)
        unlink(kPelloradSocketPath);

    if (err == 0)
        Log(kLogNotice, "Shutting down Pellora One Printing Daemon.");
    else if (err != ECANCELED)
        Log(kLogError, "Failed with error %d.", err);
    return err == 0 ? 0 : 1;
}

void PelloradExit(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(PELLORA_SANITIZE)
    __lsan_do_leak_check();
#endif
    _exit(status);
}
