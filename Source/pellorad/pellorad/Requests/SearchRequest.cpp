// The local search request: the server's queues that match the client's text,
// answered as a property-list array. The server call runs on a worker
// (RequestWork.h): a tray searching as its user types never holds up other clients.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

// Checks the packet's size, copies what the search needs and hands the call to a worker. False
// comes from the size check alone; a search that fails still gets a reply.
bool HandleSearch(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketSearchSize))
        return false;
    const auto request = RecordOf<PacketSearch>(packet);
    std::wstring text;
    // Stops at the first NUL or at the field's end, so text that fills the whole field needs no
    // terminator.
    for (wchar_t c : request->fSearchText) {
        if (c == L'\0')
            break;
        text += c;
    }
    const uint32_t requestID = packet->fID;
    // The lambda owns copies of the ID, text, user and domain, because it runs on a worker where
    // neither the packet nor the client record may be touched.
    RunRequestOffMainLoop(client, [requestID, text = std::move(text), user = client->fUsername,
                                   domain = client->fDomain]() -> RequestFinish {
        const auto started = std::chrono::steady_clock::now();
        Log(kLogInfo, "Scale factor for search: %u / %u\n", 1u, 1u);
        std::string fragments;
        // A nonzero result is logged and not returned on: the reply below is built from whatever
        // `fragments` holds, so the client is not left waiting.
        if (search(ConfiguredServerAddress(), ConfiguredServerPort(), user, domain, text, fragments,
                   kSearchCapacity, 0) != 0)
            Log(kLogError, "Search failed prematurely.");
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
        Log(kLogInfo, "Measurement search in %lld nanoseconds.\n", static_cast<long long>(elapsed.count()));
        // Held by shared_ptr because the finish is a std::function, which may be copied; a copy
        // then shares the one filled packet.
        auto reply = std::make_shared<PacketDataReply>();
        FillDataReply(*reply, requestID, DataReplyArrayDocument(fragments));
        return [reply](ClientState* client) { return ClientSend(client, &reply->fHeader); };
    });
    return true;
}
