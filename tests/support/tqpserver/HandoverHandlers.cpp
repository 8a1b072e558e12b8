/*
 * Covers both directions of two exchanges. A push function sends the opening command from a
 * CTQPCommClass of its own, and the matching handler later records the reply that comes in at the
 * server. Both pushes pass server.port() along, so that the reply finds its way back. Their return
 * value speaks only of the sending; the outcome is in the later Arrival.
 */
#include "tests/support/tqpserver/HandoverHandlers.h"

#include "tests/support/tqpserver/Handlers.h"
#include "tests/support/tqpserver/TestServer.h"

namespace tqpserver {

namespace {

void handOverResult(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    HandOverResultArrival received;
    arrival.parseResult = connection.getHandOverRequestResult(received.ticketId, received.result, received.peer,
                                                              received.handOverPointHost);
    // A reply that could not be read in full leaves only parseResult, so half-filled fields are
    // not mistaken for data.
    if (arrival.parseResult == 0)
        arrival.value = received;
}

void heartbeatAnswer(TestServer&, trans::CTQPCommClass& connection, Arrival& arrival)
{
    HeartbeatAnswerArrival r;
    arrival.parseResult = connection.getPelloraHeartbeatAnswer(r.text, r.peer, r.type, r.macAddress, r.versionText,
                                                               r.values[0], r.values[1], r.values[2], r.values[3]);
    if (arrival.parseResult == 0)
        arrival.value = r;
}

} // namespace

int pushHandOverRequest(const TestServer& server, const std::string& holderHost, uint16_t holderPort,
                        const std::string& ticketId, const std::string& handOverPointHost,
                        uint16_t handOverPointPort, bool flag)
{
    trans::CTQPCommClass push;
    // Two ports travel here: handOverPointPort goes with the hand-over point's host, while
    // server.port() is where the result is to come back.
    return push.sendHandOverRequest(holderHost, holderPort, ticketId, handOverPointHost, handOverPointPort,
                                    server.port(), flag ? 1 : 0);
}

int pushHeartbeatRequest(const TestServer& server, const std::string& text)
{
    trans::CTQPCommClass push;
    return push.requestPelloraHeartbeat(text, server.workstationHost(), server.workstationPort(), server.port());
}

void registerHandoverHandlers(TestServer& server)
{
    server.setHandler(kCmdHandOverResult, handOverResult);
    server.setHandler(kCmdHeartbeatAnswer, heartbeatAnswer);
}

} // namespace tqpserver
