/*
 * Turns requests for printer queues into CUPS queues and tells the clients how each one went. A
 * request waits its turn on one serial queue, directly or, when a client wants a reply, through a
 * bounded pending list. Its turn talks to the server, stores the queue's data and places its
 * printer description, with the outcome gathered in one push packet. If the status in that packet
 * still says installed, lpadmin runs; the packet is then pushed and the queue list marked changed,
 * whatever the status. Removals do not use the serial queue: they run on the caller's thread.
 */
#include "pellorad/pellorad/Install/PrinterInstallation.h"

#include "Common/Configuration.h"
#include "Common/Identifiers.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/ManagedQueueCommand.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "Platform/SerialQueue.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Install/InstallFiles.h"
#include "pellorad/pellorad/Install/InstallationHooks.h"
#include "pellorad/pellorad/Install/ManagedQueues.h"
#include "pellorad/pellorad/Install/QueueCommands.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"
#include "pellorad/pellorad/Runtime/StoreKeys.h"

#include <algorithm>
#include <boost/algorithm/string/case_conv.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The server's install methods that refuse this workstation.
constexpr short kInstallMethodRefused5 = 5;
constexpr short kInstallMethodRefused10 = 10;

platform::SerialQueue& InstallationQueue()
{
    // Created on first use; one installation at a time, in request order.
    static platform::SerialQueue queue;
    return queue;
}

// Clients' installations (type 15) that wait on the installation queue: a client that
// asks again and again makes root hold neither more requests nor more installations.
constexpr std::size_t kMaxPendingPerUid = 8;

// One waiting request. The number is how its turn finds it again: positions in the list shift as
// earlier entries are erased, the number does not.
struct PendingClientInstallation {
    std::uint64_t number = 0;
    uid_t peerUid = 0;
    InstallRequest request;
};

// The mutex guards both the list and lastNumber. An entry is in the list only while it waits, so
// the installation that is running counts neither for joining nor for the limit.
struct PendingClientInstallations {
    std::mutex mutex;
    std::vector<PendingClientInstallation> list;
    std::uint64_t lastNumber = 0;
};

PendingClientInstallations& PendingInstallations()
{
    static PendingClientInstallations pending;
    return pending;
}

// The client is answered 0 for Queued and Joined alike, and 1 for Refused.
enum class ClientQueueing { Queued, Joined, Refused };

// The same queue for the same requester (user and session, who hear of its end) joins
// the one pending; past kMaxPendingPerUid of one peer uid nothing more is queued.
ClientQueueing QueueClientInstallation(InstallRequest request, uid_t peerUid)
{
    PendingClientInstallations& pending = PendingInstallations();
    std::uint64_t number = 0;
    {
        const std::lock_guard lock(pending.mutex);
        std::size_t ofUid = 0;
        for (const PendingClientInstallation& waiting : pending.list) {
            if (waiting.peerUid != peerUid)
                continue;
            // Looked at before the limit, so a repeated request still joins when its uid already
            // has 8 waiting. The peer uid must match as well, since entries of other uids were
            // passed over above.
            if (waiting.request.queueId == request.queueId && waiting.request.session == request.session &&
                waiting.request.uid == request.uid)
                return ClientQueueing::Joined;
            ++ofUid;
        }
        // With 7 waiting the request becomes the eighth; with 8 it is refused and the list stays
        // as it was.
        if (ofUid >= kMaxPendingPerUid)
            return ClientQueueing::Refused;
        number = ++pending.lastNumber;
        pending.list.push_back({number, peerUid, std::move(request)});
    }
    // Only the number goes to the queue; the request stays in the list, where later requests can
    // be compared with it. The lock is already released here.
    InstallationQueue().async([number] {
        PendingClientInstallations& all = PendingInstallations();
        std::optional<InstallRequest> started;
        {
            const std::lock_guard lock(all.mutex);
            const auto it = std::find_if(all.list.begin(), all.list.end(),
                                         [number](const auto& waiting) { return waiting.number == number; });
            if (it != all.list.end()) {
                // The request is moved out and its entry erased under one lock, so the place is
                // free for its uid as soon as the turn starts. The same request made from now on
                // is queued anew instead of joined.
                started = std::move(it->request);
                all.list.erase(it);
            }
        }
        // Runs without the lock: an installation blocks for long, and clients must be able to
        // queue or join meanwhile.
        if (started)
            InstallPrinterQueue(*started);
    });
    return ClientQueueing::Queued;
}

// Folds a process's end into one number for the log: -1 when there was an error running it, its
// exit status when it exited, else 128 plus the signal, so an end by signal 9 reads 137.
int StatusOf(const platform::ProcessResult& result)
{
    if (result.error != 0)
        return -1;
    return result.exited ? result.exitStatus : 128 + result.signal;
}

// The status of a conversation that failed or brought a driver this workstation does
// not understand.
InstallStatus FailedConversationStatus(int result, const InstallConversation& conversation)
{
    // The order decides: with result 1 the conversation's fields are not looked at, and a refused
    // install method counts before the server's answer. A package of an unsupported version comes
    // here too, with result 0, and gets the general failure unless one of these fields says more.
    if (result == 1)
        return kInstallStatusNoConversation;
    if (conversation.installMethod == kInstallMethodRefused5)
        return kInstallStatusRefusedMethod5;
    if (conversation.installMethod == kInstallMethodRefused10)
        return kInstallStatusRefusedMethod10;
    if (conversation.answer == 0)
        return kInstallStatusServerAnswered0;
    if (conversation.answer == 3)
        return kInstallStatusServerAnswered3;
    return kInstallStatusFailed;
}

// Starts from a zeroed packet, so fields that are not filled later go out as zeros and not as
// stray memory.
PacketShoutDidInstallPrinterDriver NewInstallPush(const std::string& queueId, const std::string& printerName)
{
    PacketShoutDidInstallPrinterDriver push {};
    InitPacketHeader(&push.fHeader, kPacketTypeShoutDidInstallPrinterDriver, sizeof push, false);
    CopyPacketText(push.fQueueID, queueId);
    CopyPacketText(push.fPrinterName, printerName);
    return push;
}

// A failure is only logged and the installation goes on; a queue installed for the first time has
// no file here, which gives the log line too.
void RemovePPD(const std::string& ppdPath)
{
    if (unlink(ppdPath.c_str()) != 0)
        Log(kLogError, "Unlinking %s failed: %s.", ppdPath.c_str(), std::strerror(errno));
}

// The folder of the managed descriptions, made on first use.
void MakePPDFolder()
{
    // EEXIST is the usual case after the first installation and is no error.
    if (mkdir(kManagedPPDFolder, 0755) != 0 && errno != EEXIST)
        Log(kLogError, "Could not make %s: %s", kManagedPPDFolder, std::strerror(errno));
}

// The conversation and the file work; fills the push and returns its status.
InstallStatus RunInstallation(const InstallRequest& request, PacketShoutDidInstallPrinterDriver& push)
{
    // Filled before the first check, so that an early return still leaves a push naming the queue
    // and printer asked for.
    push = NewInstallPush(request.queueId, request.printerName);
    // The id becomes part of a path, store keys and the device URI.
    if (!IsIdForm(request.queueId)) {
        Log(kLogError, "Not installing queue '%s': not a queue id.", PrintableForLog(request.queueId).c_str());
        return kInstallStatusFailed;
    }
    InstallWorkFolder folder;
    if (folder.empty()) {
        Log(kLogError, "No work folder for the installation of %s.", request.queueId.c_str());
        return kInstallStatusFailed;
    }
    unsigned osMajor = 0, osMinor = 0, osThird = 0;
    GetSystemVersion(osMajor, osMinor, osThird);
    // Read once, so the results sent below go to the same server and port as the conversation,
    // even if the configuration changes meanwhile.
    const std::string server = ConfiguredServerAddress();
    const uint16_t port = ConfiguredServerPort();

    InstallConversation conversation;
    const int result = requestPrinterInstall2(server, port, request, osMajor, osMinor, folder.path(), conversation);
    // Package version 2.0 is accepted; 2.1 and 3.0 are refused, as a nonzero minor number is not
    // understood whatever the major one.
    if (result != 0 || conversation.packageMajor > 2 || conversation.packageMinor != 0) {
        Log(kLogError,
            "Error in requestPrinterInstall. ret = %d, configFormatMajor = %d, configFormatMinor = %d, "
            "driverFormatMajor = %d, driverFormatMinor = %d",
            result, conversation.configMajor, conversation.configMinor, conversation.packageMajor,
            conversation.packageMinor);
        sendPrinterInstallResult(server, port, conversation.reference, trans::InstallResultFailed);
        return FailedConversationStatus(result, conversation);
    }
    // The driver id ends up in the device URI: one path component of the id's form.
    if (!conversation.driverId.empty() && !IsIdForm(conversation.driverId)) {
        Log(kLogError, "Not installing queue %s: the server's driver id '%s' is not an id.", request.queueId.c_str(),
            PrintableForLog(conversation.driverId).c_str());
        sendPrinterInstallResult(server, port, conversation.reference, trans::InstallResultFailed);
        return kInstallStatusFailed;
    }

    const std::string ppdPath = ManagedPPDPath(request.queueId);
    const std::string& q = request.queueId;
    // The model is stored under the bare queue id, the other values under a word joined with the
    // id. ServerPushInstall reads the driver id back from here and ServerPushUninstall the printer
    // name, so the keys must stay the same in all three places.
    std::vector<KeyValueChange> keys{
        {q, conversation.model},
        {QueueKey(kQueuePrinterAddressWord, q), conversation.address},
        {QueueKey(kQueuePrinterPortWord, q), conversation.port},
        {QueueKey(kQueueNameWord, q), conversation.printerName},
        {QueueKey(kQueueDriverWord, q), conversation.driverId},
    };
    // Configuration versions 0.0 and 1.0 are understood. With 1.1 or 2.0 the installation goes on
    // without the configuration: the zero length also reaches the push and the description's
    // sources below, so the received bytes are not used.
    if ((conversation.configMajor != 0 && conversation.configMajor != 1) || conversation.configMinor != 0) {
        Log(kLogInfo, "Configuration is of future version.");
        conversation.length = 0;
        conversation.configText.clear();
    }
    // Added only after the version check, so that a configuration that is not understood is stored
    // as empty text.
    keys.push_back({QueueKey(kQueueConfigWord, q), conversation.configText});
    // Stored before the package and the description are dealt with; a failure further down does
    // not take the values back.
    PelloraUpdateKeyValues(keys);

    // Built anew because the server's printer name replaces the one in the request, which is empty
    // for a server push.
    push = NewInstallPush(q, conversation.printerName);
    CopyPacketText(push.fPPDPath, ppdPath);
    CopyPacketText(push.fDriverID, conversation.driverId);
    CopyPacketText(push.fPackagePath, conversation.packageFile);
    CopyPacketText(push.fModel, conversation.model);
    push.fPPDLength = conversation.length;
    Log(kLogInfo, "Dispatching background installation.");
    sendPrinterInstallResult(server, port, conversation.reference, trans::InstallResultStarted);

    MakePPDFolder();
    // The description of an earlier installation goes first, so that it cannot pass for the new
    // one if none is placed.
    RemovePPD(ppdPath);
    // What the received archive expands to is bounded as its transfer was.
    InstallUnpacking unpacking;
    unpacking.folder = folder.path();
    unpacking.allowance = InstallUnpackAllowance(folder.path());
    PPDSources sources;
    sources.bytes = conversation.data.get();
    sources.length = conversation.length;
    sources.packageFile = conversation.packageFile;
    sources.package = InstallDriverPackage(conversation.packageFile, unpacking);
    sources.model = conversation.model;
    // A package already refused keeps PlacePPD from running. The refusal is tested again
    // afterwards, ahead of placed, so that it ends as a failure and not as a missing description.
    const bool placed = !unpacking.refused && PlacePPD(sources, unpacking, ppdPath);
    if (unpacking.refused) {
        Log(kLogError, "The installation of %s is refused: its driver package expands too far.", q.c_str());
        return kInstallStatusFailed;
    }
    return placed ? kInstallStatusInstalled : kInstallStatusNoPPD;
}

} // namespace

// Joins the id to the folder unchecked, so an id from outside must have passed IsIdForm first, as
// in RunInstallation; a "/" in it would lead elsewhere.
std::string ManagedPPDPath(const std::string& queueId)
{
    return std::string(kManagedPPDFolder) + "/" + queueId;
}

// With the reply the client must not be null, as its peer uid is needed. Without it the size is
// not checked here, so the packet must already be a whole PacketDownloadDriver.
bool ClientDownloadDriver(ClientState* client, const PacketHeader* packet, bool withReply)
{
    Log(kLogInfo, "Recieved Client DownloadDriver.");
    if (withReply && !ClientCheckPacketSize(client, packet, kPacketDownloadDriverSize))
        return false;
    const auto download = RecordOf<PacketDownloadDriver>(packet);
    InstallRequest request;
    request.printerName = PacketTextValue(download->fPrinterName);
    request.queueId = PacketTextValue(download->fQueueID);
    request.model = PacketTextValue(download->fModel);
    request.driverId = PacketTextValue(download->fDriverID);
    Log(kLogInfo, "Requesting Driver and Queue Install for Remote Printer Queue %s (%s).",
        PrintableForLog(request.printerName).c_str(), PrintableForLog(request.queueId).c_str());
    unsigned major = 0, minor = 0, third = 0;
    GetSystemVersion(major, minor, third);
    Log(kLogInfo, "Detected OS X operating system version %d.%d (%d)", static_cast<int>(major),
        static_cast<int>(minor), static_cast<int>(third));
    if (client != nullptr) {
        request.session = client->fSessionID;
        // This scope decides who hears of the end; the limit on waiting installations goes by the
        // peer's uid instead.
        request.uid = ClientUidScope(client);
    }
    if (!withReply) {
        QueuePrinterInstallation(std::move(request));
        return true;
    }
    // Copied because the request is moved away in the next call and the refusal's log line still
    // needs the id.
    const std::string queueId = request.queueId;
    if (QueueClientInstallation(std::move(request), client->fPeer.uid) == ClientQueueing::Refused) {
        Log(kLogError,
            "Client %p (uid %u) refused: installing %s would make more than %zu installations of its user wait.",
            static_cast<void*>(client), static_cast<unsigned>(client->fPeer.uid), PrintableForLog(queueId).c_str(),
            kMaxPendingPerUid);
        return ClientSendReply(client, packet, 1);
    }
    return ClientSendReply(client, packet, 0);
}

// Neither joins nor counts: requests that come this way are not in the pending list, so the limit
// per uid does not touch them.
void QueuePrinterInstallation(InstallRequest request)
{
    InstallationQueue().async([request = std::move(request)] { InstallPrinterQueue(request); });
}

InstallStatus InstallPrinterQueue(const InstallRequest& request)
{
    // Made outside the try block, so that there is a packet to push even when the installation
    // throws.
    PacketShoutDidInstallPrinterDriver push = NewInstallPush(request.queueId, request.printerName);
    InstallStatus status = kInstallStatusFailed;
    try {
        status = RunInstallation(request, push);
    } catch (const std::exception& error) {
        Log(kLogError, "The installation of %s failed: %s", PrintableForLog(request.queueId).c_str(), error.what());
        status = kInstallStatusFailed;
    }
    push.fStatus = status;
    // Every installation ends here, so whoever waits for it hears how it went.
    InstallPrinterQueueAndShout(push, request.session, request.uid);
    // Read from the packet, not from status: a foreign queue of that name or a failed lpadmin has
    // changed it by now.
    return static_cast<InstallStatus>(push.fStatus);
}

void ServerPushInstall(const std::string& queueId)
{
    Log(kLogInfo, "ServerPushInstall printer queue %s", PrintableForLog(queueId).c_str());
    InstallRequest request;
    request.queueId = queueId;
    // The id becomes part of a store key, hence the check. One that fails it is queued all the
    // same: RunInstallation refuses it, and the failure is pushed like any other.
    if (IsIdForm(queueId))
        request.driverId = PelloraGetValueForKey(QueueKey(kQueueDriverWord, queueId).c_str());
    QueuePrinterInstallation(std::move(request));
}

void ServerPushUninstall(const std::string& queueId)
{
    Log(kLogInfo, "ServerPushUninstall printer queue %s", PrintableForLog(queueId).c_str());
    if (!IsIdForm(queueId)) {
        Log(kLogError, "Not removing queue '%s': not a queue id.", PrintableForLog(queueId).c_str());
        return;
    }
    // The server may send the id in another case than the one stored.
    std::string name;
    // Tried as sent, then in lower, then in upper case: "9e4C" is looked up as "9e4C", "9e4c" and
    // "9E4C". An id stored in another mix, such as "9E4c", is missed here and left to the queue
    // list, which ignores case.
    for (const std::string& id :
         {queueId, boost::algorithm::to_lower_copy(queueId), boost::algorithm::to_upper_copy(queueId)}) {
        name = PelloraGetValueForKey(QueueKey(kQueueNameWord, id).c_str());
        if (!name.empty())
            break;
    }
    if (name.empty()) {
        if (const std::optional<ManagedQueue> local = DaemonManagedQueues().find(queueId))
            name = local->queueName;
    }
    PacketShoutDidUninstallPrinterDriver packet {};
    InitPacketHeader(&packet.fHeader, kPacketTypeShoutDidUninstallPrinterDriver, sizeof packet, false);
    CopyPacketText(packet.fPrinterName, name);
    packet.fSkipLpadmin = 0;
    UninstallPrinterQueueAndShout(packet);
}

void InstallPrinterQueueAndShout(PacketShoutDidInstallPrinterDriver& packet, uint32_t session,
                                 std::optional<uid_t> uid)
{
    std::string name = PacketTextValue(packet.fPrinterName);
    const std::string queueId = PacketTextValue(packet.fQueueID);
    if (packet.fStatus == kInstallStatusInstalled) {
        // Done before the foreign test and written back to the packet, so that the test, lpadmin
        // and the clients all use the same name.
        name = ManagedQueueName(name);
        CopyPacketText(packet.fPrinterName, name);
        // Someone else's queue of that name is not ours to rewrite.
        if (IsForeignQueue(name)) {
            Log(kLogWarning, "Not installing queue %s as '%s': a queue of that name not managed by Pellora exists.",
                PrintableForLog(queueId).c_str(), PrintableForLog(name).c_str());
            packet.fStatus = kInstallStatusFailed;
        }
    }
    // Tested again because the foreign check above may have turned the status into a failure;
    // lpadmin then must not run.
    if (packet.fStatus == kInstallStatusInstalled) {
        platform::ProcessRunner lpadmin = ManagedQueueCreationCommand(name, queueId, PacketTextValue(packet.fDriverID),
                                                                      PacketTextValue(packet.fPPDPath));
        lpadmin.errorOutput = platform::ProcessStream::Capture;
        const platform::ProcessResult created = lpadmin.run();
        Log(kLogInfo, "Queue creation returned %d.", StatusOf(created));
        // A queue that was not made is not reported as installed.
        if (!created.succeeded()) {
            Log(kLogError, "lpadmin: %s", PrintableForLog(created.errorOutput).c_str());
            packet.fStatus = kInstallStatusFailed;
        }
    }
    Log(kLogInfo, "Starting shouting to clients about installed printer, tsid %d", static_cast<int>(session));
    // The lambda holds the packet, session and uid by reference, so this relies on RunOnMainLoop
    // returning only once it has run.
    RunOnMainLoop([&] {
        if (!PushToListeningClients(&packet.fHeader, session, PushSessionRule::EqualOrAllWhenZero, nullptr, nullptr,
                                    uid))
            Log(kLogError, "ShoutDriverInstallationFinished failed because we couldn't allocate memory.");
    });
    // Comes after lpadmin and before the hook: marked earlier, the list could be read again
    // without the new queue, and a hook that reads it must not get the old one.
    DaemonManagedQueues().changed();
    if (const InstallationHooks& hooks = CurrentInstallationHooks(); hooks.installEnded)
        hooks.installEnded(name, queueId, static_cast<InstallStatus>(packet.fStatus));
    Log(kLogInfo, "Driver Installation Finished Sent.");
}

void UninstallPrinterQueueAndShout(PacketShoutDidUninstallPrinterDriver& packet)
{
    // When lpadmin is to be skipped, the name goes out as it came, without the foreign test.
    if (packet.fSkipLpadmin == 0) {
        const std::string name = ManagedQueueName(PacketTextValue(packet.fPrinterName));
        CopyPacketText(packet.fPrinterName, name);
        // Nothing was removed: nothing to tell the clients either.
        if (IsForeignQueue(name)) {
            Log(kLogWarning, "Not removing queue '%s': it is not managed by Pellora.", PrintableForLog(name).c_str());
            // Leaves before the push and before the list is marked changed, as the queues are the
            // same as before.
            return;
        }
        Log(kLogInfo, "Queue removal returned %d.", StatusOf(QueueRemovalCommand(name).run()));
    }
    Log(kLogInfo, "Starting shouting to clients about removed printer");
    RunOnMainLoop([&] {
        if (!PushToListeningClients(&packet.fHeader, 0, PushSessionRule::All))
            Log(kLogError, "ShoutDriverUninstallationFinished failed because we couldn't allocate memory.");
    });
    DaemonManagedQueues().changed();
    Log(kLogInfo, "Queue Removal Sent.");
}
