/*
 * Records what the workstation reports about its jobs and sends it orders about them. The report
 * handlers only parse: they send no answer, and set the arrival value just when parsing succeeded.
 * Each push uses a connection object of its own, aims at the address given by setWorkstation, and
 * returns a PushOutcome in which the fields its command does not fill keep their defaults.
 */
#include "tests/support/tqpserver/ReleaseHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

namespace tqpserver {

namespace {

void printingCommenced(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PrintingCommencedArrival received;
    arrival.parseResult = connection.getPrintingCommenced(received.ticketId, received.result);
    // After a failed parse the value stays empty, so half-read fields do not reach a test;
    // parseResult tells the failure.
    if (arrival.parseResult == 0)
        arrival.value = received;
}

void printingFinished(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    PrintingFinishedArrival received;
    arrival.parseResult =
        connection.getPrintingFinished(received.ticketId, received.peer, received.value, received.result);
    if (arrival.parseResult == 0)
        arrival.value = received;
}

void heartBeat(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    HeartBeatArrival received;
    arrival.parseResult = connection.getHeartBeat(received.ticketId, received.value, received.value2);
    if (arrival.parseResult == 0)
        arrival.value = received;
}

} // namespace

PushOutcome pushPrintCommence(const TestServer& server, const PrintCommenceOrder& order)
{
    trans::CTQPCommClass push;
    PushOutcome outcome;
    // The call writes the workstation's answer into a short, while the outcome holds an int. It
    // starts at 0, so check result before reading a 0 as an answer.
    short answer = 0;
    outcome.result = push.sendPrintCommence(server.workstationHost(), server.workstationPort(), order.queueId,
                                            order.printerAddress, order.lprQueueName, order.printerPort,
                                            order.ticketId, order.userName, order.field7, order.documentName, answer,
                                            outcome.error);
    outcome.answer = answer;
    return outcome;
}

PushOutcome pushDeleteJob(const TestServer& server, const std::string& ticketId,
                          const CFollowPrintData& followPrintData)
{
    trans::CTQPCommClass push;
    PushOutcome outcome;
    char answer = 0;
    outcome.result =
        push.sendJobDelete(server.workstationHost(), server.workstationPort(), ticketId, followPrintData, answer);
    // The detour through unsigned char keeps the answer within 0 to 255: a byte 0xFF gives 255,
    // where a signed char would give -1.
    outcome.answer = static_cast<unsigned char>(answer);
    return outcome;
}

PushOutcome pushTicketTimeEstimate(const TestServer& server, const std::string& ticketId,
                                   trans::PrintEstimateType estimateType, unsigned int seconds)
{
    trans::CTQPCommClass push;
    PushOutcome outcome;
    // Fills result and error; answer stays 0 because nothing is read into it.
    outcome.result = push.sendTicketTimeEstimate(server.workstationHost(), server.workstationPort(), ticketId,
                                                 estimateType, seconds, outcome.error);
    return outcome;
}

PushOutcome pushFollowPrintData(const TestServer& server, const CFollowPrintData& followPrintData)
{
    trans::CTQPCommClass push;
    PushOutcome outcome;
    // Only result carries information here; answer and error keep their initial 0.
    outcome.result = push.sendCFollowPrintData(server.workstationHost(), server.workstationPort(), followPrintData);
    return outcome;
}

void registerReleaseHandlers(TestServer& server)
{
    server.setHandler(kCmdPrintingCommenced, printingCommenced);
    server.setHandler(kCmdPrintingFinished, printingFinished);
    server.setHandler(kCmdHeartBeat, heartBeat);
}

} // namespace tqpserver
