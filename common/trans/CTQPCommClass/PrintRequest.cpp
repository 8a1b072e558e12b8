// Print request (command 1) and spool done (command 2), both halves and every
// version of the request records.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include <utility>

namespace trans {

namespace {

// Exactly the fields whose first version is `version` or lower. The queue id
// goes before the MAC address; field 21 is the operation object's flag byte.
void writePrintRequest(CTQPMessage& record, const PrintRequest& r, uint16_t version, uint8_t flagByte)
{
    // The order of these calls is the wire layout. getPrintRequest reads the fields by position,
    // so a field moved, dropped or inserted here shifts what the reader takes for the fields after
    // it.
    record.addWString(r.userName);
    record.addWString(r.domain);
    record.addWString(r.documentName);
    record.addString(r.queueId);
    record.addString(r.macAddress);
    record.addString(r.driverId);
    record.addString(r.configurationId);
    record.addString(r.field8);
    record.addString(r.field9);
    // platformCode is signed in the record and the cast keeps its 16 bits: -1 travels as 65535 and
    // is -1 again once the reader stores it in an int16_t.
    record.addShort(static_cast<uint16_t>(r.platformCode));
    record.addInteger(r.osMajorVersion);
    record.addInteger(r.osMinorVersion);
    record.addShort(r.field13);
    record.addShort(r.field14);
    record.addShort(r.field15);
    record.addWString(r.languageCode);
    // The version blocks add up instead of excluding each other. Version 7 writes the blocks for
    // 2, 3, 4, 6 and 7, then stops. Versions 5 and 9 add no field, so their records have the same
    // layout as those of 4 and 8.
    if (version >= 2) {
        record.addInteger(r.sessionId);
        record.addInteger(r.field18);
        record.addInteger(static_cast<uint32_t>(r.field19));
        record.addString(r.dateTime);
        // The byte comes from m_printRequestFlag by way of sendPrintRequest, not from r.field21,
        // so setting field21 before sending changes nothing on the wire. The receiving half stores
        // this byte in field21.
        record.addChar(flagByte);
    }
    if (version >= 3)
        record.addWString(r.field22);
    if (version >= 4) {
        record.addWString(r.field23);
        record.addWString(r.field24);
    }
    if (version >= 6)
        record.addChar(r.field25);
    // field26 is 32 bits wide in the record but only its low byte travels, and the reader extends
    // the sign. -2 goes out as 254 and returns as -2, while 200 would return as -56, so values
    // must stay within -128 to 127.
    if (version >= 7)
        record.addChar(static_cast<uint8_t>(r.field26));
    if (version >= 8) {
        record.addString(r.field27);
        record.addBool(r.field28);
        record.addInteger(static_cast<uint32_t>(r.field29));
        record.addWString(r.field30);
    }
    // Below version 10 these three are not sent, and the reader fills them with substitutes,
    // taking driverOS from platformCode.
    if (version >= 10) {
        record.addShort(static_cast<uint16_t>(r.driverOS));
        record.addShort(static_cast<uint16_t>(r.field32));
        record.addShort(static_cast<uint16_t>(r.field33));
    }
    if (version >= 11)
        record.addBool(r.field34);
}

// Versions 10 and 11 report through the callback; the older ones report
// nothing. A failed send or read is only reported: the missing reply decides.
Exchange printRequestExchange(uint16_t version, const StatusCallback& callback, std::string& ticketId,
                              short& result)
{
    Exchange how;
    how.operation = "sendPrintRequest";
    // Below version 10 the caller's callback is dropped and how.callback keeps its default.
    if (version >= 10)
        how.callback = callback;
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    how.bindLocal = version == 1;
    how.retryConnect = version == 1;
    how.exceptionLevel = kStatusException;
    how.exceptionPrefix = "string(CTQPCommClass::sendPrintRequest exception: ";
    // The lambda holds references to the caller's variables, so they must outlive the Exchange.
    // Clearing them keeps a ticket from an earlier call from being taken for this one. The 0
    // equals PRINT_RES_OK, so result alone does not tell a failed connection from an accepted job.
    how.onConnectFailed = [&ticketId, &result] {
        result = 0;
        ticketId.clear();
    };
    return how;
}

// Reply: i16 result, str ticket id; both are stored once read whole.
auto printRequestReader(std::string& ticketId, short& result)
{
    // Both references must stay valid until requestReply has run the reader, which holds because
    // they are the caller's own arguments.
    return [&ticketId, &result](CTQPMessage& reply) {
        // The reads go into locals first. If getString throws on a broken reply, result and
        // ticketId keep their old values together instead of pairing a new code with an old
        // ticket.
        const short code = reply.getsShort();
        std::string ticket = reply.getString();
        result = code;
        ticketId = std::move(ticket);
        return 0;
    };
}

// Holds references and a pointer into the arguments of the sending call and owns nothing, so an
// instance must not outlive that call. The initialisers list the values by position, so reordering
// members means changing the three senders too.
struct SpoolDone {
    const std::string& ticketId;
    unsigned short pages;
    unsigned int jobSize;
    unsigned short paper;
    unsigned char duplex;
    unsigned char colour;
    char handoverPreference;
    short field8;
    // Null selects the short version 1 record. A pointer to an empty string still selects the long
    // one.
    const std::string* field9; // version 4
};

void writeSpoolDone(CTQPMessage& record, const SpoolDone& s)
{
    record.addString(s.ticketId);
    record.addShort(s.pages);
    record.addInteger(s.jobSize);
    record.addShort(s.paper);
    record.addChar(s.duplex);
    record.addChar(s.colour);
    // The writer gets no version, so this pointer stands in for it and must agree with the version
    // given to requestReply. The three fields go together: the reader takes the first two from
    // version 2 on and the last from version 4 on, and only versions 1 and 4 are sent.
    if (s.field9 != nullptr) {
        // The byte is sent as it is and the reader extends its sign, so -1 travels as 255 and
        // arrives as -1.
        record.addChar(static_cast<uint8_t>(s.handoverPreference));
        record.addShort(static_cast<uint16_t>(s.field8));
        record.addString(*s.field9);
    }
}

Exchange spoolDoneExchange(uint16_t version, const StatusCallback* callback)
{
    Exchange how;
    how.operation = "sendPrintSpoolDone";
    // The version 1 overload passes null and leaves the default callback in place. The two version
    // 4 overloads pass the address of their own callback argument.
    if (callback != nullptr)
        how.callback = *callback;
    how.sendFailureEnds = false;
    how.receiveFailureEnds = false;
    how.bindLocal = version == 1;
    how.retryConnect = version == 1;
    // No onConnectFailed is set here, unlike in printRequestExchange, so the caller should give
    // result a starting value before the call.
    how.exceptionLevel = kStatusFailure;
    return how;
}

} // namespace

// ---- workstation half: print request ----

int CTQPWorkstationSends::sendPrintRequest(const PrintRequest& request, uint16_t version, std::string& ticketId,
                                    short& result, const StatusCallback& callback)
{
    // The same version goes to requestReply and to the record writer. They must match, because the
    // receiver decides from the version which fields to read. The 1 given to buildRecord is
    // separate and stays 1 for each request version.
    return requestReply(
        kCmdPrintRequest, version, printRequestExchange(version, callback, ticketId, result),
        [&] {
            return buildRecord(1, [&](CTQPMessage& r) { writePrintRequest(r, request, version, m_printRequestFlag); });
        },
        printRequestReader(ticketId, result));
}

// ---- workstation half: spool done ----

int CTQPWorkstationSends::sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                                      unsigned short paper, unsigned char duplex, unsigned char colour,
                                      char handoverPreference, short field8, const std::string& field9,
                                      short& result, const StatusCallback& callback)
{
    // The address of field9 is never null, so the long record is written even when the string is
    // empty, as version 4 requires.
    const SpoolDone spoolDone{ticketId, pages, jobSize, paper, duplex, colour, handoverPreference, field8, &field9};
    return requestReply(
        kCmdPrintSpoolDone, 4, spoolDoneExchange(4, &callback),
        [&] { return buildRecord(1, [&](CTQPMessage& r) { writeSpoolDone(r, spoolDone); }); },
        [&](CTQPMessage& reply) {
            // getPrintSpoolDoneSendResult puts six values in its answer. This overload takes the
            // leading result and leaves the other five unread.
            result = reply.getsShort();
            return 0;
        });
}

int CTQPWorkstationSends::sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                                      unsigned short paper, unsigned char duplex, unsigned char colour,
                                      char handoverPreference, short field8, const std::string& field9,
                                      short& result, std::string& reply2, int& reply3, std::string& reply4,
                                      std::wstring& reply5, int& reply6, const StatusCallback& callback)
{
    const SpoolDone spoolDone{ticketId, pages, jobSize, paper, duplex, colour, handoverPreference, field8, &field9};
    return requestReply(
        kCmdPrintSpoolDone, 4, spoolDoneExchange(4, &callback),
        [&] { return buildRecord(1, [&](CTQPMessage& r) { writeSpoolDone(r, spoolDone); }); },
        [&](CTQPMessage& reply) {
            // The reads go straight into the caller's variables, in the order
            // getPrintSpoolDoneSendResult writes them. If one throws, the values before it are
            // already replaced and those after it are still the old ones.
            result = reply.getsShort();
            reply2 = reply.getString();
            reply3 = reply.getsInteger();
            reply4 = reply.getString();
            reply5 = reply.getWString();
            reply6 = reply.getsInteger();
            return 0;
        });
}

int CTQPWorkstationSends::sendPrintSpoolDone(const std::string& ticketId, unsigned short pages, unsigned int jobSize,
                                      unsigned short paper, unsigned char duplex, unsigned char colour,
                                      short& result)
{
    // The two zeros only fill the members handoverPreference and field8. With field9 null they are
    // not written, which gives the six-field record that version 1 promises.
    const SpoolDone spoolDone{ticketId, pages, jobSize, paper, duplex, colour, 0, 0, nullptr};
    return requestReply(
        kCmdPrintSpoolDone, 1, spoolDoneExchange(1, nullptr),
        [&] { return buildRecord(1, [&](CTQPMessage& r) { writeSpoolDone(r, spoolDone); }); },
        [&](CTQPMessage& reply) {
            result = reply.getsShort();
            return 0;
        });
}

// ---- server half ----

int CTQPServerSide::getPrintRequest(PrintRequest* request)
{
    Accepted how;
    how.minVersion = 0; // the reader refuses version 0 itself, after its defaults
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        PrintRequest& r = *request;
        // The version and the two zeros are stored before the version check, so a refused version
        // 0 request still changes these three members of the caller's record.
        r.version = static_cast<int16_t>(version);
        r.field25 = 0;
        r.field26 = 0;
        requireProtocol(version >= 1);
        // From here on the reads must mirror writePrintRequest call by call. The record holds the
        // queue id before the MAC address, although the struct declares them the other way round.
        r.userName = record.getWString();
        r.domain = record.getWString();
        r.documentName = record.getWString();
        r.queueId = record.getString();
        r.macAddress = record.getString();
        r.driverId = record.getString();
        r.configurationId = record.getString();
        r.field8 = record.getString();
        r.field9 = record.getString();
        r.platformCode = record.getsShort();
        r.osMajorVersion = record.getInteger();
        r.osMinorVersion = record.getInteger();
        r.field13 = record.getShort();
        r.field14 = record.getShort();
        r.field15 = record.getShort();
        r.languageCode = record.getWString();
        // Fields of a version newer than the request are mostly left as the caller passed them: a
        // version 3 request does not touch field23, field24, field27 to field30 or field34. Pass a
        // fresh PrintRequest, or values of an earlier request stay in it.
        if (version >= 2) {
            r.sessionId = record.getInteger();
            r.field18 = record.getInteger();
            r.field19 = record.getsInteger();
            r.dateTime = record.getString();
            r.field21 = record.getBool();
        }
        if (version >= 3)
            r.field22 = record.getWString();
        if (version >= 4) {
            r.field23 = record.getWString();
            r.field24 = record.getWString();
        }
        if (version >= 6)
            r.field25 = record.getChar();
        // Going through int8_t restores the sign before widening to 32 bits: 254 becomes -2.
        if (version >= 7)
            r.field26 = static_cast<int8_t>(record.getChar());
        if (version >= 8) {
            r.field27 = record.getString();
            r.field28 = record.getBool();
            r.field29 = record.getsInteger();
            r.field30 = record.getWString();
        }
        if (version >= 10) {
            r.driverOS = static_cast<DriverOS>(record.getShort());
            r.field32 = record.getsShort();
            r.field33 = record.getsShort();
        } else {
            // Older senders have no separate driver system, so the platform code takes its place:
            // platformCode 1 gives DriverOSWorkstation. field32 and field33 get fixed values, so
            // after a successful read these three are set whatever the version.
            r.driverOS = static_cast<DriverOS>(r.platformCode);
            r.field32 = 1;
            r.field33 = 0;
        }
        if (version >= 11)
            r.field34 = record.getBool();
        // This comes after the last read, so a request that fails to parse leaves the previous
        // peer address in place. Without a transport the address becomes empty.
        m_remotePeerIp = m_transport ? m_transport->getConnectedPeerIP() : std::string();
        return 0;
    });
}

int CTQPServerSide::getPrintRequestSendResult(std::string ticketId, short result)
{
    // m_version must hold the version of the accepted request, so the request has to be read
    // before it can be answered.
    requireProtocol(m_version >= 1);
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        // Result first, then ticket id: printRequestReader takes them in this order.
        r.addShort(static_cast<uint16_t>(result));
        r.addString(ticketId);
    }));
}

int CTQPServerSide::getPrintSpoolDone(std::string& ticketId, unsigned short& pages, unsigned int& jobSize,
                                     unsigned short& paper, unsigned char& duplex, unsigned char& colour,
                                     EHandoverPreference& handoverPreference, short& field8, char* versionByte,
                                     std::string& field9)
{
    Accepted how;
    how.minVersion = 0; // the reader refuses version 0 itself, after its defaults
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        // These defaults stand when the sender's version lacks the fields. Version 1 leaves no
        // handover preference and field8 at 1. field9 has no default, so below version 4 it keeps
        // the caller's value.
        handoverPreference = HandoverPreferenceNone;
        field8 = 1;
        // The caller may pass null if it does not need the version. Only the low byte is stored,
        // so version 4 gives 4 and 260 would give 4 as well.
        if (versionByte != nullptr)
            *versionByte = static_cast<char>(version & 0xFF);
        requireProtocol(version >= 1);
        ticketId = record.getString();
        pages = record.getShort();
        jobSize = record.getInteger();
        paper = record.getShort();
        duplex = record.getChar();
        colour = record.getChar();
        if (version >= 2) {
            // The inner cast makes the byte signed before it becomes a 32-bit enumerator; without
            // it a sent -1 would arrive as 255.
            handoverPreference = static_cast<EHandoverPreference>(static_cast<int8_t>(record.getChar()));
            field8 = record.getsShort();
        }
        if (version >= 4)
            field9 = record.getString();
        return 0;
    });
}

int CTQPServerSide::getPrintSpoolDoneSendResult(short result, const std::string& reply2, int reply3,
                                               const std::string& reply4, const std::wstring& reply5, int reply6)
{
    requireProtocol(m_version >= 1);
    return answerAccepted(buildRecord(1, [&](CTQPMessage& r) {
        // All six values are sent whatever the request's version. The result must stay first,
        // because the shorter senders read that one and nothing after it.
        r.addShort(static_cast<uint16_t>(result));
        r.addString(reply2);
        r.addInteger(static_cast<uint32_t>(reply3));
        r.addString(reply4);
        r.addWString(reply5);
        r.addInteger(static_cast<uint32_t>(reply6));
    }));
}

} // namespace trans
