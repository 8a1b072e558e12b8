#include "pellorad/pellorad/ServerPushes/PageCountPush.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/ProcessRunner.h"
#include "Platform/UniqueFd.h"
#include "pellorad/pellorad/Runtime/TestHookValues.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace {

// Answers of a count: the ticket is not counted here (type not 2), counting failed.
constexpr char kNotCounted = 4;
constexpr char kCountFailed = 2;

std::chrono::milliseconds CounterTimeLimit()
{
    const std::optional<double> seconds = ParseTestHoldSeconds(std::getenv(kTestPageCountSecondsVariable));
    if (!seconds || *seconds >= static_cast<double>(kPageCounterTimeLimit.count()))
        return kPageCounterTimeLimit;
    return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000.0) + 1);
}

// The unprivileged user's ids, without touching the caller's groups.
std::optional<platform::ProcessIdentity> CounterIdentity()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwnam_r(kPageCounterUser, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    if (entry.pw_uid == 0 || entry.pw_gid == 0)
        return std::nullopt; // never root by another name
    return platform::ProcessIdentity{entry.pw_uid, entry.pw_gid};
}

// The counter's output for the job's spool file, or none when it did not run to its end.
// Ghostscript renders any user's PostScript: it runs as the unprivileged user, reading
// the file from a descriptor opened here, under limits and without the network.
std::optional<std::string> RunPageCounter(const std::string& spoolPath)
{
    const platform::UniqueFd spool(open(spoolPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!spool || fstat(spool.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Log(kLogError, "Could not open the spool file %s to count its pages.", PrintableForLog(spoolPath).c_str());
        return std::nullopt;
    }
    const std::optional<platform::ProcessIdentity> user = CounterIdentity();
    if (!user) {
        Log(kLogError, "No user \"%s\" to run the page counter as.", kPageCounterUser);
        return std::nullopt;
    }
    platform::ProcessRunner counter(kPageCounterProgram, {"-c", "gcp", "-"});
    counter.input = spool.get();
    counter.runAs = user;
    counter.noNewPrivileges = true;
    counter.ownNetwork = true;
    // Ghostscript copies a PDF read from standard input to a temporary file first.
    const unsigned long long fileSize = static_cast<unsigned long long>(st.st_size) + kPageCounterFileSizeRoom;
    counter.limits = {{RLIMIT_AS, kPageCounterAddressSpace},
                      {RLIMIT_CPU, static_cast<unsigned long long>(kPageCounterTimeLimit.count())},
                      {RLIMIT_FSIZE, fileSize},
                      {RLIMIT_NOFILE, kPageCounterOpenFiles}};
    const char* path = std::getenv("PATH");
    counter.environment.emplace_back("PATH", std::string(path != nullptr ? path : "") + ":/usr/local/bin");
    counter.output = platform::ProcessStream::Capture;
    counter.errorOutput = platform::ProcessStream::Capture;
    counter.timeLimit = CounterTimeLimit();
    platform::ProcessResult result = counter.run();
    if (result.error != 0) {
        Log(kLogError, "Could not run the page counter (%d).", result.error);
        return std::nullopt;
    }
    if (result.timedOut) {
        Log(kLogError, "The page counter did not finish in time and was stopped.");
        return std::nullopt;
    }
    if (!result.errorOutput.empty())
        Log(kLogInfo, "Page counter: %s", PrintableForLog(result.errorOutput).c_str());
    return std::move(result.output);
}

} // namespace

std::optional<PageCounts> ParsePageCounterOutput(const std::string& output)
{
    // Read wider than a short, so that a count too big for one is seen, not wrapped.
    long colour = 0;
    long grey = 0;
    if (std::sscanf(output.c_str(), "C:%li G:%li", &colour, &grey) != 2)
        return std::nullopt;
    // The answer carries the total in a short as well; negative counts are no counts.
    if (colour < 0 || grey < 0 || colour > SHRT_MAX || grey > SHRT_MAX || colour + grey > SHRT_MAX)
        return std::nullopt;
    return PageCounts{static_cast<short>(colour), static_cast<short>(grey)};
}

void ServerCountPages(trans::CTQPCommClass& connection)
{
    std::string ticketId;
    int value = 0;
    short ticketType = 0;
    if (const int read = connection.getParseTicketDetails(1, 1, &ticketId, &value, &ticketType); read != 0) {
        Log(kLogWarning, "Could not read a page-count push (%d).", read);
        return;
    }
    if (connection.getAcceptedVersion() != 1) {
        Log(kLogWarning, "Dropping a page-count push of version %u.",
            static_cast<unsigned>(connection.getAcceptedVersion()));
        return;
    }
    if (ticketType != kCountedTicketType) {
        connection.sendParseTicketResult(ticketId, 0, 0, kNotCounted);
        return;
    }
    const std::string spoolFileName = SpoolFileOfTicket(ticketId);
    if (!IsSafeSpoolFileName(spoolFileName)) {
        Log(kLogWarning, "No spool file to count for ticket '%s'.", PrintableForLog(ticketId).c_str());
        connection.sendParseTicketResult(ticketId, 0, 0, kCountFailed);
        return;
    }
    const std::optional<std::string> output = RunPageCounter(SpoolFilePath(spoolFileName));
    const std::optional<PageCounts> counts = output ? ParsePageCounterOutput(*output) : std::nullopt;
    if (!counts) {
        Log(kLogWarning, "Could not count the pages of ticket '%s'.", PrintableForLog(ticketId).c_str());
        connection.sendParseTicketResult(ticketId, 0, 0, kCountFailed);
        return;
    }
    Log(kLogInfo, "Ticket '%s' has %d colour and %d grey pages.", PrintableForLog(ticketId).c_str(), counts->colour,
        counts->grey);
    connection.sendParseTicketResult(ticketId, 0, static_cast<short>(counts->colour + counts->grey), counts->colour,
                                     counts->grey, 0);
}
