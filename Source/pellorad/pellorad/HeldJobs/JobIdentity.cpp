#include "pellorad/pellorad/HeldJobs/JobIdentity.h"

#include "Common/PreferenceDomain.h"
#include "Common/PropertyList.h"

#include <utility>

namespace {

constexpr const char* kReinstallAfterSpoolSuffix = ".reinstallAfterSpool";
constexpr const char* kReinstallAfterSpoolValue = "1";

} // namespace

std::string ReinstallAfterSpoolKey(const std::string& spoolFileName)
{
    return spoolFileName + kReinstallAfterSpoolSuffix;
}

void RememberTicketOfSpoolFile(const std::string& spoolFileName, const std::string& ticketId,
                               bool reinstallAfterSpool)
{
    if (!reinstallAfterSpool) {
        PelloraWriteKeyValue(spoolFileName.c_str(), ticketId.c_str());
        return;
    }
    PelloraUpdateKeyValues({{spoolFileName, ticketId},
                            {ReinstallAfterSpoolKey(spoolFileName), std::string(kReinstallAfterSpoolValue)}});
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

bool TakeReinstallAfterSpool(const std::string& spoolFileName)
{
    const std::string key = ReinstallAfterSpoolKey(spoolFileName);
    if (!PelloraFindValueForKey(key.c_str()))
        return false;
    PelloraUpdateKeyValues({{key, std::nullopt}});
    return true;
}

std::vector<KeyValueChange> FinishedJobKeyChanges(const std::string& spoolFileName, const std::string& ticketId)
{
    std::vector<KeyValueChange> changes;
    if (!spoolFileName.empty()) {
        changes.push_back({spoolFileName, std::nullopt});
        // Only a flag that is there: a job without one writes what it always wrote.
        const std::string flag = ReinstallAfterSpoolKey(spoolFileName);
        if (PelloraFindValueForKey(flag.c_str()))
            changes.push_back({flag, std::nullopt});
    }
    // A ticket that names another spool file (a received job reusing it) stays.
    if (!ticketId.empty() && PelloraGetValueForKey(ticketId.c_str()) == spoolFileName)
        changes.push_back({ticketId, std::nullopt});
    return changes;
}

void ForgetJobKeys(const std::string& spoolFileName, const std::string& ticketId,
                   std::vector<KeyValueChange> alsoWrite)
{
    std::vector<KeyValueChange> changes = FinishedJobKeyChanges(spoolFileName, ticketId);
    for (KeyValueChange& change : alsoWrite)
        changes.push_back(std::move(change));
    if (!changes.empty())
        PelloraUpdateKeyValues(changes);
}

void EmptyKeysOfRemovedJob(const std::string& ticketId, const std::string& spoolFileName)
{
    if (PelloraGetValueForKey(ticketId.c_str()) == spoolFileName)
        PelloraWriteKeyValue(ticketId.c_str(), "");
    PelloraWriteKeyValue(spoolFileName.c_str(), "");
}

std::map<std::string, std::string> StoredJobKeys()
{
    PreferenceDomain& store = DaemonPreferenceDomain();
    store.Synchronize();
    std::map<std::string, std::string> texts;
    for (const std::string& key : store.CopyKeys()) {
        if (std::optional<std::string> value = CFStringToCString(store.CopyValue(key).get()))
            texts.emplace(key, std::move(*value));
    }
    return texts;
}

void RewriteJobKeys(const std::vector<KeyValueChange>& changes)
{
    if (!changes.empty())
        PelloraUpdateKeyValues(changes);
}
