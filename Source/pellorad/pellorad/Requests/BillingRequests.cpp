// The client-billing requests of a menu-bar application (33 to 36): each asks the
// server under the connection's session token, on a worker (RequestWork.h), and is
// answered with a data reply or, for 35, the flag.
#include "pellorad/pellorad/Requests/RequestHandlers.h"

#include "Common/LocalPackets.h"
#include "Common/PacketText.h"
#include "pellorad/pellorad/Clients/ClientRegistry.h"
#include "pellorad/pellorad/Localization/LocalizedMessages.h"
#include "pellorad/pellorad/ServerFacade/DataReply.h"
#include "pellorad/pellorad/Requests/RequestWork.h"
#include "pellorad/pellorad/ServerFacade/ServerFacade.h"
#include "pellorad/pellorad/ServerFacade/ServerFacadeMessages.h"

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

namespace {

// Runs `document` (the server call that gives the reply's document) on a worker, then
// answers with it as a data reply.
template <typename Document>
void ReplyWithDocument(ClientState* client, const PacketHeader* packet, Document document)
{
    // Copied before the work starts, so the worker holds no pointer into the packet, which lies in
    // the receive buffer and may be reused by then.
    const uint32_t requestID = packet->fID;
    RunRequestOffMainLoop(client, [requestID, language = client->fLanguage,
                                   document = std::move(document)]() -> RequestFinish {
        // The server's texts in the asking client's language.
        const i18n::LanguageScope scope(language);
        // Shared, because the record is filled on the worker but sent by the finish returned
        // below; the finish's copy of the pointer keeps it alive until then.
        auto reply = std::make_shared<PacketDataReply>();
        FillDataReply(*reply, requestID, document(ConfiguredServerAddress(), ConfiguredServerPort()));
        // The client here is the one handed to the finish, hiding the outer parameter: no pointer
        // to it is captured across the server call.
        return [reply](ClientState* client) { return ClientSend(client, &reply->fHeader); };
    });
}

// Called while the handler still runs, so a later connect that replaces the token does not change
// a request under way. A connection without a token gives an empty text, and the server is asked
// all the same.
std::string TokenOf(const ClientState* client)
{
    return client->fToken.value_or("");
}

} // namespace

// True tells only that the work was handed over; what the server made of the code reaches the
// client later, in the reply's document.
bool HandleSetBillingCode(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketSetBillingCodeSize))
        return false;
    const auto request = RecordOf<PacketSetBillingCode>(packet);
    // The captures turn the request's fields into strings of their own, so the record may go when
    // this handler returns, before the worker is done.
    ReplyWithDocument(client, packet,
                      [token = TokenOf(client), code = PacketTextValue(request->fCode),
                       ticket = PacketTextValue(request->fTicketID), validTime = PacketTextValue(request->fValidTime),
                       ok = request->fOK != 0](const std::string& server, uint16_t port) {
                          // Stays false unless the server call sets it, so a call that fills in
                          // nothing does not ask the client to close.
                          bool close = false;
                          std::string text;
                          std::string codeText;
                          sendCbCode(server, port, token, code, ticket, validTime, ok, close, text, codeText);
                          return DataReplySetCodeDocument(ticket, text, codeText, close);
                      });
    return true;
}

bool HandleGetActiveClientBilling(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketGetActiveClientBillingSize))
        return false;
    ReplyWithDocument(client, packet, [token = TokenOf(client)](const std::string& server, uint16_t port) {
        std::string caption;
        std::string resultText;
        std::string codeText;
        getActiveCb(server, port, token, caption, resultText, codeText);
        // The order differs from the call above, which fills the result text before the code text.
        // All are strings, so swapped arguments would still compile.
        return DataReplyActiveBillingDocument(caption, codeText, resultText);
    });
    return true;
}

bool HandleIsClientBillingEnabled(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketIsClientBillingEnabledSize))
        return false;
    // The whole header is kept, not just the id as for the data replies, because ClientSendReply
    // answers from the request's header.
    const PacketHeader header = *packet;
    RunRequestOffMainLoop(client, [header, token = TokenOf(client)]() -> RequestFinish {
        const bool enabled = isCbEnabled(ConfiguredServerAddress(), ConfiguredServerPort(), token);
        // The flag travels as the reply's result: 1 for enabled, 0 for not. Here 0 is an answer,
        // not a sign of success.
        return [header, enabled](ClientState* client) { return ClientSendReply(client, &header, enabled ? 1 : 0); };
    });
    return true;
}

bool HandleSearchBillingCode(ClientState* client, const PacketHeader* packet)
{
    if (!ClientCheckPacketSize(client, packet, kPacketSearchBillingCodeSize))
        return false;
    const auto request = RecordOf<PacketSearchBillingCode>(packet);
    ReplyWithDocument(client, packet,
                      [token = TokenOf(client),
                       text = PacketTextValue(request->fSearchText)](const std::string& server, uint16_t port) {
                          std::size_t size = kBillingSearchCapacity;
                          std::string codes;
                          // Only the codes go into the reply; the size is not read again after the
                          // call.
                          cbSearchBillingCode(server, port, token, text, size, codes);
                          // The reply keeps the first codes, whole.
                          return DataReplyArrayDocument(codes);
                      });
    return true;
}
