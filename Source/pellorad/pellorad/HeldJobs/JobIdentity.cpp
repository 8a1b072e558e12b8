/*
 * Turns each step of a job's life into changes of a few related entries in the daemon's store. A
 * print request's answer writes the file name's entry and the ticket's mark, spool done adds the
 * way back from ticket to file, and the job's end removes them through FinishedJobKeyChanges,
 * which may leave a finished time instead. Changes that belong together are collected as
 * KeyValueChange items, where no value means that the key goes, and written with one call. Nothing
 * is cached here, so lookups see what the store holds at that moment.
 */
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"

#include "Common/PreferenceDomain.h"
#include "Common/PropertyList.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"

#include <charconv>
#include <ctime>
#include <utility>

namespace {

constexpr const char* kReinstallAfterSpoolSuffix = ".reinstallAfterSpool";
// Neither this value nor kLocalTicketValue is compared on reading: the presence of the key is what
// counts.
constexpr const char* kReinstallAfterSpoolValue = "1";
constexpr const char* kLocalTicketValue = "1";

std::string FinishedTicketKey(const std::string& ticketId)
{
    return QueueKey(kFinishedTicketWord, ticketId);
}

// The time kept under a finished ticket's key; none when it is not a number.
std::optional<std::int64_t> FinishedTime(const std::string& text)
{
    std::int64_t seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number: "17" gives 17, while "17x", an empty text or a number too
    // large for 64 bits gives none.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return seconds;
}

} // namespace

std::string LocalTicketKey(const std::string& ticketId)
{
    return QueueKey(kLocalTicketWord, ticketId);
}

std::string ReinstallAfterSpoolKey(const std::string& spoolFileName)
{
    return spoolFileName + kReinstallAfterSpoolSuffix;
}

void RememberTicketOfSpoolFile(const std::string& spoolFileName, const std::string& ticketId,
                               bool reinstallAfterSpool)
{
    std::vector<KeyValueChange> changes{{spoolFileName, ticketId}};
    // A print request asked again for the same file: the mark of its old ticket goes.
    const std::string previous = TicketOfSpoolFile(spoolFileName);
    // The old ticket has to be read before the write below replaces it. If the file had ticket A
    // and now gets B, the one write sets the file to B, removes A's mark and sets B's; asked again
    // with A, it leaves A's mark alone.
    if (!previous.empty() && previous != ticketId && IsLocalTicketAwaitingSpoolDone(previous))
        changes.push_back({LocalTicketKey(previous), std::nullopt});
    // An empty ticket gets no mark, since jobs without a ticket would all share that one key.
    if (!ticketId.empty())
        changes.push_back({LocalTicketKey(ticketId), std::string(kLocalTicketValue)});
    if (reinstallAfterSpool)
        changes.push_back({ReinstallAfterSpoolKey(spoolFileName), std::string(kReinstallAfterSpoolValue)});
    PelloraUpdateKeyValues(changes);
}

void RememberSpoolFileOfTicket(const std::string& ticketId, const std::string& spoolFileName)
{
    PelloraWriteKeyValue(ticketId.c_str(), spoolFileName.c_str());
}

void KeepSpoolFileWithoutTicket(const std::string& spoolFileName)
{
    PelloraWriteKeyValue(spoolFileName.c_str(), "");
}

void RememberReceivedJob(const std::string& ticketId, const std::string& spoolFileName)
{
    // These are two separate writes: a stop between them leaves the file name with its ticket, but
    // no way back from the ticket.
    PelloraWriteKeyValue(spoolFileName.c_str(), ticketId.c_str());
    PelloraWriteKeyValue(ticketId.c_str(), spoolFileName.c_str());
}

std::string TicketOfSpoolFile(const std::string& spoolFileName)
{
    return PelloraGetValueForKey(spoolFileName.c_str());
}

std::optional<std::string> FindTicketOfSpoolFile(const std::string& spoolFileName)
{
    return PelloraFindValueForKey(spoolFileName.c_str());
}

std::string SpoolFileOfTicket(const std::string& ticketId)
{
    return PelloraGetValueForKey(ticketId.c_str());
}

bool IsLocalTicketAwaitingSpoolDone(const std::string& ticketId)
{
    return !ticketId.empty() && PelloraFindValueForKey(LocalTicketKey(ticketId).c_str()).has_value();
}

void NoteSpoolDoneTaken(const std::string& ticketId)
{
    // Looks first, so that a ticket without a mark causes no write.
    if (IsLocalTicketAwaitingSpoolDone(ticketId))
        PelloraUpdateKeyValues({{LocalTicketKey(ticketId), std::nullopt}});
}

bool IsRecentlyFinishedTicket(const std::string& ticketId, std::int64_t now, std::chrono::seconds expiry)
{
    const std::optional<std::string> text = PelloraFindValueForKey(FinishedTicketKey(ticketId).c_str());
    if (!text)
        return false;
    const std::optional<std::int64_t> finished = FinishedTime(*text);
    // The limit itself still counts: with `now` 1000 and an expiry of 60, a time of 940 is recent
    // and 939 is not. A time later than `now`, as after the clock was set back, gives a negative
    // age and counts as recent.
    return finished && now - *finished <= expiry.count();
}

std::size_t DropFinishedTicketsOlderThan(std::int64_t now, std::chrono::seconds expiry)
{
    // The key made for an empty ticket serves as the prefix that picks the finished tickets out of
    // all stored keys.
    const std::string prefix = FinishedTicketKey("");
    std::vector<KeyValueChange> changes;
    for (const auto& [key, value] : StoredJobKeys()) {
        if (key.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::optional<std::int64_t> finished = FinishedTime(value);
        // The exact opposite of the test in IsRecentlyFinishedTicket, so an entry goes only once
        // it no longer refuses anything. A time that cannot be read never counts there and goes
        // too.
        if (!finished || now - *finished > expiry.count())
            changes.push_back({key, std::nullopt});
    }
    RewriteJobKeys(changes);
    return changes.size();
}

bool TakeReinstallAfterSpool(const std::string& spoolFileName)
{
    const std::string key = ReinstallAfterSpoolKey(spoolFileName);
    if (!PelloraFindValueForKey(key.c_str()))
        return false;
    PelloraUpdateKeyValues({{key, std::nullopt}});
    return true;
}

std::vector<KeyValueChange> FinishedJobKeyChanges(const std::string& spoolFileName, const std::string& ticketId,
                                                  TicketAfterJob after)
{
    std::vector<KeyValueChange> changes;
    if (!spoolFileName.empty()) {
        changes.push_back({spoolFileName, std::nullopt});
        // Only a flag that is there: a job without one writes what it always wrote.
        const std::string flag = ReinstallAfterSpoolKey(spoolFileName);
        if (PelloraFindValueForKey(flag.c_str()))
            changes.push_back({flag, std::nullopt});
    }
    if (ticketId.empty())
        return changes;
    // A ticket that names another spool file (a received job reusing it) stays.
    const std::optional<std::string> named = PelloraFindValueForKey(ticketId.c_str());
    // If the ticket now names "b" and this job's file is "a", the ticket's entry stays.
    if (named.value_or("") == spoolFileName)
        changes.push_back({ticketId, std::nullopt});
    // The mark of a local print request goes with its job, spool done or not; also when
    // it seems gone already: a damaged journal may lose the write that took it.
    const bool ticketOfThisJob = named ? *named == spoolFileName : TicketOfSpoolFile(spoolFileName) == ticketId;
    // Without an entry for the ticket, the file name's own entry decides. It can still be read
    // here, because its removal above is only collected and not yet written.
    if (ticketOfThisJob)
        changes.push_back({LocalTicketKey(ticketId), std::nullopt});
    // Known as finished for a while: a hand-over under it could only print it twice.
    if (after == TicketAfterJob::Finished)
        changes.push_back({FinishedTicketKey(ticketId), std::to_string(static_cast<std::int64_t>(std::time(nullptr)))});
    return changes;
}

void ForgetJobKeys(const std::string& spoolFileName, const std::string& ticketId,
                   std::vector<KeyValueChange> alsoWrite, TicketAfterJob after)
{
    // This only reads the store and builds the list, so the job's keys are all still there until
    // the single write below.
    std::vector<KeyValueChange> changes = FinishedJobKeyChanges(spoolFileName, ticketId, after);
    for (KeyValueChange& change : alsoWrite)
        changes.push_back(std::move(change));
    if (!changes.empty())
        PelloraUpdateKeyValues(changes);
}

std::map<std::string, std::string> StoredJobKeys()
{
    PreferenceDomain& store = DaemonPreferenceDomain();
    store.Synchronize();
    std::map<std::string, std::string> texts;
    for (const std::string& key : store.CopyKeys()) {
        // An entry whose value gives no text is left out of the map, so callers see text values
        // only.
        if (std::optional<std::string> value = CFStringToCString(store.CopyValue(key).get()))
            texts.emplace(key, std::move(*value));
    }
    return texts;
}

void RewriteJobKeys(const std::vector<KeyValueChange>& changes)
{
    // Callers may pass an empty list, as DropFinishedTicketsOlderThan does when nothing is too
    // old; the store is then not touched.
    if (!changes.empty())
        PelloraUpdateKeyValues(changes);
}
