// Commands on driver packages: the installed ones, a package file's contents and
// printer descriptions, and installing one through the daemon.
#include "shell/Commands.h"
#include "shell/Shell.h"

#include "Common/PackageTool.h"
#include "Common/PrinterDescriptions.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A program's captured output on the shell's own streams; where it could not be
// started, why.
void Show(const char* program, const platform::ProcessResult& result)
{
    // Written by length, not as a C string, so output with zero bytes comes through whole.
    // Flushing stdout before stderr is written keeps the two in this order when both go to one
    // terminal.
    std::fwrite(result.output.data(), 1, result.output.size(), stdout);
    std::fflush(stdout);
    std::fwrite(result.errorOutput.data(), 1, result.errorOutput.size(), stderr);
    // Holds an errno value, which strerror turns into text; 0 means there is nothing to report.
    if (result.error != 0)
        std::fprintf(stderr, "%s: %s\n", program, std::strerror(result.error));
    std::fflush(stderr);
}

} // namespace

// The result is 0 whatever dpkg-query reports; its messages reach the user through Show.
int CommandListPackages(int, char* const*)
{
    Show("dpkg-query", PackageTool::listInstalled());
    return 0;
}

// Asks dpkg twice, first for the package's status and then for its files. The second runs even
// when the first reports an error, so an unknown package can produce two messages.
int CommandPackageInfo(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Wrong number of arguments to pkginfo\n");
        return 2;
    }
    Show("dpkg", PackageTool::status(argv[1]));
    Show("dpkg", PackageTool::listFiles(argv[1]));
    return 0;
}

int CommandInspectPackage(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Wrong number of arguments to inspectpkg\n");
        return 2;
    }
    std::printf("Attempting to inspect %s\n", argv[1]);
    // Show prints only once the program's output has been captured, so the line above is pushed
    // out first to be seen meanwhile.
    std::fflush(stdout);
    Show("dpkg-deb", PackageTool::contents(argv[1]));
    return 0;
}

int CommandInstallPackage(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Wrong number of arguments to installpkg\n");
        return 2;
    }
    // Checked after the argument count, so a wrong call gives 2 even when not connected. A missing
    // connection ends with 0 here, as does a failed installation; the printed text is the only
    // difference.
    PelloraDaemonProxy* proxy = Shell().proxy.get();
    if (proxy == nullptr) {
        std::printf("This instance of pellorash is not connected to the Pellora daemon. Please use the command "
                    "'connect' before attempting to install.\n");
        return 0;
    }
    std::printf("Attempting to install %s\n", argv[1]);
    std::fflush(stdout);
    // The path is made absolute because the daemon is another process with its own working
    // directory.
    if (proxy->debugInstall(AbsolutePath(argv[1])))
        std::printf("Driver installation completed succesfully.\n");
    else
        std::printf("Driver installation failed!\n");
    return 0;
}

int CommandListDrivers(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Did not parse any .pkg file. Wrong number of arguments\n");
        return 2;
    }
    std::printf("Parsing .pkg file %s\n", argv[1]);
    std::vector<PelloraPPDInfo> descriptions;
    // The list is filled through the reference, and an empty one is the only sign of failure this
    // command looks at.
    pkgListPrintersInFile(argv[1], descriptions);
    if (descriptions.empty()) {
        std::printf("Error parsing file, no ppd files located.");
        return 2;
    }
    std::printf("Printing manufacturer and model\n");
    for (const PelloraPPDInfo& info : descriptions)
        std::printf("manufacturer: %s model:%s\n", info.manufacturer.c_str(), info.model.c_str());
    return 0;
}
