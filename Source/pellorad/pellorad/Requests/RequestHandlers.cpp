/*
 * Maps request types to their handlers and carries out the short requests that can be answered on
 * the spot. The packet server looks a handler up with RequestHandlerForType and calls it after the
 * peer check; the handler's result then decides whether the connection goes on. Handlers that read
 * fields test the packet's size before they view it as their record, since the fields are only
 * there if the size is right. A listen leaves its session id in the client, where later requests
 * find it.
 */
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Common/Configuration.h"
#include "Common/Identifiers.h"
#include "Common/Log.h"
#include "Common/LogText.h"
#include "Common/PacketText.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Clients/ClientConnection.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "Common/LocalPackets.h"

namespace {

// Sent both for values that fail the checks and for a file that could not be written. It equals
// the 1 that DispatchPacket sends for a refused peer, so the client cannot tell the three cases
// apart.
constexpr int32_t kWriteConfigurationRefused = 1;

// Every request type a client may send has its handler; a reply or push type from a
// client has none and ends the connection as unexpected.
constexpr std::array<RequestHandler, kPacketTypeCount> kHandlers = [] {
    // The braces set each entry to nullptr, so a type without a line below has no handler. The
    // table is built at compile time, where an index past its end would not compile.
    std::array<RequestHandler, kPacketTypeCount> table {};
    table[kPacketTypeListen] = HandleListen;
    table[kPacketTypeNOP] = HandleNOP;
    table[kPacketTypeMessageResponse] = HandleMessageResponse;
    table[kPacketTypeGoodbye] = HandleGoodbye;
    table[kPacketTypeWriteConfiguration] = HandleWriteConfiguration;
    table[kPacketTypeConnect] = HandleConnect;
    table[kPacketTypePrintRequest] = HandlePrintRequest;
    table[kPacketTypePrintSpoolDone] = HandlePrintSpoolDone;
    table[kPacketTypeOpenSelfService] = HandleOpenSelfService;
    table[kPacketTypeTestMessages] = HandleTestMessages;
    table[kPacketTypeNOPNoReply] = HandleNOPNoReply;
    table[kPacketTypeSearch] = HandleSearch;
    table[kPacketTypeAuthenticate] = HandleAuthenticate;
    table[kPacketTypeAuthenticateKerberos] = HandleAuthenticateKerberos;
    table[kPacketTypeLogout] = HandleLogout;
    table[kPacketTypeSetBillingCode] = HandleSetBillingCode;
    table[kPacketTypeGetActiveClientBilling] = HandleGetActiveClientBilling;
    table[kPacketTypeIsClientBillingEnabled] = HandleIsClientBillingEnabled;
    table[kPacketTypeSearchBillingCode] = HandleSearchBillingCode;
    table[kPacketTypeDownloadDriver] = HandleDownloadDriver;
    table[kPacketTypeUploadDriver] = HandleUploadDriver;
    table[kPacketTypeUploadDriverList] = HandleUploadDriverList;
    table[kPacketTypeUploadConfiguration] = HandleUploadConfiguration;
    table[kPacketTypeDebugInstall] = HandleDebugInstall;
    table[kPacketTypeDebugPrint] = HandleDebugPrint;
    return table;
}();

} // namespace

RequestHandler RequestHandlerForType(uint32_t type)
{
    // The type comes straight from the packet, so it is bounded before it is used as an index.
    // Type 20 gives HandlePrintRequest; a type equal to the table's size is already too large and
    // gives nullptr, just like an empty entry.
    return type < kHandlers.size() ? kHandlers[type] : nullptr;
}

bool HandleListen(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketListenSize))
        return false;
    const auto request = RecordOf<PacketListen>(packet);
    if (client->fListening)
        DebugLog(kLogDebug, "Client %p listens a second time.", static_cast<void*>(client));
    // A repeated listen replaces the session id and is answered like the first. The print
    // request's session lookup and the test messages read this field.
    client->fSessionID = request->fSessionID;
    client->fListening = true;
    return ClientSendReply(client, packet, 0);
}

bool HandleNOP(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketNOPSize))
        return false;
    return ClientSendReply(client, packet, 0);
}

// The client is destroyed even when the size is wrong; the size only decides whether the text may
// be read.
bool HandleGoodbye(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client Goodbye.");
    if (ClientCheckPacketSize(client, packet, kPacketGoodbyeSize)) {
        const auto goodbye = RecordOf<PacketGoodbye>(packet);
        // The client's own words: one line, whatever they hold.
        std::fprintf(stderr, "%p: Goodbye (%s).\n", static_cast<void*>(client),
                     PrintableForLog(PacketTextValue(goodbye->fText)).c_str());
    }
    // The client must not be touched after this. True is returned because the connection is
    // already gone, and false would ask the caller to end it.
    ClientDestroy(client);
    return true;
}

bool HandleWriteConfiguration(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Recieved Client Write Configuration.");
    if (!ClientCheckPacketSize(client, packet, kPacketWriteConfigurationSize))
        return false;
    const auto request = RecordOf<PacketWriteConfiguration>(packet);
    const std::string server = PacketTextValue(request->fServer);
    // Every program reads this file: nothing goes in that is not a server and two ports.
    if (!IsHostNameOrAddress(server) || !IsTcpPort(request->fServerPort) || !IsTcpPort(request->fListenerPort)) {
        // The refused name can hold anything the client sent, so it is made printable first; the
        // success notice below prints the name as it is, because by then it has passed the host
        // check.
        Log(kLogError, "Not writing the configuration: server '%s', port %llu, listener port %llu.",
            PrintableForLog(server).c_str(), static_cast<unsigned long long>(request->fServerPort),
            static_cast<unsigned long long>(request->fListenerPort));
        return ClientSendReply(client, packet, kWriteConfigurationRefused);
    }
    // Read before the write, since afterwards the notice could only show the new values. The inner
    // block ends the quiet logging before the write, whose own messages keep their level.
    std::string oldServer;
    int oldServerPort = 0;
    int oldListenerPort = 0;
    {
        // Only for the notice below: a missing file is not worth its readers' warnings here.
        LogAtDebugLevel quiet;
        oldServer = PelloraServerIp().value_or("");
        oldServerPort = PelloraServerPort();
        oldListenerPort = ListenerPort();
    }
    // The request carries no web service port, so the current one is passed along with the new
    // values.
    if (!PelloraWriteConfiguration(server, request->fServerPort, request->fListenerPort,
                                   static_cast<uint64_t>(WebServicePort()))) {
        // The server stays as it was: neither the client nor the notice may say otherwise.
        Log(kLogError, "The configuration could not be written: the server stays '%s'.",
            PrintableForLog(oldServer).c_str());
        return ClientSendReply(client, packet, kWriteConfigurationRefused);
    }
    // Where every user's jobs and passwords go: who moved it, from where to where.
    Log(kLogNotice,
        "Server changed by uid %u: from '%s', port %d, listener port %d to '%s', port %llu, listener port %llu.",
        static_cast<unsigned>(client->fPeer.uid), PrintableForLog(oldServer).c_str(), oldServerPort,
        oldListenerPort, server.c_str(), static_cast<unsigned long long>(request->fServerPort),
        static_cast<unsigned long long>(request->fListenerPort));
    return ClientSendReply(client, packet, 0);
}

// The messages go out under the session id from the client's listen, before the reply is queued.
// No field of the packet is read here, so its size does not matter.
bool HandleTestMessages(ClientState* client, const PacketHeader* packet)
{
    // Any size is accepted.
    testMessagesShout(client, client->fSessionID);
    return ClientSendReply(client, packet, 0);
}

// The result of the size check is the whole answer: the right size keeps the connection without a
// reply, where HandleNOP would send 0.
bool HandleNOPNoReply(ClientState* client, const PacketHeader* packet)
{
    return ClientCheckPacketSize(client, packet, kPacketNOPNoReplySize);
}
