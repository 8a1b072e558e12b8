#include "pellorad/pellorad/ServerPushes/PageCountPush.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Platform/ProcessRunner.h"
#include "pellorad/pellorad/Runtime/TestHookValues.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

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

// The counter's output for the job's spool file, or none when it did not run to its end.
std::optional<std::string> RunPageCounter(const std::string& spoolPath)
{
    platform::ProcessRunner counter(kPageCounterProgram, {"-c", "gcp", spoolPath});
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
