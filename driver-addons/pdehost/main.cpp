// pellora-print [-d queue[/instance]] [-o key=value]... file
// The print dialog with the print-dialog plug-ins: the job it sends carries what
// lp -o key=value would.
#include "driver-addons/pdehost/PrintDialog.h"

#include <QApplication>

#include <cups/cups.h>

#include <cstdio>
#include <filesystem>
#include <syslog.h>
#include <unistd.h>

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pellora-print [-d queue[/instance]] [-o key=value]... file\n");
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

} // namespace

int main(int argc, char** argv)
{
    openlog("pellora-print", LOG_PID | LOG_PERROR, LOG_USER);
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
    if (optind + 1 != argc)
        return usage();

    QApplication app(argc, argv);
    std::vector<pdehost::LoadedPlugin> plugins = pdehost::LoadPlugins(PluginFolder());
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
    int status = 0;
    {
        pdehost::PrintDialog dialog(&plugins, argv[optind]);
        dialog.setCallerOptions(options);
        if (!queue.empty() && !dialog.setQueue(queue, instance)) {
            std::fprintf(stderr, "pellora-print: %s\n", dialog.lastError().c_str());
            return 1;
        }
        dialog.resize(640, 480);
        dialog.show();
        status = app.exec();
    }
    return status;
}
