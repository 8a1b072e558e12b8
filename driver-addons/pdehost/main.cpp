// pellora-print [-d queue[/instance]] [-o key=value]... [file]
// The print dialog with the print-dialog plug-ins: the job it sends carries what
// lp -o key=value would. Without a file it prints standard input, as lp does. Exit
// status: 0 the job was sent (its id is printed as lp prints it), 1 cancelled, 2 a
// problem kept the job from being sent.
#include "driver-addons/pdehost/ApplicationIcon.h"
#include "driver-addons/pdehost/PrintDialog.h"

#include <QApplication>

#include <cups/cups.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <syslog.h>
#include <unistd.h>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pellora-print [-d queue[/instance]] [-o key=value]... [file]\n");
    return 2;
}

// Next to a build's programs the plug-ins are in ../lib/pde; installed, in /usr/lib/pellora/pde.
std::filesystem::path PluginFolder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const auto built = self.parent_path().parent_path() / "lib" / "pde";
        if (std::filesystem::is_directory(built, error) && self.parent_path() != "/usr/bin")
            return built;
    }
    return pdehost::kInstalledPluginFolder;
}

// Standard input kept in a private temporary file while the dialog is open.
class SpooledInput {
public:
    SpooledInput() = default;
    SpooledInput(const SpooledInput&) = delete;
    SpooledInput& operator=(const SpooledInput&) = delete;
    ~SpooledInput()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }

    // Copies all of standard input; false with `error` set.
    bool read(std::string* error)
    {
        const char* folder = std::getenv("TMPDIR");
        std::string name = std::string(folder && *folder ? folder : "/tmp") + "/pellora-print-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) {
            *error = std::string("Cannot keep standard input: ") + std::strerror(errno);
            return false;
        }
        path_ = name;
        char buffer[65536];
        bool ok = true;
        std::size_t total = 0;
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got == 0)
                break;
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                *error = std::string("Cannot read standard input: ") + std::strerror(errno);
                ok = false;
                break;
            }
            for (ssize_t put = 0; ok && put < got;) {
                const ssize_t wrote = write(fd, buffer + put, static_cast<size_t>(got - put));
                if (wrote < 0 && errno == EINTR)
                    continue;
                if (wrote <= 0) {
                    *error = std::string("Cannot keep standard input: ") + std::strerror(errno);
                    ok = false;
                }
                put += wrote > 0 ? wrote : 0;
            }
            total += static_cast<std::size_t>(got);
            if (!ok)
                break;
        }
        if (close(fd) != 0 && ok) {
            *error = std::string("Cannot keep standard input: ") + std::strerror(errno);
            ok = false;
        }
        // As lp: an empty job is a mistake, not a document.
        if (ok && total == 0) {
            *error = "Standard input is empty, so no job can be sent.";
            ok = false;
        }
        return ok;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

} // namespace

int main(int argc, char** argv)
{
    // The system log only: the plug-ins' debug lines are no business of the terminal.
    openlog("pellora-print", LOG_PID, LOG_USER);
    std::string destination;
    std::vector<std::pair<std::string, std::string>> options;
    int c;
    while ((c = getopt(argc, argv, "+d:o:")) != -1) {
        if (c == 'd') {
            destination = optarg;
        } else if (c == 'o') {
            const std::string option = optarg;
            const auto equals = option.find('=');
            if (equals == std::string::npos || equals == 0)
                return usage();
            options.emplace_back(option.substr(0, equals), option.substr(equals + 1));
        } else {
            return usage();
        }
    }
    if (optind + 1 < argc)
        return usage();

    SpooledInput input;
    std::string inputProblem;
    const bool fromInput = optind == argc;
    if (fromInput)
        (void)input.read(&inputProblem);

    QApplication app(argc, argv);
    // The window's class and icon are those of the desktop entry, so docks show it as
    // the entry's program.
    QApplication::setApplicationName(QString::fromLatin1(pdehost::kApplicationName));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(pdehost::kDesktopEntry));
    QApplication::setWindowIcon(pdehost::ApplicationIcon());
    std::string pluginProblem;
    std::vector<pdehost::LoadedPlugin> plugins =
        pdehost::LoadPlugins(PluginFolder(), pde::kAbiVersion, &pluginProblem);
    std::string queue = destination;
    std::string instance;
    if (const auto slash = destination.find('/'); slash != std::string::npos) {
        queue = destination.substr(0, slash);
        instance = destination.substr(slash + 1);
    }
    if (queue.empty()) {
        if (cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr)) {
            queue = dest->name;
            if (dest->instance)
                instance = dest->instance;
            cupsFreeDests(1, dest);
        }
    }
    int status = 2;
    {
        pdehost::PrintDialog dialog(&plugins, fromInput ? input.path() : argv[optind]);
        using Problem = pdehost::PrintDialog::Problem;
        if (fromInput)
            dialog.setDocumentName("(stdin)");
        if (!inputProblem.empty())
            dialog.showProblem(inputProblem, Problem::Document);
        if (!pluginProblem.empty())
            dialog.showProblem(pluginProblem, Problem::PlugIns);
        dialog.setCallerOptions(options);
        if (!queue.empty())
            (void)dialog.setQueue(queue, instance);
        else if (pdehost::QueueNames().empty())
            dialog.showProblem("No printer is set up.", Problem::Printer);
        else
            dialog.showProblem("No default printer: choose one.", Problem::Printer);
        dialog.resize(640, 480);
        dialog.exec();
        status = dialog.exitStatus();
        if (status == 0)
            std::printf("request id is %s-%d (1 file(s))\n", dialog.session()->queue().c_str(), dialog.jobId());
        else if (status == 2)
            std::fprintf(stderr, "pellora-print: %s\n", dialog.problems().c_str());
    }
    return status;
}
