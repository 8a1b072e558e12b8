// The local search request: the server's queues that match the client's text,
// answered as a property-list array.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeDrivers.h"

#include <chrono>
#include <memory>
#include <string>

bool HandleSearch(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketSearchSize))
        return false;
    const auto request = RecordOf<PacketSearch>(packet);
    std::wstring text;
    for (wchar_t c : request->fSearchText) {
        if (c == L'\0')
            break;
        text += c;
    }
    const auto started = std::chrono::steady_clock::now();
    Log(kLogInfo, "Scale factor for search: %u / %u\n", 1u, 1u);
    std::string fragments;
    if (search(ConfiguredServerAddress(), ConfiguredServerPort(), client->fUsername, client->fDomain, text, fragments,
               kSearchCapacity, 0) != 0)
        Log(kLogError, "Search failed prematurely.");
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    Log(kLogInfo, "Measurement search in %lld nanoseconds.\n", static_cast<long long>(elapsed.count()));
    auto reply = std::make_unique<PacketDataReply>();
    FillDataReply(*reply, packet->fID, DataReplyArrayDocument(fragments));
    return ClientSend(client, &reply->fHeader);
}
