// Commands that go through the daemon to the server or a printer: driver and
// configuration uploads, the server's queues and their installation, and sending a
// spooled file to a printer.
#include "shell/Commands.h"
#include "shell/LocalQueues.h"
#include "shell/Shell.h"

#include "Common/Client/DataReplyParser.h"
#include "Common/PlistValue.h"
#include "Common/PrinterDescriptions.h"
#include "Common/SystemInfo.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <optional>
#include <string>
#include <sys/signalfd.h>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Platform/UniqueFd.h"

namespace {

// Also the upper limit for the value InstallWaitLimit accepts from the environment, so the wait
// can be shortened but not lengthened.
constexpr int kDefaultInstallWaitSeconds = 600;

// The proxy, or none after printing the command's not-connected text.
PelloraDaemonProxy* ConnectedProxy(const char* notConnected)
{
    // The pointer is borrowed; the shell's state keeps ownership. Each caller must return at once
    // on null, since the message has then been printed.
    PelloraDaemonProxy* proxy = Shell().proxy.get();
    if (proxy == nullptr)
        std::printf("%s\n", notConnected);
    return proxy;
}

// The local queues, empty when the print system cannot be asked.
std::vector<LocalQueue> LocalQueuesOrNone()
{
    // Merges "cannot be asked" into "no queues". QueueAtIndex then refuses whatever index is
    // given, and the commands report it as out of bounds.
    return ListLocalQueues().value_or(std::vector<LocalQueue> {});
}

// The server's queues as the daemon's search gives them; none when the answer is no
// list of queues.
std::optional<std::vector<ValueDictionary>> RemoteQueues(PelloraDaemonProxy& proxy)
{
    // Three things can go wrong: no answer, an answer that DataReplyValue cannot turn into a
    // value, and a value that is no array. All give none, while an empty array gives an empty
    // list.
    const std::optional<std::string> answer = proxy.search("");
    if (!answer)
        return std::nullopt;
    const std::optional<PlistValue> value = DataReplyValue(*answer);
    if (!value || value->array() == nullptr)
        return std::nullopt;
    std::vector<ValueDictionary> queues;
    for (const PlistValue& element : *value->array()) {
        // Elements that are no dictionaries are skipped. The others are copied, because `value`
        // owns them and ends with this function.
        if (const ValueDictionary* queue = element.dictionary())
            queues.push_back(*queue);
    }
    return queues;
}

using OptionPair = std::pair<std::string, std::string>;

// The values of the options -<first> and -<second>, both required; none when one is
// missing or another option is given.
std::optional<OptionPair> TwoOptions(int argc, char* const* argv, char first, char second)
{
    // Builds the getopt pattern at run time: 'f' and 'p' give "+f:p:". The colons demand a value
    // for each option, and the plus sign stops parsing at the first word that is no option.
    const char letters[] = {'+', first, ':', second, ':', '\0'};
    std::optional<std::string> firstValue, secondValue;
    int option;
    // An option given twice keeps its last value. An unknown option, or one without its value,
    // makes getopt return '?', which ends in the last branch.
    while ((option = getopt(argc, argv, letters)) != -1) {
        if (option == first)
            firstValue = optarg;
        else if (option == second)
            secondValue = optarg;
        else
            return std::nullopt;
    }
    if (!firstValue || !secondValue)
        return std::nullopt;
    return OptionPair {*firstValue, *secondValue};
}

// A missing key reads as empty text, so callers can print or compare fields without a check of
// their own.
std::string Field(const ValueDictionary& queue, const char* key)
{
    return DictionaryText(queue, key).value_or("");
}

// How long installremqueue waits for the daemon's installation.
std::chrono::seconds InstallWaitLimit()
{
    const char* text = std::getenv("PELLORASH_TEST_INSTALL_WAIT_SECONDS");
    // Asking for a leading digit refuses the blanks and signs strtol would skip. "30" gives 30
    // seconds, while "0", "601", "30s" and "+5" fall back to 600.
    if (text != nullptr && *text >= '0' && *text <= '9') {
        errno = 0;
        char* end = nullptr;
        const long seconds = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && seconds > 0 && seconds <= kDefaultInstallWaitSeconds)
            return std::chrono::seconds(seconds);
    }
    return std::chrono::seconds(kDefaultInstallWaitSeconds);
}

// While it lives, Ctrl-C does not end or reach the shell: it is read on the run loop
// and only noted, so a wait on that loop can end.
class InterruptOnRunLoop {
public:
    explicit InterruptOnRunLoop(platform::RunLoop& loop) : loop_(loop)
    {
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        // The signal must be blocked before it can be read from the descriptor; unblocked, it
        // would still be delivered in the usual way and end the shell. The previous mask is kept
        // for the destructor.
        sigprocmask(SIG_BLOCK, &interrupt, &saved_);
        fd_.reset(signalfd(-1, &interrupt, SFD_CLOEXEC | SFD_NONBLOCK));
        if (fd_)
            loop_.addReader(fd_.get(), [this] {
                signalfd_siginfo info {};
                // Drains what is pending, so the descriptor does not stay readable. This relies on
                // SFD_NONBLOCK: once nothing is left, read fails and the loop ends instead of
                // blocking the run loop.
                while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    interrupted_ = true;
            });
    }
    ~InterruptOnRunLoop()
    {
        // The reader goes first, because fd_ is closed only after this body and the callback uses
        // this object. A SIGINT still unread when the mask is restored is then delivered normally.
        if (fd_)
            loop_.removeReader(fd_.get());
        sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    // The callback holds `this` and the destructor restores the mask, so the object must stay at
    // one address and exist once.
    InterruptOnRunLoop(const InterruptOnRunLoop&) = delete;
    InterruptOnRunLoop& operator=(const InterruptOnRunLoop&) = delete;

    bool interrupted() const { return interrupted_; }

private:
    // Only a reference, so the loop must outlive this object.
    platform::RunLoop& loop_;
    platform::UniqueFd fd_;
    sigset_t saved_ {};
    bool interrupted_ = false;
};

// Runs the proxy's run loop until InstallerListener has handled the installation, the
// daemon closes the connection, Ctrl-C or the time limit; the listener's result, or 1
// after saying why the wait ended.
int WaitForInstallation(const InterruptOnRunLoop& interrupt)
{
    ShellState& shell = Shell();
    platform::RunLoop& loop = *shell.runLoop;
    const std::chrono::seconds limit = InstallWaitLimit();
    // A steady clock keeps the limit right when the system time is changed during the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::fflush(stdout);
    // The flag is the one condition for going on. Each early end below clears it as well, so the
    // shell's state does not claim an installation that is no longer being waited for.
    while (shell.isInstallingDriver) {
        if (interrupt.interrupted()) {
            std::printf("Stopped waiting for the printer queue installation.\n");
            shell.isInstallingDriver = false;
            return 1;
        }
        // The proxy stops its loop when the daemon closes the listener connection.
        if (loop.stopped()) {
            std::printf("The connection to pellorad closed before the printer queue was installed.\n");
            shell.isInstallingDriver = false;
            return 1;
        }
        // The remaining time is rounded up to whole milliseconds. Rounded down, the last 0.4 ms
        // would become a wait of 0 and the loop would spin until the deadline.
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            std::printf("Gave up waiting for the printer queue installation after %lld seconds.\n",
                        static_cast<long long>(limit.count()));
            shell.isInstallingDriver = false;
            return 1;
        }
        (void)loop.runOneFor(std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    // Reached only when the flag was cleared elsewhere during the wait; the value was set to 0
    // before the request.
    return shell.installerResult;
}

} // namespace

// Has three ways to upload, tried in this order: a description file (-p), a local queue (-i), a
// package alone (-d). With -p given, -i has no effect. A package can accompany the first two, and
// -v passes a version in all three.
int CommandUploadQueue(int argc, char* const* argv)
{
    PelloraDaemonProxy* proxy =
        ConnectedProxy("This instance of pellorash is not connected to the Pellora daemon. Please use the command "
                       "'connect' before attempting to upload a remote queue.");
    if (proxy == nullptr)
        return 1;
    std::printf("Attempting to upload printer queue.\n");
    std::optional<std::string> index, ppdPath, packagePath, version;
    int option;
    // The plus sign ends parsing at the first word that is no option; an unknown option or a
    // missing value leads to the default branch.
    while ((option = getopt(argc, argv, "+i:p:d:v:")) != -1) {
        switch (option) {
        case 'i':
            index = optarg;
            break;
        case 'p':
            ppdPath = optarg;
            break;
        case 'd':
            packagePath = optarg;
            break;
        case 'v':
            version = optarg;
            break;
        default:
            return 2;
        }
    }
    std::vector<PelloraPPDInfo> descriptions;
    // A given package is checked before the way of uploading is chosen, so a bad one stops the
    // command with 1 even when -p or -i is present. The stat call only serves to tell a wrong path
    // from a file without descriptions.
    if (packagePath) {
        struct stat status {};
        if (::stat(packagePath->c_str(), &status) != 0) {
            std::printf("Invalid .pkg path.\n");
            return 1;
        }
        pkgListPrintersInFile(packagePath->c_str(), descriptions);
        if (descriptions.empty()) {
            std::printf("Error parsing file.\n");
            return 1;
        }
    }
    const std::string package = packagePath.value_or("");
    const std::string user = ShellUserName();
    if (ppdPath) {
        if (!verifyPPDFile(ppdPath->c_str())) {
            std::printf("Error parsing ppd file, check filename!\n");
            return 1;
        }
        proxy->uploadDriver(AbsolutePath(package), AbsolutePath(*ppdPath), user, version);
        return 0;
    }
    if (index) {
        const std::vector<LocalQueue> queues = LocalQueuesOrNone();
        const std::optional<LocalQueue> queue = QueueAtIndex(queues, index->c_str());
        if (!queue) {
            std::printf("Local printer queue index out of bounds.\n");
            return 1;
        }
        // Kept in scope past uploadDriver, because the path handed over may be that of a temporary
        // copy this object deletes.
        const std::optional<QueuePpd> ppd = QueuePpd::Open(queue->name);
        std::printf("Printer queue %d is named %s.\n", std::atoi(index->c_str()), queue->name.c_str());
        std::printf("Printer uri is %s.\n", DeviceUriPath(queue->deviceUri).c_str());
        // The string from PpdShortVersion is a temporary that lives until the end of this full
        // statement, so its c_str() stays valid for printf.
        std::printf("Printer driver has shortVersion %s\n", ppd ? PpdShortVersion(ppd->path()).c_str() : "");
        if (!ppd) {
            std::printf("Unable to retrieve ppd file path. Canceling upload.\n");
            return 1;
        }
        std::printf("Uploading pkgfile %s and ppd file %s.\n", package.c_str(), ppd->path().c_str());
        std::fflush(stdout);
        proxy->uploadDriver(AbsolutePath(package), ppd->path(), user, version);
        return 0;
    }
    if (packagePath) {
        std::vector<ValueDictionary> infos;
        for (const PelloraPPDInfo& description : descriptions) {
            // One dictionary for each description in the package. A version given with -v replaces
            // that of all of them; without it each keeps its own.
            infos.push_back(ValueDictionary {{"model", description.model},
                                             {"manufacturer", description.manufacturer},
                                             {"iconPath", description.iconPath},
                                             {"path", description.path},
                                             {"version", version.value_or(description.version)}});
        }
        proxy->uploadDriver(AbsolutePath(package), infos, user);
        std::printf("Queue uploaded successfully.\n");
        return 0;
    }
    std::printf("Failed to upload queue. Wrong number of arguments to uploadqueue.\n");
    return 2;
}

int CommandUploadConfiguration(int argc, char* const* argv)
{
    PelloraDaemonProxy* proxy =
        ConnectedProxy("This instance of pellorash is not connected to pellorad. Please use the command 'connect' "
                       "before attempting to upload configurations.");
    if (proxy == nullptr)
        return 1;
    // Five words are the command, two options and their values, as in "uploadconfiguration -i 0 -c
    // text". The joined form "-i0" makes one word fewer and is refused.
    if (argc != 5) {
        std::printf("Invalid number of arguments to uploadconfiguration\n");
        return 2;
    }
    const std::optional<OptionPair> options = TwoOptions(argc, argv, 'i', 'c');
    if (!options)
        return 2;
    // The names refer to the strings inside `options`, which therefore has to stay in scope until
    // the upload.
    const auto& [index, comment] = *options;
    std::printf("Uploading configuration for printer with index %d.\n", std::atoi(index.c_str()));
    const std::vector<LocalQueue> queues = LocalQueuesOrNone();
    const std::optional<LocalQueue> queue = QueueAtIndex(queues, index.c_str());
    if (!queue) {
        std::printf("Index out of bounds\n");
        return 1;
    }
    std::printf("  Printer uri is %s\n", DeviceUriPath(queue->deviceUri).c_str());
    const std::optional<QueuePpd> ppd = QueuePpd::Open(queue->name);
    // A queue without a description ends with 0 and no message, unlike uploadqueue, which reports
    // it and returns 1.
    if (!ppd)
        return 0;
    std::printf("  PPD file path to printer is %s\n", ppd->path().c_str());
    const auto models = PpdKeywordValues(ppd->path(), {"ModelName"});
    if (!models || models->empty()) {
        std::printf("No ModelName in printer's ppd-file.\n");
        return 1;
    }
    // Refers into `models`; when the description has several ModelName lines the first is used.
    const std::string& model = models->front().value;
    std::printf("ModelName value %s\n", model.c_str());
    std::fflush(stdout);
    proxy->uploadConfiguration("abc", queue->name, model, ShellUserName(), MacAddress(), ppd->path(), comment);
    return 0;
}

int CommandListRemoteQueues(int argc, char* const*)
{
    PelloraDaemonProxy* proxy =
        ConnectedProxy("This instance of pellorash is not connected to pellorad. Please use the command 'connect' "
                       "before attempting to print.");
    if (proxy == nullptr)
        return 1;
    if (argc != 1) {
        std::printf("Did not attempt to list remote queues Wrong number of arguments.\n");
        return 2;
    }
    const std::optional<std::vector<ValueDictionary>> queues = RemoteQueues(*proxy);
    // An unusable answer is reported but still ends with 0. An empty list prints nothing.
    if (!queues) {
        std::printf("Error when deserializing remote queues\n");
        return 0;
    }
    for (const ValueDictionary& queue : *queues) {
        std::printf("%s\n", Field(queue, "name").c_str());
        std::printf("  id:       %s\n", Field(queue, "id").c_str());
        std::printf("  location: %s\n", Field(queue, "location").c_str());
        std::printf("  model:    %s\n", Field(queue, "model").c_str());
    }
    return 0;
}

int CommandInstallRemoteQueue(int argc, char* const* argv)
{
    PelloraDaemonProxy* proxy =
        ConnectedProxy("This instance of pellorash is not connected to pellorad. Please use the command 'connect' "
                       "before attempting to install remote printer queues.");
    if (proxy == nullptr)
        return 1;
    if (argc != 2)
        return 2;
    // A search without a usable answer becomes an empty list, so it ends with the same message as
    // an unknown id.
    const std::vector<ValueDictionary> queues = RemoteQueues(*proxy).value_or(std::vector<ValueDictionary> {});
    // Points into `queues`, which must stay alive and unchanged until the name and model have been
    // read for the request. The first queue with the id is taken.
    const ValueDictionary* found = nullptr;
    for (const ValueDictionary& queue : queues) {
        if (Field(queue, "id") == argv[1]) {
            found = &queue;
            break;
        }
    }
    if (found == nullptr) {
        std::printf("Could not find any remote queue with entered printer id\n");
        return 1;
    }
    ShellState& shell = Shell();
    // Both before the request: the daemon may announce the installation at once, and a
    // Ctrl-C from now on ends the wait.
    InterruptOnRunLoop interrupt(*shell.runLoop);
    shell.isInstallingDriver = true;
    shell.installerResult = 0;
    // A result other than 0 means there is nothing to wait for, so the flag set above is taken
    // back and the command ends with 1. Otherwise the installation goes on in the daemon, and the
    // wait below follows it.
    if (proxy->downloadDriver(argv[1], Field(*found, "name"), Field(*found, "model")) != 0) {
        shell.isInstallingDriver = false;
        return 1;
    }
    return WaitForInstallation(interrupt);
}

// Shared by the two print commands, which differ only in the port text. It needs a connection,
// exactly five words and both -f and -p; these checks give 1, 2 and 2 when they fail.
int debugPrint(int argc, char* const* argv, const char* port)
{
    PelloraDaemonProxy* proxy =
        ConnectedProxy("This instance of pellorash is not connected to pellorad. Please use the command connect "
                       "before attemoting to print.");
    if (proxy == nullptr)
        return 1;
    if (argc != 5) {
        std::printf("Did not attempt to print using raw. Wrong number of arguments.\n");
        return 2;
    }
    const std::optional<OptionPair> options = TwoOptions(argc, argv, 'f', 'p');
    if (!options)
        return 2;
    const auto& [file, address] = *options;
    std::printf("Attempting to print the file %s on printer %s using port %s\n", file.c_str(), address.c_str(),
                port);
    std::fflush(stdout);
    // The file path is made absolute for the daemon, which has its own working directory, while
    // the address goes through as typed. Success and failure differ only in the printed text; both
    // return 0.
    if (proxy->debugPrint(AbsolutePath(file), address, port, 0))
        std::printf("Print successful.\n");
    else
        std::printf("Print failed.\n");
    return 0;
}

// Checks nothing itself; debugPrint handles the connection and the options, so changes there
// affect CommandLprPrint too.
int CommandRawPrint(int argc, char* const* argv)
{
    return debugPrint(argc, argv, "9100");
}

int CommandLprPrint(int argc, char* const* argv)
{
    return debugPrint(argc, argv, "515");
}
