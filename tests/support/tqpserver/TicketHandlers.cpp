/*
 * Pushes ticket questions and print orders to the workstation and takes in the results it reports.
 * Each push names the server's own address and port, so the result arrives later as a separate
 * command, at one of the handlers registered here. A push should therefore follow start(), when
 * that port is bound. The handlers fill the arrival that a test reads with waitFor(), and the
 * ticket-status handler also replies from the script.
 */
#include "tests/support/tqpserver/TicketHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

namespace tqpserver {

namespace {

void parseTicketResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    ParseTicketArrival r;
    arrival.parseResult =
        connection.getParseTicketData(r.format, r.ticketId, r.value1, r.value2, r.status, r.value3, r.value4, r.value);
    // On failure the value stays empty, so waitFor() gives nullopt for this arrival instead of
    // half-read fields.
    if (arrival.parseResult == 0)
        arrival.value = r;
}

void tokenForTicketResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    TokenForTicketArrival r;
    arrival.parseResult = connection.getTokenForTicketResult(r.ticketId, r.token, r.status);
    if (arrival.parseResult == 0)
        arrival.value = r;
}

void printOrderResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PrintOrderResultArrival r;
    arrival.parseResult = connection.printOrderGetOrderResult(r.field1, r.field2);
    if (arrival.parseResult == 0)
        arrival.value = r;
}

void checkTicketStatus(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    TicketStatusArrival r;
    arrival.parseResult = connection.getCheckTicketStatus(r.ticketId);
    if (arrival.parseResult != 0)
        return;
    // answer() casts to exactly this type: a test that scripts the int 1 instead of true gets
    // std::bad_any_cast here.
    const bool status = server.answer<bool>(kCmdCheckTicketStatus);
    r.answered = status;
    arrival.value = r;
    connection.getCheckTicketStatusSendResult(status);
}

} // namespace

ParseTicketOutcome pushParseTicket(const TestServer& server, const std::string& ticketId, short ticketType,
                                   int value)
{
    trans::CTQPCommClass push;
    ParseTicketOutcome outcome;
    outcome.requestResult =
        push.requestParse(server.workstationHost(), server.workstationPort(), outcome.number1, outcome.number2);
    // sendResult keeps its -1 when the first step fails, so a non-zero requestResult means the
    // ticket was not sent.
    if (outcome.requestResult == 0)
        outcome.sendResult =
            push.requestParseSendTicketId(ticketId, server.address(), server.port(), ticketType, value);
    return outcome;
}

int pushTokenForTicket(const TestServer& server, const std::string& ticketId)
{
    trans::CTQPCommClass push;
    return push.requestTokenForTicket(server.workstationHost(), server.workstationPort(), ticketId,
                                      server.address(), server.port());
}

int pushPrintOrder(const TestServer& server, const PrintOrder& order)
{
    trans::CTQPCommClass push;
    // An order without data passes null and length 0, because data() of an empty vector need not
    // be null.
    return push.printOrderSendOrder(order.field1, server.workstationHost(), server.workstationPort(), order.field2,
                                    order.data.empty() ? nullptr : order.data.data(),
                                    static_cast<int>(order.data.size()), order.field3, order.field4, order.field5,
                                    server.address(), server.port());
}

void registerTicketHandlers(TestServer& server)
{
    // Registering sets the answer to true, so a test must script its own answer afterwards.
    server.setAnswer(kCmdCheckTicketStatus, true);
    server.setHandler(kCmdParseTicketResult, parseTicketResult);
    server.setHandler(kCmdTokenForTicketResult, tokenForTicketResult);
    server.setHandler(kCmdPrintOrderResult, printOrderResult);
    server.setHandler(kCmdCheckTicketStatus, checkTicketStatus);
}

} // namespace tqpserver
