// The frame of pellorash: options, the daemon connection, line splitting and command
// dispatch.
#include "shell/Shell.h"

#include "Common/Log.h"
#include "Common/PlistValue.h"
#include "Common/SignalRouting.h"
#include "Platform/ProcessRunner.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

ShellState& Shell()
{
    static ShellState state;
    return state;
}

void ReleaseProxy()
{
    // Resetting an empty pointer does nothing, so this may be called when no proxy was made or a
    // connection attempt has just failed.
    ShellState& shell = Shell();
    shell.proxy.reset(); // says goodbye while its loop still exists
    shell.runLoop.reset();
}

int connectToDaemon()
{
    ShellState& shell = Shell();
    // 1 means that a proxy was already there, not that its connection was tested. connectAtStartUp
    // counts any nonzero result as a failure, which works because it runs before a proxy exists.
    if (shell.proxy)
        return 1;
    shell.startupConnectFailed = false; // this attempt says for itself how it went
    // The loop is made first because the proxy is given a reference to it, so it must also outlive
    // the proxy.
    shell.runLoop = platform::CreateAsioRunLoop();
    shell.proxy = std::make_unique<PelloraDaemonProxy>(*shell.runLoop);
    const int result = shell.proxy->connectToDaemon();
    // A proxy that never connected would only make later commands believe they can
    // talk to the daemon.
    if (result != 0)
        ReleaseProxy();
    return result;
}

void connectAtStartUp()
{
    ShellState& shell = Shell();
    // The client library logs the failure itself; -v shows everything as it happens.
    if (!shell.do_verbose)
        InitializeLog("pellorash", -1);
    // connectToDaemon clears the flag itself, and the assignment then sets it from the result.
    // With -v the flag stays false, since the failure has already been shown.
    shell.startupConnectFailed = connectToDaemon() != 0 && !shell.do_verbose;
    InitializeLog("pellorash", shell.do_verbose ? LOG_DEBUG : LOG_ERR);
}

bool NeedsDaemon(const CommandRow& row)
{
    static const char* const kDaemonCommands[] = {"saveparam", "sconnect", "installpkg", "uploadqueue",
                                                  "listremqueues", "installremqueue", "uploadconfig", "rawprint",
                                                  "lprprint", "testmessages"};
    // Compares the full name from the table row, not the word typed, so an abbreviated command is
    // recognised too.
    for (const char* name : kDaemonCommands)
        if (std::strcmp(row.name, name) == 0)
            return true;
    return false;
}

void ProcessPendingEvents()
{
    ShellState& shell = Shell();
    // Repeats until a pass runs nothing, so work that becomes ready during one pass is run by the
    // next. Without a proxy there is no loop and nothing to do.
    while (shell.runLoop && shell.runLoop->runReady() > 0) {
    }
}

int SplitCommandLine(char* line, char* argv[kShellMaxWords + 1])
{
    // The cast matters: isspace is undefined for negative values, which a plain char above 0x7f
    // can have.
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    int argc = 0;
    char* in = line;
    // The words point into `line`, which must outlive `argv`. The line say "a b"c gives three
    // words: say, a b and c. A quote inside a word is an ordinary character, so ab"c d" gives ab"c
    // and d". Whatever follows the 32nd word is dropped.
    while (argc < kShellMaxWords) {
        while (*in != '\0' && isSpace(*in))
            ++in;
        if (*in == '\0')
            break;
        // Each word is written over itself: it never grows, so `out` stays behind `in`.
        char* out = in;
        argv[argc++] = out;
        if (*in == '\'' || *in == '"') {
            const char quote = *in++;
            while (*in != '\0' && *in != quote) {
                // Steps over the backslash and copies what follows, even a quote. A backslash at
                // the very end of the line is dropped.
                if (*in == '\\' && *++in == '\0')
                    break;
                *out++ = *in++;
            }
            // When the quote was never closed, `in` rests on the terminator and the next pass ends
            // the loop.
            if (*in == quote)
                ++in; // the closing quote ends the word, space or not
            *out = '\0';
            continue;
        }
        while (*in != '\0' && !isSpace(*in)) {
            if (*in == '\\' && *++in == '\0')
                break;
            *out++ = *in++;
        }
        const bool atEnd = *in == '\0';
        if (!atEnd)
            ++in; // past the separator, which the end of the word may overwrite
        *out = '\0';
        if (atEnd)
            break;
    }
    argv[argc] = nullptr;
    return argc;
}

int runCommand(char* line)
{
    // Shared by all calls: the words of one line are valid only until the next line is split.
    static char* argvec[kShellMaxWords + 1];
    const int argc = SplitCommandLine(line, argvec);
    // Pushes that arrived since the last command are handled before this one runs, and those it
    // caused are handled after it, before the output is flushed.
    ProcessPendingEvents();
    const int result = execute_command(argc, argvec);
    ProcessPendingEvents();
    std::fflush(stdout);
    std::fflush(stderr);
    return result;
}

int execute_command(int argc, char* const* argv)
{
    if (argc <= 0 || argv[0] == nullptr)
        return 0;
    const CommandRow* row = FindCommand(argv[0]);
    if (row == nullptr) {
        std::printf("Unknown command \"%s\"\n", argv[0]);
        return 1;
    }
    optind = 0; // glibc: a fresh start for the handler's own options

    ShellState& shell = Shell();
    // Reported at most once, and only while there is still no proxy. The command runs regardless.
    if (shell.startupConnectFailed && !shell.proxy && NeedsDaemon(*row)) {
        Log(kLogError, "Connecting to pellorad failed");
        shell.startupConnectFailed = false;
    }

    if (shell.do_verbose) {
        std::fputs(row->name, stderr);
        for (int i = 1; i < argc; ++i)
            std::fprintf(stderr, " \"%s\"", argv[i]);
        std::fputc('\n', stderr);
    }

    int result;
    // A broken connection therefore costs one command, which counts as failed with 1, and not the
    // whole shell.
    try {
        result = row->handler(argc, argv);
    } catch (const std::exception& e) {
        // The client library throws when the daemon's connection broke under a request.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    // The 2 is still returned after the usage text, so for a single command it becomes the exit
    // status. Standard output is flushed first to keep the two streams in order.
    if (result == 2) {
        std::fflush(stdout);
        std::fprintf(stderr, "Usage: %s %s\n", row->name, row->usage);
    }
    return result;
}

void usage()
{
    std::printf("usage: pellorash [-v -q]\n");
    std::fflush(stdout);
    std::exit(0);
}

InstallerListener::InstallerListener(NotificationCenter& center) : center_(center)
{
    // The callback holds `this`, which is why the class cannot be copied and why the destructor
    // must remove the observer.
    observer_ = center_.addObserver(PelloraNotificationDidInstallPrinterDriver,
                                    [this](const Notification& notification) {
                                        (void)didInstallPrinterDriver(notification);
                                    });
}

InstallerListener::~InstallerListener()
{
    center_.removeObserver(observer_);
}

int InstallerListener::didInstallPrinterDriver(const Notification& notification)
{
    const ValueDictionary info = notification.userInfo.value_or(ValueDictionary {});
    // A missing or non-integer status stays -1 and so counts as a failed installation.
    std::int64_t status = -1;
    if (const auto found = info.find("status"); found != info.end() && found->second.integer())
        status = *found->second.integer();
    const std::string ppdPath = DictionaryText(info, "ppdFilePath").value_or("");
    int result = 0;
    // A failed installation has no driver to make a queue with.
    if (status != 0 || ppdPath.empty()) {
        std::printf("Printer driver installation failed with status %d.\n", static_cast<int>(status));
        result = 1;
    } else {
        std::printf("Creating printer queue.\n");
        std::fflush(stdout);
        // The first element is the program and the rest are its arguments, so the array must not
        // be empty. The flush above puts our line ahead of what the program writes to the same
        // output.
        std::vector<std::string> argv = PelloraDaemonProxy::printerQueueInstallationArgumentArray(info);
        platform::ProcessRunner lpadmin(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
        lpadmin.output = platform::ProcessStream::Inherit;
        lpadmin.errorOutput = platform::ProcessStream::Inherit;
        // This prints the wait status, so an lpadmin that exits with 1 shows as 256. The result
        // stays 0 even then.
        std::printf("Printer queue installation returned %d.\n", WaitStatusOf(lpadmin.run()));
    }
    std::fflush(stdout);
    // Stored before the flag is cleared, so code that finds the flag false also finds the result
    // in place.
    Shell().installerResult = result;
    Shell().isInstallingDriver = false;
    return result;
}

int PelloraShellMain(int argc, char* argv[])
{
    ShellState& shell = Shell();
    bool interactive = false;
    int option;
    optind = 0;
    // The leading + stops at the first word that is not an option, leaving a command's own options
    // to its handler: in "-v name -x", -x belongs to the command.
    while ((option = getopt(argc, argv, "+vqi?")) != -1) {
        switch (option) {
        case 'v':
            shell.do_verbose = true;
            break;
        case 'q':
            shell.do_quiet = true;
            break;
        case 'i':
            interactive = true;
            break;
        default:
            usage();
        }
    }
    // Errors only (system-log priorities), everything with -v.
    InitializeLog("pellorash", shell.do_verbose ? LOG_DEBUG : LOG_ERR);
    (void)IgnoreSIGPIPE();

    // Registered before the connection is made, so a notification arriving early already has its
    // observer.
    InstallerListener installerListener;
    connectAtStartUp();

    int result = 0;
    // -i wins over command words, which are then ignored. With neither, the program connects,
    // cleans up and returns 0.
    if (interactive) {
        result = interactiveLoop();
    } else if (optind < argc) {
        ProcessPendingEvents();
        // Both arguments are computed from optind before the call, which resets it to 0.
        result = execute_command(argc - optind, argv + optind);
        ProcessPendingEvents();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    ReleaseProxy();
    // Only eight bits fit an exit status: a single command that returns -1 to leave the shell ends
    // with 255.
    return result & 0xff;
}
