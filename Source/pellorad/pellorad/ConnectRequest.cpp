// The connect request (type 9) of a menu-bar application: opens or refreshes the
// user's session with the server and records who is behind the connection.
#include "pellorad/pellorad/RequestHandlers.h"

#include "Common/Log.h"
#include "Common/PacketText.h"
#include "Common/SystemInfo.h"
#include "pellorad/pellorad/ClientRegistry.h"
#include "pellorad/pellorad/LocalizedMessages.h"
#include "Common/LocalPackets.h"
#include "pellorad/pellorad/ServerFacade.h"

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

    const std::string language = PacketTextValue(request->fLanguage);
    if (!language.empty())
        i18n::setLangauge(language.c_str());

    std::wstring user = PacketWideTextValue(request->fUsername);
    std::wstring domain = PacketWideTextValue(request->fDomain);
    std::optional<std::string> token = connectToPellora(ConfiguredServerAddress(), ConfiguredServerPort(), user, domain,
                                                        request->fSessionID, MacAddress());
    // An empty token is no session.
    const bool gotToken = token && !token->empty();
    if (gotToken) {
        client->fToken = std::move(token);
        Log(kLogInfo, "Client %p got a new token for session %u.", static_cast<void*>(client), request->fSessionID);
    }
    // Recorded also without a token, so that the user's print requests find the session.
    client->fUsername = std::move(user);
    client->fDomain = std::move(domain);
    client->fSessionID = request->fSessionID;
    return ClientSendReply(client, packet, gotToken ? 0 : kConnectNoToken);
}
