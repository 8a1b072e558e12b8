/*
 * Answers print requests and spool-done reports from the scripts stored in the server, after
 * parsing them into arrival values. When parsing fails, both handlers stop without a reply. The
 * server lists an arrival only once its handler has returned, so a delay or a beforeAnswer hook
 * holds back the record as well as the reply.
 */
#include "tests/support/tqpserver/PrintHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

#include <thread>

namespace tqpserver {

namespace {

void printRequest(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PrintRequestArrival received;
    arrival.parseResult = connection.getPrintRequest(&received.request);
    if (arrival.parseResult != 0)
        return;
    const auto answer = server.answer<PrintRequestAnswer>(kCmdPrintRequest);
    // Recorded without a ticket id, and no serial number is used up.
    if (answer.mode == PrintRequestAnswer::Mode::Drop) {
        arrival.value = received;
        connection.disconnectAbruptlyToTriggerRedundancyPrintOnClient();
        return;
    }
    // Session tokens draw on the same counter, so ticket numbers can skip: "ticket-4" may follow
    // "ticket-2".
    received.ticketId = answer.ticketId ? *answer.ticketId : "ticket-" + std::to_string(server.nextSerial());
    arrival.value = received;
    if (answer.delay.count() > 0)
        std::this_thread::sleep_for(answer.delay);
    connection.getPrintRequestSendResult(received.ticketId, answer.result);
}

void printSpoolDone(TestServer& server, trans::CTQPCommClass& connection, Arrival& arrival)
{
    SpoolDoneArrival s;
    arrival.parseResult = connection.getPrintSpoolDone(s.ticketId, s.pages, s.jobSize, s.paper, s.duplex, s.colour,
                                                       s.handoverPreference, s.field8, &s.versionByte, s.field9);
    if (arrival.parseResult != 0)
        return;
    arrival.value = s;
    const auto answer = server.answer<SpoolDoneAnswer>(kCmdPrintSpoolDone);
    // Calling an empty std::function throws, which serve() would record as a failed request with
    // no reply sent.
    if (answer.beforeAnswer)
        answer.beforeAnswer();
    connection.getPrintSpoolDoneSendResult(answer.result, answer.reply2, answer.reply3, answer.reply4,
                                           answer.reply5, answer.reply6);
}

} // namespace

void registerPrintHandlers(TestServer& server)
{
    server.setAnswer(kCmdPrintRequest, PrintRequestAnswer());
    server.setAnswer(kCmdPrintSpoolDone, SpoolDoneAnswer());
    server.setHandler(kCmdPrintRequest, printRequest);
    server.setHandler(kCmdPrintSpoolDone, printSpoolDone);
}

} // namespace tqpserver
