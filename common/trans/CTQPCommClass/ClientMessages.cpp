// Client messages: the server's push that messages wait (26), fetching them
// (30), answering one (31), the simple client action (33) and the local setter
// of a hand-over target, both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/BatchList.h"
#include "common/trans/CTQPCommClass/ClientMessage.h"
#include "common/trans/CTQPCommClass/IPAddress.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/PushShapes.h"

#include <utility>

namespace trans {

// ---- workstation half ----

int CTQPPushReader::getMessageRequest(unsigned int* terminalSessionId)
{
    // Every failure listed here is set to the same code, 2, so the caller need not tell a missing
    // record from an unknown version.
    Accepted how;
    how.missingRecord = 2;
    how.releaseOnMissing = true;
    how.minVersion = 1;
    how.maxVersion = 1;
    how.badVersion = 2; // nothing read; the connection stays until the object goes
    how.catchExceptions = true;
    how.failure = 2;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        const uint32_t session = record.getInteger();
        // The push expects no answer, so the connection is released as soon as the number has been
        // read.
        releaseKept();
        if (terminalSessionId != nullptr)
            *terminalSessionId = session;
        return 0;
    });
}

std::vector<ClientMessage> CTQPWorkstationSends::getClientMessage(const std::string& token, returnValues& code) const
{
    // Set to OK first and changed only at the end, so the caller's old value has no influence on
    // the outcome.
    code = RETURN_VALUE_OK;
    std::vector<ClientMessage> messages;
    // The exchange runs on an object of its own: this one is not changed.
    CTQPCommClass exchange(m_host, m_port, m_timeout);
    // The new object does not know the timeouts set on this one, so they are handed over before
    // the exchange starts.
    exchange.setReadTimeouts(m_headerTimeoutMs, m_dataTimeoutMs);
    Exchange how;
    how.operation = "getClientMessage";
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    how.catchExceptions = false;
    const int result = exchange.requestReply(
        kCmdClientMessages, 2, how, [&] { return message::createMessage(token); },
        [&](CTQPMessage& reply, CTrans& transport) {
            // The server writes the count as i16; it is read as u16.
            const uint16_t count = reply.getShort();
            return readListBatches(transport, count,
                                   [&](CTQPMessage& record) {
                                       // The 2 here must match the version of the request above,
                                       // because it selects the layout in which each record is
                                       // decoded.
                                       messages.push_back(message::getFromMessage<ClientMessage>(record, 2));
                                   })
                ? 0
                : 2;
        });
    // Messages that arrived before a failure stay in the returned list, so the code and not the
    // list's size tells whether the fetch was complete.
    if (result != 0)
        code = RETURN_VALUE_FAILURE;
    return messages;
}

int CTQPWorkstationSends::sendClientMessageResult(const std::string& token, std::string messageId, int result)
{
    // Only sends: the server's getSendClientMessageResult closes its side after reading and
    // returns nothing.
    Exchange how;
    how.operation = "sendClientMessageResult";
    how.sendFailureEnds = false;
    return sendOnly(kCmdClientMessageResult, 1, how, [&] {
        // The message id travels before the token.
        return buildRecord(1, [&](CTQPMessage& r) {
            // The cast keeps the bits and the server reads the number as signed, so -1 travels as
            // 4294967295 and arrives as -1.
            r.addInteger(static_cast<uint32_t>(result));
            r.addString(messageId);
            r.addString(token);
        });
    });
}

int CTQPWorkstationSends::getSimpleClientAction(std::string first, std::string second, std::string* text1,
                                         uint16_t* value1, std::string* text2, uint16_t* value2)
{
    // Only the first text is cleared in advance. The other three outputs keep the caller's values
    // unless a complete reply is read.
    if (text1 != nullptr)
        text1->clear();
    Exchange how;
    how.operation = "getSimpleClientAction";
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    how.catchExceptions = false;
    return requestReply(
        kCmdSimpleClientAction, 1, how,
        [&] { return message::createMessage(std::make_pair(first, second)); },
        [&](CTQPMessage& reply) {
            // Text and number alternate on the wire, in the order sendSimpleClientAction writes
            // them. All four are read before the first output is set.
            std::string one = reply.getString();
            const uint16_t two = reply.getShort();
            std::string three = reply.getString();
            const uint16_t four = reply.getShort();
            if (text1 != nullptr)
                *text1 = std::move(one);
            if (value1 != nullptr)
                *value1 = two;
            if (text2 != nullptr)
                *text2 = std::move(three);
            if (value2 != nullptr)
                *value2 = four;
            return 0;
        });
}

int CTQPWorkstationSends::setSimpleClientHandOverTransfer(const std::string& ticketId, const std::string& handOverPointHost,
                                                   unsigned short handOverPointPort, unsigned short resultPort)
{
    // Nothing is sent here; the call only fills in the hand-over data held by this object.
    m_handOver.ticketId = ticketId;
    m_handOver.handOverPointHost = handOverPointHost;
    m_handOver.handOverPointPort = handOverPointPort;
    m_handOver.resultPort = resultPort;
    // The result address is taken from the server address as it is at this moment, so the server
    // address must be set before this call.
    m_handOver.resultAddress = m_handOver.serverAddress;
    return 0;
}

// ---- server half ----

int CTQPServerSide::sendMessageRequest(const std::string& host, uint16_t port, uint32_t terminalSessionId)
{
    // Here the server opens the connection, to the given host and port. The record holds just the
    // session number that getMessageRequest reads.
    Exchange how = shapes::pushedTo(host, port, "sendMessageRequest");
    how.connectFailure = 1;
    how.sendFailureEnds = false;
    return sendOnly(kCmdMessageRequest, 1, how, [&] { return message::createMessage(terminalSessionId); });
}

int CTQPServerSide::getSendClientMessage(std::string& token)
{
    // Versions 0 to 2 are read, but sendClientMessages answers only 1 and 2, so a version 0
    // request gets no further than its token.
    Accepted how;
    how.minVersion = 0;
    how.maxVersion = 2;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        token = record.getString();
        return 0;
    });
}

int CTQPServerSide::sendClientMessages(std::vector<ClientMessage>* messages)
{
    requireProtocol(m_version == 1 || m_version == 2);
    if (!m_transport)
        return 2;
    // A null pointer is treated as an empty list, so the workstation still gets a count of 0 and
    // does not wait for messages.
    const std::vector<ClientMessage> none;
    const auto& list = messages != nullptr ? *messages : none;
    const uint16_t version = m_version;
    // The count goes first and the items follow, each encoded for the version the workstation
    // asked with, so older ones get resolved texts.
    sendListBatches(*m_transport, message::createMessage(static_cast<short>(list.size())), list,
                    [version](const ClientMessage& item) { return message::createMessage(item, version); });
    // The caller's list is emptied only after it has been passed to sendListBatches. Ending early
    // for want of a connection leaves it intact.
    if (messages != nullptr)
        messages->clear();
    releaseKept();
    return 0;
}

int CTQPServerSide::sendClientMessages(const ClientMessage& message)
{
    // The message is copied into a list of its own because the other overload empties the list it
    // is given.
    std::vector<ClientMessage> one{message};
    return sendClientMessages(&one);
}

int CTQPServerSide::getSendClientMessageResult(common::IPAddress* peer, std::string* token, std::string* messageId,
                                              int* result)
{
    // Since the sender waits for no answer, the connection is released both after a successful
    // read and when the record is missing.
    Accepted how;
    how.missingRecord = 1;
    how.releaseOnMissing = true;
    how.releaseAfterRead = true;
    how.minVersion = 1;
    how.maxVersion = 1;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        // The order is number, message id, token, the same as in sendClientMessageResult. The two
        // strings look alike to the reader, so swapping them would go unnoticed.
        const int32_t answer = record.getsInteger();
        std::string id = record.getString();
        std::string receivedToken = record.getString();
        if (peer != nullptr) {
            try {
                *peer = common::IPAddress(getClientIp());
            } catch (...) {
                // A peer without an address text keeps the unspecified address.
            }
        }
        if (result != nullptr)
            *result = answer;
        if (messageId != nullptr)
            *messageId = std::move(id);
        if (token != nullptr)
            *token = std::move(receivedToken);
        return 0;
    });
}

int CTQPServerSide::getSendSimpleClientAction(std::string& first, std::string& second, std::string& peerAddress)
{
    // Version 2 is read in the same way as version 1, but sendSimpleClientAction answers only
    // version 1.
    Accepted how;
    how.minVersion = 1;
    how.maxVersion = 2;
    how.badVersion = 0; // read nothing
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        std::string one = record.getString();
        std::string two = record.getString();
        // The references are assigned only after both strings were read, so the caller never gets
        // the first without the second.
        first = std::move(one);
        second = std::move(two);
        peerAddress = getClientIp();
        return 0;
    });
}

int CTQPServerSide::sendSimpleClientAction(const std::string& text1, uint16_t value1, const std::string& text2,
                                          uint16_t value2)
{
    // For any other version the connection is released without an answer and the call still
    // returns 0, so 0 does not prove that a reply was sent.
    if (m_version != 1) {
        releaseKept();
        return 0;
    }
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        r.addString(text1);
        r.addShort(value1);
        r.addString(text2);
        r.addShort(value2);
    }));
}

} // namespace trans
