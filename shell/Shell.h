// pellorash, the administration shell: its process state, the frame that reads and
// runs command lines, and the functions the commands share.
#pragma once

#include "Common/Client/NotificationCenter.h"
#include "Common/Client/PelloraDaemonProxy.h"
#include "Platform/RunLoop.h"

#include <cstddef>
#include <memory>
#include <string>

namespace platform {
struct ProcessResult;
}

// A handler takes (argument count, argument vector) with the command word first and
// returns 0 success, 1 failure, 2 wrong usage (the dispatcher prints the usage text) or
// -1 leave the shell.
using CommandHandler = int (*)(int argc, char* const* argv);

struct CommandRow {
    const char* name;
    CommandHandler handler;
    const char* usage; // the arguments, a newline and the sentence
    const char* help;  // empty: not listed by help
};

// The command table in lookup order; ended by a row without a name.
const CommandRow* CommandTable();
// The first row whose name begins with `prefix`; null when none does.
const CommandRow* FindCommand(const char* prefix);

// Input lines are cut to this many characters.
inline constexpr std::size_t kShellLineMax = 4095;
// Words taken from one line.
inline constexpr int kShellMaxWords = 32;

// The process's shell state.
struct ShellState {
    // The daemon connection and the run loop that carries its pushes: each proxy gets
    // a loop of its own, since the proxy stops its loop when the daemon goes away.
    std::unique_ptr<platform::RunLoop> runLoop;
    std::unique_ptr<PelloraDaemonProxy> proxy;
    bool isInstallingDriver = false;
    int installerResult = 0; // InstallerListener's result for the installation waited on
    bool do_quiet = true;
    bool do_verbose = false;
    // The start-up connection failed and no command has said so yet.
    bool startupConnectFailed = false;
};
ShellState& Shell();

// Releases the proxy (goodbye on both connections), then its run loop.
void ReleaseProxy();

// 1 when a proxy exists; otherwise makes one and returns its connect result (0 or the
// failure code). A failed attempt keeps no proxy.
int connectToDaemon();

// The start-up attempt: its failure is logged only when a command needs the daemon
// (NeedsDaemon), so that a shell used without the daemon stays quiet.
void connectAtStartUp();
// Whether the command talks to the daemon.
bool NeedsDaemon(const CommandRow& row);

// Runs the work that is ready on the proxy's run loop, without waiting.
void ProcessPendingEvents();

// Reads and runs lines from standard input until end of input or a command that
// leaves; returns 0.
int interactiveLoop();

// Splits `line` in place into at most 32 words and runs them; the handler's result
// (0 for an empty line).
int runCommand(char* line);

// Splits `line` in place: words separated by white space, quoted with ' or ", a
// backslash taking the next character literally. At most kShellMaxWords words;
// argv[count] is null. Returns the count.
int SplitCommandLine(char* line, char* argv[kShellMaxWords + 1]);

// Looks up argv[0] (a prefix of a command name) and runs the command.
int execute_command(int argc, char* const* argv);

// The frame of the program: options, start-up, one command or the interactive loop.
int PelloraShellMain(int argc, char* argv[]);

// Prints the usage line and ends the process with status 0.
[[noreturn]] void usage();

// Observes the driver-installed notification and creates the queue it describes.
class InstallerListener {
public:
    explicit InstallerListener(NotificationCenter& center = NotificationCenter::defaultCenter());
    ~InstallerListener();
    InstallerListener(const InstallerListener&) = delete;
    InstallerListener& operator=(const InstallerListener&) = delete;

    // 0 when lpadmin ran (its status is printed), 1 when the installation had failed.
    int didInstallPrinterDriver(const Notification& notification);

private:
    NotificationCenter& center_;
    NotificationCenter::ObserverId observer_ = 0;
};

// The login name of the user running the shell; "" when unknown.
std::string ShellUserName();

// `path` made absolute against the shell's working folder, as the daemon, which works
// elsewhere, must be given it; unchanged when empty or when that fails.
std::string AbsolutePath(const std::string& path);

// Reads a whole file; 0 with the bytes, or -1 after printing why.
int read_file(const char* path, std::string& buffer, std::size_t& size);

// Prints the printer descriptions of one domain (2 system, 3 local, 4 network, 5 user,
// 6 the print system's own list).
void listPPDsInDomain(int domain);

// Sets `key` to the text `value` in the system configuration file, keeping every other
// key; false (nothing written) when the file cannot be read as a dictionary or written.
bool PelloraWriteConfigurationParam(const std::string& key, const std::string& value);

// The body of rawprint and lprprint: sends a file through the daemon to a printer's
// port ("9100" or "515").
int debugPrint(int argc, char* const* argv, const char* port);

// The wait status of a program run, as wait(2) gives it (exit status << 8, or the
// signal); -1 when it could not be started.
int WaitStatusOf(const platform::ProcessResult& result);
