#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"

#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PropertyList.h"
#include "Platform/GlobalQueue.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/HeldJobs/JobIdentity.h"
#include "pellorad/pellorad/HeldJobs/PrintLogDatabase.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

std::string RecordPath(const std::string& spoolFileName)
{
    return std::string(kHeldJobRecordFolder) + "/" + spoolFileName;
}

void SetText(plist_t dict, const char* key, const std::string& value)
{
    plist_dict_set_item(dict, key, plist_new_string(value.c_str()));
}

void SetNumber(plist_t dict, const char* key, std::int64_t value)
{
    plist_dict_set_item(dict, key, plist_new_uint(static_cast<uint64_t>(value)));
}

std::string TextOf(plist_t dict, const char* key)
{
    return CFStringToCString(plist_dict_get_item(dict, key)).value_or("");
}

std::int64_t NumberOf(plist_t dict, const char* key)
{
    const plist_t node = plist_dict_get_item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_UINT)
        return 0;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return static_cast<std::int64_t>(value);
}

// Whether the job's file is there, or still being written by the backend ("." + name,
// renamed to the name when done: looked at first, so a rename in between is seen).
bool SpoolFileOrPartExists(const std::string& name)
{
    struct stat st {};
    return lstat(SpoolFilePath(SpoolFileInProgressName(name)).c_str(), &st) == 0 || lstat(SpoolFilePath(name).c_str(), &st) == 0 ||
           HasPrintedMark(name);
}

// Jobs that printed before the daemon ended, whose row or report was not done yet:
// it is done now (and only once the server took a report is the job forgotten).
void FinishPrintedJobs(const std::vector<std::string>& names)
{
    const std::map<std::string, std::string> store = StoredJobKeys();
    for (const PrintedBy by : {PrintedBy::Offline, PrintedBy::Order}) {
        const std::string prefix = PrintedMarkName("", by);
        for (const std::string& mark : names) {
            if (mark.rfind(prefix, 0) != 0)
                continue;
            const std::string name = mark.substr(prefix.size());
            ThirdRedundancyPrintContext job = LoadHeldJobRecord(name).value_or(ThirdRedundancyPrintContext{});
            job.spoolFileName = name;
            // Whichever record still tells the ticket.
            if (const auto ticket = store.find(name); ticket != store.end() && !ticket->second.empty())
                job.ticketId = ticket->second;
            for (const auto& [key, value] : store) {
                if (job.ticketId.empty() && value == name && !IsSpoolFileNameForm(key))
                    job.ticketId = key;
            }
            Log(kLogWarning, "%s printed before the restart; finishing its %s.", PrintableForLog(name).c_str(),
                by == PrintedBy::Offline ? "print-log row" : "report");
            const auto finish = [job, by] {
                if (by == PrintedBy::Offline) {
                    const std::int64_t now = std::time(nullptr);
                    AddThirdRedundancyPrintLogEntry(job, now, now, kPrintDelivered);
                } else {
                    sendPrintingFinished2(ConfiguredServerAddress(), ConfiguredServerPort(), job.ticketId, 0);
                }
                ForgetFinishedJob(job.spoolFileName, job.ticketId);
                RemovePrintedMark(job.spoolFileName, by);
            };
            if (by == PrintedBy::Offline)
                PrintLogQueue().async(finish);
            else
                platform::GlobalQueue::shared().async(finish);
        }
    }
}

// A job held again whose spool done the server had not taken: reported now, then held
// as spool done holds it.
void ReportSpoolDoneAgain(ThirdRedundancyPrintContext job, double holdSeconds, const HoldJobAgain& holdAgain)
{
    Log(kLogWarning, "The server never took the spool done of %s (ticket %s); reporting it now.",
        PrintableForLog(job.spoolFileName).c_str(), PrintableForLog(job.ticketId).c_str());
    const auto narrow = [](std::int32_t value) { return static_cast<unsigned short>(value); };
    const bool taken = printSpoolDone(ConfiguredServerAddress(), ConfiguredServerPort(), job.ticketId,
                                      narrow(job.pages), static_cast<unsigned int>(job.size), narrow(job.paper),
                                      narrow(job.duplex), static_cast<unsigned char>(job.colour), 0, 1) == 0;
    if (taken)
        NoteSpoolDoneTaken(job.ticketId);
    else
        Log(kLogError, "The spool done of %s was not taken again; printing it offline.",
            PrintableForLog(job.spoolFileName).c_str());
    Log(kLogInfo, "Holding %s (ticket '%s') again after a restart.", PrintableForLog(job.spoolFileName).c_str(),
        PrintableForLog(job.ticketId).c_str());
    holdAgain(std::move(job), taken ? holdSeconds : 0);
}

// Tickets whose jobs lost their files (found at start-up or stop): a release of one
// is answered "not found".
std::mutex gLostTicketsMutex;
std::set<std::string> gLostTickets;

} // namespace

void SaveHeldJobRecord(const ThirdRedundancyPrintContext& job)
{
    if (!IsSafeSpoolFileName(job.spoolFileName))
        return;
    if (mkdir(kHeldJobRecordFolder, 0700) != 0 && errno != EEXIST) {
        Log(kLogError, "Could not create %s: %s.", kHeldJobRecordFolder, std::strerror(errno));
        return;
    }
    const PlistPtr dict(plist_new_dict());
    SetText(dict.get(), "spoolFileName", job.spoolFileName);
    SetText(dict.get(), "printerAddress", job.printerAddress);
    SetText(dict.get(), "printerPort", job.printerPort);
    SetText(dict.get(), "userName", W2UTF8(job.userName.c_str()));
    SetText(dict.get(), "lprQueueName", job.lprQueueName);
    SetText(dict.get(), "documentName", W2UTF8(job.documentName.c_str()));
    SetText(dict.get(), "domain", W2UTF8(job.domain.c_str()));
    SetText(dict.get(), "printerId", job.printerId);
    SetText(dict.get(), "driverId", job.driverId);
    SetText(dict.get(), "configId", job.configId);
    SetText(dict.get(), "ticketId", job.ticketId);
    SetNumber(dict.get(), "pages", job.pages);
    SetNumber(dict.get(), "size", job.size);
    SetNumber(dict.get(), "paper", job.paper);
    SetNumber(dict.get(), "duplex", job.duplex);
    SetNumber(dict.get(), "colour", job.colour);
    SetNumber(dict.get(), "timeCreated", job.timeCreated);
    if (!WritePropertyListToFile(RecordPath(job.spoolFileName), dict.get(), 0600))
        Log(kLogError, "Could not keep the print data of %s.", PrintableForLog(job.spoolFileName).c_str());
}

std::optional<ThirdRedundancyPrintContext> LoadHeldJobRecord(const std::string& spoolFileName)
{
    if (!IsSafeSpoolFileName(spoolFileName))
        return std::nullopt;
    const PlistPtr root = CreatePropertyListFromFile(RecordPath(spoolFileName));
    const plist_t dict = PlistDictionary(root);
    if (!dict || TextOf(dict, "spoolFileName") != spoolFileName)
        return std::nullopt;
    ThirdRedundancyPrintContext job;
    job.spoolFileName = spoolFileName;
    job.printerAddress = TextOf(dict, "printerAddress");
    job.printerPort = TextOf(dict, "printerPort");
    job.userName = UTF82W(TextOf(dict, "userName").c_str());
    job.lprQueueName = TextOf(dict, "lprQueueName");
    job.documentName = UTF82W(TextOf(dict, "documentName").c_str());
    job.domain = UTF82W(TextOf(dict, "domain").c_str());
    job.printerId = TextOf(dict, "printerId");
    job.driverId = TextOf(dict, "driverId");
    job.configId = TextOf(dict, "configId");
    job.ticketId = TextOf(dict, "ticketId");
    job.pages = static_cast<std::int32_t>(NumberOf(dict, "pages"));
    job.size = static_cast<std::int32_t>(NumberOf(dict, "size"));
    job.paper = static_cast<std::int32_t>(NumberOf(dict, "paper"));
    job.duplex = static_cast<std::int32_t>(NumberOf(dict, "duplex"));
    job.colour = static_cast<std::int32_t>(NumberOf(dict, "colour"));
    job.timeCreated = NumberOf(dict, "timeCreated");
    job.cutToPlace();
    return job;
}

void KeepTicketOfOrderedJob(ThirdRedundancyPrintContext order)
{
    if (order.ticketId.empty())
        return;
    if (std::optional<ThirdRedundancyPrintContext> kept = LoadHeldJobRecord(order.spoolFileName)) {
        if (kept->ticketId == order.ticketId)
            return;
        kept->ticketId = order.ticketId;
        order = std::move(*kept);
    }
    order.cutToPlace();
    SaveHeldJobRecord(order);
}

void DropHeldJobRecord(const std::string& spoolFileName)
{
    if (IsSafeSpoolFileName(spoolFileName))
        unlink(RecordPath(spoolFileName).c_str());
}

void ForgetFinishedJob(const std::string& spoolFileName, const std::string& ticketId, TicketAfterJob after)
{
    ForgetJobKeys(spoolFileName, ticketId, {}, after);
    DropHeldJobRecord(spoolFileName);
}

bool IsTicketOfLostJob(const std::string& ticketId)
{
    const std::lock_guard lock(gLostTicketsMutex);
    return !ticketId.empty() && gLostTickets.count(ticketId) > 0;
}

std::size_t DropKeysOfMissingSpoolFiles()
{
    const std::map<std::string, std::string> store = StoredJobKeys();
    std::vector<KeyValueChange> changes;
    std::set<std::string> dropped;
    std::vector<std::string> lost;
    const auto drop = [&](const std::string& key) {
        if (dropped.insert(key).second)
            changes.push_back({key, std::nullopt});
    };
    for (const auto& [key, value] : store) {
        if (IsSpoolFileNameForm(key) && !SpoolFileOrPartExists(key)) {
            // The job's file went without the job being finished by the store's record
            // (a backend that gave up, a crash between two writes).
            Log(kLogWarning, "Dropping the keys of %s (ticket '%s'): its spool file is gone.",
                PrintableForLog(key).c_str(), PrintableForLog(value).c_str());
            drop(key);
            if (store.count(ReinstallAfterSpoolKey(key)) > 0)
                drop(ReinstallAfterSpoolKey(key));
            DropHeldJobRecord(key);
            if (!value.empty()) {
                lost.push_back(value);
                if (const auto ticket = store.find(value); ticket != store.end() && ticket->second == key)
                    drop(value);
                // A print request whose job never came: the ticket's mark goes with it.
                if (store.count(LocalTicketKey(value)) > 0)
                    drop(LocalTicketKey(value));
            }
        } else if (!IsSpoolFileNameForm(key) && IsSpoolFileNameForm(value) && !SpoolFileOrPartExists(value) &&
                   dropped.count(key) == 0) {
            Log(kLogWarning, "Dropping ticket %s: its spool file %s is gone.", PrintableForLog(key).c_str(),
                PrintableForLog(value).c_str());
            drop(key);
            lost.push_back(key);
        }
    }
    // A mark of a local print request whose job no spool file name names any more (a
    // damaged journal lost the write that took it).
    std::set<std::string> ticketsOfJobs;
    for (const auto& [key, value] : store) {
        if (IsSpoolFileNameForm(key) && dropped.count(key) == 0)
            ticketsOfJobs.insert(value);
    }
    const std::string markPrefix = LocalTicketKey("");
    for (const auto& [key, value] : store) {
        if (key.compare(0, markPrefix.size(), markPrefix) != 0 || dropped.count(key) > 0 ||
            ticketsOfJobs.count(key.substr(markPrefix.size())) > 0)
            continue;
        Log(kLogWarning, "Dropping %s: no job of that ticket is here.", PrintableForLog(key).c_str());
        drop(key);
    }
    RewriteJobKeys(changes);
    // Print data whose file went, whatever the keys say (a lost key leaves them).
    if (const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(kHeldJobRecordFolder), closedir); folder) {
        std::vector<std::string> records;
        while (const dirent* entry = readdir(folder.get())) {
            const std::string name = entry->d_name;
            // "." names: the temporary file of a write a crash cut short.
            if ((IsSpoolFileNameForm(name) && !SpoolFileOrPartExists(name)) ||
                (name.front() == '.' && name != "." && name != ".."))
                records.push_back(name);
        }
        for (const std::string& name : records)
            unlink(RecordPath(name).c_str());
    }
    const std::lock_guard lock(gLostTicketsMutex);
    gLostTickets.insert(lost.begin(), lost.end());
    return changes.size();
}

std::size_t RecoverHeldJobRecords(double holdSeconds, const HoldJobAgain& holdAgain)
{
    // No hand-over is under way before the listener starts: each one's file is debris.
    RemoveCutShortHandOvers();
    // ... and a backend's file no live backend holds is never finished.
    RemoveAbandonedInProgressFiles();
    std::vector<std::string> names;
    std::vector<std::string> hidden;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(kPelloraSpoolFolder), closedir);
        if (!folder)
            return 0;
        while (const dirent* entry = readdir(folder.get())) {
            const std::string name = entry->d_name;
            // "." names are the backend's files still being written, and printed jobs.
            if (!name.empty())
                (name.front() != '.' ? names : hidden).push_back(name);
        }
    }
    FinishPrintedJobs(hidden);
    DropKeysOfMissingSpoolFiles();
    const std::map<std::string, std::string> store = StoredJobKeys();
    // Spool file name -> the ticket whose key names it.
    std::map<std::string, std::string> ticketOf;
    for (const auto& [key, value] : store) {
        if (!IsSpoolFileNameForm(key) && IsSpoolFileNameForm(value))
            ticketOf[value] = key;
    }
    std::size_t held = 0;
    for (const std::string& name : names) {
        struct stat st {};
        const std::string path = SpoolFilePath(name);
        if (!IsSafeSpoolFileName(name) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        std::optional<ThirdRedundancyPrintContext> record = LoadHeldJobRecord(name);
        ThirdRedundancyPrintContext job = record.value_or(ThirdRedundancyPrintContext{});
        job.spoolFileName = name;
        std::vector<KeyValueChange> changes;
        double hold = holdSeconds;
        if (const auto known = store.find(name); known != store.end()) {
            job.ticketId = known->second;
            // A job without a ticket waits for nobody.
            if (job.ticketId.empty())
                hold = 0;
        } else {
            // Never removed for that: the store may have lost the key (a damaged or torn
            // journal). Held again, under the ticket its other records still tell, if any.
            if (job.ticketId.empty()) {
                if (const auto ticket = ticketOf.find(name); ticket != ticketOf.end())
                    job.ticketId = ticket->second;
            }
            Log(kLogWarning, "The store does not know %s; holding it again (ticket '%s').",
                PrintableForLog(path).c_str(), PrintableForLog(job.ticketId).c_str());
            changes.push_back({name, job.ticketId});
        }
        if (!job.ticketId.empty()) {
            // The spool file decides: a lost ticket key is written again.
            const auto ticket = store.find(job.ticketId);
            if (ticket == store.end() || ticket->second != name) {
                Log(kLogWarning, "Ticket %s names %s again.", PrintableForLog(job.ticketId).c_str(),
                    PrintableForLog(name).c_str());
                changes.push_back({job.ticketId, name});
            }
        }
        RewriteJobKeys(changes);
        ++held;
        if (!job.ticketId.empty() && store.count(LocalTicketKey(job.ticketId)) > 0) {
            // The server never took its spool done (a kill cut it off): unreported, it
            // would never release the job. Off the start-up: the server may be slow.
            if (!record)
                job.size = static_cast<std::int32_t>(std::min<off_t>(st.st_size, INT32_MAX));
            if (platform::GlobalQueue::shared().async(
                    [job, holdSeconds, holdAgain] { ReportSpoolDoneAgain(job, holdSeconds, holdAgain); }))
                continue;
            Log(kLogError, "Could not report the spool done of %s again.", PrintableForLog(name).c_str());
        }
        Log(kLogInfo, "Holding %s (ticket '%s') again after a restart.", PrintableForLog(name).c_str(),
            PrintableForLog(job.ticketId).c_str());
        holdAgain(std::move(job), hold);
    }
    return held;
}
