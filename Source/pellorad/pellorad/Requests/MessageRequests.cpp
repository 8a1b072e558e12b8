// The session requests of a menu-bar application that go on to the server: the
// answer to a message box (6), password and Kerberos log-in (18, 19), self-service
// (24) and log-out (28). The server calls run on a worker (RequestWork.h).
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/LocalPackets.h"
#include "Common/Log.h"
#include "Common/PacketText.h"
#include "pellorad/pellorad/Clients/ClientPushes.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Clients/ClientScope.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeMessages.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// Longest AP-REQ a request carries.
constexpr uint32_t kMaxApReqLength = sizeof(PacketAuthenticateKerberos::fAPReq);

// Memory that held a secret is zeroed before it is given back.
void Wipe(void* bytes, std::size_t size)
{
    // An empty container may have no buffer at all.
    if (bytes != nullptr && size > 0)
        explicit_bzero(bytes, size);
}

// A secret held only as long as this object: zeroed when it goes.
template <typename Container>
class Secret {
public:
    // Takes a copy and zeroes the source.
    explicit Secret(Container&& source) : value_(source) { WipeAll(source); }
    ~Secret() { WipeAll(value_); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    const Container& value() const { return value_; }

private:
    // All of the buffer, also what lies past the length (a short text's old bytes).
    static void WipeAll(Container& value)
    {
        value.resize(value.capacity());
        Wipe(value.data(), value.size() * sizeof(typename Container::value_type));
    }

    Container value_;
};

// The request's own bytes, still in the receive buffer, once its secret is copied
// out (the header stays: the packet server reads its size afterwards).
void WipeRequestBody(const PacketHeader* packet, std::size_t size)
{
    auto* bytes = reinterpret_cast<unsigned char*>(const_cast<PacketHeader*>(packet));
    Wipe(bytes + sizeof(PacketHeader), size - sizeof(PacketHeader));
}

// Frees a record that held a secret, zeroed first.
template <typename Record>
struct WipingDelete {
    void operator()(Record* record) const
    {
        Wipe(record, sizeof(Record));
        std::default_delete<Record>()(record);
    }
};

// A copy of the request as its record that is zeroed when it goes, and the request in
// the receive buffer zeroed now.
template <typename Record>
std::unique_ptr<Record, WipingDelete<Record>> SecretRecordOf(const PacketHeader* packet)
{
    std::unique_ptr<Record, WipingDelete<Record>> record(RecordOf<Record>(packet).release());
    WipeRequestBody(packet, sizeof(Record));
    return record;
}

// Runs `call` with the configured server on a worker, then replies `result`.
template <typename Call>
void CallServerThenReply(ClientState* client, const PacketHeader* packet, int32_t result, Call call)
{
    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, result, call = std::move(call)]() -> RequestFinish {
        call(ConfiguredServerAddress(), ConfiguredServerPort());
        return [header, result](ClientState* client) { return ClientSendReply(client, &header, result); };
    });
}

// The token of a client of the requester's session (its user's; its process's without
// an audit session); none sends nothing.
std::optional<std::string> SessionToken(const ClientState* client)
{
    return ServerTokenForSessionId(client->fSessionID, RequestLookupScope(client, client->fSessionID, true));
}

} // namespace

bool HandleMessageResponse(ClientState* client, const PacketHeader* packet)
{
    // A response of the wrong size is answered too, and the connection stays.
    if (!ClientCheckPacketSize(client, packet, kPacketMessageResponseSize))
        return ClientSendReply(client, packet, 1);
    const auto response = RecordOf<PacketMessageResponse>(packet);
    if (response->fAnswerRequired == 0)
        return ClientSendReply(client, packet, 1);
    CallServerThenReply(client, packet, 1,
                        [messageId = PacketTextValue(response->fMessageID), answer = response->fResponse,
                         session = client->fSessionID,
                         uid = ClientUidScope(client)](const std::string&, uint16_t) {
                            sendClientMessageResult(messageId, answer, session, uid);
                        });
    return true;
}

bool HandleAuthenticate(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Sending basic authentication response to server");
    if (!ClientCheckPacketSize(client, packet, kPacketAuthenticateSize))
        return false;
    const auto request = SecretRecordOf<PacketAuthenticate>(packet);
    auto domain = PacketWideTextValue(request->fDomain);
    auto user = PacketWideTextValue(request->fUsername);
    auto password = std::make_shared<Secret<std::wstring>>(PacketWideTextValue(request->fPassword));
    CallServerThenReply(client, packet, 0,
                        [domain = std::move(domain), user = std::move(user), password,
                         token = client->fToken.value_or("")](const std::string& server, uint16_t port) {
                            attemptToAuthenticateWithPlainText(server, port, domain, user, password->value(), token);
                        });
    return true;
}

bool HandleAuthenticateKerberos(ClientState* client, const PacketHeader* packet)
{
    Log(kLogInfo, "Sending kerberos authentication response to server");
    if (!ClientCheckPacketSize(client, packet, kPacketAuthenticateKerberosSize))
        return false;
    const auto request = SecretRecordOf<PacketAuthenticateKerberos>(packet);
    if (request->fLength > kMaxApReqLength) {
        Log(kLogError, "Not sending a Kerberos request of %u bytes: at most %u fit the request.", request->fLength,
            kMaxApReqLength);
        return ClientSendReply(client, packet, 0);
    }
    auto apReq = std::make_shared<Secret<std::vector<unsigned char>>>(
        std::vector<unsigned char>(request->fAPReq, request->fAPReq + request->fLength));
    CallServerThenReply(client, packet, 0,
                        [apReq, status = request->fStatus,
                         token = client->fToken.value_or("")](const std::string& server, uint16_t port) {
                            const std::vector<unsigned char>& bytes = apReq->value();
                            attemptToAuthenticateKerberos(server, port, bytes.data(),
                                                          static_cast<uint32_t>(bytes.size()), status, token);
                        });
    return true;
}

bool HandleOpenSelfService(ClientState* client, const PacketHeader* packet)
{
    // Any size is accepted.
    std::optional<std::string> token = SessionToken(client);
    if (!token)
        return ClientSendReply(client, packet, 0);
    CallServerThenReply(client, packet, 0, [token = std::move(*token)](const std::string& server, uint16_t port) {
        selfService(server, port, token);
    });
    return true;
}

bool HandleLogout(ClientState* client, const PacketHeader* packet)
{
    Log(kLogNotice, "Recieved Client Logout.");
    if (!ClientCheckPacketSize(client, packet, kPacketLogoutSize))
        return false;
    std::optional<std::string> token = SessionToken(client);
    if (!token)
        return ClientSendReply(client, packet, 0);
    CallServerThenReply(client, packet, 0, [token = std::move(*token)](const std::string& server, uint16_t port) {
        logout(server, port, token);
    });
    return true;
}
