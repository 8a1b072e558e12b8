// Client sessions: refresh, start, and the connect of a menu-bar application.
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"

#include "Common/Log.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Runtime/MainRunLoop.h"
#include "common/trans/CTQPCommClass/CTQPCommClass.h"

#include <utility>

namespace {

// The session's command connection and the token it holds (an empty token is none).
struct CurrentSession {
    // Used for the log line in connectToPellora only; the refresh goes over a connection of its
    // own.
    int socket = -1;
    std::string token;
};

// Looks the client up on the main loop and brings back copies, so that no pointer into the
// client's state is used on the calling thread. RunOnMainLoopFor wraps the answer in a second
// optional; value_or flattens it, so a lookup that yields no value counts the same as a client
// without a token.
std::optional<CurrentSession> CurrentSessionOf(uint32_t sessionId, const ClientLookupScope& scope)
{
    return RunOnMainLoopFor([&]() -> std::optional<CurrentSession> {
               const ClientState* client = GetCurrentState(sessionId, scope);
               // No client, no token and an empty token all mean that there is nothing to refresh.
               if (client == nullptr || !client->fToken || client->fToken->empty())
                   return std::nullopt;
               return CurrentSession{client->fSockFD, *client->fToken};
           })
        .value_or(std::nullopt);
}

} // namespace

// Returns the operation's result as it is. connectToPellora tells three outcomes apart: 0
// refreshed, 1 not refreshed, anything else no contact.
int refreshClientSession17(const std::string& server, uint16_t port, const std::string& token)
{
    trans::CTQPCommClass operation(server, port, kSessionConnectTimeoutSeconds);
    return operation.refreshClientSession(token);
}

int startClientSession17(const std::string& server, uint16_t port, const ClientSessionInfo& session,
                         std::string& token)
{
    trans::CTQPCommClass operation(server, port, kSessionConnectTimeoutSeconds);
    // The arguments do not follow the field numbers: field12 comes fifth, ahead of the session id,
    // and field6 to field11 follow it. A MAC address that was not given is sent as an empty
    // string.
    return operation.startClientSession(session.userName, session.domain, session.field3, session.field4,
                                        session.field12, session.sessionId, session.field6, session.field7,
                                        session.field8, session.field9, session.field10, session.field11,
                                        session.clientVersion, session.macAddress.value_or(""), &token);
}

// The numbers in the parameter names are positions, not field numbers: text5 goes to field12,
// value7 to field6, value8 to field7, and so on up to value12 in field11. Several neighbours share
// a type, so the compiler will not notice a swap.
int startClientSession17(const std::string& server, uint16_t port, const std::wstring& userName,
                         const std::wstring& domain, const std::wstring& text3, const std::wstring& text4,
                         const std::string& text5, uint32_t sessionId, uint32_t value7, uint32_t value8,
                         const std::string& text9, bool flag10, unsigned int value11, unsigned int value12,
                         const std::string& clientVersion, const std::string& macAddress, std::string& token)
{
    ClientSessionInfo session;
    session.userName = userName;
    session.domain = domain;
    session.field3 = text3;
    session.field4 = text4;
    session.field12 = text5;
    session.sessionId = sessionId;
    session.field6 = value7;
    session.field7 = value8;
    session.field8 = text9;
    session.field9 = flag10;
    session.field10 = value11;
    session.field11 = value12;
    session.clientVersion = clientVersion;
    session.macAddress = macAddress;
    return startClientSession17(server, port, session, token);
}

// Tries to keep the session the client already has and starts a new one only when that fails. The
// answer is the token to use from now on: the old one after a refresh, a new one after a start,
// none when the start fails too.
std::optional<std::string> connectToPellora(const std::string& server, uint16_t port, ClientSessionInfo session,
                                            const ClientLookupScope& scope)
{
    const unsigned long sessionId = session.sessionId;
    if (std::optional<CurrentSession> current = CurrentSessionOf(session.sessionId, scope)) {
        Log(kLogInfo, "Current state sock for session %lu is %lu", sessionId,
            static_cast<unsigned long>(current->socket));
        switch (refreshClientSession17(server, port, current->token)) {
        case 0:
            Log(kLogNotice, "Client refresh successful for session %lu", sessionId);
            return current->token;
        case 1:
            Log(kLogNotice, "Client refresh not successful for session %lu", sessionId);
            break;
        // Even without contact the start below is tried, so an unreachable server can cost two
        // connection attempts, each with its own timeout.
        default:
            Log(kLogError, "Client refresh not successful could not contact server");
            break;
        }
    }

    Log(kLogNotice, "Try to create session for session %lu", sessionId);
    // Both values are set for a new session only and replace what the caller passed; `session` is
    // a copy, so the caller does not see this.
    session.field9 = true;
    session.clientVersion = kPelloraClientVersion;
    std::string token;
    // Any non-zero result ends here, whatever its cause, and `token` is then not handed out.
    if (startClientSession17(server, port, session, token) != 0) {
        Log(kLogError, "Session could not be created, could not contact server");
        return std::nullopt;
    }
    Log(kLogNotice, "New session created for session %lu", sessionId);
    return token;
}

// The fields not named here keep the defaults of ClientSessionInfo, apart from field9 and
// clientVersion, which the other overload sets before a start.
std::optional<std::string> connectToPellora(const std::string& server, uint16_t port, const std::wstring& userName,
                                            const std::wstring& domain, uint32_t sessionId,
                                            const std::string& macAddress, const ClientLookupScope& scope)
{
    ClientSessionInfo session;
    session.userName = userName;
    session.domain = domain;
    session.sessionId = sessionId;
    session.macAddress = macAddress;
    return connectToPellora(server, port, std::move(session), scope);
}
