// Client session: start (command 27), refresh (command 64) and menu item
// (command 29), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/ClientSessionInfo.h"
#include "common/trans/CTQPCommClass/ClientToken.h"
#include "common/trans/CTQPCommClass/IPAddress.h"
#include "common/trans/CTQPCommClass/MessageSerialisation.h"
#include "common/trans/CTQPCommClass/Utils.h"

namespace trans {

namespace {

// Gathers the arguments of one start call so that all three request versions share one writer. The
// members refer to the caller's own strings, so a StartRequest must not outlive the call that
// built it.
struct StartRequest {
    const std::wstring& userName;
    const std::wstring& domain;
    const std::wstring& text3;
    const std::wstring& text4;
    const std::string& text5;
    unsigned int sessionId;
    unsigned int value7;
    unsigned int value8;
    const std::string& text9;
    bool flag10;
    unsigned int value11;
    unsigned int value12;
    const std::string& clientVersion;
    const std::string& macAddress;
    const std::string* clientAddress; // version 3 only
};

// The fifth parameter travels as field 12, after the two u32 of parameters 11 and 12.
void writeStartRequest(CTQPMessage& record, const StartRequest& r)
{
    // The order is the wire layout and must match the getters in getStartClientSession. Moving
    // text5 back shifts the numbers in between: value7 arrives as field6, text9 as field8 and
    // flag10 as field9, while text5 is field12. A new field belongs at the end, behind a higher
    // version, since the reader takes fields strictly in order.
    record.addWString(r.userName);
    record.addWString(r.domain);
    record.addWString(r.text3);
    record.addWString(r.text4);
    record.addInteger(r.sessionId);
    record.addInteger(r.value7);
    record.addInteger(r.value8);
    record.addString(r.text9);
    record.addChar(r.flag10 ? 1 : 0);
    record.addInteger(r.value11);
    record.addInteger(r.value12);
    record.addString(r.text5);
    record.addString(r.clientVersion);
    record.addString(r.macAddress);
    if (r.clientAddress != nullptr)
        record.addString(*r.clientAddress);
}

// No status texts: every failure is the result alone. Send and read failures
// are not judged; the missing reply decides.
Exchange startExchange(std::string* token)
{
    Exchange how;
    how.operation = "startClientSession";
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    // Two lambdas touch the token: this one empties it and the reader replaces it. After another
    // failure, such as no reply, the caller's old text is still there.
    how.onConnectFailed = [token] {
        if (token != nullptr)
            token->clear();
    };
    return how;
}

std::unique_ptr<CTQPMessage> startRecord(const StartRequest& request)
{
    return CTQPCommClass::buildRecord(1, [&](CTQPMessage& record) { writeStartRequest(record, request); });
}

// The token is replaced only once it was read whole.
auto startReader(std::string* token)
{
    // The text is read even when the caller passed null for the token, so a malformed reply is
    // treated alike in both cases.
    return [token](CTQPMessage& reply) {
        std::string received = reply.getString();
        if (token != nullptr)
            *token = std::move(received);
        return 0;
    };
}

} // namespace

int CTQPWorkstationSends::startClientSession(const std::wstring& userName, const std::wstring& domain,
                                      const std::wstring& text3, const std::wstring& text4, const std::string& text5,
                                      unsigned int sessionId, unsigned int value7, unsigned int value8,
                                      const std::string& text9, bool flag10, unsigned int value11,
                                      unsigned int value12, const std::string& clientVersion,
                                      const std::string& macAddress, std::string* token)
{
    // Version 2 ends with the MAC address; the null last member keeps writeStartRequest from
    // adding a client address.
    const StartRequest request{userName, domain, text3,   text4,   text5,         sessionId,  value7, value8,
                               text9,    flag10, value11, value12, clientVersion, macAddress, nullptr};
    // The lambda holds request by reference, and request holds the arguments by reference, so the
    // record has to be built before this function returns.
    return requestReply(kCmdStartClientSession, 2, startExchange(token), [&] { return startRecord(request); },
                        startReader(token));
}

// Same exchange as version 2 with one more text at the end. getStartClientSession reads it only
// from version 3 on, where it takes the place of the peer address.
int CTQPWorkstationSends::startClientSession(const std::wstring& userName, const std::wstring& domain,
                                      const std::wstring& text3, const std::wstring& text4, const std::string& text5,
                                      unsigned int sessionId, unsigned int value7, unsigned int value8,
                                      const std::string& text9, bool flag10, unsigned int value11,
                                      unsigned int value12, const std::string& clientVersion,
                                      const std::string& macAddress, const std::string& clientAddress,
                                      std::string* token)
{
    const StartRequest request{userName, domain, text3,   text4,   text5,         sessionId,  value7,        value8,
                               text9,    flag10, value11, value12, clientVersion, macAddress, &clientAddress};
    return requestReply(kCmdStartClientSession, 3, startExchange(token), [&] { return startRecord(request); },
                        startReader(token));
}

// Sends the same fields as version 2, MAC address included. The version number makes the
// difference: getStartClientSession leaves that last text unread and reports no MAC address.
int CTQPWorkstationSends::startClientSession1(const std::wstring& userName, const std::wstring& domain,
                                       const std::wstring& text3, const std::wstring& text4, const std::string& text5,
                                       unsigned int sessionId, unsigned int value7, unsigned int value8,
                                       const std::string& text9, bool flag10, unsigned int value11,
                                       unsigned int value12, const std::string& clientVersion,
                                       const std::string& macAddress, std::string* token)
{
    const StartRequest request{userName, domain, text3,   text4,   text5,         sessionId,  value7, value8,
                               text9,    flag10, value11, value12, clientVersion, macAddress, nullptr};
    return requestReply(kCmdStartClientSession, 1, startExchange(token), [&] { return startRecord(request); },
                        startReader(token));
}

int CTQPWorkstationSends::refreshClientSession(const std::string& token)
{
    Exchange how;
    how.operation = "refreshClientSession";
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    // A missing reply gives the same 1 as a reply of false, so 0 means the server answered true.
    how.missingReply = 1;
    return requestReply(kCmdRefreshClientSession, 1, how, [&] { return message::createMessage(token); },
                        [](CTQPMessage& reply) { return reply.getBool() ? 0 : 1; });
}

int CTQPWorkstationSends::performClientMenuItem(unsigned int item, const std::string& text)
{
    Exchange how;
    how.operation = "performClientMenuItem";
    how.sendFailureEnds = false;
    how.catchExceptions = false;
    // No reader is passed, so the result speaks for the sending and not for what the server did
    // with the item.
    return sendOnly(kCmdClientMenuItem, 1, how, [&] { return message::createMessage(std::make_pair(item, text)); });
}

// ---- server half ----

int CTQPServerSide::getStartClientSession(ClientSessionInfo& info)
{
    Accepted how;
    how.minVersion = 1;
    // Fields go straight into info, so an exception from a getter part way leaves the earlier ones
    // already overwritten.
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        info.flag = false;
        // The peer address comes first so that versions 1 and 2, which carry no address, still
        // have one; version 3 overwrites it below.
        try {
            info.clientAddress = common::IPAddress(getClientIp());
        } catch (...) {
            // A peer without an IPv4 address keeps the unspecified address.
        }
        info.userName = record.getWString();
        info.domain = record.getWString();
        info.field3 = record.getWString();
        info.field4 = record.getWString();
        info.sessionId = record.getInteger();
        info.field6 = record.getInteger();
        info.field7 = record.getInteger();
        info.field8 = record.getString();
        info.field9 = record.getBool();
        info.field10 = record.getInteger();
        info.field11 = record.getInteger();
        info.field12 = record.getString();
        info.clientVersion = record.getString();
        // Reset first, so a reused info keeps no old value and version 1 shows as no value instead
        // of an empty text.
        info.macAddress.reset();
        if (version >= 2)
            info.macAddress = record.getString();
        if (version >= 3)
            info.clientAddress = common::IPAddress(record.getString());
        return 0;
    });
}

// Answers the request read by getStartClientSession. The token goes out as the narrow text that
// startReader takes from the reply.
int CTQPServerSide::getStartClientSessionSendResult(common::ClientToken token)
{
    requireProtocol(m_version >= 1);
    return answerAccepted(message::createMessage(token.to_string()));
}

int CTQPServerSide::getRefreshClientSessionParameters(common::IPAddress& address, common::ClientToken& token)
{
    Accepted how;
    how.minVersion = 1;
    how.badVersion = 0; // read nothing
    how.catchExceptions = true;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        // The peer address is built before the token is read, and address is assigned last, so a
        // throw on the way leaves both outputs as they were. Unlike in getStartClientSession, a
        // peer address that cannot be built ends the read.
        common::IPAddress peer(getClientIp());
        token = common::utils::toWIDE(record.getString());
        address = peer;
        return 0;
    });
}

int CTQPServerSide::sendRefreshClientSessionResult(bool valid)
{
    // Tested before the version, so a missing transport gives 2 whatever the version is.
    if (!m_transport)
        return 2;
    requireProtocol(m_version >= 1);
    return answerAccepted(message::createMessage(valid));
}

} // namespace trans
