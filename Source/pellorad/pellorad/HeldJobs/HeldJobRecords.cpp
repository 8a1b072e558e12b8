#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PropertyList.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>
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

std::vector<KeyValueChange> FinishedJobKeyChanges(const std::string& spoolFileName, const std::string& ticketId)
{
    std::vector<KeyValueChange> changes;
    if (!spoolFileName.empty())
        changes.push_back({spoolFileName, std::nullopt});
    // A ticket that names another spool file (a received job reusing it) stays.
    if (!ticketId.empty() && PelloraGetValueForKey(ticketId.c_str()) == spoolFileName)
        changes.push_back({ticketId, std::nullopt});
    return changes;
}

void DropHeldJobRecord(const std::string& spoolFileName)
{
    if (IsSafeSpoolFileName(spoolFileName))
        unlink(RecordPath(spoolFileName).c_str());
}

void ForgetFinishedJob(const std::string& spoolFileName, const std::string& ticketId)
{
    const std::vector<KeyValueChange> changes = FinishedJobKeyChanges(spoolFileName, ticketId);
    if (!changes.empty())
        PelloraUpdateKeyValues(changes);
    DropHeldJobRecord(spoolFileName);
}

std::size_t RecoverHeldJobs(double holdSeconds)
{
    std::vector<std::string> names;
    {
        const std::unique_ptr<DIR, int (*)(DIR*)> folder(opendir(kPelloraSpoolFolder), closedir);
        if (!folder)
            return 0;
        while (const dirent* entry = readdir(folder.get())) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
    }
    std::size_t held = 0;
    for (const std::string& name : names) {
        struct stat st {};
        const std::string path = SpoolFilePath(name);
        if (!IsSafeSpoolFileName(name) || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        const std::optional<std::string> ticket = PelloraFindValueForKey(name.c_str());
        if (!ticket) {
            Log(kLogWarning, "Removing %s from the spool folder: no job of this workstation.",
                PrintableForLog(path).c_str());
            unlink(path.c_str());
            unlink(RecordPath(name).c_str());
            continue;
        }
        ThirdRedundancyPrintContext job = LoadHeldJobRecord(name).value_or(ThirdRedundancyPrintContext{});
        job.spoolFileName = name;
        job.ticketId = *ticket;
        Log(kLogInfo, "Holding %s (ticket '%s') again after a restart.", PrintableForLog(name).c_str(),
            PrintableForLog(*ticket).c_str());
        AddThirdRedundancy(std::move(job), ticket->empty() ? 0 : holdSeconds);
        ++held;
    }
    return held;
}
