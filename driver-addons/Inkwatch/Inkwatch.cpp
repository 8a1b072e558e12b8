/*
 * Runs a CUPS command file against one printer. InkwatchMain fills a single PrinterContext from
 * the PPD, the job's options and the device URI before it reads the first command, and gives up
 * with status 1 if one of these steps fails. RunCommand then hands that same context to each
 * command, so what one ReportLevels stores in it is there for the next.
 */
#include "driver-addons/Inkwatch/Inkwatch.h"

#include "driver-addons/Inkwatch/AutoConfigure.h"
#include "driver-addons/Inkwatch/PrinterContext.h"
#include "driver-addons/Inkwatch/ReportLevels.h"

#include <cups/backend.h>
#include <cups/file.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

using namespace inkwatch;

struct CupsFileCloser {
    void operator()(cups_file_t* file) const { cupsFileClose(file); }
};
using CupsFile = std::unique_ptr<cups_file_t, CupsFileCloser>;

// Names match in any letter case. An unknown name counts as a failed command, so it ends the run
// with status 1.
bool RunCommand(const char* command, PrinterContext& printer)
{
    if (strcasecmp(command, "ReportLevels") == 0)
        return ReportLevels(printer);
    if (strcasecmp(command, "AutoConfigure") == 0)
        return AutoConfigure(printer);
    std::fprintf(stderr, "DEBUG: Unknown printer command \"%s\"\n", command);
    return false;
}

} // namespace

int InkwatchMain(int argc, char* argv[])
{
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "Usage: %s job-id user copies option [filename]\n", argv[0]);
        return 1;
    }

    // The job's id, user and title play no further part.
    PrinterContext printer;
    std::string whyNot;
    printer.ppd = OpenPpd(std::getenv("PPD"), whyNot);
    if (!printer.ppd) {
        std::fprintf(stderr, "DEBUG: Unable to open PPD file: %s\n", whyNot.c_str());
        return 1;
    }
    MarkOptions(printer.ppd.get(), argv[5]);
    printer.isColor = IsColorDevice(printer.ppd.get());
    printer.timeout = ClientTimeout(printer.ppd.get());

    const char* uri = cupsBackendDeviceURI(argv);
    if (!uri) {
        std::fputs("DEBUG: Unavalible Device-URI\n", stderr);
        return 1;
    }
    printer.deviceUri = uri;

    CupsFile commands(argc == 7 ? cupsFileOpen(argv[6], "r") : cupsFileStdin());
    if (!commands) {
        std::fprintf(stderr, "DEBUG: Unable to open command file: %s\n", std::strerror(errno));
        return 1;
    }

    char line[1024];
    char* rest = nullptr;
    int lineNumber = 0;
    // cupsFileGetConf skips blank and comment lines and leaves the first word in line; text after
    // it goes to rest, which no command receives. The first command that fails ends the loop, so
    // those after it do not run.
    while (cupsFileGetConf(commands.get(), line, sizeof line, &rest, &lineNumber)) {
        if (!RunCommand(line, printer))
            return 1;
    }
    return 0;
}
