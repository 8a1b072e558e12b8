// The connect request (type 9) of a menu-bar application: opens or refreshes the
// user's session with the server and records who is behind the connection.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/Log.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include <optional>
#include <string>
#include <utility>

namespace {

// Reply to a connect that brought no session token.
constexpr int32_t kConnectNoToken = -2;

} // namespace

bool HandleConnect(ClientState* client, const PacketHeader* packet)
{
    Log(kLogNotice, "Recieved Client Connect.");
    if (!ClientCheckPacketSize(client, packet, kPacketConnectSize))
        return false;
    const auto request = RecordOf<PacketConnect>(packet);

    // The client's own language: another user's connect does not change it.
    const std::string language = PacketTextValue(request->fLanguage);
    if (!language.empty())
        client->fLanguage = language;

    const PacketHeader header = *packet;
    // The server call runs on a worker; the client's record is filled in and answered
    // on the main loop.
    ClientSessionInfo start;
    start.userName = PacketWideTextValue(request->fUsername);
    start.domain = PacketWideTextValue(request->fDomain);
    start.sessionId = request->fSessionID;
    // Only this user's own connections (this process's, without an audit session) may
    // hand on their token; root's too are kept to root's.
    const ClientLookupScope scope = RequestLookupScope(client, request->fSessionID, false);
    RunRequestOffMainLoop(client, [header, scope, start = std::move(start)]() -> RequestFinish {
        ClientSessionInfo withAddress = start;
        withAddress.macAddress = MacAddress();
        std::optional<std::string> token =
            connectToPellora(ConfiguredServerAddress(), ConfiguredServerPort(), std::move(withAddress), scope);
        return [header, user = start.userName, domain = start.domain, session = start.sessionId,
                token = std::move(token)](ClientState* client) {
            // An empty token is no session.
            const bool gotToken = token && !token->empty();
            if (gotToken) {
                client->fToken = token;
                Log(kLogInfo, "Client %p got a new token for session %u.", static_cast<void*>(client), session);
            }
            // Recorded also without a token, so that the user's print requests find the session.
            client->fUsername = user;
            client->fDomain = domain;
            client->fSessionID = session;
            return ClientSendReply(client, &header, gotToken ? 0 : kConnectNoToken);
        };
    });
    return true;
}
