// Client sessions: refresh, start, and the connect of a menu-bar application.
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include "Common/Log.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

namespace {

// The session's command connection and the token it holds (an empty token is none).
struct CurrentSession {
    int socket = -1;
    std::string token;
};

std::optional<CurrentSession> CurrentSessionOf(uint32_t sessionId)
{
    return RunOnMainLoopFor([&]() -> std::optional<CurrentSession> {
               const ClientState* client = GetCurrentState(sessionId);
               if (client == nullptr || !client->fToken || client->fToken->empty())
                   return std::nullopt;
               return CurrentSession{client->fSockFD, *client->fToken};
           })
        .value_or(std::nullopt);
}

} // namespace

int refreshClientSession17(const std::string& server, uint16_t port, const std::string& token)
{
    trans::CTQPCommClass operation(server, port, kSessionConnectTimeoutSeconds);
    return operation.refreshClientSession(token);
}

int startClientSession17(const std::string& server, uint16_t port, const std::wstring& userName,
                         const std::wstring& domain, const std::wstring& text3, const std::wstring& text4,
                         const std::string& text5, uint32_t sessionId, uint32_t value7, uint32_t value8,
                         const std::string& text9, bool flag10, unsigned int value11, unsigned int value12,
                         const std::string& clientVersion, const std::string& macAddress, std::string& token)
{
    trans::CTQPCommClass operation(server, port, kSessionConnectTimeoutSeconds);
    return operation.startClientSession(userName, domain, text3, text4, text5, sessionId, value7, value8, text9,
                                        flag10, value11, value12, clientVersion, macAddress, &token);
}

std::optional<std::string> connectToPellora(const std::string& server, uint16_t port, const std::wstring& userName,
                                            const std::wstring& domain, uint32_t sessionId,
                                            const std::string& macAddress)
{
    const unsigned long session = sessionId;
    if (std::optional<CurrentSession> current = CurrentSessionOf(sessionId)) {
        Log(kLogInfo, "Current state sock for session %lu is %lu", session,
            static_cast<unsigned long>(current->socket));
        switch (refreshClientSession17(server, port, current->token)) {
        case 0:
            Log(kLogNotice, "Client refresh successful for session %lu", session);
            return current->token;
        case 1:
            Log(kLogNotice, "Client refresh not successful for session %lu", session);
            break;
        default:
            Log(kLogError, "Client refresh not successful could not contact server");
            break;
        }
    }

    Log(kLogNotice, "Try to create session for session %lu", session);
    std::string token;
    const int result = startClientSession17(server, port, userName, domain, L"", L"", "", sessionId, 0, 0, "", true,
                                            0, 0, kPelloraClientVersion, macAddress, token);
    if (result != 0) {
        Log(kLogError, "Session could not be created, could not contact server");
        return std::nullopt;
    }
    Log(kLogNotice, "New session created for session %lu", session);
    return token;
}
