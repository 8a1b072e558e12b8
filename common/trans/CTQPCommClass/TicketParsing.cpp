// Ticket parsing (push 34, answered by 35) and the token for a ticket (push
// 37, answered by 38), both halves. The workstation answers on a new
// connection to the address the push named.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PushShapes.h"

#include <utility>

namespace trans {

// ---- workstation half ----

int CTQPPushReader::getParseTicketDetails(int number1, int number2, std::string* ticketId, int* value,
                                         short* ticketType)
{
    // The result tells the cases apart: 1 when no record came, 2 when something threw, 0
    // otherwise. A version other than 1 also gives 0, with the outputs and the stored address
    // untouched. The try covers the whole exchange, so no exception reaches the caller.
    try {
        std::unique_ptr<CTQPMessage> details = answerNumbersAndReceive(number1, number2);
        if (!details)
            return 1;
        if (m_version != 1)
            return 0;
        // The five reads follow the order in which requestParseSendTicketId adds the fields.
        // Nothing is stored until the last one has succeeded, so a short record cannot leave half
        // of the outputs set.
        std::string ticket = details->getString();
        const int32_t number = details->getsInteger();
        const int16_t type = details->getsShort();
        std::string answerHost = details->getString();
        const uint16_t answerPort = details->getShort();
        if (ticketId != nullptr)
            *ticketId = std::move(ticket);
        if (value != nullptr)
            *value = number;
        if (ticketType != nullptr)
            *ticketType = type;
        // From here on m_host and m_port name the address that the push gave for the answer,
        // replacing what they held before.
        m_host = std::move(answerHost);
        m_port = answerPort;
        return 0;
    } catch (...) {
        return 2;
    }
}

// This overload sends command version 1, which getParseTicketData reads in its branch for versions
// 1 and 2. The argument count picks the layout: four arguments here, six for version 3.
int CTQPPushReader::sendParseTicketResult(std::string ticketId, short value1, short value2, char status)
{
    return sendOnly(kCmdParseTicketResult, 1, shapes::named("sendParseTicketResult"), [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(ticketId);
            r.addShort(static_cast<uint16_t>(value1));
            r.addShort(static_cast<uint16_t>(value2));
            r.addChar(static_cast<uint8_t>(status));
        });
    });
}

// On the wire the status comes last, after the three page counts and the value, although it is the
// second parameter here. The 3 is the command's version; the record itself is still built with 1.
int CTQPPushReader::sendParseTicketResult(std::string ticketId, char status, short totalPages, short colourPages,
                                         short greyPages, int value)
{
    return sendOnly(kCmdParseTicketResult, 3, shapes::named("sendParseTicketResult"), [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(ticketId);
            r.addShort(static_cast<uint16_t>(totalPages));
            r.addShort(static_cast<uint16_t>(colourPages));
            r.addShort(static_cast<uint16_t>(greyPages));
            r.addInteger(static_cast<uint32_t>(value));
            r.addChar(static_cast<uint8_t>(status));
        });
    });
}

int CTQPPushReader::getTokenForTicket(std::string* ticketId)
{
    // The same acceptance values serve the two server-side readers below.
    Accepted how = shapes::serverParser(0, 0xFFFF, true);
    return readAccepted(how, [&](CTQPMessage& record, uint16_t version) {
        if (version != 1)
            return 0;
        // As in getParseTicketDetails, the ticket and the answer address are read completely
        // before they are stored. A null ticketId is allowed and still updates m_host and m_port.
        std::string ticket = record.getString();
        std::string answerHost = record.getString();
        const uint16_t answerPort = record.getShort();
        if (ticketId != nullptr)
            *ticketId = std::move(ticket);
        m_host = std::move(answerHost);
        m_port = answerPort;
        return 0;
    });
}

int CTQPPushReader::sendTokenForTicket(const std::string& ticketId, const std::string& token, char status)
{
    Exchange how = shapes::named("sendTokenForTicket");
    // The flag is cleared on a local copy and so affects this call alone. Callers have to allow
    // for an exception here.
    how.catchExceptions = false;
    return sendOnly(kCmdTokenForTicketResult, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(ticketId);
            r.addString(token);
            r.addChar(static_cast<uint8_t>(status));
        });
    });
}

// ---- server half ----

int CTQPServerSide::requestParse(const std::string& host, unsigned short port, int& number1, int& number2)
{
    // First step of a parse request; requestParseSendTicketId is the second and sends the ticket
    // itself.
    return pushForNumbers(host, port, kCmdParseTicket, "requestParse", number1, number2);
}

int CTQPServerSide::requestParseSendTicketId(const std::string& ticketId, const std::string& answerHost,
                                            unsigned short answerPort, short ticketType, int value)
{
    // Without a transport there is nothing to send on, and the caller gets 1.
    if (!m_transport)
        return 1;
    // The wire order differs from the parameter order: the value goes before the ticket type, and
    // the answer address comes last.
    shapes::sendAlone(*m_transport, buildRecord(1, [&](CTQPMessage& r) {
                          r.addString(ticketId);
                          r.addInteger(static_cast<uint32_t>(value));
                          r.addShort(static_cast<uint16_t>(ticketType));
                          r.addString(answerHost);
                          r.addShort(answerPort);
                      }));
    // The release has to follow the send, which still uses m_transport.
    releaseKept();
    return 0;
}

int CTQPServerSide::getParseTicketData(char& format, std::string& ticketId, short& value1, short& value2,
                                      char& status, short& value3, short& value4, int& value)
{
    // Versions 1 and 2 carry no such value, so the caller then sees this 1. It is set before the
    // read and therefore also stands when no record is accepted.
    value = 1;
    return readAccepted(shapes::serverParser(0, 0xFFFF, true), [&](CTQPMessage& record, uint16_t version) {
        if (version == 3) {
            // format tells the caller which outputs were filled: 2 for version 3, where value2 is
            // left alone, and 1 for versions 1 and 2, where value3 and value4 are. Ten pages with
            // three in colour and seven in grey give value1 = 10, value4 = 3 and value3 = 7.
            format = 2;
            ticketId = record.getString();
            value1 = record.getsShort(); // total
            value4 = record.getsShort(); // colour
            value3 = record.getsShort(); // grey
            value = record.getsInteger();
            status = static_cast<char>(record.getChar());
        } else if (version == 1 || version == 2) {
            format = 1;
            ticketId = record.getString();
            value1 = record.getsShort();
            value2 = record.getsShort();
            status = static_cast<char>(record.getChar());
        }
        return 0;
    });
}

int CTQPServerSide::requestTokenForTicket(const std::string& host, unsigned short port, const std::string& ticketId,
                                         const std::string& answerHost, unsigned short answerPort)
{
    CTrans* transport = openKeptConnection(shapes::aimedAt(host, port, "requestTokenForTicket"));
    if (transport == nullptr)
        return 2;
    // The command message has to be set first, since record 0 of a batch names the command. The
    // ticket record follows, and sendMessages then sends the two.
    transport->setMessage(createSeqMessage(kCmdTokenForTicket, 1));
    transport->setMessage(buildRecord(1, [&](CTQPMessage& r) {
        r.addString(ticketId);
        r.addString(answerHost);
        r.addShort(answerPort);
    }));
    transport->sendMessages(StatusCallback());
    releaseKept();
    return 0;
}

int CTQPServerSide::getTokenForTicketResult(std::string& ticketId, std::string& token, char& status)
{
    return readAccepted(shapes::serverParser(0, 0xFFFF, true), [&](CTQPMessage& record, uint16_t version) {
        // For another version the outputs keep the caller's values and the result is still 0, so
        // set them beforehand if the difference matters.
        if (version == 1) {
            ticketId = record.getString();
            token = record.getString();
            status = static_cast<char>(record.getChar());
        }
        return 0;
    });
}

} // namespace trans
