// Commands on the local print queues. When the print system cannot be asked they end
// silently with 0.
#include "shell/Commands.h"
#include "shell/LocalQueues.h"
#include "shell/Shell.h"

#include "Common/Client/ClientHooks.h"
#include "Platform/ProcessRunner.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// An unanswered question counts as "no", the same as a list without the wanted text; the
// comparison is exact.
bool HasValue(const std::optional<std::vector<std::string>>& values, const std::string& wanted)
{
    return values && std::find(values->begin(), values->end(), wanted) != values->end();
}

// Runs a program with the shell's own output streams and returns its wait status.
int RunVisible(const std::string& program, std::vector<std::string> arguments)
{
    // The child writes straight to the same descriptors. Text still in the stdio buffers would
    // otherwise appear after the child's output, although it was printed earlier.
    std::fflush(stdout);
    std::fflush(stderr);
    platform::ProcessRunner runner(program, std::move(arguments));
    runner.output = platform::ProcessStream::Inherit;
    runner.errorOutput = platform::ProcessStream::Inherit;
    return WaitStatusOf(runner.run());
}

// The queue named by the one index argument of a command that answers a wrong index
// with "Wrong index" and 0. None: the command is done and `result` holds its result
// (2 for a wrong argument count, after `wrongCount` is printed).
std::optional<LocalQueue> QueueArgument(int argc, char* const* argv, const char* wrongCount, int& result)
{
    // Set before anything else, because callers pass an uninitialised int and return it whenever
    // no queue comes back.
    result = 0;
    if (argc != 2) {
        std::printf("%s\n", wrongCount);
        result = 2;
        return std::nullopt;
    }
    const std::optional<std::vector<LocalQueue>> queues = ListLocalQueues();
    // Silent, with `result` still 0; only a list that was obtained can lead to "Wrong index".
    if (!queues)
        return std::nullopt;
    std::optional<LocalQueue> queue = QueueAtIndex(*queues, argv[1]);
    if (!queue)
        std::printf("Wrong index\n");
    return queue;
}

// Pads the label to 19 columns so that the values line up; "paperMargins" has 12 characters and
// gets 7 blanks.
void PrintRect(const char* label, double top, double left, double bottom, double right)
{
    std::printf("  %-19s top=%f, left=%f, bottom=%f, right=%f\n", label, top, left, bottom, right);
}

} // namespace

// Prints the numbers that the index commands take. Those commands fetch the list anew, so a number
// holds only as long as the queues and their order stay the same.
int CommandListLocalQueues(int, char* const*)
{
    const std::optional<std::vector<LocalQueue>> queues = ListLocalQueues();
    if (!queues)
        return 0;
    long index = 0;
    for (const LocalQueue& queue : *queues) {
        std::printf("Printer queue %ld is named %s\n", index++, queue.name.c_str());
        if (!queue.deviceUri.empty())
            std::printf("  Printer uri is %s\n", DeviceUriPath(queue.deviceUri).c_str());
        // Lives until the end of this round, which keeps a fetched description on disk while its
        // keywords are read. A path printed for such a copy is no longer there once the round is
        // over.
        const std::optional<QueuePpd> ppd = QueuePpd::Open(queue.name);
        std::string shortVersion;
        bool postscriptPrinter = false;
        if (ppd) {
            shortVersion = PpdShortVersion(ppd->path());
            // A queue counts as a PostScript printer when its description opens and names no
            // filter under either keyword. No description, or one that cannot be read, leaves the
            // answer at 0.
            const auto filters = PpdKeywordValues(ppd->path(), {"cupsFilter", "cupsFilter2"});
            postscriptPrinter = filters && filters->empty();
        }
        std::printf("  Printer driver has shortVersion %s\n", shortVersion.c_str());
        if (ppd)
            std::printf("  PPD file path to printer is %s\n", ppd->path().c_str());
        // Comes from the scheduler's list of accepted formats, not from the description, so it can
        // be 1 while isPostscriptPrinter is 0.
        const bool postscriptCapable =
            HasValue(PrinterAttributeValues(queue.name, "document-format-supported"), "application/postscript");
        std::printf("  isPSCapable %d\n", postscriptCapable ? 1 : 0);
        std::printf("  isPostscriptPrinter %d\n", postscriptPrinter ? 1 : 0);
        std::printf("  isRemote %d\n", queue.isRemote ? 1 : 0);
        std::printf("  isDefault %d\n", queue.isDefault ? 1 : 0);
        std::printf("  isFavorite %d\n", 0);
    }
    return 0;
}

// Takes the queue's name, not an index, and hands it to lpadmin without looking it up. A wrong
// argument count gives 2 without a message.
int CommandRemoveLocalQueue(int argc, char* const* argv)
{
    if (argc != 2)
        return 2;
    std::printf("Removing printer queue '%s'\n", argv[1]);
    // The program runs while the arguments of printf are evaluated, so its own output comes before
    // this line. The number is the wait status, and it does not change the command's result.
    std::printf("returned %d\n", RunVisible("/usr/sbin/lpadmin", {"-x", argv[1]}));
    return 0;
}

// Does not use QueueArgument, because a wrong index is answered here with another text and with 1
// instead of 0.
int CommandListPageFormats(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Wrong number of arguments to listpageformat\n");
        return 2;
    }
    const std::optional<std::vector<LocalQueue>> queues = ListLocalQueues();
    if (!queues)
        return 0;
    const std::optional<LocalQueue> queue = QueueAtIndex(*queues, argv[1]);
    if (!queue) {
        std::printf("Index out of bounds\n");
        return 1;
    }
    std::printf("\nPage formats for local printer queue %s is:\n", queue->name.c_str());
    const std::optional<QueuePpd> ppd = QueuePpd::Open(queue->name);
    if (!ppd)
        return 0;
    long index = 0;
    for (const PageFormat& format : PpdPageFormats(ppd->path())) {
        // Rectangles at 100 % in portrait, relative to the imageable area's corner.
        const double paperBottom = format.height - format.marginTop;
        // Coordinates run down and to the right from the corner of the imageable area. For 595 by
        // 842 with margins of 36 at top and bottom and 18 at the sides, the paper runs from -36,
        // -18 to 806, 577 and the page from 0, 0 to 770, 559.
        const double paperRight = format.width - format.marginLeft;
        const double pageBottom = format.height - format.marginTop - format.marginBottom;
        const double pageRight = format.width - format.marginLeft - format.marginRight;
        std::printf("Page format %ld\n", index++);
        std::printf("  paperWidth          %f\n", format.width);
        std::printf("  paperHeight         %f\n", format.height);
        PrintRect("paperMargins", format.marginTop, format.marginLeft, format.marginBottom, format.marginRight);
        PrintRect("unadjustedPaperRect", -format.marginTop, -format.marginLeft, paperBottom, paperRight);
        // Adjusted and unadjusted rectangles are the same because the scale is fixed at 100 % and
        // the orientation at portrait; another scale would need values of its own here.
        PrintRect("paperRect", -format.marginTop, -format.marginLeft, paperBottom, paperRight);
        PrintRect("unadjustedPageRect", 0, 0, pageBottom, pageRight);
        PrintRect("adjustedPageRect", 0, 0, pageBottom, pageRight);
        std::printf("  orientation         %d\n", 1);
        std::printf("  scale               %f\n", 100.0);
    }
    return 0;
}

// A wrong count ends with 2 and no text, a wrong index with 1. The index picks the queue, and its
// name then selects the instances in QueuePresets.
int CommandListPresets(int argc, char* const* argv)
{
    if (argc != 2)
        return 2;
    const std::optional<std::vector<LocalQueue>> queues = ListLocalQueues();
    if (!queues)
        return 0;
    const std::optional<LocalQueue> queue = QueueAtIndex(*queues, argv[1]);
    if (!queue) {
        std::printf("Index out of bounds\n");
        return 1;
    }
    const std::vector<Preset> presets = QueuePresets(queue->name);
    if (presets.empty()) {
        std::printf("No presets\n");
        return 0;
    }
    long index = 0;
    for (const Preset& preset : presets) {
        std::printf("Preset %ld\n", index++);
        std::printf("  collate   %d\n", preset.collate);
        std::printf("  copies    %d\n", preset.copies);
        std::printf("  duplex    %d\n", preset.duplex);
        std::printf("  firstPage %d\n", preset.firstPage);
        std::printf("  lastPage  %d\n", preset.lastPage);
        // Constants, not values of the preset; -1 stands for an open end, as in the default of
        // lastPage.
        std::printf("  minPage   %d, maxPage %d\n", 1, -1);
    }
    return 0;
}

// Without a default destination the heading is followed by an empty line.
int CommandDefaultOptions(int, char* const*)
{
    std::printf("CUPS options are \n%s\n", DefaultDestinationOptionsText().value_or("").c_str());
    return 0;
}

int CommandSetDefault(int argc, char* const* argv)
{
    int result;
    const std::optional<LocalQueue> queue =
        QueueArgument(argc, argv, "Wrong number of arguments to setdefault", result);
    if (!queue)
        return result;
    // QueueAtIndex has already accepted this text as a whole number inside the list, so atoi gives
    // the same index. The outcome of the next call is dropped because SetDefaultQueue prints its
    // own reason when it fails.
    std::printf("Setting default printer to %d\n", std::atoi(argv[1]));
    (void)SetDefaultQueue(queue->name);
    return 0;
}

// Returns 0 even when lpr fails; the status printed after "lpr returned" is how the user learns of
// it.
int CommandPrint(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Wrong number of arguments to print\n");
        return 2;
    }
    std::printf("Printing the file '%s'\n", argv[1]);
    std::printf("lpr returned %d\n", RunVisible("/usr/bin/lpr", {argv[1]}));
    return 0;
}

int CommandListPPDs(int, char* const*)
{
    static const char* const kDomains[] = {"System domain", "Local domain", "Network domain", "User domain",
                                           "CUPS domain"};
    // The titles are tied to consecutive numbers from 2: system 2, local 3, network 4, user 5 and
    // CUPS 6. A title inserted or moved would shift the numbers away from those
    // PrinterDescriptionsInDomain knows.
    int domain = 2;
    for (const char* title : kDomains) {
        std::printf("%s\n", title);
        listPPDsInDomain(domain++);
    }
    return 0;
}

int CommandDisplayPPD(int argc, char* const* argv)
{
    int result;
    const std::optional<LocalQueue> queue =
        QueueArgument(argc, argv, "Invalid number of arguments to displayppd", result);
    if (!queue)
        return result;
    // Has to stay alive until the file has been read, since it may own a temporary copy. A queue
    // without a description ends the command without text.
    const std::optional<QueuePpd> ppd = QueuePpd::Open(queue->name);
    if (!ppd)
        return 0;
    std::printf("\nppd uri is %s\n\n", ppd->path().c_str());
    std::string text;
    std::size_t size = 0;
    // 0 means success; only then are text and size used. A failed read prints nothing after the
    // path.
    if (read_file(ppd->path().c_str(), text, size) == 0)
        std::fwrite(text.data(), 1, size, stdout);
    return 0;
}

int CommandLaunchBrowser(int, char* const*)
{
    (void)OpenURL("http://localhost:631/printers/");
    return 0;
}

int CommandInkLevel(int argc, char* const* argv)
{
    int result;
    const std::optional<LocalQueue> queue =
        QueueArgument(argc, argv, "Invalid number of arguments to inklevel", result);
    if (!queue)
        return result;
    // The two attributes are parallel lists: the first level belongs to the first name. Names
    // Black and Cyan with levels 80 and 15 print "Black: 80%" and "Cyan: 15%".
    const auto names = PrinterAttributeValues(queue->name, "marker-names");
    const auto levels = PrinterAttributeValues(queue->name, "marker-levels");
    // With unequal lengths a level could not be matched to its name, so nothing is printed but the
    // message. The empty check covers printers that answer without these attributes.
    if (!names || !levels || names->empty() || names->size() != levels->size()) {
        std::printf("  No ink levels reported\n");
        return 0;
    }
    for (std::size_t i = 0; i < names->size(); ++i)
        std::printf("  %s: %d%%\n", (*names)[i].c_str(), std::atoi((*levels)[i].c_str()));
    return 0;
}

// Needs only the index and the device URI from the queue list; the printer itself is not asked.
int CommandConnectionType(int argc, char* const* argv)
{
    int result;
    const std::optional<LocalQueue> queue =
        QueueArgument(argc, argv, "Wrong number of arguments to connectiontype", result);
    if (!queue)
        return result;
    std::printf("scheme: %s\n", DeviceUriScheme(queue->deviceUri).c_str());
    return 0;
}

int CommandParsePPD(int argc, char* const* argv)
{
    if (argc != 2) {
        std::printf("Did not parse any .ppd file. Wrong number of arguments\n");
        return 2;
    }
    std::printf("Parsing .ppd file %s\n", argv[1]);
    // Lines come out in the order of this keyword list, not of the file, and a keyword that is
    // absent has no line. A file that does not open as a description ends with 0 and no further
    // text.
    const auto values = PpdKeywordValues(argv[1], {"Manufacturer", "ModelName", "APPrinterIconPath"});
    if (!values)
        return 0;
    for (const PpdKeywordValue& value : *values)
        std::printf("%s value %s\n", value.keyword.c_str(), value.value.c_str());
    return 0;
}
