#include "pellorad/pellorad/ServerPushes/ServerListener.h"

#include "Common/Configuration.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/SystemInfo.h"
#include "Platform/Threads.h"
#include "common/trans/CTQPCommClass/CFollowPrintData.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"
#include "common/trans/CTQPCommClass/CTQPListener.h"
#include "common/trans/CTQPCommClass/PrintReleaseTypes.h"
#include "common/trans/CTQPCommClass/TqpCommands.h"
#include "common/trans/CTQPCommClass/UTFConverter.h"
#include "pellorad/pellorad/HeldJobs/HandOverIntake.h"
#include "pellorad/pellorad/HeldJobs/HeldJobRecords.h"
#include "pellorad/pellorad/HeldJobs/HeldJobs.h"
#include "pellorad/pellorad/HeldJobs/SpoolFiles.h"
#include "pellorad/pellorad/HttpServer/LoopbackPeer.h"
#include "pellorad/pellorad/Install/PrinterInstallation.h"
#include "pellorad/pellorad/Runtime/HostAddresses.h"
#include "pellorad/pellorad/Runtime/ListeningSockets.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerPushes/ClientMessageDispatch.h"
#include "pellorad/pellorad/ServerPushes/PageCountPush.h"
#include "pellorad/pellorad/ServerPushes/PushWorkers.h"

#include <algorithm>
#include <cerrno>
#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ifaddrs.h>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Answer to a print order: the job goes to the printer now.
constexpr trans::SendJobResult kPrintCommenceAccepted{7};
// The backlog the listener has always had.
constexpr int kServerListenerBacklog = 128;
// Pause after a connection that gave nothing, so a failing accept never spins.
constexpr std::chrono::milliseconds kPauseAfterNoConnection{50};

std::string PortText(unsigned short port)
{
    char text[8];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(port));
    return text;
}

// An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form; false when `text` is
// neither form.
bool ParseAddress(const std::string& text, std::array<unsigned char, 16>& address)
{
    in_addr v4 {};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        address.fill(0);
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(address.data() + 12, &v4, 4);
        return true;
    }
    in6_addr v6 {};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        std::memcpy(address.data(), &v6, 16);
        return true;
    }
    return false;
}

// A resolved address as 16 bytes (IPv4 mapped); false for another family.
bool AddressOf(const sockaddr* resolved, std::array<unsigned char, 16>& address)
{
    address.fill(0);
    if (resolved->sa_family == AF_INET) {
        address[10] = 0xFF;
        address[11] = 0xFF;
        std::memcpy(address.data() + 12, &reinterpret_cast<const sockaddr_in*>(resolved)->sin_addr, 4);
        return true;
    }
    if (resolved->sa_family == AF_INET6) {
        std::memcpy(address.data(), &reinterpret_cast<const sockaddr_in6*>(resolved)->sin6_addr, 16);
        return true;
    }
    return false;
}

using Address = std::array<unsigned char, 16>;

// The addresses `server` (a host name or a numeric address) resolves to.
std::vector<Address> ResolveServer(const std::optional<std::string>& server)
{
    std::vector<Address> addresses;
    if (!server || server->empty())
        return addresses;
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(server->c_str(), nullptr, &hints, &found) != 0)
        return addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Address address {};
        if (a->ai_addr != nullptr && AddressOf(a->ai_addr, address))
            addresses.push_back(address);
    }
    freeaddrinfo(found);
    return addresses;
}

bool IsAmong(const std::string& peer, const std::vector<Address>& addresses)
{
    Address peerAddress {};
    return ParseAddress(peer, peerAddress) &&
           std::find(addresses.begin(), addresses.end(), peerAddress) != addresses.end();
}

bool IsLoopback(const std::string& peer)
{
    Address address {};
    if (!ParseAddress(peer, address))
        return false;
    static constexpr Address kLoopbackV6 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    const bool mapped = std::all_of(address.begin(), address.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                        address[10] == 0xFF && address[11] == 0xFF;
    return address == kLoopbackV6 || (mapped && address[12] == 127);
}

// True when `peer` is one of this machine's own addresses (a connection from a local
// process to a LAN address of this machine comes from that address).
bool IsOwnAddress(const std::string& peer)
{
    Address address {};
    if (!ParseAddress(peer, address))
        return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return true;  // cannot tell: judged as local, the stricter way
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
        Address candidate {};
        own = entry->ifa_addr != nullptr && AddressOf(entry->ifa_addr, candidate) && candidate == address;
    }
    freeifaddrs(list);
    return own;
}

// The configured server, none without one (also when the configuration cannot be read).
std::optional<std::string> ServerName()
{
    std::string server = ConfiguredServerAddress();
    if (server.empty())
        return std::nullopt;
    return server;
}

// The configured server's addresses as the listener routes by them, resolved by a thread
// of their own and kept a few seconds: a flood of connections costs no lookups, and a name
// server that hangs holds the accepting thread no longer than the first wait.
// (Whether a command may come from a peer is decided afresh for each push.)
class ServerAddressCache {
public:
    bool matches(const std::string& peer)
    {
        const std::string server = ConfiguredServerAddress();
        if (server.empty())
            return false;
        const auto found = addresses_.lookup({server}, kFirstLookupWait).front();
        if (!found)
            return false;
        std::vector<Address> addresses;
        for (const std::string& text : *found) {
            Address address {};
            if (ParseAddress(text, address))
                addresses.push_back(address);
        }
        return IsAmong(peer, addresses);
    }

private:
    static constexpr std::chrono::seconds kServerAddressRefresh {10};
    static constexpr std::chrono::seconds kFirstLookupWait {2};
    HostAddresses addresses_ {HostAddresses::SystemResolve, kServerAddressRefresh};
};

// Set once at start, before the listener's thread.
trans::MinimumRate gHandOverRate;

SlowPlaces& SlowHandOverPlaces()
{
    static SlowPlaces places(kServerPushWorkers / 2);
    return places;
}

// A hand-over that was let in, until it is recorded or has failed.
class HandOverTransfer {
public:
    explicit HandOverTransfer(std::string ticketId) : ticketId_(std::move(ticketId)) {}
    ~HandOverTransfer() { EndHandOverTransfer(ticketId_); }
    HandOverTransfer(const HandOverTransfer&) = delete;
    HandOverTransfer& operator=(const HandOverTransfer&) = delete;

private:
    const std::string ticketId_;
};

// ---- the commands ----

void PrintCommence(trans::CTQPCommClass& connection)
{
    trans::PrintCommenceOrder order;
    const int read = connection.readPrintCommence(order);
    // The server hears at once that the order is taken; the print reports its own
    // progress.
    connection.getPrintCommenceSendResult(kPrintCommenceAccepted);
    if (read != 0) {
        Log(kLogWarning, "Could not read a print order (%d).", read);
        return;
    }
    ServerPrintCommence(order);
}

void DeleteJob(trans::CTQPCommClass& connection)
{
    std::string ticketId;
    CFollowPrintData followPrintData;
    char deleted = 0;
    if (connection.getDeleteJob(ticketId, &followPrintData) == 0)
        deleted = static_cast<char>(ServerDeleteJob(ticketId));
    else
        Log(kLogWarning, "Could not read a delete order; nothing deleted.");
    connection.getDeleteJobSendResult(deleted);
}

void PushInstall(trans::CTQPCommClass& connection)
{
    std::string queueId;
    trans::PushInstallAction action{};
    if (const int read = connection.getPushInstall(queueId, action); read != 0) {
        Log(kLogWarning, "Could not read a queue installation order (%d).", read);
        return;
    }
    if (action == trans::PushInstallRemove)
        ServerPushUninstall(queueId);
    else
        ServerPushInstall(queueId);
}

void HandOver(trans::CTQPCommClass& connection)
{
    std::string ticketId;
    if (const int read = connection.getHandOverSendTicketFileRequest(ticketId); read != 0) {
        Log(kLogWarning, "Could not read a hand-over order (%d).", read);
        return;
    }
    const HandOverJob job = TakeJobForHandOver(ticketId);
    const std::string& spoolPath = job.spoolPath;
    if (spoolPath.empty())
        Log(kLogInfo, "trying to perform handover but no path for ticket!");
    const int result = connection.sendHandOverTicketFile(A2W(spoolPath.c_str()), ConfiguredServerAddress(),
                                                         ConfiguredServerPort(), job.userName, job.documentName, {});
    // 0 also when the hand-over point failed to store the job: only its result tells.
    if (connection.handOverResult() == trans::HANDOVER_OK) {
        Log(kLogInfo, "Handover was successful.");
        // The job is the other workstation's now: its file and keys go.
        const std::string spoolFileName = std::filesystem::path(spoolPath).filename().string();
        if (!spoolPath.empty() && IsSafeSpoolFileName(spoolFileName)) {
            unlink(SpoolFilePath(spoolFileName).c_str());
            // Its ticket may come back here with a later hand-over.
            ForgetFinishedJob(spoolFileName, ticketId, TicketAfterJob::Free);
        }
    } else {
        Log(kLogInfo, "Handover failed with error %d.", result);
        KeepJobOfFailedHandOver(ticketId, job);
    }
}

void ReceiveHandOver(trans::CTQPCommClass& connection)
{
    std::string ticketId;
    unsigned int size = 0;
    if (const int read = connection.getHandOverTicketFileRequest(ticketId, size); read != 0) {
        Log(kLogWarning, "Could not read a hand-over request (%d).", read);
        return;
    }
    std::printf("Got request to recieve %s at size %u\n", PrintableForLog(ticketId).c_str(), size);
    std::fflush(stdout);

    // Any workstation may send this: what it cannot take over is refused before its
    // content is read.
    const std::string peer = connection.getClientIp();
    const std::string spoolFileName = NewSpoolFileName();
    const std::string path = SpoolFilePath(spoolFileName);
    // Received under a name of its own until whole: a crash mid-transfer leaves no file
    // that a restart would take for a job.
    const std::string receiving = SpoolFilePath(HandOverReceivingName(spoolFileName));
    const std::string refusal = HandOverRefusal(ticketId, size, {}, spoolFileName, peer);
    if (!refusal.empty()) {
        Log(kLogNotice, "Refusing the job handed over by %s for ticket '%s': %s.", PrintableForLog(peer).c_str(),
            PrintableForLog(ticketId).c_str(), refusal.c_str());
        connection.getHandOverTicketFile(false, std::wstring(), nullptr, nullptr, nullptr, nullptr, {});
        return;
    }
    std::optional<HandOverTransfer> transfer(std::in_place, ticketId);
    // The file may take as long as it keeps coming at the least rate: each read still
    // waits at most the transport's inactivity time.
    connection.setAcceptedDeadline(std::chrono::steady_clock::time_point::max());
    SlowPlaces::Held slowPlace;
    trans::MinimumRate rate = gHandOverRate;
    rate.mayFallBehind = [&] {
        slowPlace = SlowHandOverPlaces().take();
        if (!slowPlace)
            Log(kLogNotice, "Dropping the job handed over by %s for ticket '%s': it comes more slowly than %llu "
                            "bytes a second, and as many slow ones as may are under way.",
                PrintableForLog(peer).c_str(), PrintableForLog(ticketId).c_str(),
                static_cast<unsigned long long>(rate.bytesPerSecond));
        return static_cast<bool>(slowPlace);
    };
    connection.setAcceptedMinimumRate(rate);
    // The rate's question refers to this frame: it goes with it.
    struct RateEnd {
        trans::CTQPCommClass& connection;
        ~RateEnd() { connection.setAcceptedMinimumRate(std::nullopt); }
    } rateEnd{connection};
    std::string serverAddress;
    unsigned short serverPort = 0;
    std::wstring userName;
    std::wstring documentName;
    // A flagged transfer stores the job with ".cab" added.
    const std::string cabinet = receiving + kCabinetSuffix;
    if (connection.getHandOverTicketFile(true, A2W(receiving.c_str()), &serverAddress, &serverPort, &userName,
                                         &documentName, {}) != 0) {
        // Whatever arrived is no job. Its place is free before the failure is told: a new
        // hand-over may follow at once.
        unlink(receiving.c_str());
        unlink(cabinet.c_str());
        transfer.reset();
        Log(kLogWarning, "Receiving the handed-over job %s failed.", PrintableForLog(ticketId).c_str());
        return;
    }
    // The job is held under its plain spool name, whichever form it came in.
    const std::string& received = access(receiving.c_str(), F_OK) == 0 ? receiving : cabinet;
    if (rename(received.c_str(), path.c_str()) != 0) {
        Log(kLogError, "Could not move the handed-over job %s into place.", PrintableForLog(ticketId).c_str());
        unlink(receiving.c_str());
        unlink(cabinet.c_str());
        return;
    }
    Log(kLogNotice, "Received the job handed over by %s for ticket '%s' (%u bytes) as %s.",
        PrintableForLog(peer).c_str(), PrintableForLog(ticketId).c_str(), size, spoolFileName.c_str());
    ServerHandoverPrintRecievedFile(ticketId, spoolFileName, userName, documentName, serverAddress,
                                    PortText(serverPort));
    NoteReceivedHandOver(ticketId, spoolFileName, platform::Clock::steady().now(), peer);
}

void LivenessCheck(trans::CTQPCommClass& connection)
{
    connection.sendPelloraHeartbeatAnswer(trans::PelloraHeartbeatType{kPelloraHeartbeatAnswerType}, MacAddress(),
                                          kPelloraHeartbeatVersion, 1, 1, 1, 1);
}

void TimeEstimate(trans::CTQPCommClass& connection)
{
    std::string ticketId;
    trans::PrintEstimateType estimateType{};
    unsigned int seconds = 0;
    const int read = connection.getTicketTimeEstimate(ticketId, estimateType, seconds, {});
    if (read != 0 || ticketId.empty()) {
        Log(kLogWarning, "Could not read a time estimate (%d).", read);
        return;
    }
    // Seconds stay unsigned: a huge estimate moves the deadline far away, never before now.
    ServerAdjustThirdRedundancy(ticketId, seconds);
}

struct PushCommand {
    int command;
    bool serverOnly;  // taken only from the configured server
    void (*handle)(trans::CTQPCommClass&);
};

constexpr PushCommand kPushCommands[] = {
    {trans::kCmdPrintCommence, true, PrintCommence},
    {trans::kCmdDeleteJob, true, DeleteJob},
    {trans::kCmdPushInstall, true, PushInstall},
    {trans::kCmdHandOverRequest, true, HandOver},
    {trans::kCmdHandOverFile, false, ReceiveHandOver},
    {trans::kCmdHeartbeatRequest, false, LivenessCheck},
    {trans::kCmdTicketTimeEstimate, true, TimeEstimate},
    {trans::kCmdMessageRequest, true, ServerClientMessagesWaiting},
    {trans::kCmdParseTicket, true, ServerCountPages},
};

[[noreturn]] void ListenerWorker(std::uint16_t listenerPort, int listening, const PushListenerSettings& settings)
{
    // Live as long as the process, like the listener thread (pellorad leaves through
    // _exit, so no thread outlives them). A slow or silent peer holds up one worker of
    // its pool for at most the exchange's deadline, never the listener or the other
    // pool.
    static PushWorkers serverWorkers("server", kServerPushWorkers, kServerPushQueueLength,
                                     [](trans::CTQPCommClass& connection) { ServePushConnection(connection); });
    static PushWorkers peerWorkers("other peers", kServerPushWorkers, kServerPushQueueLength,
                                   [batchTime = settings.peerBatchTime](trans::CTQPCommClass& connection) {
                                       ServePushConnection(connection, batchTime);
                                   });
    static PeerPlaces peerPlaces(settings.connectionsPerPeer);
    ServerAddressCache server;
    trans::CTQPListener listener(kServerListenerBindAddress, listenerPort, "");
    // Without a socket (the port is taken) the listener keeps trying to bind it itself.
    listener.adoptListeningSocket(listening);
    // The listener only accepts; each worker reads its connection's batch with the
    // transport's own limits, within its pool's time for the batch.
    listener.setReadTimeouts(trans::CTrans::kDefaultHeaderTimeoutMs, static_cast<int>(settings.inactivity.count()));
    for (;;) {
        std::unique_ptr<trans::CTQPCommClass> connection;
        try {
            connection = listener.getConnection2(false, "", nullptr);
        } catch (...) {
        }
        if (!connection) {
            std::this_thread::sleep_for(kPauseAfterNoConnection);
            continue;
        }
        const std::string peer = connection->getClientIp();
        if (server.matches(peer)) {
            serverWorkers.submit(std::move(connection));
            continue;
        }
        std::optional<PeerPlace> place = peerPlaces.take(peer);
        if (!place) {
            Log(kLogDebug, "Dropping a push connection from %s: it has %zu open.", PrintableForLog(peer).c_str(),
                settings.connectionsPerPeer);
            continue;
        }
        peerWorkers.submit(std::move(connection), std::move(*place));
    }
}

} // namespace

void ServePushConnection(trans::CTQPCommClass& connection, std::chrono::steady_clock::duration batchTime)
{
    const auto start = std::chrono::steady_clock::now();
    connection.setAcceptedDeadline(start + std::min<std::chrono::steady_clock::duration>(batchTime,
                                                                                         kServerPushDeadline));
    try {
        // The batch is read here, within its time; the rest of the exchange has the
        // deadline of every push.
        if (connection.getseqNumber() < 0)
            return;
        connection.setAcceptedDeadline(start + kServerPushDeadline);
        DispatchServerPush(connection);
    } catch (const std::exception& error) {
        Log(kLogError, "Handling a server push failed: %s", error.what());
    } catch (...) {
        Log(kLogError, "Handling a server push failed.");
    }
}

bool IsServerAddress(const std::string& peer, const std::optional<std::string>& server)
{
    Address peerAddress {};
    return ParseAddress(peer, peerAddress) && IsAmong(peer, ResolveServer(server));
}

void DispatchServerPush(trans::CTQPCommClass& connection)
{
    const int command = connection.getseqNumber();
    if (command < 0)
        return;
    const PushCommand* push = nullptr;
    for (const PushCommand& candidate : kPushCommands) {
        if (candidate.command == command)
            push = &candidate;
    }
    if (push == nullptr) {
        Log(kLogInfo, "Dropping server push with command %d.", command);
        return;
    }
    if (push->serverOnly) {
        const std::string peer = connection.getClientIp();
        if (!IsServerAddress(peer, ServerName())) {
            Log(kLogWarning, "Dropping push %d from %s: not the configured server.", command,
                PrintableForLog(peer).c_str());
            return;
        }
        // A server on this machine shares its address with every local user, on loopback
        // as on the machine's own LAN addresses: only root's socket speaks for it.
        if (IsLoopback(peer) || IsOwnAddress(peer)) {
            const std::optional<std::uint32_t> owner = LoopbackPeerUid(connection.getClientSocket());
            if (owner != 0u) {
                Log(kLogWarning, "Dropping push %d from %s: the sending socket is not root's (uid %s).", command,
                    PrintableForLog(peer).c_str(), owner ? std::to_string(*owner).c_str() : "unknown");
                return;
            }
        }
    }
    Log(kLogDebug, "Server push begins (%d).", command);
    // Also when the handler throws: tests wait for every begun push to be done.
    struct DoneLine {
        int command;
        ~DoneLine() { Log(kLogDebug, "Server push done (%d).", command); }
    } done{command};
    push->handle(connection);
}

void CreatePelloraServerListener(const PushListenerSettings& settings)
{
    const auto listenerPort = static_cast<std::uint16_t>(ListenerPort());
    if (listenerPort == 0) {
        Log(kLogWarning, "No listener port is configured: the server cannot reach this workstation.");
        return;
    }
    gHandOverRate = settings.handOverRate;
    int error = 0;
    platform::UniqueFd listening =
        ListeningSocket({kServerListenerBindAddress, listenerPort, kServerListenerBacklog}, error);
    if (!listening && error != EADDRINUSE)
        Log(kLogWarning, "Could not listen on port %u: %s.", static_cast<unsigned>(listenerPort), std::strerror(error));
    try {
        // Shared only to pass through the copyable thread function; the listener owns it.
        auto owned = std::make_shared<platform::UniqueFd>(std::move(listening));
        platform::StartWorkerThread([listenerPort, owned, settings] {
            ListenerWorker(listenerPort, owned->release(), settings);
        }).detach();
    } catch (const std::system_error& error) {
        Log(kLogError, "Could not start the server listener: %s", error.what());
    }
}
