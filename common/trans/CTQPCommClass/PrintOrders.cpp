// Print orders (push 54 with a data block, answered by 55 to the address it
// names) and the ticket status (59), both halves.
#include "common/trans/CTQPCommClass/CTQPExchange.h"

#include "common/trans/CTQPCommClass/PushShapes.h"

#include <utility>

namespace trans {

// ---- workstation half ----

int CTQPPushReader::printOrderGetOrder(std::string& field1, short& field2, std::unique_ptr<uint8_t[]>* data,
                                      uint32_t& length, std::wstring& field3, std::wstring& field4,
                                      std::wstring& field5)
{
    // Outputs are cleared first, so an early return cannot leave a block or length from a previous
    // call. data may be null: the block is then not fetched.
    if (data != nullptr)
        data->reset();
    length = 0;
    Accepted how;
    how.missingRecord = 1;
    how.minVersion = 0; // any version is read the same way
    how.catchExceptions = true;
    how.failure = 1;
    return readAccepted(how, [&](CTQPMessage& record, uint16_t) {
        // The whole record is read into locals before an output or member changes, so an exception
        // during reading leaves the fields and the answer address as they were.
        std::string first = record.getString();
        const int16_t second = record.getsShort();
        std::wstring third = record.getWString();
        std::wstring fourth = record.getWString();
        std::wstring fifth = record.getWString();
        std::string answerHost = record.getString();
        const uint16_t answerPort = record.getShort();
        const int32_t announced = record.getsInteger();
        field1 = std::move(first);
        field2 = second;
        field3 = std::move(third);
        field4 = std::move(fourth);
        field5 = std::move(fifth);
        // The order names where its result must go. Storing it here makes
        // printOrderSendOrderResult, which sets no host or port itself, reach that address, so
        // this method has to run first on the same object.
        m_host = std::move(answerHost);
        m_port = answerPort;
        length = static_cast<uint32_t>(announced);
        if (data != nullptr && announced > 0) {
            // A block that fails or is too large gives nothing, never a part.
            std::unique_ptr<uint8_t[]> block;
            uint32_t size = 0;
            // Zeroed again until the block has arrived. If 5000 bytes are announced and the
            // transfer fails, the call returns 1 with length 0 and no data, although the text
            // fields are already set.
            length = 0;
            if (!keptTransport().receiveData(block, size, CTrans::kDefaultMaxDataSize)) {
                releaseKept();
                return 1;
            }
            *data = std::move(block);
            // The size actually received replaces the announced one.
            length = size;
        }
        // The connection is released here and not through the read settings, because the data
        // block follows the record on the same connection and must be fetched first.
        releaseKept();
        return 0;
    });
}

int CTQPPushReader::printOrderSendOrderResult(const std::string& field1, short field2)
{
    Exchange how = shapes::named("printOrderSendOrderResult");
    return sendOnly(kCmdPrintOrderResult, 1, how, [&] {
        return buildRecord(1, [&](CTQPMessage& r) {
            r.addString(field1);
            r.addShort(static_cast<uint16_t>(field2));
        });
    });
}

int CTQPWorkstationSends::checkTicketStatus(const std::string& ticketId, bool& status)
{
    // Set before the exchange, so a request without a reply leaves true behind. A reply byte of 0
    // makes it false; the return value tells whether there was a reply.
    status = true;
    Exchange how = shapes::named("checkTicketStatus");
    return requestReply(
        kCmdCheckTicketStatus, 1, how,
        [&] { return buildRecord(1, [&](CTQPMessage& r) { r.addString(ticketId); }); },
        [&](CTQPMessage& reply) {
            status = reply.getChar() != 0;
            return 0;
        });
}

// ---- server half ----

int CTQPServerSide::printOrderSendOrder(const std::string& field1, const std::string& host, unsigned short port,
                                       short field2, const uint8_t* data, int length, const std::wstring& field3,
                                       const std::wstring& field4, const std::wstring& field5,
                                       const std::string& answerHost, unsigned short answerPort)
{
    Exchange how = shapes::aimedAt(host, port, "printOrderSendOrder");
    try {
        std::unique_ptr<CTrans> transport = openClientTransport(how);
        if (!transport)
            return 2;
        sendRequest(*transport, kCmdPrintOrder, 1, buildRecord(1, [&](CTQPMessage& r) {
                        r.addString(field1);
                        r.addShort(static_cast<uint16_t>(field2));
                        r.addWString(field3);
                        r.addWString(field4);
                        r.addWString(field5);
                        // These two fields become the workstation's target for command 55; they
                        // are independent of host and port, which say where the order itself goes.
                        r.addString(answerHost);
                        r.addShort(answerPort);
                        // The receiver decides from this number whether a raw block follows the
                        // record: above 0 it waits for one, at 0 it finishes with the record.
                        r.addInteger(static_cast<uint32_t>(length));
                    }),
                    how);
        // The block is sent outside the record, on the same connection and before it is closed. A
        // length of 0 or less sends none.
        if (data != nullptr && length > 0)
            transport->sendData(data, static_cast<uint32_t>(length));
        transport->closeConnection(0);
        return 0;
    } catch (...) {
        return 2;
    }
}

int CTQPServerSide::printOrderGetOrderResult(std::string& field1, short& field2)
{
    // Reads what printOrderSendOrderResult sent: the text, then the signed 16-bit code. It arrives
    // on a separate connection, not as a reply to the order.
    return readAccepted(shapes::serverParser(1, 1, true), [&](CTQPMessage& record, uint16_t) {
        field1 = record.getString();
        field2 = record.getsShort();
        return 0;
    });
}

int CTQPServerSide::getCheckTicketStatus(std::string& ticketId)
{
    return readAccepted(shapes::serverParser(1, 1, false), [&](CTQPMessage& record, uint16_t) {
        ticketId = record.getString();
        return 0;
    });
}

int CTQPServerSide::getCheckTicketStatusSendResult(bool status)
{
    // Replies to the request read by getCheckTicketStatus, while checkTicketStatus is waiting for
    // this single byte.
    answerAccepted(buildRecord(1, [&](CTQPMessage& r) { r.addChar(status ? 1 : 0); }));
    return 0;
}

} // namespace trans
